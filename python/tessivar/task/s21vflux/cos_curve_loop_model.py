"""Sinusoid model loop of the transmission-map task: fits from several start frequencies."""

from tessivar.task._flux_models import build_models

_, _, CosinRegressionLoop, _ = build_models("tessivar.task.s21vflux", True)

del build_models, _
