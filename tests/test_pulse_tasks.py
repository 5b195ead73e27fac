"""Pulse calibration tasks: common valley and peak, first peak, DRAG crossings."""

import json
import re
import warnings

import numpy as np
import pytest
from scipy import ndimage

from tessivar.task.delta import CommonValleyDetectPipeline
from tessivar.task.delta.peakdetector import PeakDetector as ValleyPeakDetector
from tessivar.task.drag import DragFitPipeline
from tessivar.task.drag.polynomial_curve_model import PolynomialRegressionBasedOnPoly
from tessivar.task.opt_pipulse import CommonPeakDetectPipeline
from tessivar.task.opt_pipulse.peakdetector import PeakDetector as PulsePeakDetector
from tessivar.task.rabi_cos_peak import FirstPeakDetectPipeline
from tessivar.task.rabi_cos_peak.peakdetector import PeakDetector as FirstPeakDetector

from conftest import task_array

from tests.reference.pulse import _poly_confidence as numpy_fit_confidence
from tests.reference.pulse import crossing_confidence as numpy_crossing_confidence

# The keywords the service builds both common-extremum pipelines with.
SERVICE_KEYWORDS = dict(algorithm="ampd", sigma=2, max_rise_points=10, height_threshold=0.2,
                        min_prominence=0.2, min_denominator=0.3, min_peak_distance=0.05,
                        cosine_weight=0.4, tolerance=0.05)


def cosine_curves(rng, x, peak, freqs=(1.0, 1.5, 2.0), noise=0.02):
    """Rows of cosines of several frequencies that all peak at `peak`."""
    rows = [0.4 * np.cos(2 * np.pi * f * (x - peak)) + 0.5 for f in freqs]
    return np.array(rows) + rng.normal(0, noise, (len(freqs), x.size))


def strict_json(record):
    return json.loads(json.dumps(record, allow_nan=False))


# ---- common peak and common valley ------------------------------------------------------


def test_common_peak_and_valley_found_within_one_sample():
    rng = np.random.default_rng(13)
    x = np.linspace(0.0, 1.0, 51)
    step = x[1] - x[0]
    peaks = cosine_curves(rng, x, x[21])
    other = cosine_curves(rng, x, x[33], freqs=(0.9, 1.3, 1.8))
    axis = x * 2e6  # the delta task reports positions on the axis divided by 1e6
    for _ in range(3):  # the fits are randomised: the answer must hold run after run
        found = CommonPeakDetectPipeline(**SERVICE_KEYWORDS).run(
            task_array({"image": {"q0": (peaks, x), "q1": (other, x)}}))
        assert list(found) == ["params", "confs"]
        assert abs(found["params"][0][0] - x[21]) <= step
        assert abs(found["params"][1][0] - x[33]) <= step
        assert all(0.8 < c[0] <= 1.0 for c in found["confs"])

        valley = CommonValleyDetectPipeline(**SERVICE_KEYWORDS).run(
            {"image": {"q0": (1 - peaks, axis)}})
        assert abs(valley["params"][0][0] - 2 * x[21]) <= 2 * step
        assert 0.8 < valley["confs"][0][0] <= 1.0
        assert strict_json(valley) == valley


def test_curves_without_a_common_peak():
    rng = np.random.default_rng(2)
    x = np.linspace(0.0, 1.0, 51)
    apart = np.vstack([cosine_curves(rng, x, 0.2, freqs=(2.0,)),
                       cosine_curves(rng, x, 0.45, freqs=(2.0,))])
    noise = rng.normal(0, 1, (3, 51))
    one = cosine_curves(rng, x, 0.3, freqs=(1.0,))
    image = {"apart": (apart, x), "noise": (noise, x), "one": (one, x),
             "none": (np.zeros((0, 51)), x)}
    found = CommonPeakDetectPipeline(sigma=2).run({"image": image})
    assert found == {"params": [[], [], [], []], "confs": [[0.0], [0.0], [0.0], [0.0]]}


@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_qubit_without_curves_reads_no_axis(where):
    rng = np.random.default_rng(4)
    x = np.linspace(0.0, 1.0, 41)
    good = (cosine_curves(rng, x, x[20]), x)
    empty = (np.zeros((0, 7)), np.arange(7.0))
    order = {"first": [empty, good, good], "middle": [good, empty, good],
             "last": [good, good, empty]}[where]
    image = {f"q{i}": rec for i, rec in enumerate(order)}
    found = CommonPeakDetectPipeline(sigma=2).run({"image": image})
    for (waveforms, _), params, confs in zip(order, found["params"], found["confs"]):
        if len(waveforms):
            assert params == [pytest.approx(x[20], abs=x[1])] and confs[0] > 0.8
        else:
            assert params == [] and confs == [0.0]


