"""Edge inputs of the dip, flux, pulse and power-shift tasks: each gets a sound answer, in the
pipeline and through its route, while ordinary files keep theirs."""

import contextlib
import io
import warnings

import numpy as np
import pytest

from conftest import flux_map, resonator_sweep, spectrum_map, task_array, task_file
from test_powershift_detect import sweep as power_sweep
from test_pulse_tasks import SERVICE_KEYWORDS, cosine_curves
from test_service_e2e import post
from tessivar import _core, _kit
from tessivar.task.drag import DragFitPipeline
from tessivar.task.opt_pipulse import CommonPeakDetectPipeline
from tessivar.task.powershift import LineProcessingPipeline
from tessivar.task.powershift.shiftdetect import ShiftDetector
from tessivar.task.rabi import RabiFitPipeline
from tessivar.task.rabi_cos_peak import FirstPeakDetectPipeline
from tessivar.task.ramsy import RamsyFitPipeline
from tessivar.task.rb import RBFitPipeline
from tessivar.task.s21peak import SharpPeakDetectPipeline
from tessivar.task.s21peak.peakdetect import SharpPeakDetector
from tessivar.task.s21peakmulti import MultiSharpPeakDetectPipeline
from tessivar.task.s21vflux import CurveClassifyPipeline
from tessivar.task.s21vflux import cos_curve_loop_model as flux_loop
from tessivar.task.s21vflux import cos_curve_model as flux_cos
from tessivar.task.s21vflux import polynomial_curve_model as flux_line
from tessivar.task.spectrum import SpectrumPeakPipeline
from tessivar.task.spectrum_2d import Spectrum2DPipeline
from tessivar.task.spectrum_2d import cos_curve_model as spectrum_cos
from tessivar.task.t1 import T1FitPipeline
from tessivar.task.t2 import T2FitPipeline

DIP_PIPELINES = [SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline]
NO_SPECTRUM_ANSWER = ([], [], [], [], [])


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


# ---- resonator dips ----


def wrapped_sweep():
    """A single-dip sweep whose phase carries a 60 ns cable delay, wrapped into (-pi, pi], and
    the positions of its wraps."""
    f, amp, phi = resonator_sweep(np.random.default_rng(3), centres=(6.05e9,))
    wrapped = np.angle(np.exp(1j * (phi - 2 * np.pi * (f - f[0]) * 60e-9)))
    return f, amp, wrapped, np.flatnonzero(np.abs(np.diff(wrapped)) > np.pi) + 1


def holed_at_wraps():
    f, amp, phi, wraps = wrapped_sweep()
    for at in np.concatenate([wraps - 1, wraps]):
        holed = phi.copy()
        holed[at] = np.nan
        yield at, holed


@pytest.mark.parametrize("pipeline", DIP_PIPELINES)
def test_a_missing_phase_sample_next_to_a_wrap_changes_nothing(pipeline):
    f, amp, phi, wraps = wrapped_sweep()
    assert wraps.size >= 5
    clean = pipeline().run({"image": {"q": [f, amp, phi]}})
    assert clean["peaks"] == [[100]]
    unwrapped = np.unwrap(phi)
    for at, holed in holed_at_wraps():
        # The hole is filled between its neighbours in the unwrapped phase, so the conditioned
        # phase is that of a sweep measured there.
        filled = unwrapped.copy()
        filled[at] = (unwrapped[at - 1] + unwrapped[at + 1]) / 2
        (_, _, (got,)) = pipeline().preprocess({"image": {"q": [f, amp, holed]}})
        (_, _, (want,)) = pipeline().preprocess({"image": {"q": [f, amp, filled]}})
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)
        assert pipeline().run({"image": {"q": [f, amp, holed]}})["peaks"] == clean["peaks"], at


@pytest.mark.parametrize("pipeline", DIP_PIPELINES)
@pytest.mark.parametrize("item, value", [
    (1, lambda f, amp, phi: amp * np.exp(1j * phi)),   # complex S21 in place of the amplitude
    (2, lambda f, amp, phi: np.exp(1j * phi)),         # ... or of the phase
    (0, lambda f, amp, phi: f.astype(str)),            # numbers as text
])
def test_a_sweep_that_is_not_real_fails(pipeline, item, value):
    record = list(resonator_sweep(np.random.default_rng(0)))
    record[item] = value(*record)
    with pytest.raises(TypeError, match="频率、幅度和相位必须是实数数组"):
        pipeline().run({"image": {"q": record}})


# ---- flux maps ----


