"""Array operations, roots, covariance and inverse against NumPy."""

import math
import warnings

import numpy as np
import pytest

from scipy import signal

from conftest import assert_close_ulp
from tessivar._core import arrays as ka
from tessivar._core import peaks as kp
from tessivar._core import signal as ks
from tessivar._core import smoothing as km


def wrapped_walk(n, seed=21, scale=1.5):
    rng = np.random.default_rng(seed)
    return np.angle(np.exp(1j * np.cumsum(scale * rng.standard_normal(n))))


PHASES = {
    "empty": np.zeros(0),
    "one": np.r_[2.0],
    "walk": wrapped_walk(300),
    "big_steps": np.cumsum(np.random.default_rng(22).uniform(-20, 20, 50)),
    "ties": np.r_[0.0, np.pi, 0.0, -np.pi, -2 * np.pi, np.pi, 2 * np.pi],
    "nan": np.r_[0.0, 3.0, np.nan, 1.0, 4.0],
    "inf": np.r_[0.0, 3.0, np.inf, 1.0],
    "ints": np.array([0, 4, 8, 1, -5]),
}


@pytest.mark.parametrize("kw", [{}, {"discont": 1.0}, {"discont": 5.0}, {"period": 360.0}, {"period": 4.0},
                                {"discont": 2.0, "period": 3.0}])
@pytest.mark.parametrize("name", PHASES)
def test_unwrap_matches_numpy(name, kw):
    p = PHASES[name]
    got = ka.unwrap(p, **kw)
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(got, np.unwrap(p, **kw))
    assert got.dtype == np.float64


@pytest.mark.parametrize("axis", [0, 1, -1])
def test_unwrap_along_an_axis_of_a_map(axis):
    m = wrapped_walk(40 * 25, seed=23).reshape(40, 25)
    m[3, 7] = np.nan
    np.testing.assert_array_equal(ka.unwrap(m, axis=axis), np.unwrap(m, axis=axis))


@pytest.mark.parametrize("kw", [{}, {"nan": 0.0, "posinf": 0.0, "neginf": 0.0}, {"nan": -1.0, "posinf": 7.0}])
def test_nan_to_num_matches_numpy(kw):
    x = np.r_[1.0, np.nan, np.inf, -np.inf, -0.0, 1e308]
    np.testing.assert_array_equal(ka.nan_to_num(x, **kw), np.nan_to_num(x, **kw))
    m = x.reshape(2, 3)
    np.testing.assert_array_equal(ka.nan_to_num(m, **kw), np.nan_to_num(m, **kw))
    assert np.isnan(x[1])  # the input is left alone


CURVES = {
    "two": np.r_[1.0, 3.0],
    "three": np.r_[1.0, -2.0, 5.0],
    "ints": np.array([1, 4, 9, 16, 30]),
    "noisy": np.random.default_rng(24).standard_normal(101),
    "nan": np.r_[0.0, 1.0, np.nan, 3.0, 5.0],
}
SPACINGS = {
    "unit": (),
    "scalar": (0.25,),
    "even_coords": (np.arange(0.0, 50.0, 1.0),),
    "uneven_coords": (None,),  # filled per curve below
}


@pytest.mark.parametrize("spacing", SPACINGS)
@pytest.mark.parametrize("name", CURVES)
def test_gradient_matches_numpy(name, spacing):
    f = CURVES[name]
    args = SPACINGS[spacing]
    if spacing == "even_coords":
        args = (np.arange(f.size) * 2.0 + 3.0,)
    elif spacing == "uneven_coords":
        args = (np.cumsum(np.random.default_rng(25).uniform(0.1, 2.0, f.size)),)
    np.testing.assert_array_equal(ka.gradient(f, *args), np.gradient(f, *args))


@pytest.mark.parametrize("axis", [None, 0, 1, -1, (1, 0)])
def test_gradient_of_a_map(axis):
    m = np.random.default_rng(26).standard_normal((6, 9))
    got, ref = ka.gradient(m, axis=axis), np.gradient(m, axis=axis)
    if isinstance(ref, tuple):
        assert isinstance(got, tuple) and len(got) == len(ref)
        for g, r in zip(got, ref):
            np.testing.assert_array_equal(g, r)
    else:
        np.testing.assert_array_equal(got, ref)
    coords = np.cumsum(np.random.default_rng(27).uniform(0.5, 1.5, 9))
    np.testing.assert_array_equal(ka.gradient(m, coords, axis=1), np.gradient(m, coords, axis=1))


