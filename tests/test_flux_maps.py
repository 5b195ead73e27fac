"""The two flux-map classifications on synthetic maps: records, decisions, prints and faults."""

import asyncio
import math
import threading
import time

import numpy as np
import pytest

from conftest import Upload, flux_map, spectrum_map, task_array, task_file
from tessivar import _core, process_pipeline
from tessivar.task import _flux_models
from tessivar.task.s21vflux import CurveClassifyPipeline
from tessivar.task.s21vflux import pipeline as flux_pipeline
from tessivar.task.s21vflux.peakdetect import SharpPeakDetector
from tessivar.task.spectrum_2d import Spectrum2DPipeline

BANNER = "===============min 曲线: 方差, cos line 拟合误差========================"
FLUX_KEYS = ["coscurves_list", "cosconfs_list", "lines_list", "lineconfs_list"]
SPECTRUM_KEYS = ["params", "confs", "coscompress_list", "lines_list", "lineconfs_list"]


def image_data(image):
    return task_array({"image": image})


def lines_of(capsys):
    return capsys.readouterr().out.splitlines()


# ---- transmission maps ----


def test_flux_sinusoid_line_and_noise(capsys):
    rng = np.random.default_rng(7)
    (sine, truth), (line, _), (noise, _) = (flux_map(rng, k) for k in ("sine", "line", "noise"))
    record = CurveClassifyPipeline().run(image_data({"q0": sine, "q1": line, "q2": noise}))
    assert list(record) == FLUX_KEYS and all(len(v) == 3 for v in record.values())

    (curve,) = record["coscurves_list"][0]
    points = np.array(curve)
    assert points.shape == (41, 2) and np.array_equal(points[:, 0], sine[1])
    assert np.abs(points[:, 1] - truth).max() < 1.5e6  # well inside one 1.7 MHz sample
    (conf,) = record["cosconfs_list"][0]
    assert 0 < conf <= 1 and all(type(v) is float for p in curve for v in p)

    assert record["coscurves_list"][1] == [] and record["cosconfs_list"][1] == []
    (flat,) = [ln for ln, c in zip(record["lines_list"][1], record["lineconfs_list"][1])
               if abs(ln[0][1] - 6.02e9) < 3e6]
    assert [p[0] for p in flat] == line[1].tolist() and len({p[1] for p in flat}) == 1

    assert record["coscurves_list"][2] == []
    lines_of(capsys)
    # Noise: its lines are the detector's dips on the smoothed middle row scoring above 0.5.
    volt, bias, s = noise
    dips = SharpPeakDetector(volt, _core.smoothing.gaussian_filter(s, 2)[len(bias) // 2]).detect_sharp_peaks()
    expected = [(volt[i], c) for i, c in zip(*dips) if c > 0.5]
    got = [(ln[0][1], c) for ln, c in zip(record["lines_list"][2], record["lineconfs_list"][2])]
    assert got == expected


def test_flux_prints_in_order(capsys):
    rng = np.random.default_rng(3)
    (volt, bias, s), _ = flux_map(rng, "sine")
    CurveClassifyPipeline().classify_single_curves(volt, bias, s)
    out = lines_of(capsys)
    # First band: per model the largest y, its residuals, then the loop's three lines ...
    model = out[:5]
    assert float(model[0]) == max(volt[np.argmin(s[:, (volt >= volt[0]) & (volt <= volt[0] + (volt[-1] - volt[0]) / 3)], axis=1)])
    assert model[1].startswith("residuals  ") and model[2:4] == ["-----", model[3]]
    assert model[3].startswith("model.coeffs:") and model[4].startswith("loss:")
    head = [line.split(" ")[0] for line in out[:11 * 5]]
    assert head[2::5] == ["-----"] * 11 and head[4::5] == ["loss:"] * 11
    # ... then the line model's residuals, the banner, four values and the decision.
    assert out[55].startswith("residuals  ") and out[56] == BANNER
    assert len(out[57].split(" ")) == 4 and out[58].startswith("cos loss: ")
    assert out.count(BANNER) == 10  # the first pass accepted: no second pass


@pytest.mark.parametrize("ratio, loss, variance2, first, second", [
    (0.24, 499, 1e-06, True, False),     # thred_min 0.25
    (0.24, 499, 9e-07, False, False),    # thred_min 0.1 below 1e-06
    (0.14, 999, 9e-07, True, False),     # the 0.15 clause stays open
    (0.09, 100, 1e-10, False, False),    # variance2 must exceed 1e-10
    (0.25, 100, 1e-05, False, True),
    (0.29, 299, 6e-07, False, True),
    (0.29, 300, 6e-07, False, False),
    (math.nan, 1, 1e-05, False, False),
])
def test_pass_thresholds(ratio, loss, variance2, first, second):
    assert flux_pipeline._first_pass_accepts(ratio, loss, variance2) == first
    assert flux_pipeline._second_pass_accepts(ratio, loss, variance2) == second


def test_flux_record_shape_and_faults(capsys):
    rng = np.random.default_rng(5)
    (sine, _), (line, _) = flux_map(rng, "sine"), flux_map(rng, "line", noise=0)
    pipe = CurveClassifyPipeline()
    assert vars(pipe) == {}
    assert pipe.run(image_data({})) == {k: [] for k in FLUX_KEYS}
    with pytest.raises(IndexError):
        pipe.run(image_data({}), single=True)

    extra = pipe.run(image_data({"a": (*line, "ignored")}), False, 1, flag=2)
    single = pipe.run(image_data({"a": line, "b": sine}), single=True)
    assert set(single) == {"coscurves", "cosconfs", "lines", "lineconfs"}
    assert extra == {k: [single[k[:-5]]] for k in FLUX_KEYS}

    coarse = (np.array([0.0, 27.0]), line[1], line[2][:, :2])
    files = [Upload("ok.npy", task_file({"a": line})),
             Upload("bad.npy", task_file({"a": line, "b": coarse}))]
    entries = asyncio.run(process_pipeline(files, lambda d: CurveClassifyPipeline().async_run(d)))
    assert entries[0]["status"] == "success" and entries[0]["lines_list"][0]
    assert entries[1] == {"status": "failed", "error": "attempt to get argmin of an empty sequence"}


def test_nan_dip_confidence_confirms_nothing(monkeypatch, capsys):
    rng = np.random.default_rng(11)
    (volt, bias, s), _ = flux_map(rng, "sine")
    real = SharpPeakDetector.detect_sharp_peaks

    def undefined(self, *args):
        selected, confidences = real(self, *args)
        return selected, [math.nan] * len(selected)

    monkeypatch.setattr(SharpPeakDetector, "detect_sharp_peaks", undefined)
    answer = CurveClassifyPipeline().classify_single_curves(volt, bias, s)
    assert answer == {"coscurves": [], "cosconfs": [], "lines": [], "lineconfs": []}


# ---- spectroscopy maps ----


def spectrum_answer(record):
    s, volt, freq = record
    return Spectrum2DPipeline().classify_single_curves(volt, freq, np.abs(s))


def rms_off(curve, track):
    """How far an answered curve ([bias, Hz] pairs) lies from the true track, rms in Hz."""
    return np.sqrt(np.mean((np.array(curve)[:, 1] - track) ** 2))


@pytest.mark.parametrize("kind, noise, outcome", [
    ("sine", 0.05, "sinusoid"),
    ("sine", 0, "sinusoid"),     # a perfect track keeps its tiny errors
    ("line", 0, "line"),         # a clean flat line: reported with high confidence
    ("line", 0.05, "line"),
    ("noise", 0.05, None),
    ("outside", 0, None),        # the line lies above the axis: every window only sees its edge
])
def test_spectrum_outcomes(kind, noise, outcome, capsys):
    rng = np.random.default_rng(13)
    record, truth = spectrum_map(rng, kind, noise=noise)
    coslines, cosconfs, coscompress, lines, lineconfs = spectrum_answer(record)
    if outcome == "sinusoid":
        assert lines == lineconfs == [] and len(cosconfs) == len(coscompress) == 1
        points = np.array(coslines[0])
        assert np.array_equal(points[:, 0], record[1])
        assert np.abs(points[:, 1] - truth).max() < 5e6
        assert cosconfs[0] > 0.85 and 0 <= coscompress[0] < 1
    elif outcome == "line":
        assert coslines == cosconfs == coscompress == [] and lineconfs[0] > 0.85
        assert np.allclose(np.array(lines[0])[:, 1], truth, atol=1e7)
    else:
        assert (coslines, cosconfs, coscompress, lines, lineconfs) == ([], [], [], [], [])


def lorentzian_track_map(seed, noise, span, half_width=None, snr=None):
    """A 201 x 201 magnitude map over `span` from 4 GHz: a sinusoidal track of Lorentzian peaks
    `snr` robust noise sigmas high (none without `snr`) over Gaussian or Student-t noise."""
    rng = np.random.default_rng(seed)
    freq = np.linspace(4e9, 4e9 + span, 201)
    volt = np.linspace(-0.5, 0.5, 201)
    track = 4e9 + span * (0.5 + 0.2 * np.sin(5 * volt + 0.4))
    draw = {"gauss": lambda: rng.normal(0, 1, (201, 201)), "t1": lambda: rng.standard_t(1, (201, 201))}[noise]
    s = np.abs(10 + draw())
    if snr is not None:
        sigma = 1.4826 * np.median(np.abs(s - np.median(s)))
        s += snr * sigma / (1 + ((freq[:, None] - track[None, :]) / (half_width * (freq[1] - freq[0]))) ** 2)
    return (s, volt, freq), track


@pytest.mark.parametrize("noise, span, half_width, snr", [
    ("t1", 200e6, None, None),    # spikes: tall picks scattered over the window
    ("gauss", 200e6, None, None),
    ("gauss", 200e6, 1, 3),       # narrow span: every window's fit is good enough, the gate decides
    ("gauss", 1e9, 2, 2),
])
def test_spectrum_gate_keeps_tracks_and_refuses_noise(noise, span, half_width, snr, capsys):
    record, track = lorentzian_track_map(4, noise, span, half_width, snr)
    coslines, cosconfs, coscompress, lines, lineconfs = spectrum_answer(record)
    if snr is None:
        assert (coslines, lines) == ([], [])
    else:
        curve = np.array(coslines[0])[:, 1]
        assert np.sqrt(np.mean((curve - track) ** 2)) < 0.02 * span


def quick_scan(seed, n_bias, n_freq=201, span=400e6, noise="gauss", periods=1, amplitude=0.3, snr=None,
               half_width=1.5):
    """A quick scan over `span` from 4 GHz: `n_bias` bias values, a track of `periods` periods of
    the sweep swinging `amplitude` of the span (0 periods: a level line), of Lorentzian peaks
    `half_width` rows wide and `snr` robust noise sigmas high (none without `snr`), over
    Gaussian or Student-t ("t3", "t1") noise."""
    rng = np.random.default_rng(seed)
    freq = np.linspace(4e9, 4e9 + span, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    shape = (n_freq, n_bias)
    s = np.abs(10 + (rng.normal(0, 1, shape) if noise == "gauss" else rng.standard_t(int(noise[1:]), shape)))
    track = 4e9 + span * (0.5 + amplitude * np.sin(2 * np.pi * periods * (volt + 0.5) + 0.4))
    if snr is not None:
        sigma = 1.4826 * np.median(np.abs(s - np.median(s)))
        s += snr * sigma / (1 + ((freq[:, None] - track[None, :]) / (half_width * (freq[1] - freq[0]))) ** 2)
    return (s, volt, freq), track


@pytest.mark.parametrize("seed, n_bias, periods, amplitude, snr", [
    (0, 11, 2, 0.3, 6),      # ~48 rows from one bias value to the next, at the lowest SNR
    (0, 11, 1, 0.1, 10),
    (1, 11, 0.5, 0.2, 20),
    (0, 21, 1.5, 0.3, 20),
    (0, 21, 2, 0.2, 6),
    (0, 31, 1, 0.3, 8),
    (0, 41, 1.5, 0.25, 10),
    (0, 61, 2, 0.3, 20),
])
def test_spectrum_steep_and_coarse_tracks_are_found(seed, n_bias, periods, amplitude, snr, capsys):
    # The picks of such a track leave their running median, they keep to its own sinusoid.
    record, track = quick_scan(seed, n_bias, periods=periods, amplitude=amplitude, snr=snr)
    (curve,) = spectrum_answer(record)[0]
    assert rms_off(curve, track) < 0.02 * 400e6


@pytest.mark.parametrize("seed, n_bias, periods, amplitude, snr, half_width", [
    # Broad lines on 41 rows: their wings raise the median and spread of the window's rows.
    (10, 15, 2, 0.3, 15, 4),
    (11, 21, 2, 0.3, 15, 5),
    (45, 11, 0.4, 0.15, 15, 5),
    # Level lines beside a window whose picks hug its border, the line just beyond it.
    (13, 15, 0, 0.62, 10, 1.5),
    (33, 11, 0, -0.58, 15, 3),
    (32, 21, 0, 0.68, 15, 2.5),
    (153, 11, 0, 0.088, 6, 3),    # a level line of 3 rows half-width, lost to its wings
])
def test_spectrum_broad_and_level_lines_are_found(seed, n_bias, periods, amplitude, snr, half_width, capsys):
    record, track = quick_scan(seed, n_bias, 41, periods=periods, amplitude=amplitude, snr=snr,
                               half_width=half_width)
    coslines, _, _, lines, _ = spectrum_answer(record)
    off = np.sqrt(np.mean((np.array((coslines or lines)[0])[:, 1] - track) ** 2))
    # A sinusoid within 2 % of the span; a level line within half its linewidth.
    assert off < (0.02 * 400e6 if periods else half_width * 1e7)


@pytest.mark.parametrize("seed, noise, n_freq, n_bias", [
    (16, "gauss", 41, 21),   # smoothed noise filling a median path of 11 judged picks
    (41, "t3", 41, 21),
    (246, "t3", 41, 25),     # ... or nine tenths of 15 judged picks, or of 21
    (213, "t3", 41, 31),
    (2, "t3", 201, 11),      # heavy tails standing out in half of a few columns
    (3, "gauss", 41, 11),    # smoothed noise keeping to its own sinusoid in 9 of 11 columns
    (7, "t3", 41, 11),
    (9, "t1", 41, 25),       # outliers smoothed into blobs: runs of equal picks, far up
    (10, "t1", 41, 25),
    (17, "t1", 41, 11),
])
def test_spectrum_small_noise_maps_answer_nothing(seed, noise, n_freq, n_bias, capsys):
    record, _ = quick_scan(seed, n_bias, n_freq, span=200e6, noise=noise)
    assert spectrum_answer(record) == ([], [], [], [], [])


@pytest.mark.parametrize("seed, n_bias, n_freq, noise, level, snr", [
    # A level line whose picks keep to their level but for an outlier or two: the window is
    # taken on its level, and its sinusoid, bent through the outliers, is not the answer.
    (21, 11, 151, "gauss", 0.15, 3.9),
    (32, 11, 151, "gauss", 0.2, 3.9),
    (115, 11, 151, "gauss", 0.1, 3.9),
    (50, 8, 101, "t3", -0.2, 6),
    (55, 8, 101, "t3", -0.2, 6),
    (252, 8, 101, "t3", 0.0, 6),
])
def test_spectrum_level_lines_answer_their_line(seed, n_bias, n_freq, noise, level, snr, capsys):
    record, track = quick_scan(seed, n_bias, n_freq, noise=noise, periods=0, amplitude=level, snr=snr,
                               half_width=2)
    coslines, _, _, lines, _ = spectrum_answer(record)
    assert coslines == []
    # Within half the linewidth (2 rows half-width).
    assert rms_off(lines[0], track) < 2 * 400e6 / (n_freq - 1)


@pytest.mark.parametrize("seed, n_bias, snr", [
    # Student-t 3 noise under a track of SNR 4-7: picks whose path is rough rise six robust
    # sigmas above the background away from them in half of the columns, but do not stand out
    # of their window rows.
    (237, 25, 5),
    (300, 25, 4),
    (244, 31, 4),
    (308, 41, 4),
    (122, 41, 6),
    (131, 41, 7),
])
def test_spectrum_heavy_tailed_noise_answers_no_wrong_sinusoid(seed, n_bias, snr, capsys):
    record, track = quick_scan(seed, n_bias, 101, noise="t3", periods=1, amplitude=0.2, snr=snr)
    coslines = spectrum_answer(record)[0]
    assert coslines == [] or rms_off(coslines[0], track) < 0.02 * 400e6


@pytest.mark.parametrize("seed, n_bias, snr", [
    # Student-t 3 noise under a gentle track on a few columns: picks of the map itself that rise
    # above their columns' background, but not above their window rows, are rough; the smoothed
    # map answers first.
    (11, 20, 7),
    (17, 20, 5),
    (22, 16, 6),
    (36, 16, 4),
    (76, 16, 4),
])
def test_spectrum_heavy_tailed_noise_leaves_a_few_columns_to_the_smoothed_map(seed, n_bias, snr, capsys):
    record, track = quick_scan(seed, n_bias, 41, noise="t3", periods=0.4, amplitude=0.15, snr=snr)
    (curve,) = spectrum_answer(record)[0]
    assert rms_off(curve, track) < 0.02 * 400e6


@pytest.mark.parametrize("seed, noise, n_bias, snr", [
    # Steep tracks on 41 rows under Student-t noise, answered by the smoothed map: smoothing
    # smears them across the bias and draws the smoothed sinusoid in (2.4-2.8 % of the span off);
    # the map's own samples near it hold the line where it is.
    (519, "t3", 16, 4),
    (545, "t3", 20, 4),
    (506, "t2", 20, 6),
    (520, "t2", 24, 4),
    (513, "t2", 24, 6),
    (511, "gauss", 20, 4),
])
def test_spectrum_steep_tracks_of_the_smoothed_map_answer_the_map_itself(seed, noise, n_bias, snr, capsys):
    record, track = quick_scan(seed, n_bias, 41, noise=noise, periods=1.75, amplitude=0.25, snr=snr,
                               half_width=2)
    (curve,) = spectrum_answer(record)[0]
    assert rms_off(curve, track) < 0.02 * 400e6


@pytest.mark.parametrize("seed, noise, n_freq, n_bias", [
    # Tiny noise maps: a path of a few judged picks rising above the background away from them
    # must stand out of its window rows as well.
    (351, "gauss", 41, 4),
    (666, "t3", 41, 4),
    (157, "t3", 101, 5),
    (38, "t3", 201, 6),
    (1429, "t3", 101, 7),
    # ... and the picks must have the width of a line: the tallest single samples of Student-t
    # noise pass every test of height on a handful of columns.
    (402, "t3", 41, 4),
    (400, "t3", 101, 5),
    (409, "t3", 101, 6),
    (411, "t3", 201, 7),
    (404, "t2", 41, 5),
    (411, "t2", 41, 6),
    (420, "t2", 41, 7),
])
def test_spectrum_tiny_noise_maps_answer_nothing(seed, noise, n_freq, n_bias, capsys):
    record, _ = quick_scan(seed, n_bias, n_freq, span=200e6, noise=noise)
    assert spectrum_answer(record)[0] == []


@pytest.mark.parametrize("seed, noise, n_freq, n_bias", [
    # Tiny maps under Student-t noise: a window of single tall samples no longer outbids the
    # window holding the line.
    (523, "t3", 101, 4),
    (528, "t3", 201, 5),
    (526, "t3", 201, 7),
    (451, "t2", 101, 6),
    (419, "t2", 201, 7),
])
def test_spectrum_tiny_maps_answer_their_track_under_heavy_tailed_noise(seed, noise, n_freq, n_bias, capsys):
    record, track = quick_scan(seed, n_bias, n_freq, noise=noise, periods=0.4, amplitude=0.15, snr=8,
                               half_width=2)
    (curve,) = spectrum_answer(record)[0]
    assert rms_off(curve, track) < 0.02 * 400e6


def narrow_line_scan(seed, n_bias, n_freq, noise, row, half_width, snr, shape):
    """A quick scan over 400 MHz from 4 GHz carrying a level line at `row` (between two rows for
    a fraction) of `half_width` rows half-width, Lorentzian ("lor") or Gaussian ("gauss"), `snr`
    robust noise sigmas high, over Gaussian or Student-t noise."""
    rng = np.random.default_rng(seed)
    freq = np.linspace(4e9, 4.4e9, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    shape_ = (n_freq, n_bias)
    s = np.abs(10 + (rng.normal(0, 1, shape_) if noise == "gauss" else rng.standard_t(int(noise[1:]), shape_)))
    step = freq[1] - freq[0]
    track = np.full(n_bias, freq[0] + row * step)
    sigma = 1.4826 * np.median(np.abs(s - np.median(s)))
    offset = (freq[:, None] - track[None, :]) / (half_width * step)
    s += snr * sigma * (np.exp(-np.log(2) * offset ** 2) if shape == "gauss" else 1 / (1 + offset ** 2))
    return (s, volt, freq), track


@pytest.mark.parametrize("seed, n_bias, n_freq, noise, row, half_width, snr, shape", [
    # Quick scans of 21 and 41 rows over a few bias values: a line narrower than a row has no
    # shoulders, but it stands in every column, and above the tallest sample of the background.
    (1, 7, 41, "t3", 13.0, 0.2, 20, "lor"),
    (88, 4, 41, "gauss", 29.0, 0.2, 40, "lor"),
    (33, 6, 41, "gauss", 30.1257, 0.2, 40, "gauss"),
    (54, 5, 21, "gauss", 10.2322, 0.3, 20, "lor"),
    (103, 5, 21, "gauss", 10.6764, 0.4, 40, "gauss"),
    # ... or centred between two rows, each of them holding part of it.
    (0, 4, 41, "t3", 19.5, 0.3, 40, "lor"),
    (63, 5, 41, "gauss", 15.4528, 0.4, 20, "lor"),
    (96, 6, 41, "t3", 14.4754, 0.4, 40, "gauss"),
])
def test_spectrum_narrow_lines_on_tiny_maps_are_found(seed, n_bias, n_freq, noise, row, half_width, snr, shape,
                                                       capsys):
    record, track = narrow_line_scan(seed, n_bias, n_freq, noise, row, half_width, snr, shape)
    coslines, _, _, lines, _ = spectrum_answer(record)
    assert rms_off((coslines or lines)[0], track) < 0.02 * 400e6


def test_a_large_spectroscopy_map_sees_its_cancel_within_a_twentieth_of_its_time(capsys):
    # A 4096 x 4096 noise map runs both passes: its window tracks, their gates and the smoothing
    # between the passes each take a large share of the run. Cancelled at points spread over
    # the run, it stops within 5 % of the run time this machine takes now (at least 50 ms).
    rng = np.random.default_rng(0)
    freq, volt = np.linspace(4e9, 5e9, 4096), np.linspace(-0.5, 0.5, 4096)
    s = 10 + rng.normal(0, 1, (4096, 4096))

    def analysed(token):
        """Starts the map's analysis on a thread under `token`; returns a function that waits
        for it and gives (result or raised exception, the moment it ended)."""
        outcome = {}

        def work():
            try:
                with _core.cancel.scope(token):
                    outcome["value"] = Spectrum2DPipeline().classify_single_curves(volt, freq, s)
            except BaseException as exc:  # Cancelled is a BaseException
                outcome["value"] = exc
            outcome["at"] = time.monotonic()

        thread = threading.Thread(target=work)
        thread.start()
        return lambda: (thread.join(), outcome["value"], outcome["at"])[1:]

    started = time.monotonic()
    value, at = analysed(_core.cancel.Token())()
    assert value == ([], [], [], [], [])
    free = at - started

    def stop_after(share):
        """Seconds from a cancel at `share` of the run to the analysis's end; None when the
        analysis had ended before it (the machine got faster)."""
        token = _core.cancel.Token()
        ended = analysed(token)
        time.sleep(share * free)
        token.cancel()
        cancelled = time.monotonic()
        value, at = ended()
        if at <= cancelled:
            return None
        assert isinstance(value, (tuple, _core.cancel.Cancelled)), value
        return at - cancelled

    bound = max(0.05 * free, 0.05)
    measured = 0
    for share in np.arange(1, 9) / 10:
        # A stretch without a poll is met again at the same point; a thread that a busy machine
        # left waiting seldom is.
        stopped = stop_after(share)
        if stopped is not None and stopped >= bound:
            again = stop_after(share)
            stopped = stopped if again is None else min(stopped, again)
        if stopped is not None:
            measured += 1
            assert stopped < bound, f"cancelled at {share:.0%} of {free:.2f} s, stopped {stopped:.3f} s after"
    assert measured >= 5


@pytest.mark.parametrize("loss_line, loss_cos, ratio, outcome", [
    (9.9e-06, 0.001, 0.1, "line"),        # the line test comes first
    (1e-05, 0.01, 0.6, None),             # every comparison strict
    (1e-05, 0.015, 0.59, "sinusoid"),
    (1e-05, 0.015, 0.6, None),
    (1e-05, 0.005, 5.0, "sinusoid"),
    (1e-05, 0.005, math.nan, "sinusoid"),
    (1e10, 1e10, 1e9, None),              # nothing found in any window
])
def test_spectrum_decision(loss_line, loss_cos, ratio, outcome):
    from tessivar.task.spectrum_2d.pipeline import _Choice

    best = _Choice()
    best.min_loss_line, best.min_loss_cos, best.min_ratio = loss_line, loss_cos, ratio
    found = "line" if best.is_line() else "sinusoid" if best.is_sinusoid() else None
    assert found == outcome and best.accepted() == (outcome is not None)


def test_spectrum_integer_map_and_record(capsys):
    rng = np.random.default_rng(17)
    (s, volt, freq), truth = spectrum_map(rng, "sine", noise=0)
    counts = np.round(100 * np.abs(s)).astype(np.int64)
    line, _ = spectrum_map(rng, "line", noise=0)
    record = Spectrum2DPipeline().run(image_data({"a": (counts, volt, freq), "b": (*line, 4)}), False, 3, x=1)
    assert list(record) == SPECTRUM_KEYS and all(len(v) == 2 for v in record.values())
    assert np.abs(np.array(record["params"][0][0])[:, 1] - truth).max() < 5e6
    assert record["params"][1] == [] and len(record["lines_list"][1]) == 1
    assert Spectrum2DPipeline().run(image_data({})) == {k: [] for k in SPECTRUM_KEYS}
    with pytest.raises(IndexError):
        Spectrum2DPipeline().run(image_data({}), single=True)
    negated = Spectrum2DPipeline().run(image_data({"b": (-line[0], line[1], line[2])}), single=True)
    assert negated == tuple(record[k][1] for k in SPECTRUM_KEYS)


def test_spectrum_second_pass_prints(capsys):
    rng = np.random.default_rng(19)
    sine, _ = spectrum_map(rng, "sine")
    spectrum_answer(sine)
    assert BANNER not in lines_of(capsys)
    noise, _ = spectrum_map(rng, "noise")
    spectrum_answer(noise)
    out = lines_of(capsys)
    assert out.count(BANNER) == 10
    errors = [out[i + 1].split(" ") for i, line in enumerate(out) if line == BANNER]
    assert all(len(e) == 3 for e in errors)


def test_spectrum_curve_needs_a_sinusoid_fitted_in_hz(monkeypatch, capsys):
    real = _core.flux.fit_sine_starts

    class Core:
        def __getattr__(self, name):
            return getattr(_core.flux, name)

        @staticmethod
        def fit_sine_starts(x, y, freqs, previous):
            if np.max(y) > 1e6:  # every refit on the Hz points fails
                return [False] * len(freqs), previous
            return real(x, y, freqs, previous)

        @staticmethod
        def fit_sine_starts_many(xs, ys, freqs, previous):
            return [Core.fit_sine_starts(x, y, freqs, previous) for x, y in zip(xs, ys)]

    monkeypatch.setattr(_flux_models, "_flux", Core())
    rng = np.random.default_rng(23)
    record, _ = spectrum_map(rng, "sine", noise=0.02)
    coslines, cosconfs, coscompress, lines, lineconfs = spectrum_answer(record)
    assert coslines == cosconfs == coscompress == []


@pytest.mark.parametrize("track, expected", [
    (np.arange(6) * 0.001, 4 / 5),                 # every step small: (n - 2) / (n - 1)
    (np.array([0, 0.001, 0.5, 0.501, 0.9, 0.901]), 0.0),  # small and large steps alternate
    (np.array([0, 0.001, 0.002, 0.5, 0.501, 0.502, 0.503]), 2 / 6),
])
def test_compress(track, expected):
    steps = _core.flux.relative_steps(track, 1.0)
    assert _core.flux.track_compress(steps) == pytest.approx(expected)


def test_compress_without_steps_and_confidences():
    with pytest.raises(ZeroDivisionError):
        _core.flux.track_compress(np.array([]))
    conf = _core.flux.loss_confidence
    assert conf(0.009) == 0.5 and conf(1e10) == 0.0
    assert conf(1e-06) == pytest.approx(0.858, abs=1e-3) and conf(0.02) == pytest.approx(0.1, abs=2e-3)


@pytest.mark.parametrize("task", ["s21vflux", "spectrum2d"])
def test_fits_made_ahead_side_by_side_change_nothing(task, monkeypatch, capsys):
    # Noise runs every band or window through both passes, so all fits are made ahead.
    rng = np.random.default_rng(31)
    if task == "s21vflux":
        image = {f"q{i}": flux_map(rng, kind)[0] for i, kind in enumerate(("sine", "noise", "line"))}
        run = lambda: CurveClassifyPipeline().run(image_data(image))  # noqa: E731
    else:
        image = {f"q{i}": spectrum_map(rng, kind)[0] for i, kind in enumerate(("sine", "noise", "line"))}
        run = lambda: Spectrum2DPipeline().run(image_data(image))  # noqa: E731
    ahead = run()
    printed_ahead = capsys.readouterr().out
    loop = _flux_models.build_models("tessivar.task.s21vflux", True)[2]
    monkeypatch.setattr(loop, "_fit_ahead", lambda self, point_sets: None)
    loop = _flux_models.build_models("tessivar.task.spectrum_2d", False)[2]
    monkeypatch.setattr(loop, "_fit_ahead", lambda self, point_sets: None)
    one_by_one = run()
    assert repr(ahead) == repr(one_by_one)
    assert capsys.readouterr().out == printed_ahead
