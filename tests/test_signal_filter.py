"""Butterworth design and IIR filtering against scipy.signal."""

import numpy as np
import pytest
import scipy.linalg
import scipy.signal as ss

from conftest import assert_close_ulp
from tessivar._core import signal as ks


def denominator_terms(order, wn):
    """What rounding can move in each coefficient of a Butterworth denominator, to first order:
    the expansion of the poles (the polynomial of their moduli) and each pole's own error, of
    the size of the terms of the bilinear map that makes it, (1 + tan(pi·wn/2))·|1 + p|/2. A
    coefficient that cancels to rounding noise (the odd ones at wn = 0.5) is judged by these."""
    _, p, _ = ss.butter(order, wn, output="zpk")
    moduli = np.abs(p)
    own = (1 + np.tan(np.pi * wn / 2)) * np.abs(1 + p) / 2
    terms = np.poly(-moduli)
    for i in range(p.size):
        terms[1:] += own[i] * np.poly(-np.delete(moduli, i))
    return terms


@pytest.mark.parametrize("order", [1, 2, 3, 4, 5, 8])
@pytest.mark.parametrize("wn", [1e-3, 0.1, 0.25, 0.5, 0.9, 0.999])
def test_butter_lowpass_matches_scipy(order, wn):
    b, a = ks.butter_lowpass(order, wn)
    rb, ra = ss.butter(order, wn)
    # a last bit of tan(pi·wn/2) (NumPy's kernels differ between processors) reaches the gain
    # of the numerator about order times
    assert_close_ulp(b, rb, 4 * order + 4)
    assert_close_ulp(a, ra, 4 * order + 4, scale=denominator_terms(order, wn))


@pytest.mark.parametrize("wn", [0.0, 1.0, -0.5, 1.5, np.nan])
def test_butter_rejects_cutoff_outside_open_interval(wn):
    # scipy lets a NaN cut-off through as NaN coefficients; here it is an error like the others
    with pytest.raises(ValueError):
        ks.butter_lowpass(3, wn)


FILTERS = {
    "butter3": ss.butter(3, 0.1),
    "butter5": ss.butter(5, 0.4),
    "fir": (np.array([0.25, 0.5, 0.25]), np.array([1.0])),
    "unnormalised": (np.array([1.0, 0.5]), np.array([2.0, -0.6, 0.1])),
}


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("n", [1, 2, 13, 64])
def test_lfilter_with_and_without_state(name, n):
    b, a = FILTERS[name]
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n)
    np.testing.assert_allclose(ks.lfilter(b, a, x), ss.lfilter(b, a, x), rtol=1e-13, atol=1e-14)
    zi = rng.standard_normal(max(len(a), len(b)) - 1)
    y, zf = ks.lfilter(b, a, x, zi)
    ry, rzf = ss.lfilter(b, a, x, zi=zi)
    np.testing.assert_allclose(y, ry, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(zf, rzf, rtol=1e-13, atol=1e-14)


def test_lfilter_rejects_wrong_state_length():
    b, a = FILTERS["butter3"]
    with pytest.raises(ValueError):
        ks.lfilter(b, a, np.ones(5), np.zeros(2))


@pytest.mark.parametrize("name", FILTERS)
def test_lfilter_zi_matches_scipy(name):
    b, a = FILTERS[name]
    np.testing.assert_allclose(ks.lfilter_zi(b, a), ss.lfilter_zi(b, a), rtol=1e-13, atol=1e-15)


def test_smoothing_filters_match_scipy_within_their_rounding():
    # the design and the steady-state solve follow SciPy's order of operations, so only the
    # kernels of NumPy (tan), LAPACK and BLAS, which differ between processors, move last bits
    x = np.random.default_rng(40).standard_normal(40)
    for wn in (0.1, 0.25):
        b, a = ss.butter(3, wn)
        kb, ka = ks.butter_lowpass(3, wn)
        assert_close_ulp(kb, b, 8)  # a last bit of tan reaches the third-order gain three times
        assert_close_ulp(ka, a, 8, scale=denominator_terms(3, wn))
        # a linear solve: a few ulp of the solution's norm times the condition number
        cond = np.linalg.cond(np.eye(3) - scipy.linalg.companion(a).T)
        zi = ss.lfilter_zi(b, a)
        assert_close_ulp(ks.lfilter_zi(b, a), zi, 4 * cond, scale=np.abs(zi).max())
        # the state starts both passes: its error reaches the output scaled by the row's size
        assert_close_ulp(ks.filtfilt(b, a, x), ss.filtfilt(b, a, x), 4 * cond, scale=np.abs(x).max())


def test_lfilter_zi_pole_at_one_is_singular():
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        ks.lfilter_zi(np.r_[1.0, 1.0], np.r_[1.0, -1.0])


ROWS = {
    "random13": np.random.default_rng(13).standard_normal(13),
    "random16": np.random.default_rng(16).standard_normal(16),
    "random101": np.random.default_rng(101).standard_normal(101),
    "constant": np.full(20, 3.25),
    "ramp": np.arange(30.0),
    "decay": np.exp(-np.linspace(0, 5, 57)) + 0.01 * np.random.default_rng(57).standard_normal(57),
    "nan": np.r_[np.arange(6.0), np.nan, np.arange(7.0)],
}


@pytest.mark.parametrize("row", ROWS)
@pytest.mark.parametrize("name", ["butter3", "butter5", "fir"])
def test_filtfilt_matches_scipy(row, name):
    b, a = FILTERS[name]
    x = ROWS[row]
    if len(x) <= 3 * max(len(a), len(b)):
        with pytest.raises(ValueError):
            ks.filtfilt(b, a, x)
        return
    np.testing.assert_allclose(ks.filtfilt(b, a, x), ss.filtfilt(b, a, x), rtol=1e-12, atol=1e-12)


def test_filtfilt_keeps_a_constant_row():
    b, a = ks.butter_lowpass(3, 0.1)
    np.testing.assert_allclose(ks.filtfilt(b, a, np.full(13, -2.5)), -2.5, rtol=1e-13)


@pytest.mark.parametrize("n", [0, 1, 12])
def test_filtfilt_too_short_row_has_scipys_message(n):
    b, a = ss.butter(3, 0.1)
    msg = "The length of the input vector x must be greater than padlen, which is 12."
    with pytest.raises(ValueError) as ref:
        ss.filtfilt(b, a, np.ones(n))
    assert str(ref.value) == msg
    with pytest.raises(ValueError) as ours:
        ks.filtfilt(b, a, np.ones(n))
    assert str(ours.value) == msg


@pytest.mark.parametrize("axis", [0, -1])
def test_filtfilt_two_dimensional_along_axis(axis):
    b, a = ss.butter(3, 0.25)
    y = np.random.default_rng(40).standard_normal((5, 40))
    y = y.T if axis == 0 else y
    np.testing.assert_allclose(ks.filtfilt(b, a, y, axis=axis), ss.filtfilt(b, a, y, axis=axis),
                               rtol=1e-12, atol=1e-12)
