"""The task routes in process: registration, documentation and handler flow."""

import asyncio
import inspect

import pytest

from conftest import Upload, task_file
from tessivar_serving.api.qubit import orrelv2
from test_pulse_tasks import SERVICE_KEYWORDS as COMMON_PEAK

SINGLE = {"single": False}
SPECTRUM = dict(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")

# In registration order: route function (= type default), path, pipeline class name, title of
# its documentation, keywords the handler builds the pipeline with, keywords of its run call.
ROUTES = [
    ("s21peak", "/s21peak", "SharpPeakDetectPipeline", "S21峰值检测接口", {}, SINGLE),
    ("s21peakmulti", "/s21peakmulti", "MultiSharpPeakDetectPipeline", "S21峰值检测接口", {}, SINGLE),
    ("s21vflux", "/s21vflux", "CurveClassifyPipeline", "s21与flux二维曲线监测接口", {}, SINGLE),
    ("singleshot", "/singleshot", "ComplexSignalClassifyPipeline", "信号分类接口", {}, {}),
    ("rabicos", "/rabicospeak", "FirstPeakDetectPipeline", "rabi cos第一峰检测接口", {}, SINGLE),
    ("spectrum", "/spectrum", "SpectrumPeakPipeline", "spectrum一维频谱峰检测", SPECTRUM, {}),
    ("rabi", "/rabi", "RabiFitPipeline", "rabi fit,其实是ramsy，后续逐渐废弃", {}, SINGLE),
    ("ramsy", "/ramsy", "RamsyFitPipeline", "ramsy fit", {}, SINGLE),
    ("t1fit", "/t1fit", "T1FitPipeline", "t1 fit", {}, SINGLE),
    ("t2fit", "/t2fit", "T2FitPipeline", "t2 fit", {}, SINGLE),
    ("optpipulse", "/optpipulse", "CommonPeakDetectPipeline",
     "Common peak detection for optimizing pi pulse", COMMON_PEAK, {}),
    ("delta", "/delta", "CommonValleyDetectPipeline",
     "Common peak detection for optimizing pi pulse", COMMON_PEAK, {}),
    ("spectrum2d", "/spectrum2d", "Spectrum2DPipeline", "spectrum2d", {}, SINGLE),
    ("powershift", "/powershift", "LineProcessingPipeline", "powershift",
     {"kernel_size": 7, "sigma": 1.5, "min_line_length": 3}, {}),
    ("drag", "/drag", "DragFitPipeline", "drag", {}, SINGLE),
    ("rbfit", "/rbfit", "RBFitPipeline", "rbfit", {}, SINGLE),
]
IDS = [r[0] for r in ROUTES]


@pytest.mark.parametrize("name, path, pipeline, title, build, call", ROUTES, ids=IDS)
def test_route_declaration(name, path, pipeline, title, build, call):
    func = getattr(orrelv2, name)
    assert func.__name__ == name and inspect.iscoroutinefunction(func)
    assert func.__doc__ == (
        f"\n    {title}\n    \n    Args:\n        files: 上传的.npy文件列表\n"
        f'        type: 任务类型，默认为"{name}"\n        \n'
        "    Returns:\n        dict: 包含检测结果的字典\n    "
    )
    assert len(func.__doc__.split("\n")) == 10
    params = inspect.signature(func).parameters
    assert list(params) == ["files", "type"]
    assert params["files"].default is inspect.Parameter.empty
    assert params["type"].default == name

    (route,) = [r for r in orrelv2.router.routes if getattr(r, "path", None) == path]
    assert route.methods == {"POST"} and route.endpoint is func


def test_registration_order():
    paths = [r.path for r in orrelv2.router.routes]
    assert paths[0] == "/{pk}"
    assert paths[1:] == [r[1] for r in ROUTES]


@pytest.mark.parametrize("name, path, pipeline, title, build, call", ROUTES, ids=IDS)
def test_handler_builds_a_fresh_pipeline_per_file(monkeypatch, name, path, pipeline, title, build, call):
    made = []

    class Spy:
        def __init__(self, *args, **kwargs):
            assert not args and kwargs == build
            made.append(self)

        def run(self, data, *args, **kwargs):
            assert not args and kwargs == call
            self.data = data
            return {"n": len(made)}

    monkeypatch.setattr(orrelv2, pipeline, Spy)
    files = [Upload("a.npy", task_file({"q": [1, 2]})), Upload("bad.npy", b""),
             Upload("a.npy", task_file({"q": [1, 2]}))]
    answer = asyncio.run(getattr(orrelv2, name)(files, "custom"))

    assert list(answer) == ["type", "results"] and answer["type"] == "custom"
    assert answer["results"][0] == {"n": 1, "status": "success"}
    assert answer["results"][1]["status"] == "failed"
    assert answer["results"][2] == {"n": 2, "status": "success"}
    assert made[0] is not made[1]
    assert made[0].data.shape == () and made[0].data.item() == {"image": {"q": [1, 2]}}


def test_no_files_gives_no_results():
    assert asyncio.run(orrelv2.t1fit([], "t1fit")) == {"type": "t1fit", "results": []}
