"""Curve models of the two flux-map tasks: sinusoid models, the model loop, the straight line
and the flux-task dip detector."""

import math

import numpy as np
import pytest

from tessivar.task.s21vflux import cos_curve_loop_model as flux_loop
from tessivar.task.s21vflux import cos_curve_model as flux_cos
from tessivar.task.s21vflux import polynomial_curve_model as flux_line
from tessivar.task.s21vflux.peakdetect import SharpPeakDetector
from tessivar.task.spectrum_2d import cos_curve_loop_model as spec_loop
from tessivar.task.spectrum_2d import cos_curve_model as spec_cos
from tessivar.task.spectrum_2d import polynomial_curve_model as spec_line

FAILED = "curve_fit failed, use default coeffs."
PACKAGES = pytest.mark.parametrize("cos, loop, line, trimmed", [
    (flux_cos, flux_loop, flux_line, True),
    (spec_cos, spec_loop, spec_line, False),
], ids=["s21vflux", "spectrum_2d"])


def lines_of(capsys):
    return capsys.readouterr().out.splitlines()


def sine_points(n=40, A=30.0, w=3.0, phi=0.4, offset=500.0):
    x = np.linspace(0, 2, n)
    return [[a, b] for a, b in zip(x, A * np.sin(w * x + phi) + offset)]


@PACKAGES
def test_constructors_and_forward(cos, loop, line, trimmed):
    m = cos.CosinRegressionBasedOnPoly(5)
    assert vars(m) == {"A": 200, "freq": 5, "phi": 0, "offset": 256, "coeffs": [200, 5, 0, 256],
                       "lower_bounds": [0.0, 0.001, -math.pi, -2000],
                       "upper_bounds": [2048, 1, math.pi, 2000], "loss": "huber"}
    assert m(0) == 256 and cos.CosinRegression().coeffs == [200, 0.02, 0, 256]

    default = loop.CosinRegressionLoop()
    assert len(default.model_list) == 7
    first = default.model_list[0]
    assert first.freq == 0.000100000000001 and first.lower_bounds[1] == 0.0001
    assert first.upper_bounds[1] == 0.001 and default.coeffs == [200, 0.000100000000001, 0, 256]
    assert all(type(mm) is cos.CosinRegressionBasedOnPoly for mm in default.model_list)
    grid = loop.CosinRegressionLoop([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200], "huber")
    last = grid.model_list[-1]
    assert len(grid.model_list) == 11 and last.freq == 100.0
    assert (last.lower_bounds[1], last.upper_bounds[1]) == (100, 200)
    assert grid.model_list[0].freq == 1.000000000000001 and grid.model_list[7].freq == 8.000000000000002
    assert len(loop.CosinRegressionLoop([1, 2]).model_list) == 1
    for short in ([1], []):
        with pytest.raises(IndexError):
            loop.CosinRegressionLoop(short)

    ln = line.PolynomialRegressionBasedOnPoly()
    assert vars(ln) == {"A": -1, "B": -1, "coeffs": [-1, -1], "poly_func": None, "degree": 1}
    assert ln(2) == -3


@PACKAGES
def test_three_points_keep_the_current_coefficients(cos, loop, line, trimmed, capsys):
    m = cos.CosinRegressionBasedOnPoly()
    error = m.fit([[0, 256], [1, 300], [2, 100]])
    out = lines_of(capsys)
    assert m.coeffs == [200, 0.02, 0, 256]
    if trimmed:
        assert error == pytest.approx(800.01, abs=0.01)
        assert out[:2] == ["300", FAILED] and out[2].startswith("residuals   [0.0, 1600.0")
        assert len(out) == 3
    else:
        assert error == pytest.approx(9498.44, abs=0.01)
        assert out == [FAILED]


@PACKAGES
def test_failed_fit_scores_with_the_last_fitted_coefficients(cos, loop, line, trimmed, capsys):
    m = cos.CosinRegressionBasedOnPoly(freq=3)
    wobble = [[x, y + 0.01 * np.cos(7 * x)] for x, y in sine_points()]
    error = m.fit(wobble)
    assert error < 1e-3 and np.allclose(m.coeffs, [30, 3, 0.4, 500], rtol=1e-3)
    fitted = m.coeffs
    capsys.readouterr()
    few = [[0.0, 510.0], [1.0, 520.0], [2.0, 505.0]]
    error = m.fit(few)
    assert FAILED in lines_of(capsys) and m.coeffs is fitted
    A, w, phi, offset = fitted
    squared = [(y - (A * np.sin(w * x + phi) + offset)) ** 2 for x, y in few]
    squared_kept = sorted(squared)[:2] if trimmed else squared
    assert error == pytest.approx(np.mean(squared_kept), rel=1e-6)


