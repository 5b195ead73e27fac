"""Spectrum peak detector: the three finders against their NumPy/SciPy forms, the width-based
confidence, the detection of synthetic spectra and the spectrum pipeline."""

import warnings

import numpy as np
import pytest
from scipy.ndimage import gaussian_filter
from scipy.signal import find_peaks

from tests.reference import spectrum as ref
from tessivar._core.peaks import PeakPropertyWarning
from tessivar.task.spectrum import SpectrumPeakPipeline
from tessivar.task.spectrum.peakdetector import PeakDetector

nan = np.nan

# Curves that exercise plateaus, the two ends, NaN, integers and the shortest rows.
CURVES = {
    "empty": [],
    "one": [1.0],
    "two": [0.0, 1.0],
    "three": [0.0, 1.0, 0.0],
    "plateau": [0, 1, 1, 0, 2, 2, 2, 1, 3, 3, 0],
    "plateau at ends": [2, 2, 1, 0, 1, 1],
    "end maxima": [5, 1, 2, 1, 0, 1, 6],
    "nan": [0, 1, 0, nan, 2, 0, 3, 1, 0, 2, nan, 0],
    "nan at ends": [nan, 1, 0, 2, 0, nan],
    "integers": np.array([0, 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5], dtype=np.int64),
    "steps": [0, 0, 1, 1, 2, 2, 1, 1, 0, 0, 3, 3],
    "alternating": [0, 1] * 12,
    "lorentzian": 1 / (1 + ((np.arange(60) - 23.5) / 3) ** 2),
}
CURVE_IDS = list(CURVES)


def random_curves(n_curves=40):
    rng = np.random.default_rng(7)
    curves = []
    for i in range(n_curves):
        n = int(rng.integers(3, 120))
        y = rng.normal(size=n).cumsum() if i % 2 else rng.normal(size=n)
        if i % 3 == 0:
            y = np.round(y * 2) / 2  # ties and plateaus
        if i % 5 == 0:
            y[rng.integers(0, n, 2)] = nan
        curves.append(y)
    return curves


DUARTE_OPTIONS = [
    {},
    {"edge": "both"},
    {"edge": "falling"},
    {"edge": None},
    {"edge": "BoTh"},
    {"edge": "neither"},
    {"mph": 0.5},
    {"mpd": 3},
    {"mpd": 3, "kpsh": True},
    {"threshold": 0.2},
    {"valley": True, "mph": 0.5},
    {"mpd": 2.5, "threshold": 0.05, "edge": "both", "valley": True},
]


@pytest.mark.parametrize("name", CURVE_IDS)
def test_finders_match_their_numpy_and_scipy_forms(name):
    y = np.asarray(CURVES[name])
    detector = PeakDetector()
    np.testing.assert_array_equal(detector._ampd(y), ref.ampd(y))
    for options in DUARTE_OPTIONS:
        np.testing.assert_array_equal(detector._marcos_duarte(y, **options),
                                      ref.marcos_duarte(y, **options), err_msg=str(options))


def test_finders_on_random_curves():
    detector = PeakDetector()
    for y in random_curves():
        np.testing.assert_array_equal(detector._ampd(y), ref.ampd(y))
        for options in DUARTE_OPTIONS:
            np.testing.assert_array_equal(detector._marcos_duarte(y, **options),
                                          ref.marcos_duarte(y, **options))


def test_ampd_long_rows_and_result_types():
    rng = np.random.default_rng(3)
    detector = PeakDetector()
    x = np.linspace(0, 20, 2000)
    for y in (np.sin(x) + rng.normal(0, 0.3, x.size), rng.normal(size=40000).cumsum()):
        np.testing.assert_array_equal(detector._ampd(y), ref.ampd(y))
    assert detector._ampd([]).dtype == np.float64 and detector._ampd([1.0]).size == 0
    assert detector._ampd([0.0, 1.0]).dtype.kind == "i"
    assert detector._marcos_duarte([1.0, 2.0]).dtype.kind == "i"


@pytest.mark.parametrize("data, expected", [
    ([0, 2, 1, 3, 1, 2, 0], [1, 3, 5]),  # scale 1 has the most maxima
    ([0, 1, 2, 2, 1], []),                # L = 2, index 2 is a maximum at scale 2 only
    ([0, 0, 1, 4, 2, 3, 1, 1], [3, 5]),  # scales 1, 2 and 3 tie with two maxima each: L = 1
    ([3, 2, 1, 0], []),
])
def test_ampd_cases(data, expected):
    assert PeakDetector()._ampd(np.array(data, dtype=float)).tolist() == expected