@pytest.mark.parametrize("f,args,text", [
    (np.r_[1.0], (), "Shape of array too small to calculate a numerical gradient"),
    (np.zeros(0), (), "Shape of array too small"),
    (np.ones(4), (np.ones(3),), "distances must match the length"),
    (np.ones(4), (np.ones((2, 2)),), "distances must be either scalars or 1d"),
])
def test_gradient_errors(f, args, text):
    with pytest.raises(ValueError, match=text):
        np.gradient(f, *args)
    with pytest.raises(ValueError, match=text):
        ka.gradient(f, *args)


SAMPLES = {
    "one": np.r_[4.0],
    "two": np.r_[3.0, -1.0],
    "seven": np.random.default_rng(28).standard_normal(7),
    "ties": np.r_[1.0, 1.0, 2.0, 2.0, 2.0, 5.0, 5.0, 0.0],
    "big": np.random.default_rng(29).exponential(size=10001),
    "inf": np.r_[1.0, np.inf, 2.0, -np.inf],
    "nan": np.r_[1.0, 2.0, np.nan, 0.5],
    "ints": np.array([5, 1, 9, 3]),
}


@pytest.mark.parametrize("q", [0, 25, 33.3, 50, 75, 95, 100, [25, 75], [95, 5, 50]])
@pytest.mark.parametrize("name", SAMPLES)
def test_percentile_matches_numpy(name, q):
    a = SAMPLES[name]
    with np.errstate(invalid="ignore"):
        ref = np.percentile(a, q)
    got = ka.percentile(a, q)
    np.testing.assert_array_equal(got, ref)
    assert np.ndim(got) == np.ndim(ref)


def test_percentile_of_a_map_is_of_all_its_values():
    m = np.random.default_rng(30).standard_normal((20, 30))
    np.testing.assert_array_equal(ka.percentile(m, [5, 95]), np.percentile(m, [5, 95]))


def test_percentile_errors():
    with pytest.raises(IndexError, match="index -1 is out of bounds for axis 0 with size 0"):
        ka.percentile(np.zeros(0), 50)
    with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
        ka.percentile(np.ones(3), 100.5)


@pytest.mark.parametrize("ndigits", [0, 1, 2, 4, 6, 15, -1, -2, -5, 400, -400])
def test_round_half_even_is_pythons_round(ndigits):
    rng = np.random.default_rng(31)
    values = [0.5, 1.5, 2.5, -0.5, -2.5, 0.125, 0.375, 2.675, 1.0005, 0.99995, 1250.0, 1350.0, 1250.5,
              -1250.0, 149999.9, 5e-324, 1e300, -0.0, 123456789.0]
    values += [float(v) for v in np.r_[rng.uniform(-1e3, 1e3, 30), rng.standard_normal(30) * 1e-3]]
    for v in values:
        got, ref = ka.round_half_even(v, ndigits), round(v, ndigits)
        assert got == ref and math.copysign(1, got) == math.copysign(1, ref), (v, ndigits)
    for v in [math.inf, -math.inf]:
        assert ka.round_half_even(v, ndigits) == v
    assert math.isnan(ka.round_half_even(math.nan, ndigits))


@pytest.mark.parametrize("decimals", [0, 2, 4, 6, 10, -1, -3])
def test_numpy_round_matches_numpy(decimals):
    rng = np.random.default_rng(32)
    values = np.r_[0.5, 1.5, 2.5, 0.125, 2.675, 0.99995, 1250.0, -0.5, rng.uniform(-1e4, 1e4, 50), np.nan, np.inf]
    got = [ka.numpy_round(v, decimals) for v in values]
    np.testing.assert_array_equal(got, np.round(values, decimals))


POLYS = {
    "quadratic": [1.0, -3.0, 2.0],
    "complex_pair": [1.0, 0.0, 1.0],
    "zeros_both_ends": [0.0, 0.0, 1.0, 2.0, 0.0],
    "only_trailing_zeros": [2.0, 0.0, 0.0],
    "constant": [5.0],
    "all_zero": [0.0, 0.0, 0.0],
    "empty": [],
    "degree8": list(np.random.default_rng(33).standard_normal(9)),
    "degree8_scaled": list(np.random.default_rng(34).standard_normal(9) * 10.0 ** np.arange(-8, 1)),
    "fit_difference": list(np.polyfit(np.linspace(0, 1, 30), np.sin(6 * np.linspace(0, 1, 30)), 8)
                           - np.polyfit(np.linspace(0, 1, 30), np.cos(5 * np.linspace(0, 1, 30)), 8)),
    "cubic_real": [1.0, -6.0, 11.0, -6.0],
}