def test_detector_settings_and_curve_records(exp_from_libm):
    det = PulsePeakDetector(sigma=0, r2_weights=None, unknown=1)
    assert (det.sigma, det.r2_threshold, det.r2_weights, det.dist_penalty_k) == (0, 0.5, None, 4.0)
    assert not hasattr(det, "unknown")
    assert ValleyPeakDetector().r2_weights.tolist() == [2, 4, 4]
    assert type(det.cos_fitter).__module__ == "tessivar.task.opt_pipulse.optimize"
    assert type(ValleyPeakDetector().cos_fitter).__module__ == "tessivar.task.delta.optimize"
    assert PulsePeakDetector is not ValleyPeakDetector

    x = np.linspace(0.0, 1.0, 41)
    y = np.cos(2 * np.pi * 1.5 * x)
    info = PulsePeakDetector(sigma=1.5)._fit_one_curve(x, y)
    assert list(info) == ["success", "A", "C", "freq", "phase", "r2", "y_fit", "y_filt",
                          "func_cos", "fit_params"]
    np.testing.assert_array_equal(info["y_filt"], ndimage.gaussian_filter(y, 1.5))
    np.testing.assert_allclose(info["func_cos"](x, info["fit_params"]), info["y_fit"])
    assert info["r2"] == PulsePeakDetector._calc_r2(y, info["y_fit"]) > 0.95
    assert all(type(info[k]) is float for k in ("A", "C", "freq", "phase", "r2"))

    # An integer curve is smoothed into integers, as the Gaussian filter does (bit for bit: the
    # SciPy taps come from the C library's exp here, as the core's do, so no rounding flips).
    counts = np.round(100 * y).astype(np.int64)
    info = PulsePeakDetector(sigma=2)._fit_one_curve(x, counts)
    assert info["y_filt"].dtype == np.int64
    np.testing.assert_array_equal(info["y_filt"], ndimage.gaussian_filter(counts, 2))
    # No smoothing: a copy of the raw curve, of its own kind.
    for raw in (y, counts):
        info = PulsePeakDetector(sigma=0)._fit_one_curve(x, raw)
        assert info["y_filt"].dtype == raw.dtype and info["y_filt"] is not raw
        np.testing.assert_array_equal(info["y_filt"], raw)

    # An axis the fitting kit refuses: the fit fails, nothing is raised.
    assert PulsePeakDetector()._fit_one_curve(x + 2e9, y) is None


@pytest.mark.parametrize("y_true, y_pred, r2", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
    ([1.0, 2.0, 3.0], [2.0, 2.0, 2.0], 0.0),
    ([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], -3.0),
    ([0.3] * 5, [0.0] * 5, 0.0),
    ([1.0, 1.0 + 1e-7], [0.0, 0.0], 0.0),  # SS_tot under 1e-12
])
def test_common_peak_r2(y_true, y_pred, r2):
    assert PulsePeakDetector._calc_r2(np.array(y_true), np.array(y_pred)) == pytest.approx(r2)


VALLEY_ERRORS = [
    ("not a mapping", [1, 2], "数据格式无效，缺少 'image' 键"),
    ("no image", {"other": {}}, "数据格式无效，缺少 'image' 键"),
    ("list record", {"image": {"q1": [np.ones((2, 3)), np.arange(3.0)]}}, "量子比特 q1 的数据格式不正确"),
    ("short tuple", {"image": {"q1": (np.ones((2, 3)),)}}, "量子比特 q1 的数据格式不正确"),
    ("1-D curves", {"image": {"q1": (np.ones(3), np.arange(3.0))}}, "量子比特 q1 的波形数据格式不正确"),
    ("list curves", {"image": {"q1": ([[1.0, 2.0]], np.arange(2.0))}}, "量子比特 q1 的波形数据格式不正确"),
    ("2-D axis", {"image": {"q1": (np.ones((2, 3)), np.ones((1, 3)))}}, "量子比特 q1 的波形数据格式不正确"),
    ("short axis", {"image": {"q1": (np.ones((2, 3)), np.arange(2.0))}}, "量子比特 q1 的波形数据格式不正确"),
    ("integer name", {"image": {"ok": (np.ones((1, 2)), np.arange(2.0)), 3: [1, 2]}},
     "量子比特 3 的数据格式不正确"),
]


