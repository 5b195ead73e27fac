"""Sinusoid curve models of the spectroscopy-map task."""

from tessivar.task._flux_models import build_models

CosinRegression, CosinRegressionBasedOnPoly, _, _ = build_models("tessivar.task.spectrum_2d", False)

del build_models, _
