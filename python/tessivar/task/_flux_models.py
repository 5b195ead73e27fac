"""Curve models of the two flux-map tasks, built once for each task package.

Both packages hold the same three models; they differ in the error they return and in what
they print. The transmission-map models (``trimmed=True``) leave every squared residual equal
to the largest one out of their error and print their residuals and the loop's progress; the
spectroscopy-map models average every squared residual and print only a failed fit.

The fits run in ``tessivar._core.flux``: a sinusoid loop fits all its models on one point set
in one call, without the GIL; the classes here keep the models' state and print their lines
in order.
"""

import functools
import math
import warnings

import numpy as np

from tessivar import _core
from tessivar.base import CallClass

_flux = _core.flux
_signal = _core.signal
_optimize = _core.optimize

FIT_FAILED = "curve_fit failed, use default coeffs."
SINE_START_OFFSET = 323
SINE_MAXFEV = 5000


def _columns(points):
    """``(x_data, y_data)``: items 0 and 1 of every point, in point order.

    An N×2 array gives its two columns; any other sequence gives two lists.
    """
    if isinstance(points, np.ndarray) and points.ndim == 2 and points.shape[1] >= 2:
        return points[:, 0], points[:, 1]
    return [p[0] for p in points], [p[1] for p in points]


def _as_row(values):
    """A contiguous float64 row, or None when the values are not one numeric row."""
    try:
        row = np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    return row if row.ndim == 1 else None


def _point_rows(points):
    """``(x, y)`` float64 rows of the points for the core; None when they are not two numeric
    rows of one non-zero length."""
    x_data, y_data = _columns(points)
    x, y = _as_row(x_data), _as_row(y_data)
    if x is None or y is None or x.size != y.size or y.size == 0:
        return None
    return x, y


def _largest(y_data):
    return y_data.max() if isinstance(y_data, np.ndarray) else max(y_data)


def _warn_mean_of_nothing():
    """The warning NumPy gives for the 0/0 of an error averaged over no squared residual."""
    warnings.warn("invalid value encountered in scalar divide", RuntimeWarning, stacklevel=3)


def _printable(coeffs):
    return coeffs.tolist() if isinstance(coeffs, np.ndarray) else coeffs


def sin_fit(x, A, freq, phi, offset):
    """The sinusoid of both models, A·sin(freq·x + phi) + offset."""
    return A * np.sin(freq * x + phi) + offset


def _start_sinusoid(self, freq=0.02, min_freq=0.001, max_freq=1, loss="huber"):
    """The constructor of both sinusoid models: their start coefficients and bounds."""
    CallClass.__init__(self)
    self.A = 200
    self.freq = freq
    self.phi = 0
    self.offset = 256
    self.coeffs = [self.A, self.freq, self.phi, self.offset]
    self.lower_bounds = [0.0, min_freq, -math.pi, -2000]
    self.upper_bounds = [2048, max_freq, math.pi, 2000]
    self.loss = loss