@pytest.mark.parametrize("pipeline, tuple_text", [
    (CommonValleyDetectPipeline, ""),
    (CommonPeakDetectPipeline, "，需为 (waveforms, x, ...) 元组"),
])
@pytest.mark.parametrize("case, content, text", VALLEY_ERRORS, ids=[c[0] for c in VALLEY_ERRORS])
def test_common_pipelines_refuse_malformed_records(pipeline, tuple_text, case, content, text):
    if text.endswith("的数据格式不正确"):
        text += tuple_text
    p = pipeline()
    with pytest.raises(ValueError) as err:
        p.run(task_array(content) if case != "not a mapping" else content)
    assert str(err.value) == text
    assert p.results == {}


def test_common_pipelines_unpack_records():
    x = np.arange(4.0)
    w1 = np.arange(12).reshape(3, 4)
    w2 = np.ones((2, 4))
    data = {"image": {"a": (w1, x * 1e6, "extra"), "b": (w2, x * 2e6)}}
    x_list, neg, plot, labels = CommonValleyDetectPipeline().preprocess(data)
    assert labels == ["a", "b"] and len(x_list) == 5
    assert x_list[0] is x_list[2] and np.array_equal(x_list[3], 2 * x)
    assert [len(n) for n in neg] == [3, 2] and neg[0][1].dtype == np.float64
    np.testing.assert_array_equal(neg[0][1], -w1[1])
    assert plot[0] is w1

    x_list, plot, labels = CommonPeakDetectPipeline().preprocess(task_array(data))
    assert len(x_list) == 5 and x_list[3] is data["image"]["b"][1]
    assert [p.shape for p in plot] == [(3, 4), (2, 4)]
    empty = CommonPeakDetectPipeline().preprocess({"image": {"e": (np.zeros((0, 4)), x)}})
    assert empty[0] == [] and empty[1][0].shape == (0,)

    p = CommonValleyDetectPipeline(**SERVICE_KEYWORDS)
    assert p.run({"image": {}}) == {"params": [], "confs": []}
    assert p.results == {"result": {"common_peaks_list": [], "peak_confs_list": []}}
    assert p.detector.sigma == 2 and p.detector.dist_penalty_k == 4.0


# ---- first peak ---------------------------------------------------------------------------


def damped(x, A, f, t_peak, tau=6.0, C=0.5):
    return A * np.exp(-(x - x[0]) / tau) * np.cos(2 * np.pi * f * (x - t_peak)) + C


def first_maximum(x, y_fn):
    """The first local maximum of the noise-free curve, on a fine grid."""
    fine = np.linspace(x[0], x[-1], 200001)
    y = y_fn(fine)
    inner = np.nonzero((y[1:-1] > y[:-2]) & (y[1:-1] >= y[2:]))[0]
    return fine[inner[0] + 1]


@pytest.mark.parametrize("start, A, t_peak", [
    (0.0, 0.4, 0.3),     # rising from the start
    (-0.35, 0.4, 0.3),   # axis starting below 0
    (0.0, -0.4, 0.3),    # negative amplitude: its maxima lie half a period from t_peak
    (-0.2, -0.4, 0.55),
])
def test_first_peak_of_a_damped_cosine(start, A, t_peak):
    rng = np.random.default_rng(8)
    x = np.linspace(start, start + 2.0, 101)
    true = first_maximum(x, lambda t: damped(t, A, 1.0, t_peak))
    amp = damped(x, A, 1.0, t_peak) + rng.normal(0, 0.01, x.size)
    pipeline = FirstPeakDetectPipeline()
    for _ in range(3):
        found = pipeline.run(task_array({"image": {"q": [x, amp]}}))
        (position,), (conf,) = found["peaks"][0], found["confs"][0]
        assert abs(position - true) <= x[1] - x[0]
        assert 0 < conf <= 1 and type(position) is float and type(conf) is float


