"""Butterworth design and IIR filtering against scipy.signal."""

import numpy as np
import pytest
import scipy.signal as ss

from tessivar._core import signal as ks

@pytest.mark.parametrize("order", [1, 2, 3, 4, 5, 8])
@pytest.mark.parametrize("wn", [1e-3, 0.1, 0.25, 0.5, 0.9, 0.999])
def test_butter_lowpass_matches_scipy(order, wn):
    b, a = ks.butter_lowpass(order, wn)
    rb, ra = ss.butter(order, wn)
    np.testing.assert_allclose(b, rb, rtol=1e-14, atol=0)
    np.testing.assert_allclose(a, ra, rtol=1e-14, atol=1e-300)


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


def test_smoothing_filters_match_scipy_to_the_last_bits():
    # the design and the steady-state solve follow SciPy's order of operations; only libm/BLAS
    # kernels of another CPU could move a last bit
    x = np.random.default_rng(40).standard_normal(40)
    for wn in (0.1, 0.25):
        b, a = ss.butter(3, wn)
        kb, ka = ks.butter_lowpass(3, wn)
        np.testing.assert_allclose(kb, b, rtol=2e-16, atol=0)
        np.testing.assert_allclose(ka, a, rtol=2e-16, atol=0)
        np.testing.assert_allclose(ks.lfilter_zi(b, a), ss.lfilter_zi(b, a), rtol=1e-15, atol=0)
        np.testing.assert_allclose(ks.filtfilt(b, a, x), ss.filtfilt(b, a, x), rtol=1e-14, atol=1e-16)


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
