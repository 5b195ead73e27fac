"""Polynomial curve model of the DRAG calibration: a least-squares fit evaluated by calling."""

import numpy as np

from tessivar import _core
from tessivar.task._pulse import float_row
from tessivar.base import CallClass

_signal = _core.signal



def polyval(params, x):
    """The polynomial with coefficients `params` (highest power first) at `x`, shaped like x."""
    xa = np.asarray(x, dtype=np.float64)
    return _signal.polyval(float_row(params), float_row(xa)).reshape(xa.shape)[()]


def show_params(params):
    """The line every fit prints."""
    print("params:  ", params)


class PolynomialRegressionBasedOnPoly(CallClass):
    """Polynomial of fixed degree fitted by least squares to a list of (x, y) points."""

    def __init__(self, degree=3):
        super().__init__()
        self.degree = degree
        self.params = [-1] * (degree + 1)

    def poly_fit(self, x, params):
        return polyval(params, x)

    def fit(self, polypoint):
        x = np.array([point[0] for point in polypoint])
        y = np.array([point[1] for point in polypoint])
        if x.size == 0:
            raise TypeError("expected non-empty vector for x")
        if self.degree < 0:
            raise ValueError("expected deg >= 0")
        self.params = _signal.polyfit(float_row(x), float_row(y), int(self.degree))
        show_params(self.params)
        y_pred = self.poly_fit(np.array(x), self.params)
        mse = np.sum((y - y_pred) ** 2) / len(y_pred)
        return mse, self.params

    def forward(self, x):
        return self.poly_fit(x, self.params)