def sort_roots(r):
    r = np.asarray(r, dtype=complex)
    return r[np.lexsort((r.imag, r.real))]


@pytest.mark.parametrize("name", POLYS)
def test_roots_match_numpy(name):
    p = np.array(POLYS[name], dtype=float)
    got, ref = ks.roots(p), np.roots(p)
    assert got.shape == ref.shape
    assert np.iscomplexobj(got) == np.iscomplexobj(ref)
    # the eigenvalue search differs from LAPACK's, so the order and the last bits may differ
    scale = max(1.0, np.abs(ref).max()) if ref.size else 1.0
    np.testing.assert_allclose(sort_roots(got), sort_roots(ref), rtol=1e-9, atol=1e-9 * scale)
    if ref.size:
        # every root is a root: |p(r)| small against the size of the terms
        terms = np.polyval(np.abs(p), np.abs(got))
        assert np.all(np.abs(np.polyval(p, got)) <= 1e-9 * terms + 1e-300)


def test_roots_of_real_crossings_have_exactly_zero_imaginary_parts():
    # crossings are kept only when the imaginary part is exactly 0, so real roots must be exact reals
    r = ks.roots(np.array([1.0, -6.0, 11.0, -6.0]))
    assert r.dtype == np.float64
    np.testing.assert_allclose(np.sort(r), [1.0, 2.0, 3.0], rtol=1e-12)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_roots_refuse_non_finite_coefficients(bad):
    with pytest.raises(np.linalg.LinAlgError, match="Array must not contain infs or NaNs"):
        ks.roots(np.array([1.0, bad, 2.0]))


def series(n, seed):
    return np.random.default_rng(seed).standard_normal(n)


def assert_cov_close(got, ref, n):
    """NumPy sums the n products of each covariance through BLAS, in an order and with FMA as
    the processor has them: each sum is within n roundings of the sum of the moduli of its terms,
    which is at most sqrt(c_jj·c_kk); a correlation is that error over the same scale."""
    ref = np.asarray(ref)
    d = np.sqrt(np.abs(np.diagonal(np.atleast_2d(ref))))
    assert_close_ulp(got, ref, 2 * n, scale=np.outer(d, d).reshape(ref.shape))


def assert_corrcoef_close(got, ref, n):
    # the covariance's error over the same scale, and a few roundings of the square roots and
    # divisions that normalise it
    assert_close_ulp(got, ref, 2 * n + 4, scale=1.0)


COV_CASES = {
    "pair_small": (series(3, 40), series(3, 41)),
    "pair_long": (series(1000, 42), series(1000, 43) + 0.5 * series(1000, 42)),
    "two_samples": (series(2, 44), series(2, 45)),
    "linear": (np.arange(10.0), 3 * np.arange(10.0) + 1),
    "constant": (np.ones(5), series(5, 46)),
    "with_nan": (np.r_[1.0, np.nan, 3.0], np.r_[1.0, 2.0, 3.0]),
    "ints": (np.array([1, 2, 4, 7]), np.array([3, 1, 4, 1])),
}


@pytest.mark.parametrize("name", COV_CASES)
def test_cov_and_corrcoef_of_two_series(name):
    x, y = COV_CASES[name]
    with np.errstate(all="ignore"):
        assert_cov_close(ka.cov(x, y), np.cov(x, y), x.size)
        ref = np.corrcoef(x, y)
    got = ka.corrcoef(x, y)
    assert_corrcoef_close(got, ref, x.size)
    assert np.all(np.isnan(got) | (np.abs(got) <= 1.0))


@pytest.mark.parametrize("rowvar", [True, False])
def test_cov_of_a_matrix_of_variables(rowvar):
    m = np.random.default_rng(47).standard_normal((3, 40))
    m = m if rowvar else m.T
    n = 40
    assert_cov_close(ka.cov(m, rowvar=rowvar), np.cov(m, rowvar=rowvar), n)
    assert_corrcoef_close(ka.corrcoef(m, rowvar=rowvar), np.corrcoef(m, rowvar=rowvar), n)
    assert_cov_close(ka.cov(m, ddof=0, rowvar=rowvar), np.cov(m, ddof=0, rowvar=rowvar), n)


