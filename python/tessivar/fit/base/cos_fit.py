"""Sinusoid fit y = A·sin(freq·x + phi) + offset over a grid of angular frequencies."""

import logging

import numpy as np
import cvxpy as cp

from tessivar.base import CallClass
from tessivar._core import grid as _grid

_ACCEPTED_STATUSES = ("optimal", "optimal_inaccurate")


def get_freq_range_from_cycles(x, min_cycles, max_cycles):
    """Angular frequencies at which the span of ``x`` holds ``min_cycles`` and ``max_cycles`` periods."""
    span = np.max(x) - np.min(x)
    freq_min = (2 * np.pi * min_cycles) / span
    freq_max = (2 * np.pi * max_cycles) / span
    return freq_min, freq_max


def _as_points(a):
    # The core takes contiguous float64 vectors; the caller's arrays stay untouched.
    if np.iscomplexobj(a):
        raise ValueError("x_data and y_data must be real.")
    points = np.ascontiguousarray(a, dtype=np.float64)
    if points.ndim != 1:
        raise ValueError("x_data and y_data must be one-dimensional.")
    return points


class CosinRegressionGrid(CallClass):
    """Grid search for one sinusoid, by a least-squares scan or by a group lasso.

    ``coeffs`` holds [A, freq, phi, offset] after a fit, with freq in radians per unit of x.
    """

    def __init__(
        self,
        freq_min=0.001,
        freq_max=1.0,
        n_grid=100,
        lambda_=0.5,
        method="linear_scan",
        n_jobs=None,
    ):
        super().__init__()
        self.freq_min = freq_min
        self.freq_max = freq_max
        self.n_grid = n_grid
        self.lambda_ = lambda_
        self.method = method
        self.n_jobs = n_jobs  # kept for callers that pass it; the scan runs in one call
        self.coeffs = None
        self.freq_grid = None

    def fit(self, x_data=None, y_data=None, prob_map=None):
        """Fit the points and return the mean squared error (inf when nothing could be fitted).

        The points are either ``x_data`` and ``y_data``, or the nonzero cells of the
        two-dimensional ``prob_map`` (column index as x, row index as y).
        """
        if prob_map is not None and x_data is None and y_data is None:
            if hasattr(prob_map, "numpy"):
                prob_map = prob_map.numpy()
            prob_map = np.asarray(prob_map)
            if prob_map.ndim != 2:
                raise ValueError("prob_map must be two-dimensional.")
            cells = np.argwhere(prob_map)
            if len(cells) == 0:
                self.coeffs = [0, 0, 0, 0]
                return np.inf
            x = cells[:, 1].astype(float)
            y = cells[:, 0].astype(float)
        elif x_data is not None and y_data is not None:
            if len(x_data) != len(y_data):
                raise ValueError("x_data and y_data must have the same length.")
            if len(x_data) == 0:
                self.coeffs = [0, 0, 0, 0]
                return np.inf
            x, y = x_data, y_data
        else:
            raise ValueError("Invalid input data, using prob_map or x_data and y_data.")

        self.freq_grid = np.linspace(self.freq_min, self.freq_max, self.n_grid)
        n = len(x)
        M = self.n_grid
        if self.method == "group_lasso":
            return self._fit_group_lasso(x, y, n, M)
        elif self.method == "linear_scan":
            return self._fit_linear_scan(x, y, n, M)
        raise ValueError("Unknown method: " + str(self.method))

    def _fit_group_lasso(self, x, y, n, M):
        if M == 0:
            raise ValueError("The group lasso needs at least one grid frequency.")
        x = _as_points(x)
        y = _as_points(y)
        phase = np.multiply.outer(x, self.freq_grid)
        X_cos = np.cos(phase)
        X_sin = np.sin(phase)

        beta_cos = cp.Variable(M)
        beta_sin = cp.Variable(M)
        offset = cp.Variable()
        residual = y - X_cos @ beta_cos - X_sin @ beta_sin - offset
        # one group per frequency: the Euclidean norm of its (cos, sin) pair
        group_norms = cp.norm(cp.vstack([beta_cos, beta_sin]), 2, axis=0)
        objective = cp.Minimize(cp.sum_squares(residual) + self.lambda_ * cp.sum(group_norms))
        problem = cp.Problem(objective)
        problem.solve(solver=cp.ECOS, verbose=False)
        if problem.status not in _ACCEPTED_STATUSES:
            self.coeffs = [0, 0, 0, 0]
            return np.inf

        p = beta_cos.value
        q = beta_sin.value
        amplitudes = np.sqrt(p**2 + q**2)
        best = np.argmax(amplitudes)
        A = amplitudes[best]
        freq = self.freq_grid[best]
        phi = np.arctan2(p[best], q[best])
        c = np.float64(offset.value)
        self.coeffs = [A, freq, phi, c]
        return np.mean((y - self.sin_fit(x, A, freq, phi, c)) ** 2)

    def _fit_linear_scan(self, x, y, n, M):
        x = _as_points(x)
        y = _as_points(y)
        grid = np.ascontiguousarray(self.freq_grid, dtype=np.float64)
        best = _grid.linear_scan(x, y, grid)
        if best.status == _grid.GridScanStatus.nonfinite_design:
            # where x is not finite, lstsq's SVD fails on the design in the same way
            raise np.linalg.LinAlgError("SVD did not converge in Linear Least Squares")
        if best.status == _grid.GridScanStatus.no_winner:
            self.coeffs = [0, 0, 0, 0]
            return np.inf
        self.coeffs = [
            np.float64(best.amplitude),
            self.freq_grid[best.index],
            np.float64(best.phase),
            np.float64(best.c),
        ]
        return np.float64(best.rss) / n

    def sin_fit(self, x, A, freq, phi, offset):
        return A * np.sin(freq * np.asarray(x) + phi) + offset

    def forward(self, x):
        if self.coeffs is None:
            raise ValueError("Model not fitted yet.")
        return self.sin_fit(x, *self.coeffs)


def _demo():
    logging.basicConfig(level=logging.DEBUG)
    x = np.linspace(0, 10, 100)
    y = np.sin(10 * x) + np.random.normal(0, 0.1, size=x.shape)

    freq_min, freq_max = get_freq_range_from_cycles(x, 0.1, 10)
    freq_min = freq_min / 2
    freq_max = freq_max * 2
    print(f"Frequency range: {freq_min:.2f} - {freq_max:.2f}")

    model = CosinRegressionGrid(
        freq_min=freq_min,
        freq_max=freq_max,
        n_grid=100000,
        lambda_=0.05,
        method="linear_scan",
        n_jobs=None,
    )
    loss = model.fit(x, y)
    print(f"Loss: {loss:.4f}")
    A, freq, phi, offset = model.coeffs
    print(f"freqency: {freq:.2f}, amplitude: {A:.2f}, phase: {phi:.2f}, offset: {offset:.2f}")

    try:
        from matplotlib.figure import Figure
    except ImportError:
        print("Matplotlib is not installed; cosin_regression.png not written.")
        return
    fig = Figure()
    ax = fig.subplots()
    ax.plot(x, y, "b-", label="data")
    ax.plot(x, model(x), "r-", label="prediction")
    ax.legend()
    fig.savefig("cosin_regression.png")


if __name__ == "__main__":
    _demo()
