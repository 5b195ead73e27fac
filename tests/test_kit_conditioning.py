"""Row conditioning against NumPy/SciPy."""

import numpy as np
import pytest
from scipy import signal

from tests.reference import kit as ref
from tessivar.task.rabi import optimize as kb
from tessivar.task.t1 import optimize as kc
from tessivar.task.delta import optimize as ka

R = kb.RowToRipe()


@pytest.mark.parametrize("y, expected", [
    (np.array([1, -1, 1, -1, 1, -1, 1, -1, 0, 0.0]), 9),                      # 8 strong of 10
    (np.full(20, 3.0), 2),                                                      # constant: int(0.1 n)
    (np.r_[np.zeros(9), 1.0, np.zeros(0)], None),
])
def test_space(y, expected):
    assert R.space(y) == ref.space(y)
    if expected is not None:
        assert R.space(y) == expected


def test_space_ninety_percent_strong_is_the_full_row():
    y = np.r_[np.full(9, 10.0), np.full(9, -10.0), 0.0, 0.0]  # 18 of 20 strong
    assert R.space(y) == 20 == ref.space(y)


def test_smooth_matches_filtfilt():
    rng = np.random.default_rng(1)
    y = rng.normal(size=57)
    np.testing.assert_allclose(R.smooth(y, f0=0.25), ref.smooth(y, 0.25), rtol=1e-10, atol=1e-12)
    block = rng.normal(size=(3, 40))
    np.testing.assert_allclose(R.smooth(block, axis=0 + 1),
                               signal.filtfilt(*signal.butter(3, 0.1), block), atol=1e-12)


def test_smooth_rejects_short_rows_and_bad_cutoffs():
    with pytest.raises(ValueError, match="The length of the input vector x must be greater than padlen, which is 12."):
        R.smooth(np.ones(12))
    np.testing.assert_allclose(R.smooth(np.ones(13)), np.ones(13))  # one sample more passes
    with pytest.raises(ValueError):
        R.smooth(np.ones(30), f0=1.0)


def test_fourier_of_a_pure_cosine():
    x = np.arange(100.0)
    y = np.cos(2 * np.pi * 0.05 * x)
    f, w, yt = R.fourier(x, y)
    assert f == pytest.approx(0.05) and len(w) == 51
    np.testing.assert_allclose(yt, np.fft.rfft(y - y.mean()), atol=1e-9)
    f, w, _ = R.fourier(x, y, zeroPadding=100)
    assert len(w) == 101 and w[1] == pytest.approx(0.005)
    f, w, _ = R.fourier(x, y, cycleExtension=2)
    assert len(w) == 101 and f == pytest.approx(0.05)


def test_fourier_zero_bin_takes_part():
    x = np.arange(100.0)
    assert R.fourier(x, np.full(100, 2.0))[0] == 0
    # undetrended, the zero bin (|c|·n) competes with the cosine's (A/2·n); either one wins here
    # by a quarter at least, far above rounding
    for c, frequency in [(1.5, 0.0), (0.75, 0.05)]:
        y = c + 2.0 * np.cos(2 * np.pi * 5 * x / 100)
        assert R.fourier(x, y, detrend=False)[0] == pytest.approx(frequency)


def test_fourier_rows_scalar_spacing_and_window(capsys):
    rng = np.random.default_rng(2)
    y = rng.normal(size=(4, 64))
    f, w, yt = R.fourier(0.5, y, window="hann", zeroPadding=10, printinfo=True)
    ym = signal.detrend(y, type="constant") * signal.get_window("hann", 64)
    spec = np.fft.rfft(np.concatenate([ym, np.zeros((4, 10))], axis=-1), axis=-1)
    np.testing.assert_allclose(yt, spec, atol=1e-9)
    np.testing.assert_allclose(f, np.abs(np.fft.rfftfreq(74, 0.5)[np.argmax(np.abs(spec), axis=-1)]))
    # Each value right after its label; resolution before and after the 10 padded zeros.
    assert capsys.readouterr().out.splitlines() == [
        f"Computation resolution:{0.5 / 64}",
        f"Computation resolution after zeroPadding:{0.5 / 74}",
        f"Computation resolution after resample:{0.5 / 74}",
    ]
    with pytest.raises(ValueError):
        R.fourier(1.0, np.ones(8), cycleExtension=0)
    # The first line comes before the repetition fails, but after the window is known.
    with pytest.raises(ValueError):
        R.fourier(1.0, np.ones(8), cycleExtension=0, printinfo=True)
    assert capsys.readouterr().out == f"Computation resolution:{1.0 / 8}\n"
    with pytest.raises(ValueError):
        R.fourier(1.0, np.ones(8), window="no-such-window", printinfo=True)
    assert capsys.readouterr().out == ""


