"""The spectrum and singleshot routes end to end through a real server with good and malformed
task files."""

import numpy as np
import pytest

from conftest import saved_npy, task_file
from test_service_e2e import post


def test_spectrum_route(server):
    rng = np.random.default_rng(12)
    x = np.linspace(4.2, 4.6, 400)
    amp = 0.8 / (1 + ((x - 4.33) / 0.002) ** 2) + rng.normal(0, 0.02, x.size)
    files = [
        ("good.npy", task_file({"q1": [x, amp], "q2": [x, np.zeros_like(x)]})),
        ("short-record.npy", task_file({"q1": [x]})),
        ("text-amp.npy", task_file({"q1": [x, "not numbers"]})),
        ("short-x.npy", task_file({"q1": [x[:100], amp]})),
        ("no-image.npy", saved_npy(np.array({"other": 1}, dtype=object))),
        ("nan-amp.npy", task_file({"q1": [x, np.where(x > 4.5, np.nan, amp)]})),
    ]
    answer = post(server[0], "spectrum", files)
    assert answer["type"] == "spectrum"
    good, *failed = answer["results"]
    assert list(good) == ["peaks_list", "confidences_list", "mean_cut_widths_list", "status"]
    best = int(np.argmax(good["confidences_list"][0]))
    assert good["peaks_list"][0][best] == pytest.approx(4.33, abs=0.002)
    assert good["peaks_list"][1] == [] and good["confidences_list"][1] == []
    assert [f["status"] for f in failed] == ["failed"] * 5
    assert failed[0]["error"] == "list index out of range"
    assert "out of bounds" in failed[2]["error"] and failed[3]["error"] == "'image'"
    assert "噪声水平无法估计" in failed[4]["error"]


def test_singleshot_route(server):
    rng = np.random.default_rng(13)
    n = 2000
    s0 = rng.normal(0, 1, n) + 1j * rng.normal(0, 1, n)
    s1 = rng.normal(5, 1, n) + 1j * rng.normal(2, 1, n)
    files = [
        ("good.npy", task_file({"q1": [s0, s1], "q2": (s1, s0, "extra")})),
        ("one-shot.npy", task_file({"q1": [s0, s1], "q2": [s0[:1], s1]})),
        ("real.npy", task_file({"q1": [s0.real, s1.real]})),
        ("nan.npy", task_file({"q1": [np.append(s0, np.nan), s1]})),
        ("one-item.npy", task_file({"q1": [s0]})),
    ]
    answer = post(server[0], "singleshot", files)
    assert answer["type"] == "singleshot"
    good, one_shot, real, nan, one_item = answer["results"]
    assert list(good) == ["sep_score_list", "threshold_list", "phi_list", "signal_list", "idle_list",
                          "params_list", "std_list", "cdf_list", "status"]
    d = abs(5 + 2j)
    assert good["sep_score_list"][0] == pytest.approx(1 - np.exp(-d / 5), rel=0.02)
    assert good["sep_score_list"][0] == good["sep_score_list"][1]
    assert good["phi_list"][0] == pytest.approx(np.angle(5 + 2j), abs=0.02)
    assert good["threshold_list"][0] - good["params_list"][0][0][0] == pytest.approx(d / 2, abs=0.1)
    assert len(good["signal_list"][0][1]) == n and len(good["cdf_list"][0]) == 4
    assert one_shot["status"] == "failed" and "至少需要 2 个读出点" in one_shot["error"]
    assert real == {"status": "failed", "error": "Singular matrix"}
    assert nan["status"] == "failed" and "JSON" in nan["error"]
    assert one_item == {"status": "failed", "error": "list index out of range"}
