'''Task routes: one POST route per analysis task and a GET test route.

Every task route follows one flow: a handler ``run`` made for the request builds the
task's pipeline for each decoded file and runs it; ``process_pipeline`` feeds it the
uploads and packs one entry per file; the route answers with a ``TaskResponse``. The handler
says which route's records it makes (``estimated_as``), so that each file is charged the answer
that route writes against the byte budgets.
The route function itself awaits ``process_pipeline``, because the loop logs the name
of the function that awaits it. A task route reads:

    @router.post("/t1fit")
    async def t1fit(
        files: List[UploadFile],
        type: Annotated[str, Query(description="任务类型")] = "t1fit",
    ):
        """
        t1 fit
        ...
        """

        @off_loop
        @estimated_as("t1fit")
        async def run(data: np.ndarray) -> dict:
            return T1FitPipeline().run(data, single=False)

        return TaskResponse(type=type, results=await process_pipeline(files, run, clients.current()))
'''
import numpy as np
from typing import Annotated, List, TypedDict

from brenmoor import APIRouter, Path, Query, UploadFile, clients

from tessivar import process_pipeline
from tessivar.pipeline import estimated_as, off_loop
from tessivar.task.s21peak import SharpPeakDetectPipeline
from tessivar.task.s21peakmulti import MultiSharpPeakDetectPipeline
from tessivar.task.s21vflux import CurveClassifyPipeline
from tessivar.task.singleshot import ComplexSignalClassifyPipeline
from tessivar.task.rabi_cos_peak import FirstPeakDetectPipeline
from tessivar.task.spectrum import SpectrumPeakPipeline
from tessivar.task.rabi import RabiFitPipeline
from tessivar.task.ramsy import RamsyFitPipeline
from tessivar.task.t1 import T1FitPipeline
from tessivar.task.t2 import T2FitPipeline
from tessivar.task.opt_pipulse import CommonPeakDetectPipeline
from tessivar.task.delta import CommonValleyDetectPipeline
from tessivar.task.spectrum_2d import Spectrum2DPipeline
from tessivar.task.powershift import LineProcessingPipeline
from tessivar.task.drag import DragFitPipeline

# The randomized-benchmarking package loads after every other task package.
from tessivar.task.rb import RBFitPipeline

from tessivar._logs import stream_logger
from tessivar_serving.api.refusals import TaskRoute

logger, handler, formatter = stream_logger(__name__)

# A request refused for want of a place is answered 503 with Retry-After.
router = APIRouter(route_class=TaskRoute)


class TaskResponse(TypedDict):
    """Answer of every task route: the task type and one entry per uploaded file."""

    type: str
    results: List[dict]


@router.get("/{pk}", summary="Test")
async def test(pk: Annotated[int, Path(description="任务结果 ID")]):
    logger.info("Called test function")
    return "OK"


def _task_doc(title, type_default):
    """Sets a task route's documentation text.

    Set from here rather than written as a docstring, because newer interpreters strip the
    indentation of docstrings and the text must read the same on every supported runtime.
    """
    doc = (
        f"\n    {title}\n    \n    Args:\n        files: 上传的.npy文件列表\n"
        f'        type: 任务类型，默认为"{type_default}"\n        \n'
        "    Returns:\n        dict: 包含检测结果的字典\n    "
    )

    def document(func):
        func.__doc__ = doc
        return func

    return document


@router.post("/s21peak")
@_task_doc("S21峰值检测接口", "s21peak")
async def s21peak(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "s21peak",
):
    @off_loop
    @estimated_as("s21peak")
    async def run(data: np.ndarray) -> dict:
        pipeline = SharpPeakDetectPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)

@router.post("/s21peakmulti")
@_task_doc("S21峰值检测接口", "s21peakmulti")
async def s21peakmulti(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "s21peakmulti",
):
    @off_loop
    @estimated_as("s21peakmulti")
    async def run(data: np.ndarray) -> dict:
        pipeline = MultiSharpPeakDetectPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)

@router.post("/s21vflux")
@_task_doc("s21与flux二维曲线监测接口", "s21vflux")
async def s21vflux(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "s21vflux",
):
    @off_loop
    @estimated_as("s21vflux")
    async def run(data: np.ndarray) -> dict:
        pipeline = CurveClassifyPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)

