"""Peak finding against scipy.signal: indices and every property, bit for bit."""

import warnings

import numpy as np
import pytest
from scipy import signal

from tessivar._core import peaks as kp


def noisy_dips():
    rng = np.random.default_rng(11)
    x = np.linspace(-1.0, 1.0, 401)
    y = 1.0 - 0.6 * np.exp(-((x - 0.2) / 0.03) ** 2) - 0.3 * np.exp(-((x + 0.5) / 0.1) ** 2)
    return -(y + 0.01 * rng.standard_normal(x.size))


def spectrum_like():
    rng = np.random.default_rng(12)
    x = np.arange(200.0)
    return 0.05 * rng.standard_normal(200) + np.exp(-((x - 60) / 4) ** 2) + 0.4 * np.exp(-((x - 140) / 9) ** 2)


ROWS = {
    "empty": np.zeros(0),
    "one": np.r_[1.0],
    "two": np.r_[0.0, 1.0],
    "odd_plateau": np.r_[0.0, 1.0, 1.0, 1.0, 0.0],
    "even_plateau": np.r_[0.0, 2.0, 2.0, 2.0, 2.0, 0.0, 1.0, 1.0, 0.5],
    "plateau_at_end": np.r_[0.0, 1.0, 1.0],
    "plateau_at_start": np.r_[1.0, 1.0, 0.0, 0.5, 0.0],
    "ends_high": np.r_[3.0, 1.0, 2.0, 1.0, 3.0],
    "equal_neighbours": np.r_[0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0],
    "nan_top": np.r_[0.0, 1.0, np.nan, 1.0, 0.0],
    "nan_beside": np.r_[0.0, 2.0, 1.0, np.nan, 3.0, 0.5, 4.0, 0.0],
    "inf": np.r_[0.0, np.inf, 0.0, 1.0, -np.inf, 2.0, 0.0],
    "step_down": np.r_[0.0, 1.0, 1.0, 0.5, 0.5, 0.0],
    "zero_prominence_wall": np.r_[5.0, 1.0, 2.0, 1.0, 2.0, 1.0, 5.0],
    "noisy_dips": noisy_dips(),
    "spectrum": spectrum_like(),
}

OPTIONS = {
    "none": {},
    "prominence": {"prominence": 0.1},
    "prominence_pair": {"prominence": (0.05, 0.9)},
    "spectrum_default": {"prominence": 0.1, "width": (0.1, None), "rel_height": 0.5},
    "width_full": {"width": 0.0, "rel_height": 1.0},
    "width_top": {"width": (None, 3.0), "rel_height": 0.0},
    "height": {"height": (None, None)},
    "height_band": {"height": (0.2, 1.5)},
    "threshold": {"threshold": (0.0, 0.5)},
    "distance": {"distance": 3.5},
    "plateau": {"plateau_size": (1, 3)},
    "wlen": {"prominence": 0.0, "wlen": 5},
    "everything": {"height": 0.0, "threshold": 0.0, "distance": 2, "prominence": 0.01, "width": 0.5,
                   "wlen": 31.5, "plateau_size": 1},
}


def assert_same_peaks(got, ref):
    np.testing.assert_array_equal(got[0], ref[0])
    assert got[0].dtype == np.intp
    assert list(got[1]) == list(ref[1])
    for key, value in ref[1].items():
        np.testing.assert_array_equal(got[1][key], value, err_msg=key)
        assert got[1][key].dtype == value.dtype, key


@pytest.mark.parametrize("options", OPTIONS)
@pytest.mark.parametrize("row", ROWS)
def test_find_peaks_matches_scipy(row, options):
    x, kw = ROWS[row], OPTIONS[options]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = signal.find_peaks(x, **kw)
        got = kp.find_peaks(x, **kw)
    assert_same_peaks(got, ref)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint8, np.float32])
def test_find_peaks_converts_other_dtypes(dtype):
    x = np.array([0, 3, 3, 1, 4, 1, 0, 2, 0], dtype=dtype)
    kw = {"prominence": 1, "width": 0.5}
    assert_same_peaks(kp.find_peaks(x, **kw), signal.find_peaks(x, **kw))


@pytest.mark.parametrize("kw,text", [
    ({"distance": 0.5}, "`distance` must be greater or equal to 1"),
    ({"prominence": 0, "wlen": 1}, "`wlen` must be larger than 1, was 1"),
    ({"width": 0, "rel_height": -0.1}, "`rel_height` must be greater or equal to 0.0"),
])
def test_find_peaks_refuses_bad_options(kw, text):
    x = np.r_[0.0, 1.0, 0.0]
    with pytest.raises(ValueError, match=text):
        signal.find_peaks(x, **kw)
    with pytest.raises(ValueError, match=text):
        kp.find_peaks(x, **kw)


def test_zero_prominence_and_width_warn():
    # rel_height 0 puts the width line on the top, so every width is 0
    x = np.r_[0.0, 2.0, 0.0, 1.0, 0.0]
    with pytest.warns(RuntimeWarning, match="some peaks have a width of 0"):
        kp.find_peaks(x, width=0, rel_height=0.0)
    with pytest.warns(kp.PeakPropertyWarning, match="some peaks have a prominence of 0"):
        kp.peak_prominences(x, np.array([2]))
    assert issubclass(kp.PeakPropertyWarning, RuntimeWarning)


