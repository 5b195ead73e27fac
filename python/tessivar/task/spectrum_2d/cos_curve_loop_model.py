"""Sinusoid model loop of the spectroscopy-map task: fits from several start frequencies."""

from tessivar.task._flux_models import build_models

_, _, CosinRegressionLoop, _ = build_models("tessivar.task.spectrum_2d", False)

del build_models, _