@pytest.mark.parametrize("y, options, expected", [
    ([0, 1, 1, 0], {"edge": "rising"}, [1]),
    ([0, 1, 1, 0], {"edge": "falling"}, [2]),
    ([0, 1, 1, 0], {"edge": "both"}, [1, 2]),
    ([0, 1, 1, 0], {"edge": "RISING"}, [1]),
    ([0, 1, 1, 0], {"edge": None}, []),
    ([0, 1, 1, 0], {"edge": ""}, []),
    ([0, 2, 0, 1, 0, 3, 0, nan, 0, 2, 1, 0, 4, 0], {}, [1, 3, 5, 9, 12]),
    ([0, 1, 0, nan, 0, 2, 0], {}, [1, 5]),
    ([0, 2, 0, 1, nan, 1, 0], {}, [1]),
    ([0] * 10 + [3, 0, 2, 0], {"mpd": 2}, [10]),
    ([0] * 10 + [3, 0, 2, 0], {"mpd": 1}, [10, 12]),
    ([0, 3, 0, 3, 0], {"mpd": 2, "kpsh": True}, [1, 3]),
    ([0, 3, 0, 3, 0], {"mpd": 2}, [3]),
    ([0, -1, 0, -0.4, 0, -0.6, 0], {"valley": True, "mph": 0.5}, [1, 5]),
    ([0, 1, 0.995, 0.5, 2, 0], {"threshold": 0.01}, [4]),
])
def test_marcos_duarte_cases(y, options, expected):
    assert PeakDetector()._marcos_duarte(np.array(y, dtype=float), **options).tolist() == expected


def test_marcos_duarte_does_not_touch_its_input_and_refuses_a_non_text_edge():
    y = np.array([0.0, nan, 1.0, 0.0, 2.0, 0.0])
    before = y.copy()
    PeakDetector()._marcos_duarte(y, valley=True)
    np.testing.assert_array_equal(y, before)
    with pytest.raises(AttributeError):
        PeakDetector()._marcos_duarte(y, edge=5)


SCIPY_OPTIONS = [{}, {"prominence": 0.5}, {"prominence": (0.2, 2.0), "width": 2},
                 {"width": (1, 5), "rel_height": 0.8}, {"prominence": None, "width": None}]


@pytest.mark.parametrize("name", CURVE_IDS)
def test_scipy_finder_is_find_peaks(name):
    y = np.asarray(CURVES[name], dtype=float)
    x = np.arange(y.size, dtype=float)
    for options in SCIPY_OPTIONS:
        detector = PeakDetector("scipy", sigma=0, **options)
        kw = {"prominence": 0.1, "width": (0.1, None), "rel_height": 0.5, **options}
        peaks, _ = find_peaks(y, **kw)
        expected = ref.width_confidence(x, y, peaks)
        kept = [float(x[p]) for p, c in zip(peaks, expected[0]) if c >= 0.1]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert detector.detect(x, y)[0] == kept, options


def confidence(amp, peaks, x=None):
    amp = np.asarray(amp, dtype=float)
    x = np.arange(amp.size, dtype=float) if x is None else x
    return PeakDetector()._calculate_width_based_confidence(x, amp, np.array(peaks))


@pytest.mark.parametrize("snr, expected", [
    (5.0, 0.85), (3.0, 0.85), (2.5, 0.75 * 0.7), (2.0, 0.75 * 0.7), (1.5, 0.6 * 0.55),
    (1.0, 0.6 * 0.55), (0.5, 0.5 * 0.8 * 0.4), (0.0, 0.2 * 0.8 * 0.4), (-1.0, 0.2 * 0.8 * 0.4),
])
def test_single_peak_confidence_at_the_snr_edges(snr, expected):
    amp = np.zeros(40)
    amp[20] = snr  # all noise 0: mean 0, std 1, so H = SNR = the peak's amplitude
    (c,), _ = confidence(amp, [20])
    assert c == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_confidence_matches_the_reference(seed):
    rng = np.random.default_rng(seed)
    n = 300
    x = np.sort(rng.uniform(0, 10, n)) if seed % 2 else np.linspace(10, 0, n)
    amp = rng.normal(0, 0.1, n)
    peaks = np.sort(rng.choice(np.arange(1, n - 1), size=seed + 1, replace=False))
    amp[peaks] += rng.uniform(-0.2, 2.0, peaks.size)
    if seed == 5:
        amp[peaks[:3]] = amp[peaks[0]]  # equal heights: ties in every cross-peak step
    got = confidence(amp, peaks, x)
    want = ref.width_confidence(x, amp, peaks)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12)