@pytest.mark.parametrize("row", ["noisy_dips", "spectrum", "even_plateau", "ends_high", "nan_beside"])
@pytest.mark.parametrize("wlen", [None, 7])
@pytest.mark.parametrize("rel_height", [0.25, 0.5, 1.0])
def test_prominences_and_widths_match_scipy(row, wlen, rel_height):
    x = ROWS[row]
    peaks = np.arange(1, x.size - 1, 3)  # any sample may be asked about, maxima or not
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref_p = signal.peak_prominences(x, peaks, wlen=wlen)
        ref_w = signal.peak_widths(x, peaks, rel_height=rel_height, wlen=wlen)
        ref_given = signal.peak_widths(x, peaks, rel_height=rel_height, prominence_data=ref_p)
        got_p = kp.peak_prominences(x, peaks, wlen=wlen)
        got_w = kp.peak_widths(x, peaks, rel_height=rel_height, wlen=wlen)
        got_given = kp.peak_widths(x, peaks, rel_height=rel_height, prominence_data=got_p)
    for got, ref in [(got_p, ref_p), (got_w, ref_w), (got_given, ref_given)]:
        for a, b in zip(got, ref, strict=True):
            np.testing.assert_array_equal(a, b)


def test_prominences_refuse_bad_peaks():
    x = np.r_[0.0, 1.0, 0.0]
    with pytest.raises(ValueError, match="peak 3 is not a valid index for `x`"):
        kp.peak_prominences(x, np.array([3]))
    with pytest.raises(ValueError, match="prominence data is invalid for peak 1"):
        kp.peak_widths(x, np.array([1]), prominence_data=(np.r_[1.0], np.array([2]), np.array([2])))


@pytest.mark.parametrize("row", ROWS)
@pytest.mark.parametrize("order", [1, 2, 5])
def test_argrel_matches_scipy(row, order):
    x = ROWS[row]
    for ours, theirs in [(kp.argrelmax, signal.argrelmax), (kp.argrelmin, signal.argrelmin)]:
        got, ref = ours(x, order=order), theirs(x, order=order)
        assert len(got) == 1
        np.testing.assert_array_equal(got[0], ref[0])
    with pytest.raises(ValueError, match="Order must be an int >= 1"):
        kp.argrelmax(x, order=0)


def test_local_maxima_report_plateau_edges():
    mid, left, right = kp.local_maxima_1d(ROWS["even_plateau"])
    np.testing.assert_array_equal(mid, [2, 6])
    np.testing.assert_array_equal(left, [1, 6])
    np.testing.assert_array_equal(right, [4, 7])


@pytest.mark.parametrize("seed", range(6))
def test_prominences_of_rows_full_of_ties(seed):
    # few distinct values: equal bases, equal tops and flat stretches everywhere
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 4, 300).astype(float)
    x[rng.integers(0, 300, 3)] = np.nan if seed % 2 else np.inf
    peaks = np.arange(x.size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for got, ref in zip(kp.peak_prominences(x, peaks), signal.peak_prominences(x, peaks), strict=True):
            np.testing.assert_array_equal(got, ref)
        assert_same_peaks(kp.find_peaks(x, prominence=0, width=0, plateau_size=1),
                          signal.find_peaks(x, prominence=0, width=0, plateau_size=1))


def test_prominences_of_unordered_and_repeated_peaks():
    x = ROWS["noisy_dips"]
    peaks = np.array([300, 5, 120, 5, 399, 1, 250])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pairs = zip(kp.peak_prominences(x, peaks), signal.peak_prominences(x, peaks), strict=True)
    for got, ref in pairs:
        np.testing.assert_array_equal(got, ref)


@pytest.mark.parametrize("seed", range(8))
def test_prominences_of_sparse_peaks_on_smooth_rows(seed):
    # long monotone stretches, flats from rounding, NaN or inf here and there, peaks asked
    # about at random samples (maxima or not)
    rng = np.random.default_rng(100 + seed)
    x = np.round(np.cumsum(rng.standard_normal(400)) * 2) / 2
    x[rng.integers(0, 400, 2)] = [np.nan, np.inf][seed % 2]
    peaks = np.sort(rng.choice(400, 25, replace=False))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for wlen in (None, 40):
            pairs = zip(kp.peak_prominences(x, peaks, wlen=wlen), signal.peak_prominences(x, peaks, wlen=wlen),
                        strict=True)
            for got, ref in pairs:
                np.testing.assert_array_equal(got, ref)
        assert_same_peaks(kp.find_peaks(x, prominence=1, width=1), signal.find_peaks(x, prominence=1, width=1))


@pytest.mark.parametrize("seed", range(5))
def test_distance_keeps_the_highest_peaks_as_scipy(seed):
    # distinct heights: SciPy's order of tied heights follows NumPy's unstable argsort, which
    # depends on the CPU; the core keeps the later of two tied peaks
    rng = np.random.default_rng(200 + seed)
    x = rng.standard_normal(int(rng.integers(50, 3000)))
    distance = rng.uniform(1, 25)
    assert_same_peaks(kp.find_peaks(x, distance=distance, height=(None, None)),
                      signal.find_peaks(x, distance=distance, height=(None, None)))
    tied = np.r_[0.0, 2.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    np.testing.assert_array_equal(kp.find_peaks(tied, distance=4)[0], [4, 8])
