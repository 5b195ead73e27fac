"""FFT, frequency axis, windows, detrending and the analytic signal against NumPy/SciPy."""

import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal as ss

from conftest import assert_close_ulp
from tessivar._core import signal as ks

LENGTHS = [1, 2, 3, 12, 13, 16, 97, 100, 1009]


def assert_fft_close(ours, ref):
    # FFT libraries round differently; allow 1e-12 of the spectrum's magnitude
    ref = np.asarray(ref)
    scale = max(1.0, float(np.max(np.abs(ref)))) if ref.size else 1.0
    np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=1e-12 * scale)


@pytest.mark.parametrize("n", LENGTHS)
def test_real_and_complex_transforms(n):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3)
    spec = ks.rfft(x)
    assert spec.dtype == np.complex128 and spec.shape == (n // 2 + 1,)
    assert_fft_close(spec, np.fft.rfft(x))
    z = x + 1j * rng.standard_normal(n)
    assert_fft_close(ks.fft(z), np.fft.fft(z))
    assert_fft_close(ks.ifft(z), np.fft.ifft(z))
    assert_fft_close(ks.irfft(np.fft.rfft(x), n), np.fft.irfft(np.fft.rfft(x), n))


@pytest.mark.parametrize("n", [1019, 2 * 3 * 4099, 20011, 65537])
def test_lengths_with_large_prime_factors_by_chirp_convolution(n):
    # Such lengths go through Bluestein's algorithm (three power-of-two transforms); its
    # rounding grows as a transform's does, with log n and the size of the data.
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3)
    z = x + 1j * rng.standard_normal(n) * np.abs(x).max()
    scale = 4 * np.log2(n) * np.sqrt(n) * np.abs(z).max()
    for ours, ref in [(ks.rfft(x), np.fft.rfft(x)), (ks.fft(z), np.fft.fft(z)),
                      (ks.ifft(z) * n, np.fft.ifft(z) * n),
                      (ks.irfft(np.fft.rfft(x), n), np.fft.irfft(np.fft.rfft(x), n))]:
        assert_close_ulp(ours.real, ref.real, 4, scale)
        assert_close_ulp(ours.imag, ref.imag, 4, scale)
    # The analytic signal takes two transforms, a forward and an inverse one.
    ours, ref = ks.hilbert(x) * n, ss.hilbert(x) * n
    assert_close_ulp(ours.real, ref.real, 16, scale)
    assert_close_ulp(ours.imag, ref.imag, 16, scale)


# The growth of a fresh process's peak memory over one transform of a random row.
PEAK_GROWTH = """
import sys
import numpy as np
from tessivar._core import signal
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024
kind, n = sys.argv[1], int(sys.argv[2])
x = np.random.default_rng(0).random(n)
signal.rfft(np.zeros(8))
before = peak()
getattr(signal, kind)(x)
print(peak() - before)
"""


@pytest.mark.parametrize("kind", ["rfft", "hilbert"])
def test_a_prime_length_costs_at_most_four_times_the_memory_of_a_smooth_one(kind):
    def growth(n):
        run = subprocess.run([sys.executable, "-c", PEAK_GROWTH, kind, str(n)],
                             capture_output=True, text=True, check=True)
        return int(run.stdout)

    prime, smooth = growth(1_000_003), growth(1_000_000)
    assert prime <= 4 * smooth, (prime, smooth)
    # What the analyses are charged for such a row (hilbert's, the largest) covers it, and is
    # what hilbert really takes, within three times, at either length.
    assert prime <= ks.transform_bytes(1_000_003), (prime, ks.transform_bytes(1_000_003))
    if kind == "hilbert":
        for measured, n in ((prime, 1_000_003), (smooth, 1_000_000)):
            assert measured <= ks.transform_bytes(n) <= 3 * measured, (n, measured)


def test_rfft_of_constant_row_has_only_dc():
    spec = ks.rfft(np.full(13, 2.0))
    assert spec[0] == pytest.approx(26.0)
    np.testing.assert_allclose(spec[1:], 0.0, atol=1e-13)


def test_rfft_nan_spreads_like_numpy():
    x = np.r_[1.0, np.nan, 3.0, 4.0]
    assert np.all(np.isnan(ks.rfft(x))) and np.all(np.isnan(np.fft.rfft(x)))


@pytest.mark.parametrize("x", [np.r_[1.0, np.inf, 3.0, 4.0, 5.0], np.r_[1.0, -np.inf, 3.0, 4.0],
                               np.r_[np.nan, 2.0, 3.0, 4.0]])
def test_rfft_dc_and_nyquist_stay_real_for_non_finite_rows(x):
    ours, ref = ks.rfft(x), np.fft.rfft(x)
    real_bins = [0, -1] if x.size % 2 == 0 else [0]
    np.testing.assert_array_equal(ours[real_bins], ref[real_bins])


def test_empty_transforms_are_rejected():
    for f in (ks.rfft, ks.hilbert):
        with pytest.raises(ValueError):
            f(np.zeros(0))


