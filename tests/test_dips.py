"""The resonator-dip tasks: detectors, pipelines and their agreement with the NumPy/SciPy/pandas
reference in tests/reference/dips.py."""

import inspect

import numpy as np
import pytest

from conftest import resonator_sweep
from tessivar import _core
from tessivar.task import BaseAnalysis
from tessivar.task.s21peak import SharpPeakDetectPipeline
from tessivar.task.s21peak import peakdetect as single_module
from tessivar.task.s21peakmulti import MultiSharpPeakDetectPipeline
from tessivar.task.s21peakmulti import peakdetect as multi_module
from tests.reference import dips as ref

SingleDetector = single_module.SharpPeakDetector
MultiDetector = multi_module.SharpPeakDetector


PIPELINES = [
    pytest.param(SharpPeakDetectPipeline, ref.run_single, id="single"),
    pytest.param(MultiSharpPeakDetectPipeline, ref.run_multi, id="multi"),
]


def assert_same_record(ours, theirs):
    assert list(ours) == list(theirs)
    assert ours["peaks"] == theirs["peaks"]
    assert ours["freqs_list"] == theirs["freqs_list"]
    for a, b in zip(ours["confs"], theirs["confs"]):
        assert a == pytest.approx(b, rel=1e-9, abs=1e-12)