def test_first_peak_answers():
    x = np.linspace(0.0, 2.0, 101)
    det = FirstPeakDetector()
    peak = det.detect_first_peak(x, 0.4 * np.cos(2 * np.pi * (x - 0.5)) + 0.5)
    assert list(peak) == ["position", "amplitude", "confidence", "has_peak", "r2",
                          "baseline_ratio", "start_penalty"]
    assert peak["has_peak"] is True and peak["start_penalty"] == 1.0
    assert peak["position"] == pytest.approx(0.5, abs=0.01)
    assert peak["amplitude"] == pytest.approx(0.9, abs=0.02)  # fitted to the smoothed curve
    # (0.6 R² + 0.4 baseline ratio) times the start penalty
    assert peak["confidence"] == pytest.approx(
        (0.6 * peak["r2"] + 0.4 * peak["baseline_ratio"]) * peak["start_penalty"])

    rng = np.random.default_rng(3)
    noise = det.detect_first_peak(x, rng.normal(0, 1, x.size))
    assert list(noise) == ["has_peak", "confidence"] and noise["has_peak"] is False
    assert noise["confidence"] < 0.5

    with pytest.raises(ValueError, match="^当前版本仅支持 'cosfit' 算法$"):
        FirstPeakDetector(algorithm="")
    assert not hasattr(FirstPeakDetector(extra=1), "extra")


def test_first_peak_helpers():
    det = FirstPeakDetector()
    amp = np.array([1, 2, 3])
    for sigma in (0, -1):
        out = det._apply_gaussian_filter(amp, sigma)
        assert out.dtype == np.float64 and out is not amp and np.array_equal(out, amp)
    y = np.linspace(0, 1, 30) ** 2
    np.testing.assert_allclose(det._apply_gaussian_filter(y, 2), ndimage.gaussian_filter(y, 2),
                               atol=1e-15)
    assert det._calculate_r2(np.full(5, 0.3), np.zeros(5)) == 0.0
    assert det._calculate_r2(np.array([1.0, 2, 3]), np.array([1.0, 2, 4])) == pytest.approx(0.5)
    assert det._calculate_baseline_ratio(np.array([0.0, 1, 3, 1, 2, 0]), None, 1.0) == 0.0
    assert det._calculate_baseline_ratio(np.array([5.0, 0, 1, 4, 2, 1, 3]), 3, 1.0) == 0.75


@pytest.mark.parametrize("amp, kept", [
    ([1.0, 0.0, 2.0, 0.0, 1e-11, -1e-10], 3),   # zeros inside stay; the trailing run goes
    ([1.0, 2.0, np.nan, np.nan], 2),             # NaN counts as near zero
    ([0.0, 0.0, 0.0], 1),                        # nothing significant: the first point alone
    ([np.nan], 1),
    ([1.0, -2.0], 2),
])
def test_trim_trailing_zeros(amp, kept):
    x = np.arange(len(amp))
    tx, ta = FirstPeakDetectPipeline()._trim_trailing_zeros(x, amp)
    assert tx.dtype == ta.dtype == np.float64
    assert tx.tolist() == list(range(kept))
    np.testing.assert_array_equal(ta, np.asarray(amp, dtype=float)[:kept])
    tx, ta = FirstPeakDetectPipeline()._trim_trailing_zeros([4, 5], [])
    assert tx.tolist() == [4.0] and ta.size == 0


def test_first_peak_pipeline_record():
    x = np.linspace(0.0, 2.0, 101)
    curve = [x, 0.4 * np.cos(2 * np.pi * (x - 0.5)) + 0.5]
    flat = (x, np.full(101, 0.5))
    p = FirstPeakDetectPipeline(sigma=0, unknown="kept out")
    found = p.run({"image": {"q0": curve, "flat": flat, "q2": curve}})
    assert found["peaks"][1] == [] and found["confs"][1] == [0.0]
    assert found["peaks"][0] == [pytest.approx(0.5, abs=0.01)]
    assert p.results == {"result": found}
    one = p.run(task_array({"image": {"q0": curve, "flat": flat}}), True, "ignored",
                file_path="a/../../b.npy")
    assert len(one["peaks"]) == 1 and p.results["a/../../b.npy"] == one
    assert p.run({"image": {}}) == {"peaks": [], "confs": []}
    for content in ([1], {"img": {}}):
        with pytest.raises(ValueError, match="^数据格式无效，缺少 'image' 键$"):
            FirstPeakDetectPipeline().run(content)
    with pytest.raises(IndexError):
        FirstPeakDetectPipeline().run({"image": {}}, single=True)


# ---- DRAG ---------------------------------------------------------------------------------


def drag_lines(rng, n=41, xc=0.23, yc=0.6, lo=-1.0, hi=1.0, noise=0.01):
    x = np.linspace(lo, hi, n)
    y0 = yc - 0.8 * (x - xc) + rng.normal(0, noise, n)
    y1 = yc + 0.5 * (x - xc) + rng.normal(0, noise, n)
    return x, np.array([y0, y1])


