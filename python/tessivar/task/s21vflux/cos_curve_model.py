"""Sinusoid curve models of the transmission-map task."""

from tessivar.task._flux_models import build_models

CosinRegression, CosinRegressionBasedOnPoly, _, _ = build_models("tessivar.task.s21vflux", True)

del build_models, _