def test_envelope_peak_hold():
    out = R.envelope(np.array([1, -2, 0.5, 0.5]))
    np.testing.assert_allclose(out, [1, 2, 200 / 101, (200 / 101) * 100 / 101], rtol=1e-15)


def test_envelope_hilbert_is_the_modulus_plus_mean():
    m = np.arange(100)
    env = R.envelope_Hilbert(np.cos(2 * np.pi * 5 * m / 100))
    np.testing.assert_allclose(env, 1.0, atol=1e-12)   # a whole number of cycles: exact
    np.testing.assert_allclose(R.envelope_Hilbert(np.full(50, 0.7)), 0.7)
    rng = np.random.default_rng(3)
    y = rng.normal(size=77) + 0.3
    np.testing.assert_allclose(R.envelope_Hilbert(y), ref.envelope_hilbert(y), atol=1e-12)


def test_interpolate_matches_interp1d():
    x = np.linspace(0, 3, 10) ** 1.3
    y = np.sin(x)
    xn, yn = R.interpolate(x, y, num_points=2)
    rx, ry = ref.densify(x, y, 2)
    assert len(xn) == 20 and xn[0] == x.min() and xn[-1] == x.max()
    np.testing.assert_allclose(xn, rx, rtol=0, atol=1e-15)
    np.testing.assert_allclose(yn, ry, atol=1e-12)
    assert len(R.interpolate(x, y)[0]) == 1000
    with pytest.raises(TypeError):
        R.interpolate(x, y, num_points=2.0)


def test_poly_and_safe_log():
    x = np.arange(6.0)
    c, p = R.poly(x, 2 * x + 1)
    np.testing.assert_allclose(c, [2, 1], atol=1e-12)
    assert p(3) == pytest.approx(7)
    for num in (2.0, 2.7):   # a fractional degree is truncated, as numpy.polyfit does
        np.testing.assert_allclose(R.poly(x, x ** 2, num)[0], np.polyfit(x, x ** 2, num), atol=1e-9)
    for num in (-1, -0.5):
        with pytest.raises(ValueError, match="expected deg >= 0"):
            R.poly(x, x, num)
    np.testing.assert_allclose(kb.RowToRipe().safe_log_data(np.array([0, 1, np.e])),
                               [np.log(1e-10), 0, 1])
    np.testing.assert_allclose(kc.RowToRipe().safe_log_data(np.array([0, 1, np.e])),
                               [1e-10, 1, np.e])
    assert np.isnan(kc.RowToRipe().safe_log_data(np.array([np.nan]))[0])
    assert not hasattr(ka.RowToRipe(), "safe_log_data")
    block = np.array([[0.0, 1.0], [np.e, -3.0]])   # clipping keeps the shape of any array
    np.testing.assert_allclose(kb.RowToRipe().safe_log_data(block),
                               np.log(np.clip(block, 1e-10, np.inf)))
    np.testing.assert_allclose(kc.RowToRipe().safe_log_data(block), np.clip(block, 1e-10, np.inf))


@pytest.mark.parametrize("x, y", [
    (np.arange(3.0), np.arange(3.0)),
    (np.arange(1.0), np.arange(1.0)),
    (np.arange(5.0), np.arange(6.0)),
    (np.array([0, 1, 1, 2, 3.0]), np.arange(5.0)),
    (np.array([]), np.array([])),
])
def test_interpolate_rejects_like_interp1d(x, y):
    with pytest.raises(ValueError) as want:
        ref.densify(x, y, 2)
    with pytest.raises(ValueError) as got:
        R.interpolate(x, y, num_points=2)
    assert str(got.value) == str(want.value)


def test_two_dimensional_rows_along_axis_zero():
    y = np.random.default_rng(0).normal(size=(50, 3))
    ym = signal.detrend(y, axis=0, type="constant")
    spec = np.fft.rfft(ym, axis=0)
    f, w, yt = R.fourier(np.arange(50.0), y, axis=0)
    np.testing.assert_allclose(yt, spec, atol=1e-9)
    np.testing.assert_allclose(f, np.abs(np.fft.rfftfreq(50, 1.0)[np.argmax(np.abs(spec), axis=0)]))
    np.testing.assert_allclose(R.envelope_Hilbert(y), np.abs(signal.hilbert(ym, axis=0)) + y.mean(),
                               atol=1e-12)
    np.testing.assert_allclose(R.smooth(y, axis=0), signal.filtfilt(*signal.butter(3, 0.1), y, axis=0),
                               atol=1e-12)