def test_confidence_of_a_crowded_curve_matches_the_reference():
    """Hundreds of candidates whose heights sit on the edges of the 30 % and 80 % rules."""
    rng = np.random.default_rng(9)
    n = 2000
    amp = np.zeros(n)  # every sample lies in a peak window: noise 0, H = amplitude exactly
    peaks = np.arange(3, n - 3, 7)
    amp[peaks] = rng.choice([0.7, 0.8, 1.0, 1.3, 0.56, 0.4, -0.1], peaks.size)
    got = confidence(amp, peaks)
    want = ref.width_confidence(np.arange(n, dtype=float), amp, peaks)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-12, atol=1e-15)


def test_confidence_walks_and_noise_edges():
    x = np.arange(6.0)
    # the whole curve lies in the peak's window: noise 0, std 1, both mean-cut sides run out
    (c,), (w,) = confidence([0, 0.4, 1, 0.6, 0, 0], [2], x)
    assert w == 5.0 and c == pytest.approx(0.6 * 0.55)
    # noise values equal to the 95th percentile stay in: [0]*30 + [1]*... all kept when equal
    amp = np.zeros(40)
    amp[30:] = 1.0  # 95th percentile is 1: every noise value kept, mean 10/30
    amp[10] = 3.0
    got = confidence(amp, [10])
    assert got == ref.width_confidence(np.arange(40.0), amp, [10])
    # a peak below the noise mean gets the width between its neighbours
    amp = np.full(40, 1.0)
    amp[20] = 0.5
    _, (w,) = confidence(amp, [20])
    assert w == 2.0


@pytest.mark.parametrize("heights, expected", [
    # equal heights, the second wider: 0.7 and 1.0, x 0.85 (similar), x 0.5 (no dominance)
    ([(5, 1), (5, 3)], [0.7 * 0.85 * 0.5, 1.0 * 0.85 * 0.5]),
    # ratio 10: reward 1.4 on the top, capped at 1
    ([(10, 1), (1, 1)], None),
    # 4, 3, 3: base penalty 0.5 + (4/3 - 1) 0.5 and third-peak factor 0.7 on all three
    ([(4, 1), (3, 1), (3, 1)], None),
])
def test_cross_peak_rows_against_the_reference(heights, expected):
    amp = np.zeros(80)
    peaks = []
    for i, (h, half_width) in enumerate(heights):
        p = 15 + 25 * i
        amp[p - half_width + 1:p + half_width] = h
        peaks.append(p)
    got, _ = confidence(amp, peaks)
    want, _ = ref.width_confidence(np.arange(80.0), amp, peaks)
    np.testing.assert_allclose(got, want, rtol=1e-14)
    if expected:
        np.testing.assert_allclose(got, expected, rtol=1e-14)


def test_negative_peaks_and_no_peaks():
    amp = np.zeros(40)
    amp[[10, 25]] = [-1.0, -2.0]
    got, widths = confidence(amp, [10, 25])
    assert got == ref.width_confidence(np.arange(40.0), amp, [10, 25])[0]
    assert confidence(amp, []) == ([], [])


def test_confidence_refuses_a_non_finite_noise_level():
    amp = np.zeros(40)
    amp[[0, 35]] = nan
    with pytest.raises(ValueError, match="噪声水平无法估计"):
        confidence(amp, [20])


def lorentz(x, x0, width, height):
    return height / (1 + ((x - x0) / width) ** 2)