@pytest.mark.parametrize("squared, expected", [
    ([1, 4, 4, 2, 3], 2.0),        # both largest left out
    ([5.0], math.nan),             # nothing left
    ([2.0, 2.0, 2.0], math.nan),   # all equal
    ([1.0, math.nan, 3.0], math.nan),
    ([9.0, 1.0], 1.0),             # two points: the smaller one
])
def test_trimmed_error(squared, expected):
    from tessivar import _core
    kept, error = _core.flux.trimmed_mse(np.array(squared, dtype=float))
    assert error == pytest.approx(expected, nan_ok=True)


@PACKAGES
def test_empty_points(cos, loop, line, trimmed, capsys):
    if trimmed:
        with pytest.raises(ValueError):
            cos.CosinRegressionBasedOnPoly().fit([])
        assert lines_of(capsys) == [FAILED]
    else:
        assert math.isnan(cos.CosinRegressionBasedOnPoly().fit([]))
        lp = loop.CosinRegressionLoop([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200])
        before = lp.coeffs
        assert lp.fit([]) == math.inf
        assert lp.best_model is lp.model_list[0] and lp.coeffs is before
        assert lines_of(capsys) == [FAILED] * 12  # once alone, then once per model
    with pytest.raises(Exception):
        line.PolynomialRegressionBasedOnPoly().fit([])


@PACKAGES
def test_loop_keeps_the_earliest_of_equal_errors_and_never_a_nan(cos, loop, line, trimmed, capsys):
    lp = loop.CosinRegressionLoop([1, 2, 3, 4])
    with pytest.raises(AttributeError):
        lp(0.0)
    # At x = 0 every model predicts its offset: equal errors, the first model stays best.
    assert lp.fit([[0, 1], [0, 2], [0, 3]]) < math.inf
    assert lp.best_model is lp.model_list[0]

    freqs = [0.5, 3, 6, 9, 12]
    points = sine_points(w=3.0)
    alone = [cos.CosinRegressionBasedOnPoly(f + 1e-15).fit(points) for f in freqs[:-1]]
    capsys.readouterr()
    lp = loop.CosinRegressionLoop(freqs)
    assert lp.fit(points) == min(alone)
    best = alone.index(min(alone))
    assert lp.best_model is lp.model_list[best] and lp.coeffs is lp.model_list[best].coeffs
    winner = lp.coeffs
    out = lines_of(capsys)
    if trimmed:
        per_model = ["-----", "model.coeffs:", "loss:"]
        assert [l.split(" ")[0] for l in out if l.split(" ")[0] in per_model] == per_model * 4
        assert [float(l.split(" ")[1]) for l in out if l.startswith("loss:")] == alone
    # NaN in the points: every error NaN, the loop answers inf from its first model.
    assert lp.fit([[0, 1], [1, math.nan], [2, 3], [3, 4], [4, 5]]) == math.inf
    assert lp.best_model is lp.model_list[0] and lp.coeffs is winner


@PACKAGES
@pytest.mark.parametrize("points, trimmed_error, plain_error", [
    ([[0, 1], [1, 2], [2, 2], [3, 5]], 0.59 / 3, 1.8 / 4),
    ([[0, 0], [1, 1], [2, 0]], 1 / 9, 2 / 9),
])
def test_line_model(cos, loop, line, trimmed, points, trimmed_error, plain_error, capsys):
    m = line.PolynomialRegressionBasedOnPoly(degree=1)
    error = m.fit(points)
    out = lines_of(capsys)
    assert error == pytest.approx(trimmed_error if trimmed else plain_error)
    assert (len(out), out[0].startswith("residuals  ") if out else None) == ((1, True) if trimmed else (0, None))
    if points[0] == [0, 1]:
        assert m(10) == pytest.approx(12.7)


def test_line_model_single_point_and_other_degrees():
    m = flux_line.PolynomialRegressionBasedOnPoly()
    with pytest.warns(Warning):
        assert math.isnan(m.fit([[2, 3]]))
    assert m(2) == pytest.approx(3)
    with pytest.raises(TypeError):
        flux_line.PolynomialRegressionBasedOnPoly(degree=2).fit([[0, 1], [1, 2], [2, 5], [3, 1]])