def test_a_map_narrower_than_its_axis_fails():
    (volt, bias, s), _ = flux_map(np.random.default_rng(1))
    for cut in (s[:, :-3], s[:, 3:]):
        with pytest.raises(ValueError, match=r"s 的列数 \(118\) 与 volt 的长度 \(121\) 不一致"):
            quiet(CurveClassifyPipeline().run, task_array({"image": {"q": [volt, bias, cut]}}))


@pytest.mark.parametrize("columns", [1, 2])
@pytest.mark.parametrize("kind", ["line", "noise"])
def test_a_spectroscopy_map_of_one_or_two_bias_values_reports_nothing(columns, kind):
    (s, volt, freq), _ = spectrum_map(np.random.default_rng(2), kind, n_bias=81)
    answer = quiet(Spectrum2DPipeline().classify_single_curves, volt[:columns], freq,
                   np.abs(s[:, :columns]))
    assert answer == NO_SPECTRUM_ANSWER


def spectroscopy(rng, kind, span, n_freq, n_bias, noise=0.05):
    """A spectroscopy map over `span` Hz from 4 GHz: a sinusoid of a tenth of the span (at least
    10 MHz, which no line fits), a flat line, or noise alone."""
    freq = np.linspace(4e9, 4e9 + span, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    mid = 4e9 + span / 2
    swing = max(span / 10, 1e7)
    track = {"sine": mid + swing * np.sin(6 * volt + 0.3), "line": np.full(n_bias, mid + span / 50)}.get(kind)
    s = rng.normal(0, noise, (n_freq, n_bias))
    if track is not None:
        width = max(span / 80, 1.5 * span / n_freq)
        s += np.exp(-(((freq[:, None] - track[None, :]) / width) ** 2))
    return np.abs(s * np.exp(0.7j)), volt, freq


def transmission(rng, kind, span, n_bias, n_volt, noise=0.02):
    """A transmission map over `span` Hz from 5.9 GHz: a dip along a sinusoid of a tenth of the
    span, along a flat line, or noise alone."""
    bias = np.linspace(-0.5, 0.5, n_bias)
    volt = np.linspace(5.9e9, 5.9e9 + span, n_volt)
    mid = 5.9e9 + span / 2
    track = {"sine": mid + span / 10 * np.sin(6 * bias + 0.3),
             "line": np.full(n_bias, mid + span / 10)}.get(kind)
    s = 1 + rng.normal(0, noise, (n_bias, n_volt))
    if track is not None:
        s -= 0.8 * np.exp(-(((volt[None, :] - track[:, None]) / max(span / 60, 2 * span / n_volt)) ** 2))
    return volt, bias, s


SPANS = [50e6, 100e6, 200e6, 400e6, 2e9]


def spectroscopy_answer(rng, kind, span, shape):
    s, volt, freq = spectroscopy(rng, kind, span, *shape)
    return quiet(Spectrum2DPipeline().classify_single_curves, volt, freq, s)


def transmission_answer(rng, kind, span, shape):
    return quiet(CurveClassifyPipeline().classify_single_curves, *transmission(rng, kind, span, *shape))


@pytest.mark.parametrize("span", SPANS)
@pytest.mark.parametrize("shape", [(61, 81), (201, 101)])
def test_noise_gives_no_curve_and_no_line_while_a_track_keeps_its_answer(span, shape):
    rng = np.random.default_rng(int(span) % 1009 + shape[0])
    assert spectroscopy_answer(rng, "noise", span, shape) == NO_SPECTRUM_ANSWER
    # The transmission route scores its lines on the middle row's dips alone, noise or not;
    # noise gives it no curve.
    assert transmission_answer(rng, "noise", span, shape)["coscurves"] == []

    coslines, cosconfs, _, lines, _ = spectroscopy_answer(rng, "sine", span, shape)
    assert len(coslines) == 1 and cosconfs[0] > 0.85 and lines == []
    coslines, _, _, lines, lineconfs = spectroscopy_answer(rng, "line", span, shape)
    assert coslines == [] and len(lines) == 1 and lineconfs[0] > 0.85
    answer = transmission_answer(rng, "line", span, shape)
    volt = transmission(rng, "line", span, *shape)[0]
    assert [ln[0][1] for ln in answer["lines"]] == [volt[np.argmin(np.abs(volt - (5.9e9 + 0.6 * span)))]]


def test_noise_of_a_thousand_by_a_thousand_gives_nothing_on_both_routes():
    rng = np.random.default_rng(5)
    s, volt, freq = spectroscopy(rng, "noise", 400e6, 1000, 1000)
    assert quiet(Spectrum2DPipeline().classify_single_curves, volt, freq, s) == NO_SPECTRUM_ANSWER
    volt, bias, s = transmission(rng, "noise", 400e6, 1000, 1000)
    answer = quiet(CurveClassifyPipeline().classify_single_curves, volt, bias, s)
    assert answer["coscurves"] == []


# ---- DRAG ----


def test_a_drag_axis_of_two_dimensions_fails():
    x = np.linspace(-1, 1, 40)
    data = task_array({"image": {"q": [x.reshape(2, 20), np.array([-x, x])]}})
    with pytest.raises(ValueError, match=r"x 必须是一维数组，收到形状 \(2, 20\)"):
        quiet(DragFitPipeline().run, data)


# ---- power shift ----


def dip_trim(*args):
    detector = SharpPeakDetector(*resonator_sweep(np.random.default_rng(0)))
    return detector.remove_continuous_edges_xyz_vectorized(*args)


@pytest.mark.parametrize("trim", [
    ShiftDetector(None, None, None, None, "q").remove_continuous_edges_xyz_vectorized, dip_trim,
], ids=["powershift", "s21peak"])
@pytest.mark.parametrize("ratio", [np.nan, np.inf, -np.inf])
def test_a_trim_ratio_that_is_not_finite_fails(trim, ratio):
    y = np.array([1, 1, 1, 2, 3, 4, 4.0])
    with pytest.raises(ValueError, match="threshold_ratio 必须是有限数"):
        trim(np.arange(7), y, np.arange(7), ratio)


@pytest.mark.parametrize("ratio", [1e17, 1e300, np.finfo(float).max])
def test_a_huge_trim_ratio_keeps_both_runs(ratio):
    y = np.array([1, 1, 1, 2, 3, 4, 4.0])
    offset, x, kept, z = ShiftDetector(None, None, None, None, "q").remove_continuous_edges_xyz_vectorized(
        np.arange(7), y, np.arange(7), ratio)
    assert offset == 0 and kept.tolist() == y.tolist()
    assert _core.dips.edge_trim(y, ratio) == (0, 7)


def numeric_text(values):
    return [str(v) for v in np.asarray(values).tolist()]


def power_record(as_text):
    freq, amp, s21 = power_sweep(np.random.default_rng(11), lambda j: 100)
    if as_text == "freq":
        freq = numeric_text(freq)
    elif as_text == "amp":
        amp = numeric_text(amp)
    return [freq, amp, s21]


def pulse_record(as_text):
    # The pipeline takes arrays only; a file cannot carry text arrays, so these come from a
    # library call.
    x = np.linspace(0.0, 1.0, 51)
    curves = cosine_curves(np.random.default_rng(30), x, x[21])
    if as_text == "x":
        x = x.astype(str)
    elif as_text == "curves":
        curves = curves.astype(str)
    return (curves, x)


@pytest.mark.parametrize("as_text", ["freq", "amp"])
def test_power_axes_given_as_text_fail(as_text):
    with pytest.raises(TypeError, match="必须是实数数组"):
        LineProcessingPipeline().run({"image": {"q": power_record(as_text)}})


@pytest.mark.parametrize("as_text", ["x", "curves"])
def test_pulse_curves_given_as_text_fail(as_text):
    with pytest.raises(TypeError, match="数据必须是实数数组"):
        CommonPeakDetectPipeline(**SERVICE_KEYWORDS).run({"image": {"q": pulse_record(as_text)}})


# ---- object arrays of real numbers ----


def drag_record():
    x = np.linspace(-1, 1, 40)
    return [x, np.array([x ** 2 - 0.2, 0.3 - x])]


OBJECT_CASES = {
    "single dip": (SharpPeakDetectPipeline, lambda: list(resonator_sweep(np.random.default_rng(0))), 1),
    "multi dip": (MultiSharpPeakDetectPipeline, lambda: list(resonator_sweep(np.random.default_rng(0))), 2),
    "pulse": (lambda: CommonPeakDetectPipeline(**SERVICE_KEYWORDS), lambda: pulse_record(None), 0),
    "power shift": (LineProcessingPipeline, lambda: power_record(None), 0),
    "drag": (DragFitPipeline, drag_record, 1),
    "spectrum": (lambda: SpectrumPeakPipeline(algorithm="ampd", sigma=1), lambda: list(spectrum_record()), 1),
}


def spectrum_record():
    x = np.linspace(0, 1, 300)
    return x, 1 / (1 + ((x - 0.3) / 0.005) ** 2) + np.random.default_rng(5).normal(0, 0.02, 300)


def as_objects(record):
    """The record (of its own kind) with every real array turned into an object array of Python
    numbers."""
    return type(record)(np.asarray(v).astype(object) if np.asarray(v).dtype.kind in "biuf" else v
                        for v in record)


@pytest.mark.parametrize("case", OBJECT_CASES)
def test_object_arrays_of_real_numbers_give_the_float_answer(case):
    pipeline, record, item = OBJECT_CASES[case]
    objects = as_objects(record())
    objects[item].flat[1] = np.float32(objects[item].flat[1])  # Python and NumPy numbers mixed
    floats = type(objects)(v.astype(np.float64) if v.dtype == object else v for v in objects)
    want = quiet(pipeline().run, {"image": {"q": floats}})
    # The pulse fit is not bit-reproducible from run to run; the answers agree to rounding.
    assert same_answer(quiet(pipeline().run, {"image": {"q": objects}}), want)


def same_answer(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_answer(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same_answer, a, b))
    if isinstance(a, float):
        return a == pytest.approx(b, rel=1e-6)
    return a == b


@pytest.mark.parametrize("case", OBJECT_CASES)
@pytest.mark.parametrize("odd", ["1.5", b"1", 1 + 0j, None], ids=["text", "bytes", "complex", "none"])
def test_object_arrays_holding_anything_else_fail(case, odd):
    pipeline, record, item = OBJECT_CASES[case]
    objects = as_objects(record())
    objects[item].flat[3] = odd
    with pytest.raises(TypeError, match="必须是实数数组"):
        quiet(pipeline().run, {"image": {"q": objects}})


# ---- undefined model errors warn ----


def flat_drag():
    x = np.linspace(-1, 1, 40)
    return quiet(DragFitPipeline().detect_single_peak, x, np.ones(40), x)


@pytest.mark.parametrize("compute, undefined", [
    # one point: its only squared residual is the largest and is left out
    (lambda: flux_line.PolynomialRegressionBasedOnPoly(degree=1).fit([[2.0, 3.0]]), lambda e: np.isnan(e)),
    (lambda: flux_cos.CosinRegressionBasedOnPoly().fit([[0.5, 5.0]]), lambda e: np.isnan(e)),
    # ... and in the loop, whose best error of only undefined ones is infinite
    (lambda: flux_loop.CosinRegressionLoop(init_freq_list=[1, 2]).fit([[0.5, 5.0]]), lambda e: e == np.inf),
    # an empty track
    (lambda: spectrum_cos.CosinRegressionBasedOnPoly().fit([]), lambda e: np.isnan(e)),
    # a flat DRAG curve: its range divides its errors
    (flat_drag, lambda r: np.isnan(r["y0_confidence"]) or r["y0_confidence"] == 0.0),
], ids=["flux line, one point", "flux sinusoid, one point", "flux loop, one point",
        "spectrum sinusoid, no point", "drag, flat curve"])
def test_an_undefined_error_or_confidence_warns(compute, undefined):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = quiet(compute)
    assert undefined(result)
    assert any(w.category is RuntimeWarning and "invalid value encountered" in str(w.message)
               for w in caught)


def test_defined_errors_do_not_warn():
    x = np.linspace(-1, 1, 40)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        quiet(flux_line.PolynomialRegressionBasedOnPoly(degree=1).fit, [[0, 1.0], [1, 2.5], [2, 2.9]])
        quiet(DragFitPipeline().detect_single_peak, x, -x, x)


# ---- through the routes ----


def failed(error):
    return {"status": "failed", "error": error}


def dip_files():
    f, amp, phi, _ = wrapped_sweep()
    _, holed = next(holed_at_wraps())
    return ([("holed.npy", task_file({"q": [f, amp, holed]})),
             ("complex.npy", task_file({"q": [f, amp * np.exp(1j * phi), phi]}))],
            [{"peaks": [[100]]},
             failed("频率、幅度和相位必须是实数数组，收到类型 complex128")])


def flux_files():
    (volt, bias, s), _ = flux_map(np.random.default_rng(1))
    noise = transmission(np.random.default_rng(2), "noise", 200e6, 41, 121)
    nothing = dict.fromkeys(["coscurves_list", "cosconfs_list"], [[]])
    return ([("narrow.npy", task_file({"q": [volt, bias, s[:, :-3]]})),
             ("noise.npy", task_file({"q": list(noise)}))],
            [failed("s 的列数 (118) 与 volt 的长度 (121) 不一致"), nothing])


def spectroscopy_files():
    (s, volt, freq), _ = spectrum_map(np.random.default_rng(2), "line")
    noise, noise_volt, noise_freq = spectroscopy(np.random.default_rng(3), "noise", 200e6, 61, 81)
    nothing = dict.fromkeys(["params", "confs", "coscompress_list", "lines_list", "lineconfs_list"], [[]])
    return ([("two-columns.npy", task_file({"q": (s[:, :2], volt[:2], freq)})),
             ("noise.npy", task_file({"q": (noise, noise_volt, noise_freq)}))],
            [nothing, nothing])


def drag_files():
    x = np.linspace(-1, 1, 40)
    return ([("grid.npy", task_file({"q": [x.reshape(2, 20), np.array([-x, x])]}))],
            [failed("x 必须是一维数组，收到形状 (2, 20)")])


def power_files():
    return ([(f"{axis}.npy", task_file({"q": power_record(axis)})) for axis in ("freq", "amp")],
            [failed("频率轴必须是实数数组，收到类型 <U12"),
             failed("功率轴必须是实数数组，收到类型 <U20")])


@pytest.mark.parametrize("route, files", [
    ("s21peak", dip_files), ("s21peakmulti", dip_files), ("s21vflux", flux_files),
    ("spectrum2d", spectroscopy_files), ("drag", drag_files), ("powershift", power_files),
])
def test_edge_files_through_the_routes(server, route, files):
    """Each file's entry holds the expected items (a success entry also "status" "success")."""
    base, _ = server
    uploads, expected = files()
    results = post(base, route, uploads)["results"]
    assert len(results) == len(expected)
    for got, want in zip(results, expected):
        want = want if want.get("status") == "failed" else {**want, "status": "success"}
        assert {key: got.get(key) for key in want} == want


def text_files(route):
    """A record whose first item is 60,000 characters of text (the pre-scan refuses longer
    text), and one whose second item lists numbers as text: both refused before any cast, the
    first without being quoted."""
    x = np.linspace(0, 1, 41).tolist()
    grid = [x, x, [x] * 41]
    rest = grid if route in ("s21vflux", "spectrum2d") else [x, x]
    return [("text.npy", task_file({"q": ["a" * 60_000, *rest[1:]]})),
            ("numbers-as-text.npy", task_file({"q": [rest[0], numeric_text(rest[1]), *rest[2:]]}))]


@pytest.mark.parametrize("route", ["t1fit", "t2fit", "rabi", "ramsy", "rabicospeak", "s21vflux",
                                   "spectrum2d"])
def test_text_where_numbers_belong_is_refused_before_any_cast(server, route):
    base, _ = server
    results = post(base, route, text_files(route))["results"]
    assert results == [failed("数据必须是实数数组，收到文本")] * 2


# ---- complex signals on the time-domain routes ----


def oscillation():
    """A Rabi oscillation in ns, as a population around 0.5."""
    x = np.linspace(0, 1000, 101)
    amp = 0.45 * np.exp(-x / 2000) * np.cos(2 * np.pi * 0.004 * x + np.pi) + 0.5
    return x, amp + np.random.default_rng(1).normal(0, 0.01, x.size)


# route, pipeline, the record of a signal, the name of the signal's item
TIME_DOMAIN = [
    ("rabi", RabiFitPipeline, lambda x, y: [x, y], "amp"),
    ("ramsy", RamsyFitPipeline, lambda x, y: [x, y], "amp"),
    ("t1fit", T1FitPipeline, lambda x, y: [x, y], "amp"),
    ("t2fit", T2FitPipeline, lambda x, y: [x / 50, y], "amp"),
    ("rabicospeak", FirstPeakDetectPipeline, lambda x, y: [x / 1000, y], "amp"),
    ("rbfit", RBFitPipeline, lambda x, y: [x, y[None, :]], "Y"),
]


def refusal(name):
    return f"{name} 必须是实数数组，收到类型 complex128（虚部不为零）；请发送实数信号（如布居数或 IQ 投影）"


def rounded_complex(amp):
    """``amp`` kept complex by the steps a client takes: an IQ projection z·e^(-iθ) of a signal
    turned by θ (imaginary parts of about 1e-17 relative), an FFT round trip (up to 1e-15)."""
    theta = 0.7
    projected = (amp * np.exp(1j * theta)) * np.exp(-1j * theta)
    round_trip = np.fft.ifft(np.fft.fft(amp))
    return {"projection": projected, "fft": round_trip}


@pytest.mark.parametrize("route, pipeline, record, name", TIME_DOMAIN, ids=[t[0] for t in TIME_DOMAIN])
def test_a_complex_signal_is_refused_unless_its_imaginary_part_is_rounding(server, route,
                                                                           pipeline, record, name):
    """The oscillation sent in Q fails its file with a clear error, as does one in I with a
    little Q (1e-2, or 1e-8 of the signal); the same signal as complex with Q zero throughout,
    or with Q at the rounding an IQ projection or an FFT round trip leaves, answers what its
    real part does, without a cast's warning."""
    x, amp = oscillation()
    base, _ = server
    rounded = rounded_complex(amp)
    relative = {k: np.max(np.abs(z.imag)) / np.max(np.abs(z.real)) for k, z in rounded.items()}
    assert 1e-18 < relative["projection"] < 1e-16 and 1e-17 < relative["fft"] < 1e-15, relative
    sent = [("in-q.npy", record(x, 1j * amp)), ("i-and-q.npy", record(x, amp + 0.01j * amp)),
            ("i-and-little-q.npy", record(x, amp + 1e-8j * amp)),
            ("q-zero.npy", record(x, amp + 0j)),
            *((f"{k}.npy", record(x, z)) for k, z in rounded.items())]
    results = post(base, route, [(n, task_file({"q": r})) for n, r in sent])["results"]
    assert results[:3] == [failed(refusal(name))] * 3
    assert [r["status"] for r in results[3:]] == ["success"] * 3
    answers = {}
    for kind, signal in {"zero": amp + 0j, **rounded}.items():
        for sent_signal in (signal.real.copy(), signal):
            _kit.seed(5)
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                answers.setdefault(kind, []).append(
                    quiet(pipeline().run, task_array({"image": {"q": record(x, sent_signal)}})))
        assert answers[kind][0] == answers[kind][1], kind
    if route in ("rabi", "ramsy", "t2fit"):  # the oscillation fits; a decay fit does not
        assert answers["zero"][0]["r2_list"][0] > 0.95
    # The time axis is read the same way.
    with pytest.raises(TypeError, match="x 必须是实数数组"):
        pipeline().run(task_array({"image": {"q": record(x + 1j, amp)}}))


def single_precision_projection(amp, theta=0.7):
    """``amp`` as a digitizer writes an IQ trace, in single precision, turned back by θ in
    single precision: the imaginary part is that precision's rounding, not data."""
    return (amp * np.exp(1j * theta)).astype(np.complex64) * np.complex64(np.exp(-1j * theta))


def run_or_error(pipeline, record):
    """The record's answer, or its error's text, as the repr that compares NaN with NaN."""
    _kit.seed(5)
    try:
        return repr(quiet(pipeline().run, task_array({"image": {"q": record}})))
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"


@pytest.mark.parametrize("route, pipeline, record, name", TIME_DOMAIN, ids=[t[0] for t in TIME_DOMAIN])
def test_rounding_is_judged_in_the_array_precision_and_on_the_finite_samples(server, route,
                                                                             pipeline, record, name):
    """A single-precision IQ projection (imaginary part 1e-8 to 1e-7 of the signal) is taken
    as its real part; a Q that carries data is refused though one sample is infinite or 1e12;
    an IQ projection holding a NaN answers what its real part does."""
    x, amp = oscillation()
    single = single_precision_projection(amp)
    relative = np.max(np.abs(single.imag)) / np.max(np.abs(single.real))
    assert 1e-8 < relative < 3e-7, relative
    holed = amp.copy()
    holed[40] = np.nan
    holed_projection = holed * np.exp(0.7j) * np.exp(-0.7j)
    outliers = {}
    for kind, value in (("inf", np.inf), ("huge", 1e12)):
        outliers[kind] = amp + 0.01j * amp
        outliers[kind][40] = value
    base, _ = server
    sent = [("single.npy", record(x, single)),
            *((f"{k}.npy", record(x, z)) for k, z in outliers.items())]
    results = post(base, route, [(n, task_file({"q": r})) for n, r in sent])["results"]
    assert results[0]["status"] == "success"
    assert results[1:] == [failed(refusal(name))] * 2
    assert run_or_error(pipeline, record(x, single)) == run_or_error(pipeline, record(x, single.real))
    assert (run_or_error(pipeline, record(x, holed_projection))
            == run_or_error(pipeline, record(x, holed)))