def varied_file(seed):
    """Eight qubits of assorted sweeps: clean dips, several dips, noise, short sweeps, flat
    edges, integer axes and amplitudes, non-finite phase samples."""
    rng = np.random.default_rng(seed)
    image = {}
    for q in range(8):
        n = int(rng.choice([12, 17, 40, 60, 101, 201, 333]))
        k = int(rng.integers(0, 4))
        centres = 6.0e9 + 0.1e9 * np.sort(rng.uniform(0.1, 0.9, k))
        f, amp, phi = resonator_sweep(rng, n=n, centres=centres, width=rng.uniform(0.3e6, 4e6),
                                      depth=rng.uniform(0.5, 0.98), noise=rng.uniform(0.001, 0.03))
        if rng.random() < 0.3:
            amp[: rng.integers(1, n // 4 + 2)] = amp[0]
            amp[-rng.integers(1, n // 4 + 2):] = amp[-1]
        if rng.random() < 0.2:
            phi[rng.integers(0, n, 3)] = rng.choice([np.nan, np.inf, -np.inf], 3)
        if rng.random() < 0.2:
            f = np.arange(n) * 5 + 6_000_000
            amp = np.round(amp * 1000).astype(int)
        image[f"q{q}"] = [f, amp, phi]
    return {"image": image}


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("pipeline, reference", PIPELINES)
def test_pipelines_agree_with_the_reference(pipeline, reference, seed):
    data = varied_file(seed)
    with np.errstate(all="ignore"):
        expected = reference(data)
    assert_same_record(pipeline().run(data), expected)


@pytest.mark.parametrize("detector, reference", [(SingleDetector, ref.SingleDip),
                                                  (MultiDetector, ref.MultiDip)])
def test_conditioned_curves_agree_with_the_reference(detector, reference):
    rng = np.random.default_rng(7)
    f, amp, phi = resonator_sweep(rng, n=257, centres=(6.03e9, 6.07e9))
    amp[:40] = amp[0]
    phi = ref.condition_phase(phi)
    ours, theirs = detector(f, amp, phi), reference(f, amp, phi)
    offset = "offset" if detector is SingleDetector else "offest"
    assert getattr(ours, offset) == getattr(theirs, offset) == 40
    for name in ("x", "amp", "phi"):
        np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name))
    for name in ("amp_norm", "phi_norm", "x_norm", "amp_smooth", "phi_smooth",
                 "amp_smooth_norm", "phi_smooth_norm"):
        np.testing.assert_allclose(getattr(ours, name), getattr(theirs, name),
                                   rtol=1e-9, atol=1e-12, err_msg=name)
    for min_sharpness in (0.0, 1e-3, 0.05):
        got = ours.detect_sharp_peaks(min_sharpness)
        want = theirs.detect(min_sharpness)
        assert got[0] == want[0] and got[2] == want[2]
        assert got[1] == pytest.approx(want[1], rel=1e-9)


# ---- what the tasks find ----


@pytest.mark.parametrize("seed", range(5))
def test_a_lorentzian_dip_is_found_within_one_sample(seed):
    rng = np.random.default_rng(seed)
    centre = rng.uniform(6.02e9, 6.08e9)
    f, amp, phi = resonator_sweep(rng, centres=(centre,))
    data = {"image": {"q": [f, amp, phi]}}
    nearest = int(np.argmin(np.abs(f - centre)))
    for pipeline in (SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline):
        result = pipeline().run(data)
        (peak,), (conf,), (freq,) = result["peaks"][0], result["confs"][0], result["freqs_list"][0]
        assert abs(peak - nearest) <= 1 and conf > 0.5
        assert freq == f[peak]


@pytest.mark.parametrize("centres", [(6.03e9, 6.07e9), (6.025e9, 6.05e9, 6.075e9)])
@pytest.mark.parametrize("seed", range(3))
def test_separated_dips_are_all_found(centres, seed):
    rng = np.random.default_rng(seed)
    f, amp, phi = resonator_sweep(rng, centres=centres)
    result = MultiSharpPeakDetectPipeline().run({"image": {"q": [f, amp, phi]}})
    nearest = [int(np.argmin(np.abs(f - c))) for c in centres]
    assert len(result["peaks"][0]) == len(centres)
    assert all(abs(p - q) <= 1 for p, q in zip(result["peaks"][0], nearest))
    assert min(result["confs"][0]) > 0.5


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_flat_noise_gives_no_dip(seed):
    rng = np.random.default_rng(seed)
    f, amp, phi = resonator_sweep(rng, centres=())
    data = {"image": {"q": [f, amp, phi]}}
    for pipeline in (SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline):
        assert pipeline().run(data) == {"peaks": [[]], "confs": [[]], "freqs_list": [[]]}


# ---- edge trimming ----


def ramp_with_runs(n, front=0, back=0):
    amp = np.arange(n, dtype=float)
    amp[:front] = -1.0
    amp[n - back:] = 1e6
    return amp


@pytest.mark.parametrize("detector, amp, offset, kept", [
    # A threshold that rounds to 0 no longer cuts ends that do not repeat.
    (SingleDetector, [1.0, 2, 3, 4, 5], 0, 5),
    (SingleDetector, ramp_with_runs(100, front=11), 11, 89),
    (SingleDetector, ramp_with_runs(100, front=10), 0, 100),
    (SingleDetector, ramp_with_runs(100, back=11), 0, 89),
    (SingleDetector, ramp_with_runs(100, front=11, back=11), 11, 78),
    (SingleDetector, [1.0, 1, 2, 3, 4, 5, 6, 7, 8, 9], 2, 8),
    (SingleDetector, [1.0, 1, 1, 1, 1, 2, 2, 2, 2, 2], 0, 10),
    (MultiDetector, ramp_with_runs(50), 0, 50),
    (MultiDetector, ramp_with_runs(100, front=2), 2, 98),
    (MultiDetector, [3.0, 1, 2], 0, 3),  # three samples no longer leave one and crash
], ids=["five", "front11", "front10", "back11", "both11", "ten", "plateaus", "multi50",
        "multi-front2", "multi-three"])
def test_edge_trim(detector, amp, offset, kept):
    n = len(amp)
    x, phi = np.linspace(0.0, 1.0, n), np.sin(np.arange(n))
    d = detector(x, amp, phi)
    assert (d.offset if detector is SingleDetector else d.offest) == offset
    assert len(d.x) == len(d.amp) == len(d.phi) == len(d.amp_smooth_norm) == kept
    np.testing.assert_array_equal(d.phi, phi[offset:offset + kept])


def test_reported_indices_count_the_trimmed_samples():
    rng = np.random.default_rng(3)
    f, amp, phi = resonator_sweep(rng, n=241, centres=(6.06e9,))
    amp[:30] = amp[0]
    data = {"image": {"q": [f, amp, phi]}}
    for pipeline in (SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline):
        result = pipeline().run(data)
        (peak,) = result["peaks"][0]
        assert abs(peak - int(np.argmin(np.abs(f - 6.06e9)))) <= 1
        assert result["freqs_list"][0] == [f[peak]]


# ---- phase conditioning ----


def test_a_non_finite_phase_sample_affects_only_itself():
    rng = np.random.default_rng(11)
    f, amp, phi = resonator_sweep(rng, n=201, centres=(6.05e9,))
    holed = phi.copy()
    holed[[0, 60, 61, 200]] = [np.nan, np.inf, np.nan, -np.inf]
    filled = phi.copy()
    filled[0], filled[200] = 2 * phi[1] - phi[2], 2 * phi[199] - phi[198]  # the slope goes on
    filled[60:62] = phi[59] + (phi[62] - phi[59]) * np.array([1, 2]) / 3
    pipeline = SharpPeakDetectPipeline()
    (_, _, (got,)) = pipeline.preprocess({"image": {"q": [f, amp, holed]}})
    (_, _, (want,)) = pipeline.preprocess({"image": {"q": [f, amp, filled]}})
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    assert pipeline.run({"image": {"q": [f, amp, holed]}})["peaks"] == [[100]]


@pytest.mark.parametrize("pipeline", [SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline])
@pytest.mark.parametrize("delay", [60e-9, 300e-9])
def test_a_missing_phase_sample_at_an_end_of_a_delayed_sweep_changes_nothing(pipeline, delay):
    # Seed 2 is a sweep on which the end's neighbouring value left a false dip at sample 2.
    f, amp, phi = resonator_sweep(np.random.default_rng(2), centres=(6.03e9, 6.07e9))
    wrapped = np.angle(np.exp(1j * (phi - 2 * np.pi * (f - f[0]) * delay)))
    clean = pipeline().run({"image": {"q": [f, amp, wrapped]}})
    for at in (0, -1):
        holed = wrapped.copy()
        holed[at] = np.nan
        got = pipeline().run({"image": {"q": [f, amp, holed]}})
        assert got["peaks"] == clean["peaks"], at
        np.testing.assert_allclose(got["confs"][0], clean["confs"][0], atol=0.02)


@pytest.mark.parametrize("phi", [[np.nan] * 5, [np.inf, -np.inf, np.nan], []],
                         ids=["nan", "inf", "empty"])
def test_a_phase_without_finite_samples_fails_its_file(phi):
    data = {"image": {"q": [np.arange(len(phi)), np.ones(len(phi)), phi]}}
    with pytest.raises(ValueError, match="相位数据中没有有限值"):
        SharpPeakDetectPipeline().run(data)


def test_a_ramp_phase_is_conditioned_to_zeros():
    phi = np.angle(np.exp(1j * 0.9 * np.arange(50)))  # wrapped sawtooth of a linear ramp
    (_, _, (out,)) = SharpPeakDetectPipeline().preprocess({"image": {"q": [0, 0, phi]}})
    np.testing.assert_allclose(out, 0.0, atol=1e-12)


# ---- pipelines ----


def one_qubit(seed=0, centres=(6.05e9,)):
    f, amp, phi = resonator_sweep(np.random.default_rng(seed), centres=centres)
    return [f, amp, phi]


@pytest.mark.parametrize("pipeline, reference", PIPELINES)
def test_single_analyses_the_first_qubit(pipeline, reference):
    data = {"image": {"a": one_qubit(1), "b": one_qubit(2, centres=(6.02e9, 6.08e9))}}
    p = pipeline()
    out = p.run(data, single=True)
    assert list(out) == ["peaks", "confs", "freqs"]
    assert out == p.detect_single_peak(*[v[0] for v in p.preprocess(data)])
    assert out["peaks"] == reference(data)["peaks"][0]
    assert p.run({"image": {}}, single=True) == {"peaks": [], "confs": [], "freqs": []}


@pytest.mark.parametrize("pipeline, reference", PIPELINES)
def test_pipeline_input_handling(pipeline, reference):
    record = one_qubit(4)
    data = {"image": {"q0": record, "q1": tuple(record) + ("ignored",), "q2": np.array(record)}}
    wrapped = np.empty((), dtype=object)
    wrapped[()] = data
    p = pipeline()
    result = p.run(wrapped, False, "extra", option=1)
    assert result == p.run(data)
    assert result["peaks"][0] == result["peaks"][1] == result["peaks"][2] == [100]
    assert pipeline().run({"image": {}}) == {"peaks": [], "confs": [], "freqs_list": []}

    with pytest.raises(KeyError, match="image"):
        p.run({"other": 1})
    with pytest.raises(IndexError):
        p.run({"image": {"q": record[:2]}})
    with pytest.raises(AttributeError, match="keys"):
        p.run({"image": [record]})
    with pytest.raises(ValueError):
        p.run(np.array([data, data], dtype=object))
    with pytest.raises(ValueError, match="一维"):
        p.run({"image": {"q": [record[0][None, :], record[1], record[2]]}})


@pytest.mark.parametrize("pipeline", [SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline])
def test_an_integer_axis_reports_integer_frequencies(pipeline):
    f, amp, phi = one_qubit(5)
    axis = list(range(1000, 1000 + 5 * len(f), 5))
    result = pipeline().run({"image": {"q": [axis, amp, phi]}})
    (freq,) = result["freqs_list"][0]
    (peak,) = result["peaks"][0]
    assert type(freq) is int and freq == axis[peak]
    assert type(peak) is int and type(result["confs"][0][0]) is float


def test_a_walk_without_a_step_is_a_division_by_zero():
    n = 9
    dip = np.array([1.0, 0.9, 0.7, 0.4, 0.0, 0.4, 0.7, 0.9, 1.0])
    x_norm = np.linspace(0.0, 1.0, n)
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        _core.dips.detect_single_dip(x_norm, dip, dip, dip, np.full(n, np.nan), dip, dip)


# ---- surface ----


def public_methods(cls):
    return [name for name, value in vars(cls).items() if inspect.isfunction(value)]


def test_detector_surface():
    assert public_methods(SingleDetector) == [
        "__init__", "remove_continuous_edges_xyz_vectorized", "smooth_data_ori", "normalize_data",
        "smooth_data", "smooth_data_amp", "smooth_data_phi", "find_min_local_minima",
        "detect_sharp_peaks"]
    assert public_methods(MultiDetector) == [
        "__init__", "remove_continuous_edges_xyz_vectorized", "normalize_data", "smooth_data_ori",
        "smooth_data", "smooth_data_amp", "smooth_data_phi", "local_minima_indices",
        "detect_sharp_peaks"]
    for cls, ratio, sharpness in ((SingleDetector, 0.1, 1e-05), (MultiDetector, 0.01, 0.0001)):
        params = inspect.signature(cls.remove_continuous_edges_xyz_vectorized).parameters
        assert params["threshold_ratio"].default == ratio
        assert inspect.signature(cls.detect_sharp_peaks).parameters["min_sharpness"].default == sharpness
        assert inspect.signature(cls.smooth_data_amp).parameters["smooth_window"].default == 3
        assert cls.__bases__ == (object,)

    f, amp, phi = one_qubit(6)
    single, multi = SingleDetector(f, amp, phi), MultiDetector(f, amp, phi)
    assert [k for k in vars(single) if not k.startswith("_")] == [
        "x", "amp", "phi", "offset", "amp_norm", "phi_norm", "x_norm", "amp_smooth", "phi_smooth",
        "amp_smooth_norm", "phi_smooth_norm"]
    assert [k for k in vars(multi) if not k.startswith("_")] == [
        "x", "amp", "phi", "offest", "x_norm", "amp_norm", "phi_norm", "amp_smooth", "phi_smooth",
        "amp_smooth_norm", "phi_smooth_norm"]
    assert single.detect_sharp_peaks() == single.detect_sharp_peaks(1e-05)


def test_pipeline_surface():
    for cls in (SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline):
        assert cls.__bases__ == (BaseAnalysis,)
        assert public_methods(cls) == ["__init__", "detect_peaks", "detect_single_peak", "run",
                                       "preprocess"]
        assert inspect.signature(cls.run).parameters["single"].default is False
        assert not vars(cls())


@pytest.mark.parametrize("detector, passes", [(SingleDetector, 3), (MultiDetector, 2)])
def test_helper_methods(detector, passes):
    f, amp, phi = one_qubit(8)
    d = detector(f, amp, phi)
    minima = d.find_min_local_minima if detector is SingleDetector else d.local_minima_indices
    assert minima([3, 1, 2, 0, 5]) == [1, 3] and minima([2, 1, 1, 2]) == [] and minima([1, 2]) == []
    np.testing.assert_array_equal(d.normalize_data(np.array([2, 4, 6])), [0, 0.5, 1])
    assert np.isnan(d.normalize_data(np.array([5.0, 5, 5]))).all()
    np.testing.assert_allclose(d.smooth_data_ori(np.array([0.0, 0, 9, 0, 0])),
                               ref.moving_average(np.array([0.0, 0, 9, 0, 0]), 3, passes))
    if detector is SingleDetector:
        np.testing.assert_allclose(d.smooth_data_ori(np.array([0.0, 3, 0])), [14 / 9, 13 / 9, 14 / 9])
        np.testing.assert_allclose(
            d.smooth_data_amp(amp[:10], smooth_window=7),
            ref.SingleDip(f, amp, phi).smooth(amp[:10], d.amp_norm, 0.1, 0.08, 13), rtol=1e-9)
        cutoff = 0.2 - 0.18000000000000002 / (1 + np.exp(0.05 * (np.max(amp) - 100)))
        np.testing.assert_allclose(d.smooth_data(amp), ref.lowpass(amp, cutoff), rtol=1e-9)
    else:
        np.testing.assert_allclose(d.smooth_data_phi(phi[:5]), ref.MultiDip(f, amp, phi).smooth(phi[:5], d.phi_norm),
                                   rtol=1e-9)
        np.testing.assert_allclose(d.smooth_data(amp), ref.lowpass(amp, 0.02), rtol=1e-9)
    start, x2, y2, z2 = d.remove_continuous_edges_xyz_vectorized(
        np.arange(12), np.r_[[7.0] * 3, np.arange(9.0)], np.arange(12), threshold_ratio=0.2)
    assert start == 3 and list(x2) == list(range(3, 12))
