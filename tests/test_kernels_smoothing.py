"""Gaussian filters, convolution and padding against SciPy/NumPy: Gaussian filters and padding
bit for bit (the SciPy taps built with the C library's exp, as the core's are), convolution
within the rounding of NumPy's BLAS sums."""

import numpy as np
import pytest
from scipy import ndimage

from conftest import assert_close_ulp
from tessivar._core import smoothing as ks


def row(n, seed=3):
    return np.random.default_rng(seed).standard_normal(n)


ROWS = {
    "empty": np.zeros(0),
    "one": np.r_[2.5],
    "two": np.r_[1.0, -1.0],
    "five": row(5),
    "101": row(101),
    "2000": row(2000) * 1e3,
    "nan": np.r_[0.0, 1.0, np.nan, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0],
    "inf": np.r_[0.0, 1.0, 2.0, np.inf, 3.0],
    "step": np.r_[np.zeros(20), np.ones(20)],
}


@pytest.mark.parametrize("sigma", [1e-16, 0.2, 1.0, 1.5, 2.0, 7.3, 40.0])
@pytest.mark.parametrize("name", ROWS)
def test_gaussian_rows_match_scipy(name, sigma, exp_from_libm):
    # sigmas whose radius exceeds the row exercise the repeated reflection
    x = ROWS[name]
    np.testing.assert_array_equal(ks.gaussian_filter(x, sigma), ndimage.gaussian_filter(x, sigma))
    if sigma > 1e-15:
        np.testing.assert_array_equal(ks.gaussian_filter1d(x, sigma), ndimage.gaussian_filter1d(x, sigma))


@pytest.mark.parametrize("sigma", [0.0, -1.0])
def test_gaussian_filter_without_smoothing_copies(sigma):
    x = row(9)
    y = ks.gaussian_filter(x, sigma)
    np.testing.assert_array_equal(y, x)
    y[0] = 99.0
    assert x[0] != 99.0


MAPS = {
    "float64": row(100 * 40).reshape(100, 40),
    "float32": row(30 * 50).reshape(30, 50).astype(np.float32),
    "uint8": (np.random.default_rng(4).random((60, 40)) * 255).astype(np.uint8),
    "int32": (row(20 * 30) * 1000).astype(np.int32).reshape(20, 30),
    "int64": np.arange(-60, 60).reshape(8, 15),
    "uint16": np.arange(0, 3000, 10, dtype=np.uint16).reshape(3, 100),
    "thin": row(3 * 200).reshape(3, 200),
    "cube": row(4 * 5 * 6).reshape(4, 5, 6),
}


@pytest.mark.parametrize("sigma", [1, 2, 0.7, (0, 1.5), (3, 0.5)])
@pytest.mark.parametrize("name", MAPS)
def test_gaussian_maps_keep_dtype_and_match_scipy(name, sigma, exp_from_libm):
    a = MAPS[name]
    if isinstance(sigma, tuple):
        sigma = sigma + (1.0,) * (a.ndim - 2)
    got, ref = ks.gaussian_filter(a, sigma), ndimage.gaussian_filter(a, sigma)
    assert got.dtype == ref.dtype and got.shape == ref.shape
    np.testing.assert_array_equal(got, ref)


@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("kw", [{}, {"truncate": 2.0}, {"radius": 1}, {"radius": 0}])
def test_gaussian_filter1d_axis_and_radius(axis, kw, exp_from_libm):
    a = MAPS["thin"]
    np.testing.assert_array_equal(ks.gaussian_filter1d(a, 1.7, axis=axis, **kw),
                                  ndimage.gaussian_filter1d(a, 1.7, axis=axis, **kw))


def test_gaussian_filter_accepts_lists_views_and_foreign_byte_order(exp_from_libm):
    a = MAPS["float64"]
    np.testing.assert_array_equal(ks.gaussian_filter(a.T, 2), ndimage.gaussian_filter(a.T, 2))
    big = MAPS["int32"].astype(">i4")  # as np.load gives a big-endian file
    got = ks.gaussian_filter(big, 1.5)
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, ndimage.gaussian_filter(big, 1.5))
    np.testing.assert_array_equal(ks.gaussian_filter([1, 5, 2, 8], 1), ndimage.gaussian_filter([1, 5, 2, 8], 1))