@pytest.mark.parametrize("algorithm", ["scipy", "ampd", "marcos"])
def test_synthetic_spectra(algorithm):
    rng = np.random.default_rng(11)
    x = np.linspace(4.0, 5.0, 401)
    one = lorentz(x, 4.37, 0.004, 1.0) + rng.normal(0, 0.03, x.size)
    options = {"mpd": 5, "mph": 0.3} if algorithm == "marcos" else {}
    detector = PeakDetector(algorithm, sigma=1, **options)
    positions, confidences, widths = detector.detect(x, one)
    best = positions[int(np.argmax(confidences))]
    assert best == pytest.approx(4.37, abs=0.003) and max(confidences) > 0.8
    assert all(0.1 <= c <= 1 for c in confidences) and all(w >= 0 for w in widths)

    two = one + lorentz(x, 4.71, 0.004, 0.45)
    positions, confidences, _ = detector.detect(x, two)
    top = sorted(zip(confidences, positions), reverse=True)[:2]
    assert top[0][1] == pytest.approx(4.37, abs=0.003)
    assert top[1][1] == pytest.approx(4.71, abs=0.003)
    assert top[0][0] > top[1][0]  # the taller peak is the more credible
    ref_result = ref.detect(x, two, algorithm, 1, **options)
    np.testing.assert_allclose(positions, ref_result[0])
    np.testing.assert_allclose(confidences, ref_result[1], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("dtype", [np.int64, np.int16, np.uint8, np.float32, bool])
def test_smoothing_is_stored_in_the_amplitude_type(dtype):
    rng = np.random.default_rng(2)
    amp = (rng.uniform(0, 200, 120)).astype(dtype)
    x = np.arange(120.0)
    detector = PeakDetector("ampd", sigma=1.5)
    got = detector.detect(x, amp)
    want = ref.detect(x, amp, "ampd", 1.5)
    assert got[0] == want[0]
    np.testing.assert_allclose(got[1], want[1], rtol=1e-6)
    pipeline = SpectrumPeakPipeline(algorithm="ampd", sigma=1.5)
    smoothed = pipeline.preprocess({"image": {"q": [x, amp]}})[3][0]
    assert smoothed.dtype == gaussian_filter(amp, 1.5).dtype
    np.testing.assert_allclose(smoothed.astype(float), gaussian_filter(amp, 1.5).astype(float), rtol=1e-6)


def test_detector_options_and_errors():
    rng = np.random.default_rng(4)
    x = np.linspace(0, 1, 200)
    amp = lorentz(x, 0.5, 0.01, 1) + rng.normal(0, 0.02, 200)
    service = PeakDetector(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")
    assert service.alg_kwargs == {"mph": 0.05, "mpd": 2, "threshold": 0.01, "edge": "both"}
    assert service.detect(x, amp) == PeakDetector("ampd", sigma=1).detect(x, amp)
    assert PeakDetector("scipy", mph=9).detect(x, amp) == PeakDetector("scipy").detect(x, amp)
    assert PeakDetector("marcos", prominence=9).detect(x, amp) == PeakDetector("marcos").detect(x, amp)
    raw = PeakDetector("ampd", sigma=0).detect(x, amp)
    assert raw == ref.detect(x, amp, "ampd", 0)[:1] + raw[1:]

    flat_top = np.array([0, 1, 0, 0, 2, 0, 3, 3, 3, 0.0])
    with pytest.warns(PeakPropertyWarning, match="some peaks have a width of 0"):
        PeakDetector("scipy", sigma=0, width=(0, None), rel_height=0).detect(np.arange(10.0), flat_top)

    with pytest.raises(ValueError) as err:
        PeakDetector("cwt")
    assert str(err.value) == "不支持的算法: cwt，支持的算法为['scipy', 'ampd', 'marcos']"
    changed = PeakDetector()
    changed.algorithm = "cwt"
    with pytest.raises(ValueError, match="不支持的算法: cwt"):
        changed.detect(x, amp)
    with pytest.raises(IndexError, match="out of bounds"):
        PeakDetector("ampd").detect(x[:50], amp)


def npy_item(image):
    data = np.empty((), dtype=object)
    data[()] = {"image": image}
    return data


def test_spectrum_pipeline():
    rng = np.random.default_rng(5)
    x = np.linspace(0, 1, 300)
    peaked = lorentz(x, 0.3, 0.005, 1) + rng.normal(0, 0.02, 300)
    image = {"q2": [x, peaked, "ignored"], "flat": np.vstack([x, np.zeros(300)]), "q0": (x, peaked)}
    pipeline = SpectrumPeakPipeline(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")
    record = pipeline.run(npy_item(image))
    assert list(record) == ["peaks_list", "confidences_list", "mean_cut_widths_list"]
    assert record == pipeline.run({"image": image}) and pipeline.results == {}
    assert record["peaks_list"][1] == [] and record["peaks_list"][0] == record["peaks_list"][2]
    assert any(abs(p - 0.3) < 0.005 for p in record["peaks_list"][0])
    assert all(type(v) is float for entry in record.values() for row in entry for v in row)
    assert SpectrumPeakPipeline().run({"image": {}}) == {
        "peaks_list": [], "confidences_list": [], "mean_cut_widths_list": []}
    assert SpectrumPeakPipeline.__doc__ == "光谱峰检测处理流程类"
    assert SpectrumPeakPipeline.preprocess.__doc__ == "预处理数据，为绘图提供所需信息"

    names, xs, amps, smoothed = SpectrumPeakPipeline(sigma=0).preprocess(npy_item(image))
    assert names == ["q2", "flat", "q0"] and xs[0] is x and amps[0] is peaked
    assert smoothed[0] is not peaked and np.array_equal(smoothed[0], peaked)
    smoothed = SpectrumPeakPipeline(algorithm="ampd", sigma=1).preprocess({"image": image})[3]
    np.testing.assert_allclose(smoothed[0], gaussian_filter(peaked, 1), rtol=1e-12)

    with pytest.raises(IndexError):  # an array of two files is not unwrapped
        pipeline.run(np.array([{"image": image}, {"image": image}], dtype=object))
    with pytest.raises(KeyError, match="image"):
        pipeline.run({"other": image})
    with pytest.raises(IndexError):
        pipeline.run({"image": {"q": [x]}})
    with pytest.raises(TypeError):
        pipeline.run({"image": image}, single=False)