def test_dip_detector_example(capsys):
    amp = np.ones(15)
    amp[7] = 0
    selected, confidences = SharpPeakDetector(np.arange(15), amp).detect_sharp_peaks(5, 5)
    assert selected == [7] and confidences == [pytest.approx(0.436595, abs=1e-6)]
    values = [float(v) for v in lines_of(capsys)[0].split(" ")]
    assert values == pytest.approx([0.999877, 0.182426, 1.0, 0.000335, 0.436595, 0.0], abs=1e-6)


@pytest.mark.parametrize("amp, expected", [
    (np.ones(10), []),                                 # constant: no candidate
    (np.r_[np.ones(8), 0.0, 1.0], []),                 # short curve: nothing scored
    (np.r_[np.ones(4), 0.0, np.ones(15)], []),         # dip at 4: skipped
    (np.r_[np.ones(5), 0.0, np.ones(14)], [5]),        # dip at 5: scored
    (np.r_[np.ones(14), 0.0, np.ones(5)], [14]),       # dip at n - 6: scored
    (np.r_[np.ones(15), 0.0, np.ones(4)], []),         # dip at n - 5: skipped
])
def test_dip_detector_edges(amp, expected, capsys):
    selected, confidences = SharpPeakDetector(np.arange(amp.size) * 1e6, amp).detect_sharp_peaks()
    assert selected == expected and len(confidences) == len(expected)
    assert len(lines_of(capsys)) == len(expected)


def test_dip_with_a_flat_right_window_has_an_infinite_ratio(capsys):
    # A flat bottom of nine samples: the dip is its midpoint 14, whose right window is all zero.
    amp = np.r_[np.linspace(2, 1, 10), np.zeros(9), np.linspace(0.5, 2, 10)]
    with pytest.warns(RuntimeWarning):
        selected, confidences = SharpPeakDetector(np.arange(amp.size), amp).detect_sharp_peaks()
    assert selected == [14]
    values = lines_of(capsys)[0].split(" ")
    assert values[-1] == "inf" and float(values[3]) == 1.0


class Tensor:
    def __init__(self, a):
        self.a = np.asarray(a)
        self.shape = self.a.shape

    def numpy(self):
        return self.a


@pytest.mark.parametrize("cos", [flux_cos, spec_cos], ids=["s21vflux", "spectrum_2d"])
def test_probability_map_fit(cos, capsys):
    empty = cos.CosinRegression()
    with pytest.warns(RuntimeWarning):
        assert math.isnan(empty.fit(Tensor(np.zeros((4, 5)))))
    assert lines_of(capsys) == [FAILED]

    prob = np.zeros((300, 60))
    cols = np.arange(60)
    prob[np.round(40 * np.sin(0.1 * cols + 0.2) + 150).astype(int), cols] = 1
    m = cos.CosinRegression(freq=0.1, min_freq=0.01, max_freq=1)
    error = m.fit(Tensor(prob))
    assert error < 1 and np.allclose(m.coeffs[:2], [40, 0.1], rtol=0.05)
    with pytest.raises(ValueError):
        m.fit(Tensor(np.zeros(3)))


def test_printed_lists_read_as_python_prints_them():
    from tessivar import _core
    values = [0.0, -0.0, 1.0, 100.0, 0.1, 1e-05, 0.0001, 123456.789, 1e16, 1.5e16, 9999999999999998.0,
              2.5e-300, 1.7976931348623157e308, math.inf, -math.inf, math.nan, -3.25, 5e-324]
    assert _core.flux.python_float_list(np.array(values)) == str(values)
    rng = np.random.default_rng(2)
    mixed = (rng.standard_normal(300) * 10.0 ** rng.integers(-20, 20, 300)).tolist()
    assert _core.flux.python_float_list(np.array(mixed)) == str(mixed)


@PACKAGES
def test_refitting_points_already_fitted_gives_the_same_fits(cos, loop, line, trimmed, capsys):
    first = sine_points(w=3.0)
    other = [[x, y + 5 * np.cos(5 * x)] for x, y in sine_points(w=4.0)]
    lp = loop.CosinRegressionLoop([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200])
    errors = [lp.fit(first), lp.fit(other), lp.fit(first)]
    out = lines_of(capsys)
    assert errors[0] == errors[2]
    if trimmed:
        per_fit = len(out) // 3
        assert out[:per_fit] == out[2 * per_fit:]
    for model in lp.model_list:
        alone = cos.CosinRegressionBasedOnPoly(model.freq)
        alone.fit(first)
        assert np.array_equal(np.asarray(alone.coeffs, dtype=float), np.asarray(model.coeffs, dtype=float))