def test_cov_of_one_variable_is_a_scalar():
    x = series(6, 48)
    assert ka.cov(x) == pytest.approx(float(np.cov(x)), rel=1e-14)
    assert ka.corrcoef(x) == 1.0


@pytest.mark.parametrize("n", [0, 1])
def test_cov_without_degrees_of_freedom_is_nan_and_warns(n):
    # a readout cloud of fewer than two values
    m = np.ones((2, n))
    with pytest.warns(RuntimeWarning, match="Degrees of freedom <= 0 for slice"):
        got = ka.cov(m)
    assert got.shape == (2, 2) and np.all(np.isnan(got))


@pytest.mark.parametrize("n", [1, 2, 3, 6])
def test_inv_matches_numpy(n):
    a = np.random.default_rng(49 + n).standard_normal((n, n)) + n * np.eye(n)
    np.testing.assert_allclose(ka.inv(a), np.linalg.inv(a), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("a", [np.zeros((2, 2)), np.array([[2.0, 0.0], [0.0, 0.0]]), np.array([[1.0, 2.0], [2.0, 4.0]]),
                               np.array([[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0]])])
def test_inv_of_a_singular_matrix_raises_numpys_error(a):
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        np.linalg.inv(a)
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        ka.inv(a)


def test_inv_of_nan_is_nan_and_non_square_refused():
    assert np.all(np.isnan(ka.inv(np.full((2, 2), np.nan))))
    with pytest.raises(np.linalg.LinAlgError, match="Last 2 dimensions of the array must be square"):
        ka.inv(np.ones((2, 3)))


def test_pooled_covariance_of_purely_real_clouds_is_singular():
    s0, s1 = series(50, 60), series(50, 61) + 3
    pooled = (ka.cov(np.vstack([s0, np.zeros(50)])) + ka.cov(np.vstack([s1, np.zeros(50)]))) / 2
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        ka.inv(pooled)


ROW = [0, 3, 1, 4, 1, 5, 9, 2, 6]
ARRAY_LIKES = {
    "unwrap": (lambda: ka.unwrap(ROW), lambda: np.unwrap(ROW)),
    "nan_to_num": (lambda: ka.nan_to_num([1.0, math.nan]), lambda: np.nan_to_num([1.0, math.nan])),
    "gradient": (lambda: ka.gradient(ROW), lambda: np.gradient(ROW)),
    "percentile": (lambda: ka.percentile(ROW, 40), lambda: np.percentile(ROW, 40)),
    "cov": (lambda: ka.cov([ROW, ROW[::-1]]), lambda: np.cov([ROW, ROW[::-1]])),
    "inv": (lambda: ka.inv([[2, 1], [1, 3]]), lambda: np.linalg.inv([[2, 1], [1, 3]])),
    "roots": (lambda: ks.roots([1, -3, 2]), lambda: np.roots([1, -3, 2])),
    "convolve": (lambda: km.convolve(ROW, [1, 2]), lambda: np.convolve(ROW, [1, 2])),
    "pad": (lambda: km.pad(ROW, 2, "reflect"), lambda: np.pad(ROW, 2, mode="reflect")),
    "find_peaks": (lambda: kp.find_peaks(ROW)[0], lambda: signal.find_peaks(ROW)[0]),
    "peak_prominences": (lambda: kp.peak_prominences(ROW, [3, 6])[0], lambda: signal.peak_prominences(ROW, [3, 6])[0]),
}


@pytest.mark.parametrize("name", ARRAY_LIKES)
def test_lists_and_integer_rows_are_accepted_as_numpy_accepts_them(name):
    ours, theirs = ARRAY_LIKES[name]
    np.testing.assert_allclose(ours(), theirs(), rtol=1e-14)


@pytest.mark.parametrize("call,error,text", [
    (lambda: kp.find_peaks(np.ones((2, 3))), ValueError, "`x` must be a 1-D array"),
    (lambda: kp.peak_prominences(ROW, [1.0]), TypeError, r"cannot safely cast `peaks` to dtype\('intp'\)"),
    (lambda: km.convolve(np.ones((2, 2)), [1.0]), ValueError, "object too deep for desired array"),
    (lambda: ka.inv([1.0, 2.0]), np.linalg.LinAlgError, "1-dimensional array given"),
    (lambda: ks.roots(np.ones((2, 2))), ValueError, "Input must be a rank-1 array."),
])
def test_wrong_shapes_are_refused_as_numpy_refuses_them(call, error, text):
    with pytest.raises(error, match=text):
        call()
