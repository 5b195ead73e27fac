"""Reductions, linspace, clip and R² against NumPy, bit for bit where NumPy's order is fixed."""

import warnings

import numpy as np
import pytest

from tessivar._core import signal as ks


ROWS = {
    "empty": np.zeros(0),
    "len1": np.r_[0.3],
    "len2": np.random.default_rng(2).standard_normal(2),
    "len3": np.random.default_rng(3).standard_normal(3),
    "len7": np.random.default_rng(7).standard_normal(7),
    "len12": np.random.default_rng(12).standard_normal(12),
    "len13": np.random.default_rng(13).standard_normal(13),
    "len16": np.random.default_rng(16).standard_normal(16),
    "len128": np.random.default_rng(128).standard_normal(128),
    "len129": np.random.default_rng(129).standard_normal(129),
    "len1000": np.random.default_rng(1000).standard_normal(1000) * 10.0 ** np.random.default_rng(5).uniform(-5, 5, 1000),
    "len20001": np.random.default_rng(20001).standard_normal(20001),
    "constant": np.full(13, 0.1),
    "nan": np.r_[1.0, np.nan, 2.0],
    "inf": np.r_[1.0, np.inf, 2.0],
    "inf_minus_inf": np.r_[np.inf, -np.inf],
}


def same(a, b):
    return a == b or (np.isnan(a) and np.isnan(b))


@pytest.mark.parametrize("row", ROWS)
def test_reductions_are_bitwise_numpy(row):
    x = ROWS[row]
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert same(ks.sum(x), np.sum(x))
        assert same(ks.mean(x), np.mean(x))
        for ddof in (0, 1, 2):
            assert same(ks.var(x, ddof), np.var(x, ddof=ddof))
            assert same(ks.std(x, ddof), np.std(x, ddof=ddof))


@pytest.mark.parametrize("start,stop", [(0.0, 1.0), (1.0, 0.0), (-3e-6, 7e-5), (2.0, 2.0), (0.0, 1e-320),
                                        (0.0, np.nan), (0.0, np.inf)])
@pytest.mark.parametrize("num", [0, 1, 2, 3, 12, 13, 200])
@pytest.mark.parametrize("endpoint", [True, False])
def test_linspace_is_bitwise_numpy(start, stop, num, endpoint):
    with np.errstate(all="ignore"):
        ref = np.linspace(start, stop, num, endpoint=endpoint)
    np.testing.assert_array_equal(ks.linspace(start, stop, num, endpoint), ref)


def test_linspace_negative_count():
    with pytest.raises(ValueError, match="Number of samples, -1, must be non-negative."):
        ks.linspace(0.0, 1.0, -1)


@pytest.mark.parametrize("lo,hi", [(0.0, 1.0), (1e-10, np.inf), (np.nan, 1.0), (0.0, np.nan), (1.0, 0.0)])
def test_clip_keeps_nan_like_numpy(lo, hi):
    x = np.r_[np.nan, -1.0, 0.0, 0.5, 2.0, np.inf, -np.inf]
    np.testing.assert_array_equal(ks.clip(x, lo, hi), np.clip(x, lo, hi))


def r2_reference(y, fit):
    if y.size and np.max(y) == np.min(y):
        return 0.0  # a flat row has no spread, whatever rounding leaves in SS_tot
    ss_tot = np.sum((y - np.mean(y)) ** 2)
    ss_res = np.sum((y - fit) ** 2)
    return 1 - ss_res / ss_tot if ss_tot > 0 else 0


@pytest.mark.parametrize("y,fit", [
    (np.random.default_rng(40).standard_normal(40), np.random.default_rng(41).standard_normal(40)),
    (np.arange(13.0), np.arange(13.0) + 0.1),
    (np.full(12, 0.5), np.full(12, 0.4)),          # flat: SS_tot == 0
    (np.full(10, 0.3), np.full(10, 0.31)),         # flat: SS_tot a hair above 0 from rounding
    (np.r_[1.0, np.nan, 2.0], np.r_[1.0, 2.0, 3.0]),  # NaN SS_tot fails the test
    (np.r_[1.0, 2.0, 3.0], np.r_[1.0, np.nan, 3.0]),  # NaN SS_res passes through
])
def test_r_squared(y, fit):
    with np.errstate(invalid="ignore"):
        assert same(ks.r_squared(y, fit), float(r2_reference(y, fit)))


def test_r_squared_length_mismatch():
    with pytest.raises(ValueError):
        ks.r_squared(np.ones(3), np.ones(2))


@pytest.mark.parametrize("x", [
    np.r_[3.0], np.r_[1.0, 5.0, 5.0, -2.0, -2.0], np.r_[1.0, np.nan, 7.0, np.nan], np.r_[np.inf, -np.inf, 0.0],
    np.r_[-0.0, 0.0], np.random.default_rng(13).standard_normal(13),
])
def test_extrema_and_their_first_index(x):
    assert same(ks.max(x), np.max(x)) and same(ks.min(x), np.min(x))
    assert ks.argmax(x) == np.argmax(x) and ks.argmin(x) == np.argmin(x)


def test_extrema_of_empty_row():
    for f in (ks.max, ks.min, ks.argmax, ks.argmin):
        with pytest.raises(ValueError):
            f(np.zeros(0))
