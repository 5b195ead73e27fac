"""The pulse-calibration routes end to end over HTTP."""

import numpy as np
import pytest

from tessivar_serving.api.qubit import orrelv2

from conftest import task_file as npy
from test_service_e2e import post
from test_pulse_tasks import cosine_curves, damped, drag_lines

def test_no_rabicos_path():
    assert "/rabicos" not in [getattr(r, "path", None) for r in orrelv2.router.routes]


def test_pulse_routes_end_to_end(server):
    base, _ = server
    rng = np.random.default_rng(30)
    x = np.linspace(0.0, 1.0, 51)
    peaks = cosine_curves(rng, x, x[21])
    bad = ("bad.npy", npy({"q": [peaks, x]}))  # a list record: refused with its text

    answer = post(base, "optpipulse", [bad, ("good.npy", npy({"q": (peaks, x)}))])
    assert answer["type"] == "optpipulse"
    refused, good = answer["results"]
    assert refused == {"status": "failed",
                       "error": "量子比特 q 的数据格式不正确，需为 (waveforms, x, ...) 元组"}
    assert list(good) == ["params", "confs", "status"]
    assert good["params"][0][0] == pytest.approx(x[21], abs=x[1])

    answer = post(base, "delta", [bad, ("good.npy", npy({"q": (1 - peaks, x * 1e6)}))])
    refused, good = answer["results"]
    assert refused["error"] == "量子比特 q 的数据格式不正确"
    assert good["params"][0][0] == pytest.approx(x[21], abs=x[1]) and good["status"] == "success"

    xr = np.linspace(-0.3, 1.7, 101)
    answer = post(base, "rabicospeak", [("r.npy", npy({"q": [xr, damped(xr, 0.4, 1.0, 0.3)]}))],
                  {"type": "rabicos2"})
    assert answer["type"] == "rabicos2"
    assert answer["results"][0]["peaks"][0][0] == pytest.approx(0.3, abs=0.03)

    xd, Y = drag_lines(rng)
    answer = post(base, "drag", [("d.npy", npy({"q": (xd, Y)})),
                                 ("one-row.npy", npy({"q": (xd, Y[:1])}))])
    assert answer["type"] == "drag"
    entry, failed = answer["results"]
    assert entry["intersections_list"][0][0][0] == pytest.approx(0.23, abs=0.02)
    assert entry["intersections_confs_list"][0][0] > 0.5
    assert failed["status"] == "failed"
