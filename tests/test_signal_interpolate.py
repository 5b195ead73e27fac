"""Cubic interpolation against scipy.interpolate.interp1d(kind="cubic")."""

import numpy as np
import pytest
from scipy.interpolate import interp1d

from tessivar._core import signal as ks

def case(n, sort=True, spread=1.0):
    rng = np.random.default_rng(n)
    x = rng.uniform(0, 10, n) * spread
    return (np.sort(x) if sort else x), rng.standard_normal(n)


CASES = {
    "n4": (np.r_[0.0, 1.0, 2.5, 3.0], np.r_[1.0, -2.0, 0.5, 4.0]),
    "n5_unsorted": (np.r_[3.0, 1.0, 2.0, 0.0, 5.0], np.r_[1.0, 4.0, 2.0, 3.0, 0.0]),
    "n12": case(12),
    "n13_unsorted": case(13, sort=False),
    "n16": case(16),
    "n200": case(200),
    "microseconds": case(40, spread=1e-6),
    "descending": (np.linspace(5, 0, 9), np.sin(np.linspace(5, 0, 9))),
    "constant": (np.arange(6.0), np.full(6, 2.5)),
    "cubic": (np.r_[0.0, 0.3, 1.1, 2.0, 2.2, 4.0], np.r_[0.0, 0.3, 1.1, 2.0, 2.2, 4.0] ** 3),
}


@pytest.mark.parametrize("name", CASES)
def test_matches_interp1d(name):
    x, y = CASES[name]
    xn = np.linspace(x.min(), x.max(), 2 * len(x))
    xn = np.r_[xn, x, np.random.default_rng(7).uniform(x.min(), x.max(), 7)]
    ref = interp1d(x, y, kind="cubic")(xn)
    ours = ks.CubicInterpolator(x, y)(xn)
    np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=1e-12 * np.max(np.abs(y)))
    assert ks.CubicInterpolator(x, y)(float(xn[3])) == pytest.approx(ref[3], rel=1e-12, abs=1e-12)


def test_reproduces_a_cubic_exactly():
    x, y = CASES["cubic"]
    xn = np.linspace(0, 4, 33)
    np.testing.assert_allclose(ks.CubicInterpolator(x, y)(xn), xn**3, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("x,y,message", [
    (np.r_[0.0, 1.0, 2.0], np.r_[1.0, 2.0, 3.0], "at least 4 entries"),
    (np.r_[0.0, 1.0, 1.0, 2.0], np.r_[1.0, 2.0, 3.0, 4.0], "Expect x to not have duplicates"),
    (np.r_[0.0, 1.0, 2.0, 3.0], np.r_[1.0, 2.0, 3.0], "equal in length"),
    (np.full(4, np.nan), np.r_[1.0, 2.0, 3.0, 4.0], "all-nan"),
])
def test_construction_errors(x, y, message):
    with pytest.raises(ValueError, match=message):
        ks.CubicInterpolator(x, y)


@pytest.mark.parametrize("xn, scale", [
    (np.r_[1.0, -1.0, 7.0], 1.0), (np.r_[1.0, 7.5], 1.0), (np.r_[-0.5], 1.0),
    # Whole numbers of 16 digits and tiny values: the texts of Python's float repr.
    (np.r_[7.5], 1e15), (np.r_[-0.5], 1e15), (np.r_[-3.0], 1e-7)])
def test_out_of_range_has_interp1ds_message(xn, scale):
    x, y = CASES["n5_unsorted"]
    x, xn = x * scale, xn * scale
    with pytest.raises(ValueError) as ref:
        interp1d(x, y, kind="cubic")(xn)
    with pytest.raises(ValueError) as ours:
        ks.CubicInterpolator(x, y)(xn)
    assert str(ours.value) == str(ref.value)


@pytest.mark.parametrize("x,y", [
    (np.r_[0.0, 1.0, 2.0, 3.0, 4.0], np.r_[1.0, np.nan, 2.0, 3.0, 4.0]),
    (np.r_[0.0, np.nan, 2.0, 3.0, 4.0], np.r_[1.0, 4.0, 2.0, 3.0, 0.0]),
])
def test_nan_input_gives_all_nan_like_interp1d(x, y):
    xn = np.r_[0.5, 2.0, np.nan]
    ref = interp1d(x, y, kind="cubic")(xn)
    ours = ks.CubicInterpolator(x, y)(xn)
    assert np.all(np.isnan(ref)) and np.all(np.isnan(ours))


def test_nan_abscissa_evaluates_to_nan():
    x, y = CASES["n12"]
    out = ks.CubicInterpolator(x, y)(np.r_[x[2], np.nan])
    assert np.isnan(out[1]) and out[0] == pytest.approx(y[2], abs=1e-12)
