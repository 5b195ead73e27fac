"""Polynomial least squares and evaluation against numpy.polyfit / numpy.polyval."""

import warnings

import numpy as np
import pytest

from tessivar._core import signal as ks

T = np.linspace(0, 40e-6, 25)

CASES = {
    "line": (np.arange(13.0), 2.0 - 0.5 * np.arange(13.0), 1),
    "noisy_line": (np.arange(16.0), np.random.default_rng(16).standard_normal(16), 1),
    "parabola": (np.linspace(-1, 1, 12), np.random.default_rng(12).standard_normal(12), 2),
    "log_decay_seconds": (T, np.log(np.exp(-T / 12e-6) + 1e-3 * np.random.default_rng(25).random(25)), 1),
    "gauss_seconds": (T, -(T / 20e-6) ** 2 - T / 30e-6 + 1e-3 * np.random.default_rng(26).standard_normal(25), 2),
    "cubic": (np.linspace(0, 3, 40), np.random.default_rng(40).standard_normal(40), 3),
    "constant_deg0": (np.arange(5.0), np.full(5, 4.0), 0),
    "exact_fit": (np.r_[1.0, 2.0], np.r_[3.0, 5.0], 1),
}


@pytest.mark.parametrize("name", CASES)
def test_matches_numpy(name):
    x, y, deg = CASES[name]
    ref = np.polyfit(x, y, deg)
    ours = ks.polyfit(x, y, deg)
    # different SVD routines: coefficients agree to the conditioning of the scaled problem
    np.testing.assert_allclose(ours, ref, rtol=1e-11, atol=1e-12 * np.max(np.abs(ref)))
    np.testing.assert_allclose(ks.polyval(ours, x), np.polyval(ref, x), rtol=1e-12,
                               atol=1e-12 * np.max(np.abs(y)))


@pytest.mark.parametrize("x,y,deg", [
    ([2.0], [3.0], 1),               # one sample for a line
    ([1.0, 2.0], [3.0, 5.0], 2),     # two samples for a parabola
    ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0], 1),  # all x equal
])
def test_rank_deficient_gives_minimum_norm_and_rank_warning(x, y, deg):
    x, y = np.asarray(x), np.asarray(y)
    with pytest.warns(np.exceptions.RankWarning, match="Polyfit may be poorly conditioned"):
        ref = np.polyfit(x, y, deg)
    with pytest.warns(np.exceptions.RankWarning, match="Polyfit may be poorly conditioned"):
        ours = ks.polyfit(x, y, deg)
    np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=1e-14)


def test_full_rank_does_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ks.polyfit(np.arange(4.0), np.arange(4.0), 1)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("deg", [0, 1, 2])
def test_non_finite_y_gives_nan_coefficients(bad, deg):
    y = np.r_[1.0, bad, 3.0, 4.0, 2.0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ours = ks.polyfit(np.arange(5.0), y, deg)
    assert np.all(np.isnan(ours)) and np.all(np.isnan(np.polyfit(np.arange(5.0), y, deg)))


@pytest.mark.parametrize("x", [np.r_[np.nan, 1.0, 2.0], np.r_[np.inf, 1.0, 2.0], np.zeros(3)])
def test_non_finite_design_raises_linalgerror(x):
    with pytest.raises(np.linalg.LinAlgError, match="SVD did not converge in Linear Least Squares"):
        ks.polyfit(x, np.r_[1.0, 2.0, 3.0], 1)


@pytest.mark.parametrize("x,y,deg,exc,message", [
    (np.r_[1.0, 2.0], np.r_[1.0, 2.0], -1, ValueError, "expected deg >= 0"),
    (np.zeros(0), np.zeros(0), 1, ValueError, "expected non-empty vector for x"),
    (np.r_[1.0, 2.0], np.r_[1.0], 1, ValueError, "expected x and y to have same length"),
])
def test_argument_errors(x, y, deg, exc, message):
    with pytest.raises(exc, match=message):
        ks.polyfit(x, y, deg)


@pytest.mark.parametrize("p", [np.r_[1.0, 2.0, 3.0], np.r_[-0.5], np.zeros(0), np.random.default_rng(7).standard_normal(7)])
def test_polyval_matches_numpy_including_non_finite(p):
    x = np.r_[0.0, 1.0, -2.5, 1e-6, np.inf, -np.inf, np.nan]
    with np.errstate(invalid="ignore"):
        ref = np.polyval(p, x)
    np.testing.assert_array_equal(ks.polyval(p, x), ref)
    assert ks.polyval(p, 1.5) == np.polyval(p, 1.5)