def test_drag_crossing_of_two_lines(capsys):
    rng = np.random.default_rng(21)
    x, Y = drag_lines(rng)
    x2, Y2 = drag_lines(rng, n=60, xc=31.0, yc=-2.0, lo=0.0, hi=50.0)
    found = DragFitPipeline().run(task_array({"image": {"q0": (x, Y), "q1": [x2, Y2, "extra"]}}))
    assert list(found) == ["x_pred_list", "y0_pred_list", "y1_pred_list", "intersections_list",
                           "intersections_confs_list"]
    for i, (xc, yc, span) in enumerate([(0.23, 0.6, 2.0), (31.0, -2.0, 50.0)]):
        (point,) = found["intersections_list"][i]
        assert point[0] == pytest.approx(xc, abs=0.01 * span)
        assert point[1] == pytest.approx(yc, abs=0.05)
        assert found["intersections_confs_list"][i][0] > 0.5
        assert len(found["x_pred_list"][i]) == len(found["y1_pred_list"][i]) == 1000
    assert found["x_pred_list"][1][0] == 0.0 and found["x_pred_list"][1][-1] == 50.0
    assert strict_json(found) == found

    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "===============0================="
    assert lines.index("===============1=================") > 2
    params = [line for line in lines if line.startswith("params:   [")]
    assert len(params) == 4 and "params" not in lines[0]


def test_drag_single_and_edge_records(capsys):
    rng = np.random.default_rng(5)
    x, Y = drag_lines(rng)
    one = DragFitPipeline().run({"image": {"q": (x, Y)}}, single=True)
    assert list(one) == ["x_pred", "y0_pred", "y1_pred", "y0_loss", "y1_loss", "y0_confidence",
                         "y1_confidence", "intersections", "intersections_confs"]
    assert isinstance(one["x_pred"], np.ndarray) and one["y0_loss"] < 1e-3
    assert 0.9 < one["y0_confidence"] <= 1.0 and round(one["y0_confidence"], 4) == one["y0_confidence"]
    assert "=====" not in capsys.readouterr().out

    # Identical curves: no crossings; all keys are still there.
    same = DragFitPipeline().run({"image": {"q": (x, np.array([Y[0], Y[0]]))}}, single=True)
    assert same["intersections"] == [] and same["intersections_confs"] == []

    # Three samples: polyfit warns, the fits cross, and the crossing has no window: confidence 0.
    short = np.array([0.0, 1.0, 2.0])
    with pytest.warns(np.exceptions.RankWarning):
        tiny = DragFitPipeline().run({"image": {"q": (short, np.array([[2.0, 1, 0], [0.0, 1, 2]]))}})
    assert tiny["intersections_confs_list"] == [[0.0]]
    assert tiny["intersections_list"][0][0][0] == pytest.approx(1.0)


@pytest.mark.parametrize("image, error, unpacking", [
    ({"q": (np.arange(12.0), np.ones((1, 12)))}, ValueError, True),     # one row only
    ({"q": (np.arange(12.0),)}, IndexError, True),                     # no curves
    ({"q": ([0.0, 1.0], np.ones((2, 2)))}, AttributeError, True),     # x as a plain list
    ([1, 2], AttributeError, True),                                    # image not a mapping
    ({"q": (np.arange(12.0), np.ones((2, 11)))}, ValueError, True),     # rows shorter than x
    ({"q": (np.arange(0.0), np.ones((2, 0)))}, TypeError, False),        # no samples, as polyfit
])
def test_drag_failures_fail_the_file(image, error, unpacking, capsys):
    x = np.linspace(0, 1, 12)
    good = (x, np.array([x, 1 - x]))
    with pytest.raises(error):
        DragFitPipeline().run({"image": {"good": good, **image} if isinstance(image, dict) else image})
    out = capsys.readouterr().out
    # Every record is unpacked before the first qubit is analysed.
    assert (out == "") == unpacking


@pytest.mark.parametrize("Y, shape", [
    (np.ones((2, 20, 2)), "(2, 20, 2)"),
    (np.ones((2, 40, 1)), "(2, 40, 1)"),
    (np.ones((40, 2)), "(40, 2)"),
    (np.ones(80), "(80,)"),
    (np.ones((1, 40)), "(1, 40)"),
    ([np.ones(40), np.ones(39)], "((40,), (39,))"),
])
def test_drag_curves_of_another_shape_fail_the_file(Y, shape, capsys):
    x = np.linspace(-1, 1, 40)
    with pytest.raises(ValueError, match=re.escape(f"应为形状 (2, 40)，收到形状 {shape}")):
        DragFitPipeline().run({"image": {"q": (x, Y)}})
    assert capsys.readouterr().out == ""


