"""Straight-line model of the transmission-map task."""

from tessivar.task._flux_models import build_models

_, _, _, PolynomialRegressionBasedOnPoly = build_models("tessivar.task.s21vflux", True)

del build_models, _