@router.post("/singleshot")
@_task_doc("信号分类接口", "singleshot")
async def singleshot(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "singleshot",
):
    @off_loop
    @estimated_as("singleshot")
    async def run(data: np.ndarray) -> dict:
        pipeline = ComplexSignalClassifyPipeline()
        return pipeline.run(data)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/rabicospeak")
@_task_doc("rabi cos第一峰检测接口", "rabicos")
async def rabicos(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "rabicos",
):
    @off_loop
    @estimated_as("rabicos")
    async def run(data: np.ndarray) -> dict:
        pipeline = FirstPeakDetectPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/spectrum")
@_task_doc("spectrum一维频谱峰检测", "spectrum")
async def spectrum(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "spectrum",
):
    @off_loop
    @estimated_as("spectrum")
    async def run(data: np.ndarray) -> dict:
        pipeline = SpectrumPeakPipeline(
            algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both"
        )
        return pipeline.run(data)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/rabi")
@_task_doc("rabi fit,其实是ramsy，后续逐渐废弃", "rabi")
async def rabi(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "rabi",
):
    @off_loop
    @estimated_as("rabi")
    async def run(data: np.ndarray) -> dict:
        pipeline = RabiFitPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/ramsy")
@_task_doc("ramsy fit", "ramsy")
async def ramsy(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "ramsy",
):
    @off_loop
    @estimated_as("ramsy")
    async def run(data: np.ndarray) -> dict:
        pipeline = RamsyFitPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/t1fit")
@_task_doc("t1 fit", "t1fit")
async def t1fit(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "t1fit",
):
    @off_loop
    @estimated_as("t1fit")
    async def run(data: np.ndarray) -> dict:
        pipeline = T1FitPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/t2fit")
@_task_doc("t2 fit", "t2fit")
async def t2fit(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "t2fit",
):
    @off_loop
    @estimated_as("t2fit")
    async def run(data: np.ndarray) -> dict:
        pipeline = T2FitPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


# The peak (optpipulse) and valley (delta) routes detect with the same settings.
_PULSE_DETECTION = dict(
    algorithm="ampd",
    sigma=2,
    max_rise_points=10,
    height_threshold=0.2,
    min_prominence=0.2,
    min_denominator=0.3,
    min_peak_distance=0.05,
    cosine_weight=0.4,
    tolerance=0.05,
)


@router.post("/optpipulse")
@_task_doc("Common peak detection for optimizing pi pulse", "optpipulse")
async def optpipulse(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "optpipulse",
):
    @off_loop
    @estimated_as("optpipulse")
    async def run(data: np.ndarray) -> dict:
        pipeline = CommonPeakDetectPipeline(**_PULSE_DETECTION)
        return pipeline.run(data)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/delta")
@_task_doc("Common peak detection for optimizing pi pulse", "delta")
async def delta(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "delta",
):
    @off_loop
    @estimated_as("delta")
    async def run(data: np.ndarray) -> dict:
        pipeline = CommonValleyDetectPipeline(**_PULSE_DETECTION)
        return pipeline.run(data)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/spectrum2d")
@_task_doc("spectrum2d", "spectrum2d")
async def spectrum2d(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "spectrum2d",
):
    @off_loop
    @estimated_as("spectrum2d")
    async def run(data: np.ndarray) -> dict:
        pipeline = Spectrum2DPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)

@router.post("/powershift")
@_task_doc("powershift", "powershift")
async def powershift(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "powershift",
):
    @off_loop
    @estimated_as("powershift")
    async def run(data: np.ndarray) -> dict:
        pipeline = LineProcessingPipeline(kernel_size=7, sigma=1.5, min_line_length=3)
        return pipeline.run(data)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/drag")
@_task_doc("drag", "drag")
async def drag(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "drag",
):
    @off_loop
    @estimated_as("drag")
    async def run(data: np.ndarray) -> dict:
        pipeline = DragFitPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)


@router.post("/rbfit")
@_task_doc("rbfit", "rbfit")
async def rbfit(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "rbfit",
):
    @off_loop
    @estimated_as("rbfit")
    async def run(data: np.ndarray) -> dict:
        pipeline = RBFitPipeline()
        return pipeline.run(data, single=False)

    results = await process_pipeline(files, run, clients.current())
    return TaskResponse(type=type, results=results)
