"""The resonator-dip routes end to end, through a real server on a loopback port."""

import numpy as np

from conftest import resonator_sweep, saved_npy, task_file
from test_service_e2e import post


def sweep(seed, centres):
    return list(resonator_sweep(np.random.default_rng(seed), centres=centres))


def test_s21peak_files_and_failure_entries(server):
    base, log = server
    good = task_file({"q0": sweep(0, (6.04e9,)), "flat": sweep(1, ()), "q2": sweep(2, (6.07e9,))})
    f, amp, phi = sweep(3, (6.05e9,))
    files = [
        ("good.npy", good),
        ("short-record.npy", task_file({"q0": [f, amp]})),
        ("no-phase.npy", task_file({"q0": [f, amp, np.full(f.size, np.nan)]})),
        ("no-image.npy", saved_npy(np.array({"other": 1}, dtype=object))),
        ("mismatched.npy", task_file({"q0": [f[:-5], amp, phi]})),
        ("good-again.npy", good),
    ]
    answer = post(base, "s21peak", files)
    assert answer["type"] == "s21peak"
    first, short, no_phase, no_image, mismatched, again = answer["results"]

    assert list(first) == ["peaks", "confs", "freqs_list", "status"] and first == again
    assert first["status"] == "success"
    fq = resonator_sweep(np.random.default_rng(0), centres=())[0]
    for q, centre in ((0, 6.04e9), (2, 6.07e9)):
        (peak,) = first["peaks"][q]
        assert abs(peak - np.argmin(np.abs(fq - centre))) <= 1 and first["confs"][q][0] > 0.5
        assert first["freqs_list"][q] == [fq[peak]]
    assert first["peaks"][1] == first["confs"][1] == first["freqs_list"][1] == []

    assert short == {"status": "failed", "error": "list index out of range"}
    assert no_phase == {"status": "failed", "error": "相位数据中没有有限值，无法分析"}
    assert no_image == {"status": "failed", "error": "'image'"}
    assert mismatched == {"status": "failed", "error": "x, amp and phi must have the same length"}
    assert "[process_pipeline] - Called by function: s21peak" in log.read_text()


def test_s21peakmulti_finds_every_dip(server):
    base, _ = server
    centres = (6.025e9, 6.05e9, 6.075e9)
    files = [("three.npy", task_file({"q0": sweep(4, centres), "q1": sweep(5, centres[:2])})),
             ("junk.npy", b"\x93NUMPY junk")]
    answer = post(base, "s21peakmulti", files, {"type": "mine"})
    assert answer["type"] == "mine"
    entry, junk = answer["results"]
    assert entry["status"] == "success" and junk["status"] == "failed"
    f = resonator_sweep(np.random.default_rng(0), centres=())[0]
    for q, expected in enumerate((centres, centres[:2])):
        nearest = [int(np.argmin(np.abs(f - c))) for c in expected]
        assert len(entry["peaks"][q]) == len(expected)
        assert all(abs(p - n) <= 1 for p, n in zip(entry["peaks"][q], nearest))
        assert entry["freqs_list"][q] == [f[p] for p in entry["peaks"][q]]
