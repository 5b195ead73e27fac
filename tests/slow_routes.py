"""A router table for the connection tests. GET /slow/{seconds} holds its request for that
long in a worker thread and cannot be interrupted; POST /slow/analyse runs the file loop on
its uploads with a handler that works, as the core's loops do, until its file is cancelled, and
POST /slow/quick with one that answers at once;
GET /slow/big/{megabytes} answers a JSON string of that size; GET /slow/records/{count} answers a
list of that many small records, written in many small pieces."""
import asyncio
import time
from typing import List

from brenmoor import APIRouter, UploadFile, clients
from brenmoor.shutdown import on_graceful_timeout
from tessivar import _admission, _budget, _core, process_pipeline
from tessivar._offload import cancel_running
from tessivar.pipeline import off_loop
from tessivar_serving.api.refusals import TaskRoute

router = APIRouter(route_class=TaskRoute)  # refusals answered as the service's task routes
on_graceful_timeout(cancel_running)  # as the service's own table does


@router.get("/{seconds}")
async def slow(seconds: float):
    await asyncio.to_thread(time.sleep, seconds)
    return "done"


@off_loop
async def until_cancelled(data):
    while True:
        _core.cancel.check()
        time.sleep(0.001)


@router.post("/analyse")
async def analyse(files: List[UploadFile]):
    return await process_pipeline(files, until_cancelled, clients.current())


@off_loop
async def at_once(data):
    return {"done": True}


@router.post("/quick")
async def quick(files: List[UploadFile]):
    return await process_pipeline(files, at_once, clients.current())


@router.get("/big/{megabytes}")
async def big(megabytes: int):
    return "x" * (megabytes << 20)


def records(count):
    return [{"qubit": f"Q{i}", "index": i, "f01": 4.5e9 + i, "t1": 1.5e-5, "ok": True}
            for i in range(count)]


@router.get("/records/{count}")
async def small_records(count: int):
    return records(count)


ROUTERS = {"/slow": router}
OPTIONS = {**_budget.OPTIONS, **_admission.OPTIONS}  # as the service's own table
