"""Power-shift task: trace conditioning, the per-row dip search and the pipeline."""

import json

import numpy as np
import pytest

from tessivar.task.powershift import LineProcessingPipeline
from tessivar.task.powershift.shiftdetect import ShiftDetector

from tests.reference import powershift as reference_powershift


def sweep(rng, shift, n_power=21, n_freq=201, noise=0.01):
    """(freq, amp, S21 as P x F): a resonator dip whose frequency follows `shift(power row)`."""
    freq = np.linspace(6.0e9, 6.01e9, n_freq)
    amp = np.linspace(0.01, 1.0, n_power)
    s21 = np.empty((n_power, n_freq), dtype=complex)
    for j in range(n_power):
        f0 = freq[0] + shift(j) * (freq[1] - freq[0])
        s21[j] = 100 * (1 - 0.9 / (1 + 2j * (freq - f0) / (4 * (freq[1] - freq[0]))))
    s21 += 100 * noise * (rng.normal(size=s21.shape) + 1j * rng.normal(size=s21.shape))
    return freq, amp, s21


def detector(freq, amp, s21):
    iq = s21.T
    return ShiftDetector(freq, amp, np.abs(iq), np.angle(iq), "q1")


@pytest.mark.parametrize(
    "y, offset, kept",
    [
        ([1, 1, 1, 2, 3, 4, 4], 3, [2, 3]),
        ([1, 2, 3], 0, [1, 2, 3]),
        ([5, 5, 5], 2, [5]),
        ([1, 1, 2, 2], 2, [2]),
        ([7], 0, [7]),
        ([], 0, []),
        ([1, np.nan, np.nan, 2], 0, [1, np.nan, np.nan, 2]),
    ],
)
def test_trim_flat_edges(y, offset, kept):
    y = np.array(y, dtype=float)
    x, z = np.arange(len(y)) * 10.0, -y
    got = ShiftDetector(None, None, None, None, "q").remove_continuous_edges_xyz_vectorized(x, y, z)
    assert got[0] == offset
    np.testing.assert_array_equal(got[2], kept)
    np.testing.assert_array_equal(got[1], x[offset:offset + len(kept)])
    np.testing.assert_array_equal(got[3], -np.array(kept))


def test_trim_threshold_ratio_keeps_short_runs():
    y = np.array([1, 1, 1, 2, 3, 4, 4], dtype=float)
    got = ShiftDetector(None, None, None, None, "q").remove_continuous_edges_xyz_vectorized(y, y, y, 0.5)
    assert got[0] == 0 and len(got[2]) == 7


@pytest.mark.parametrize("n", [1, 2, 15, 16, 40])
def test_smoothing_matches_filtfilt(n):
    y = np.random.default_rng(n).normal(size=n)
    d = ShiftDetector(None, None, None, None, "q")
    np.testing.assert_allclose(d.smooth_data(y, smooth_window=9), reference_powershift.smooth(y),
                               rtol=0, atol=1e-12)
    with pytest.raises(IndexError):
        d.smooth_data(np.array([]))


def test_normalize():
    d = ShiftDetector(None, None, None, None, "q")
    np.testing.assert_array_equal(d.normalize_data(np.array([2.0, 4.0, 6.0])), [0, 0.5, 1])
    with np.errstate(invalid="ignore"):
        assert np.isnan(d.normalize_data(np.array([3.0, 3.0]))).all()


@pytest.mark.parametrize("seed", range(6))
def test_row_search_matches_the_numpy_way(seed):
    from tessivar._core import powershift as core

    rng = np.random.default_rng(seed)
    freq, amp, s21 = sweep(rng, lambda j: 60 + 3 * j + rng.integers(-2, 3), noise=0.01 + 0.02 * seed)
    s21[:, :5] = s21[:, :1]  # a flat start gets trimmed
    mag, phase = np.abs(s21), np.angle(s21)
    rows, cols, confs = core.detect_shift_rows(freq, mag, phase)
    ref_rows, ref_cols, ref_confs = reference_powershift.dip_rows(freq, mag.T, phase.T)
    assert rows.tolist() == ref_rows and cols.tolist() == ref_cols
    np.testing.assert_allclose(confs, ref_confs, rtol=1e-12)


@pytest.mark.parametrize(
    "shift, class_num, columns",
    [
        (lambda j: 100, 1, [100, 100]),
        (lambda j: 60 if j < 8 else (100 if j < 10 else 140), 2, [140, 140, 60, 60]),
        (lambda j: 60 if j < 8 else 60 + 6 * (j - 7), 2, [138, 138, 60, 60]),
        (lambda j: 100 if j < 8 else (100 - 6 * (j - 7) if j < 16 else 140), 3, [22, 100, 100]),
    ],
    ids=["still", "step", "slope", "slope-then-back"],
)
def test_synthetic_power_sweeps(shift, class_num, columns):
    rng = np.random.default_rng(7)
    freq, amp, s21 = sweep(rng, shift)
    got_class, keypoints, conf = detector(freq, amp, s21).detect_shift()
    assert got_class == class_num
    assert 0 < conf <= 1 and isinstance(conf, float)
    assert all(isinstance(v, float) for kp in keypoints for v in kp)
    step = freq[1] - freq[0]
    assert [round((f - freq[0]) / step) for f, _ in keypoints] == pytest.approx(columns, abs=1)
    assert keypoints[0][1] == amp[-1] and set(p for _, p in keypoints) <= set(amp)


def test_no_dip_gives_class_five_and_integer_minus_one():
    rng = np.random.default_rng(1)
    freq = np.linspace(6e9, 6.01e9, 101)
    s21 = 100 + 0.5 * rng.normal(size=(5, 101)) + 0j
    assert detector(freq, np.arange(5.0), s21).detect_shift() == (5, [], -1)
    assert detector(freq, np.arange(0.0), s21[:0]).detect_shift() == (5, [], -1)


def test_axis_lengths_must_match_the_map():
    rng = np.random.default_rng(2)
    freq, amp, s21 = sweep(rng, lambda j: 100)
    with pytest.raises(ValueError, match="不一致"):
        detector(freq[:-1], amp, s21).detect_shift()
    with pytest.raises(ValueError, match="不一致"):
        detector(freq, amp[:-1], s21).detect_shift()


def test_pipeline_record():
    rng = np.random.default_rng(3)
    freq, amp, s21 = sweep(rng, lambda j: 100)
    flat = (freq, amp, np.full_like(s21, 100), "ignored fourth item")
    data = np.empty((), dtype=object)
    data[()] = {"image": {"q2": [freq, amp, s21], "q1": flat}}
    record = LineProcessingPipeline(kernel_size=7, sigma=1.5, min_line_length=3).run(data)
    assert list(record) == ["q_list", "confs", "class_num_list", "keypoints_list"]
    assert record["q_list"] == ["q2", "q1"]
    assert record["class_num_list"] == [1, 5] and record["confs"][1] == -1
    assert json.loads(json.dumps(record, allow_nan=False)) == record
    assert LineProcessingPipeline().run(data.item()) == record
    assert LineProcessingPipeline().run({"image": {}}) == {
        "q_list": [], "confs": [], "class_num_list": [], "keypoints_list": []}
    single = LineProcessingPipeline().run(data, single=True)
    assert single == {"class_num": 1, "keypoints": record["keypoints_list"][0], "conf": record["confs"][0]}