@pytest.mark.parametrize("n", [1, 2, 5, 12, 13, 200])
@pytest.mark.parametrize("d", [1.0, 0.37, 2.5e-9, -0.5, 0.0, np.nan])
def test_rfftfreq(n, d):
    with np.errstate(divide="ignore", invalid="ignore"):
        ref = np.fft.rfftfreq(n, np.float64(d))
    np.testing.assert_allclose(ks.rfftfreq(n, d), ref, rtol=1e-15, equal_nan=True)


WINDOWS = ["boxcar", "ones", "rect", "hann", "hamming", "blackman", "bartlett", "triang",
           "flattop", "nuttall", "blackmanharris", "bohman", "cosine", "parzen"]


@pytest.mark.parametrize("name", WINDOWS)
@pytest.mark.parametrize("n", [1, 2, 3, 12, 13, 16, 101])
@pytest.mark.parametrize("fftbins", [True, False])
def test_get_window(name, n, fftbins):
    # sums of cosine terms of size about 1, from NumPy's cos (whose kernels differ between
    # processors) and the C library's: a few ulp of 1, where the terms cancel at the ends
    np.testing.assert_allclose(ks.get_window(name, n, fftbins),
                               ss.get_window(name, n, fftbins=fftbins), rtol=1e-14, atol=1e-15)


def test_get_window_suffix_overrides_fftbins():
    # as above: a few ulp of the terms' size
    np.testing.assert_allclose(ks.get_window("hann_symmetric", 9), ss.get_window("hann", 9, fftbins=False),
                               rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(ks.get_window("hann_periodic", 9, False), ss.get_window("hann", 9),
                               rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize("name,n,message", [
    ("foo", 4, "Invalid window name 'foo' in parameter window='foo'!"),
    ("kaiser", 4, "Window 'kaiser' is not supported"),
    ("hann", 0, "Parameter Nx=0 is not a positive integer"),
])
def test_get_window_errors(name, n, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        ks.get_window(name, n)


ROWS = {
    "len1": np.r_[2.5],
    "len2": np.r_[1.0, -3.0],
    "len3": np.random.default_rng(3).standard_normal(3),
    "len12": np.random.default_rng(12).standard_normal(12),
    "len13": np.random.default_rng(13).standard_normal(13),
    "len16": np.random.default_rng(16).standard_normal(16),
    "constant": np.full(13, 0.7),
    "line": 3.0 - 0.25 * np.arange(50.0),
    "offset": 1e6 + np.random.default_rng(64).standard_normal(64),
}


@pytest.mark.parametrize("row", ROWS)
@pytest.mark.parametrize("kind", ["constant", "linear"])
def test_detrend(row, kind):
    x = ROWS[row]
    ref = ss.detrend(x, type=kind)
    np.testing.assert_allclose(ks.detrend(x, kind), ref, rtol=1e-12, atol=1e-12 * max(1.0, np.max(np.abs(x))))


def test_detrend_non_finite():
    x = np.r_[1.0, np.nan, 3.0]
    np.testing.assert_array_equal(ks.detrend(x, "constant"), ss.detrend(x, type="constant"))
    with pytest.raises(ValueError, match="infs or NaNs"):
        ks.detrend(x, "linear")
    with pytest.raises(ValueError, match="Trend type must be 'linear' or 'constant'."):
        ks.detrend(x, "quadratic")


@pytest.mark.parametrize("row", ROWS)
def test_hilbert(row):
    x = ROWS[row]
    assert_fft_close(ks.hilbert(x), ss.hilbert(x))


def test_hilbert_of_cosine_is_cos_plus_i_sin():
    m = np.arange(100)
    z = ks.hilbert(np.cos(2 * np.pi * 5 * m / 100))
    np.testing.assert_allclose(z.real, np.cos(2 * np.pi * 5 * m / 100), atol=1e-13)
    np.testing.assert_allclose(z.imag, np.sin(2 * np.pi * 5 * m / 100), atol=1e-13)


@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("kernel", ["rfft", "hilbert", "detrend_constant", "detrend_linear"])
def test_two_dimensional_rows_along_axis(axis, kernel):
    y = np.random.default_rng(26).standard_normal((4, 26))[:, ::2]  # strided view, 4 x 13
    ours, ref = {
        "rfft": (lambda: ks.rfft(y, axis=axis), lambda: np.fft.rfft(y, axis=axis)),
        "hilbert": (lambda: ks.hilbert(y, axis=axis), lambda: ss.hilbert(y, axis=axis)),
        "detrend_constant": (lambda: ks.detrend(y, "constant", axis=axis), lambda: ss.detrend(y, axis, "constant")),
        "detrend_linear": (lambda: ks.detrend(y, "linear", axis=axis), lambda: ss.detrend(y, axis, "linear")),
    }[kernel]
    got, want = ours(), ref()
    assert got.shape == want.shape
    assert_fft_close(got, want)


def test_axis_out_of_range_and_three_dimensions():
    with pytest.raises(ValueError, match="axis 2 is out of bounds"):
        ks.rfft(np.ones((2, 3)), axis=2)
    with pytest.raises(ValueError, match="1-D or 2-D"):
        ks.hilbert(np.ones((2, 3, 4)))