@pytest.mark.parametrize("call,error,text", [
    (lambda: ks.gaussian_filter1d(row(5), -1.0), ValueError, "Radius must be a nonnegative integer."),
    (lambda: ks.gaussian_filter1d(row(5), 1.0, axis=1), ValueError, "out of bounds"),
    (lambda: ks.gaussian_filter(MAPS["cube"], (1, 2)), RuntimeError, "sequence argument must have length"),
    (lambda: ks.gaussian_filter(np.zeros(3, complex), 1), TypeError, "expected an array"),
    (lambda: ks.gaussian_filter(np.array([1, None]), 1), TypeError, "expected an array"),
])
def test_gaussian_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


CONV = {
    "box3": (row(101), np.full(3, 1 / 3)),
    "box3_short": (np.r_[1.0, 2.0], np.full(3, 1 / 3)),
    "one_by_one": (np.r_[2.0], np.r_[3.0]),
    "even_kernel": (row(50), row(4, 8)),
    "long_kernel": (row(400), row(21, 9)),
    "swapped": (row(5, 10), row(40, 11)),
    "nan": (np.r_[1.0, np.nan, 2.0, 3.0, 4.0], np.r_[1.0, 1.0]),
}


@pytest.mark.parametrize("mode", ["full", "same", "valid"])
@pytest.mark.parametrize("name", CONV)
def test_convolve_matches_numpy(name, mode):
    a, v = CONV[name]
    got, ref = ks.convolve(a, v, mode), np.convolve(a, v, mode)
    # NumPy sums every output through BLAS's dot, whose order and use of FMA depend on the
    # processor: each sum of k terms is within k roundings of the sum of their moduli
    assert_close_ulp(got, ref, min(a.size, v.size), scale=np.convolve(np.abs(a), np.abs(v), mode))


def test_convolve_errors():
    for a, v in [(np.zeros(0), np.ones(2)), (np.ones(2), np.zeros(0))]:
        with pytest.raises(ValueError, match="cannot be empty"):
            ks.convolve(a, v)
    with pytest.raises(ValueError, match="mode must be one of"):
        ks.convolve(np.ones(3), np.ones(2), "middle")


@pytest.mark.parametrize("mode", ["reflect", "edge"])
@pytest.mark.parametrize("x", [np.r_[5.0], np.r_[1.0, 2.0], np.r_[1.0, 2.0, 3.0], row(7)], ids=len)
@pytest.mark.parametrize("width", [0, 1, 2, (3, 0), (0, 9), (13, 4)])
def test_pad_matches_numpy(mode, x, width):
    np.testing.assert_array_equal(ks.pad(x, width, mode), np.pad(x, width, mode=mode))


def test_pad_errors():
    with pytest.raises(ValueError, match="can't extend empty axis 0"):
        ks.pad(np.zeros(0), 1, "reflect")
    assert ks.pad(np.zeros(0), 0, "reflect").size == 0
    with pytest.raises(ValueError, match="index can't contain negative values"):
        ks.pad(np.ones(3), (-1, 2), "edge")


def test_moving_average_smoother_of_the_dip_tasks():
    # reflect-pad by one, box of three, keep the valid part: three passes keep the length
    y = row(60)
    ref = y.copy()
    got = y.copy()
    for _ in range(3):
        ref = np.convolve(np.pad(ref, 1, mode="reflect"), np.ones(3) / 3, mode="valid")
        got = ks.convolve(ks.pad(got, 1, "reflect"), np.ones(3) / 3, "valid")
    # NumPy's sums go through BLAS (see above): three roundings per pass of at most max|y|, and
    # the box carries earlier errors on without growing them
    assert_close_ulp(got, ref, 3 * 3, scale=np.abs(y).max())