@functools.cache
def build_models(package, trimmed):
    """The classes ``CosinRegression``, ``CosinRegressionBasedOnPoly``,
    ``CosinRegressionLoop`` and ``PolynomialRegressionBasedOnPoly`` of one task package,
    built once per package."""

    def squared_error(squared):
        """The model error of the squared residuals, printing them where the task does."""
        if not trimmed:
            if squared.size == 0:
                _warn_mean_of_nothing()
            return np.float64(_flux.plain_mse(squared))
        kept, error = _flux.trimmed_mse(squared)
        print("residuals  ", kept)
        if kept == "[]":
            _warn_mean_of_nothing()
        return np.float64(error)

    class CosinRegression(CallClass):
        """A·sin(freq·x + phi) + offset fitted to the non-zero cells of a 2-D probability map."""

        __init__ = _start_sinusoid
        sin_fit = staticmethod(sin_fit)

        def fit(self, prob_map):
            """Bounded robust fit through the map's non-zero cells (x: column, y: row);
            returns the mean squared error over those cells."""
            height, width = prob_map.shape
            cells = np.argwhere(prob_map.numpy())
            x, y = cells[:, 1], cells[:, 0]
            try:
                params, _ = _optimize.curve_fit(
                    _optimize.sine, x, y, self.coeffs,
                    bounds=(self.lower_bounds, self.upper_bounds),
                    loss=self.loss, f_scale=1.0, maxfev=1000,
                )
                self.coeffs = params
            except Exception:
                print(FIT_FAILED)
            y_pred = self.sin_fit(x, *self.coeffs)
            with np.errstate(invalid="warn", divide="warn"):
                return np.sum((y - y_pred) ** 2) / np.float64(len(x))

        def forward(self, x):
            return self.sin_fit(x, *self.coeffs)

    class CosinRegressionBasedOnPoly(CallClass):
        """A·sin(freq·x + phi) + offset fitted by Levenberg-Marquardt from a fixed start."""

        __init__ = _start_sinusoid
        sin_fit = staticmethod(sin_fit)

        def fit(self, poly_point):
            """Fits the points and returns the model's error; a failed fit keeps ``coeffs``."""
            x_data, y_data = _columns(poly_point)
            x, y = _as_row(x_data), _as_row(y_data)
            if x is None or y is None or x.size != y.size or y.size == 0:
                return self._fit_each_step(x_data, y_data)
            ok, coeffs, errors, kept = _fit_and_score(x, y, np.array([self.freq], dtype=np.float64),
                                                      _coeff_rows([self]), None)
            lines = [str(_largest(y_data))] if trimmed else []
            error = self._settle(ok[0], coeffs[0], errors[0], kept[0] if trimmed else None, lines)
            if lines:
                print("\n".join(lines))
            return error

        def _settle(self, ok, coeffs, error, kept, lines):
            """Takes a fit made by the core: stores ``coeffs`` and adds the model's printed
            lines after its largest y value."""
            if ok:
                self.coeffs = coeffs
            else:
                lines.append(FIT_FAILED)
            if trimmed:
                lines.append("residuals   " + kept)
                if kept == "[]":
                    _warn_mean_of_nothing()
            self._fitted = bool(ok)
            return np.float64(error)

        def _fit_each_step(self, x_data, y_data):
            # Points the core cannot take as two numeric rows (none at all, ragged or
            # non-numeric values): the steps one by one, so each fails where it would.
            self._fitted = False
            try:
                init_amp = max(y_data)
                if trimmed:
                    print(init_amp)
                params, _ = _optimize.curve_fit(
                    _optimize.sine, x_data, y_data,
                    [init_amp, self.freq, 0, SINE_START_OFFSET], method="lm", maxfev=SINE_MAXFEV,
                )
                self.coeffs = params
                self._fitted = True
            except Exception:
                print(FIT_FAILED)
            x = np.array(x_data)
            squared = np.ascontiguousarray((np.array(y_data) - self.sin_fit(x, *self.coeffs)) ** 2,
                                           dtype=np.float64)
            return squared_error(squared)

        def forward(self, x):
            return self.sin_fit(x, *self.coeffs)

    def _coeff_rows(models):
        return np.array([np.asarray(m.coeffs, dtype=np.float64) for m in models], dtype=np.float64)

    def _fit_and_score(x, y, freqs, previous, fits):
        """``(ok, coeffs, errors, kept)`` of the models started at ``freqs`` on the points, a
        failed fit keeping its row of ``previous``. ``fits`` (or None) holds earlier fits of
        the same points from the same starts: a fit depends on nothing else, so it is reused."""
        key = (freqs.tobytes(), x.tobytes(), y.tobytes())
        known = None if fits is None else fits.get(key)
        if known is None:
            ok, fitted = _flux.fit_sine_starts(x, y, freqs, previous)
            if fits is not None:
                fits[key] = ok, fitted
        else:
            ok, fitted = known
        coeffs = np.where(np.array(ok)[:, None], fitted, previous)
        errors, kept = _flux.score_sine_models(x, y, coeffs, trimmed)
        return ok, coeffs, errors, kept

    class CosinRegressionLoop(CallClass):
        """Sinusoid fits from several start frequencies; the best one answers."""

        def __init__(self, init_freq_list=[0.0001, 0.001, 0.01, 0.03, 0.05, 0.07, 0.1, 1], loss="huber"):
            super().__init__()
            self.init_freq_list = init_freq_list
            self.model_list = []
            for i in range(len(init_freq_list) - 1):
                self.model_list.append(
                    CosinRegressionBasedOnPoly(
                        freq=init_freq_list[i] + 1e-15,
                        min_freq=init_freq_list[i],
                        max_freq=init_freq_list[i + 1],
                        loss=loss,
                    )
                )
            self.coeffs = self.model_list[0].coeffs

        def fit(self, poly_point):
            """Fits every model to the points; returns the smallest error (inf when none is
            below inf). Of equal errors the earlier model stays best."""
            best_loss = np.inf
            self.best_model = self.model_list[0]
            settle = self._fit_together(poly_point)
            # The lines of a fit made in one core call are printed together at the end.
            lines = []
            for i, model in enumerate(self.model_list):
                loss = model.fit(poly_point) if settle is None else settle(i, model, lines)
                if trimmed:
                    loop_lines = ["-----", f"model.coeffs: {_printable(model.coeffs)}", f"loss: {loss}"]
                    if settle is None:
                        print("\n".join(loop_lines))
                    else:
                        lines += loop_lines
                if loss < best_loss:
                    self.best_model = model
                    best_loss = loss
                    self.coeffs = model.coeffs
            if lines:
                print("\n".join(lines))
            return best_loss

        def _fit_together(self, poly_point):
            """All models' fits in one core call, settled model by model in list order; None
            when the models or the points need the step-by-step path."""
            starts, rows = self._starts(), _point_rows(poly_point)
            if starts is None or rows is None:
                return None
            freqs, previous = starts
            x, y = rows
            ok, coeffs, errors, kept = _fit_and_score(x, y, freqs, previous, self._known_fits())
            largest = str(_largest(_columns(poly_point)[1]))

            def settle(i, model, lines):
                if trimmed:
                    lines.append(largest)
                return model._settle(ok[i], coeffs[i], errors[i], kept[i] if trimmed else None, lines)

            return settle

        def _fit_ahead(self, point_sets):
            """Fits the models to several point sets in one core call, every fit side by side,
            for the ``fit`` calls on the same points that follow (a fit depends only on its
            points and start)."""
            starts = self._starts()
            if starts is None:
                return
            freqs, previous = starts
            fits = self._known_fits()
            todo = {}
            for points in point_sets:
                rows = _point_rows(points)
                if rows is not None:
                    key = (freqs.tobytes(), rows[0].tobytes(), rows[1].tobytes())
                    if key not in fits:
                        todo[key] = rows
            if not todo:
                return
            try:
                answers = _flux.fit_sine_starts_many([x for x, _ in todo.values()], [y for _, y in todo.values()],
                                                     freqs, previous)
            except (TypeError, ValueError):
                # Points or starts the core refuses: the fits are made, and fail, one by one
                # where they are asked for.
                return
            fits.update(zip(todo, answers))

        def _starts(self):
            """``(freqs, previous)`` of the models for a core call; None when the models need
            the step-by-step path."""
            if not all(type(m) is CosinRegressionBasedOnPoly for m in self.model_list):
                return None
            try:
                freqs = np.array([m.freq for m in self.model_list], dtype=np.float64)
                return freqs, _coeff_rows(self.model_list)
            except (TypeError, ValueError):
                return None

        def _known_fits(self):
            if not hasattr(self, "_fits"):
                self._fits = {}
            return self._fits

        def forward(self, x):
            return self.best_model(x)

    class PolynomialRegressionBasedOnPoly(CallClass):
        """The straight line A·x + B fitted by least squares."""

        def __init__(self, degree=1):
            super().__init__()
            self.A = -1
            self.B = -1
            self.coeffs = [self.A, self.B]
            self.poly_func = None
            self.degree = degree

        def poly_fit(self, x, A, B):
            return A * x + B

        def fit(self, polypoint):
            """Least-squares line through the points; returns the model's error."""
            x_data, y_data = _columns(polypoint)
            x, y = np.array(x_data), np.array(y_data)
            params = _signal.polyfit(_as_float(x), _as_float(y), self.degree)
            self.coeffs = params
            y_pred = self.poly_fit(x if trimmed else x.copy(), *params)
            squared = np.ascontiguousarray((y - y_pred) ** 2, dtype=np.float64)
            return squared_error(squared)

        def forward(self, x):
            return self.poly_fit(x, *self.coeffs)

    homes = {
        CosinRegression: "cos_curve_model",
        CosinRegressionBasedOnPoly: "cos_curve_model",
        CosinRegressionLoop: "cos_curve_loop_model",
        PolynomialRegressionBasedOnPoly: "polynomial_curve_model",
    }
    for cls, module in homes.items():
        cls.__module__ = f"{package}.{module}"
    return tuple(homes)


def _as_float(a):
    return np.ascontiguousarray(a, dtype=np.float64).ravel()
