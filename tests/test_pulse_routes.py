"""The pulse-calibration routes: declaration, handler flow and end to end over HTTP."""

import asyncio
import inspect

import numpy as np
import pytest

from tessivar_serving.api.qubit import orrelv2

from conftest import Upload, npy_bytes, task_file as npy
from test_service_e2e import post
from test_pulse_tasks import SERVICE_KEYWORDS, cosine_curves, damped, drag_lines

# route function (= type default), path, pipeline class, title, constructor keywords, run keywords
ROUTES = [
    ("rabicos", "/rabicospeak", "FirstPeakDetectPipeline", "rabi cos第一峰检测接口", {},
     {"single": False}),
    ("optpipulse", "/optpipulse", "CommonPeakDetectPipeline",
     "Common peak detection for optimizing pi pulse", SERVICE_KEYWORDS, {}),
    ("delta", "/delta", "CommonValleyDetectPipeline",
     "Common peak detection for optimizing pi pulse", SERVICE_KEYWORDS, {}),
    ("drag", "/drag", "DragFitPipeline", "drag", {}, {"single": False}),
]
IDS = [r[0] for r in ROUTES]


@pytest.mark.parametrize("name, path, pipeline, title, build, call", ROUTES, ids=IDS)
def test_route_declaration_and_handler(monkeypatch, name, path, pipeline, title, build, call):
    func = getattr(orrelv2, name)
    assert func.__name__ == name and inspect.iscoroutinefunction(func)
    assert func.__doc__.split("\n")[1] == f"    {title}"
    assert f'type: 任务类型，默认为"{name}"' in func.__doc__
    params = inspect.signature(func).parameters
    assert list(params) == ["files", "type"] and params["type"].default == name
    (route,) = [r for r in orrelv2.router.routes if getattr(r, "path", None) == path]
    assert route.methods == {"POST"} and route.endpoint is func

    made = []

    class Spy:
        def __init__(self, *args, **kwargs):
            assert not args and kwargs == build
            made.append(self)

        def run(self, data, *args, **kwargs):
            assert not args and kwargs == call
            return {"n": len(made)}

    monkeypatch.setattr(orrelv2, pipeline, Spy)
    files = [Upload("a.npy", npy_bytes({"image": {}})), Upload("b.npy", b"")]
    answer = asyncio.run(func(files, "custom"))
    assert answer["type"] == "custom"
    assert answer["results"][0] == {"n": 1, "status": "success"}
    assert answer["results"][1]["status"] == "failed"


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
