"""A router table for the connection tests. GET /slow/{seconds} holds its request for that
long in a worker thread, as an analysis does, and cannot be interrupted; GET
/slow/stoppable/{seconds} does the same, but ends at once with "stopped" when a stopping
server's graceful timeout passes; GET /slow/big/{megabytes} answers a JSON string of that
size."""
import asyncio
import threading
import time

from brenmoor import APIRouter
from brenmoor.shutdown import on_graceful_timeout

router = APIRouter()
stopping = threading.Event()
on_graceful_timeout(stopping.set)


@router.get("/{seconds}")
async def slow(seconds: float):
    await asyncio.to_thread(time.sleep, seconds)
    return "done"


@router.get("/stoppable/{seconds}")
async def stoppable(seconds: float):
    return "stopped" if await asyncio.to_thread(stopping.wait, seconds) else "done"


ROUTERS = {"/slow": router}


@router.get("/big/{megabytes}")
async def big(megabytes: int):
    return "x" * (megabytes << 20)
