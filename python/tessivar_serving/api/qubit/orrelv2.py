'''Task routes: one POST route per analysis task and a GET test route.

Every task route follows one flow: a handler ``run`` made for the request builds the
task's pipeline for each decoded file and runs it; ``process_pipeline`` feeds it the
uploads and packs one entry per file; the route answers with a ``TaskResponse``.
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

        async def run(data: np.ndarray) -> dict:
            return T1FitPipeline().run(data, single=False)

        return TaskResponse(type=type, results=await process_pipeline(files, run))
'''
import numpy as np
from typing import Annotated, Awaitable, Callable, List, TypedDict
from io import BytesIO
import logging

from brenmoor import APIRouter, UploadFile, Query
from fastapi import HTTPException

from tessivar import process_pipeline

logger = logging.getLogger(__name__)
handler = logging.StreamHandler()
formatter = logging.Formatter(
    "%(asctime)s - %(name)s - %(levelname)s - [%(funcName)s] - %(message)s"
)
handler.setFormatter(formatter)
logger.addHandler(handler)
logger.setLevel(logging.INFO)
logger.propagate = False

router = APIRouter()

from brenmoor import APIRouter, Depends, Path, Query


class TaskResponse(TypedDict):
    """Answer of every task route: the task type and one entry per uploaded file."""

    type: str
    results: List[dict]


@router.get("/{pk}", summary="Test")
async def test(pk: Annotated[int, Path(description="任务结果 ID")]):
    logger.info("Called test function")
    return "OK"