def test_drag_curves_as_two_sequences_or_the_first_rows_of_more(capsys):
    rng = np.random.default_rng(5)
    x, Y = drag_lines(rng)
    want = DragFitPipeline().run({"image": {"q": (x, Y)}})
    for curves in ([Y[0], Y[1]], np.vstack([Y, -Y[0]])):
        assert DragFitPipeline().run({"image": {"q": (x, curves)}}) == want
    with pytest.raises(ValueError, match=r"y1 必须是一维数组，收到形状 \(20, 2\)"):
        DragFitPipeline().detect_single_peak(x, Y[0], np.ones((20, 2)))


def test_drag_helpers_and_model(capsys):
    p = DragFitPipeline()
    xn, yn = p.normalize_data([1, 3, 5], [2, 2, 2])
    assert xn.tolist() == [0.0, 0.5, 1.0] and yn.tolist() == [0, 0, 0] and yn.dtype.kind == "i"
    assert p.calculate_slope_angle([1.0, 0.0]) == pytest.approx(45.0)
    assert p.calculate_slope_angle(np.array([-1e9, 3])) == pytest.approx(-90.0)

    model = PolynomialRegressionBasedOnPoly()
    assert model.params == [-1, -1, -1, -1]
    assert model(2) == -15 and model(0) == -1
    assert model(np.zeros((2, 3))).shape == (2, 3)
    pts = [[t, 2 * t * t + 1] for t in np.linspace(-1, 1, 6)]
    mse, params = model.fit(pts)
    np.testing.assert_allclose(params, [0, 2, 0, 1], atol=1e-12)
    assert mse < 1e-25 and params is model.params
    mse2, params2 = model.fit(np.array(pts))
    np.testing.assert_allclose(params2, params, atol=1e-12) and params2 is not params
    assert capsys.readouterr().out.count("params:  ") == 2
    m0 = PolynomialRegressionBasedOnPoly(degree=0)
    mse0, p0 = m0.fit([[0, 1.0], [1, 3.0]])
    assert p0.tolist() == [pytest.approx(2.0)] and mse0 == pytest.approx(1.0)
    with pytest.raises(TypeError):
        PolynomialRegressionBasedOnPoly().fit([])


def test_drag_against_numpy(capsys):
    rng = np.random.default_rng(12)
    x = np.linspace(0.0, 4.0, 57)
    y0 = np.sin(2.2 * x) + rng.normal(0, 0.05, x.size)
    y1 = 0.3 * np.cos(1.7 * x) + 0.1 * x + rng.normal(0, 0.05, x.size)
    found = DragFitPipeline().detect_single_peak(x.tolist(), y0.tolist(), y1.tolist())

    p0, p1 = np.polyfit(x, y0, 8), np.polyfit(x, y1, 8)
    grid = np.linspace(0, 4, 1000)
    np.testing.assert_array_equal(found["x_pred"], grid)
    np.testing.assert_allclose(found["y0_pred"], np.polyval(p0, grid), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(found["y1_pred"], np.polyval(p1, grid), rtol=1e-9, atol=1e-9)
    assert found["y0_loss"] == pytest.approx(np.mean((y0 - np.polyval(p0, x)) ** 2), rel=1e-9)
    assert found["y0_confidence"] == numpy_fit_confidence(y0, np.polyval(p0, x))
    assert found["y1_confidence"] == numpy_fit_confidence(y1, np.polyval(p1, x))

    roots = np.roots(p0 - p1)
    expected = sorted(r.real for r in roots if r.imag == 0 and 0 <= r.real <= 4)
    assert len(expected) >= 3  # several crossings, each with its own window
    got = sorted(zip(found["intersections"], found["intersections_confs"]))
    assert [px for (px, _), _ in got] == pytest.approx(expected, abs=1e-9)
    for ((px, py), conf), xi in zip(got, expected):
        assert py == pytest.approx(np.polyval(p0, xi), abs=1e-9)
        assert conf == pytest.approx(numpy_crossing_confidence(x, y0, y1, xi), rel=1e-6, abs=1e-300)
    assert capsys.readouterr().out.count("params:  ") == 2
