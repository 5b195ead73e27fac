"""A router table for the connection tests: GET /slow/{seconds} holds its request for that
long in a worker thread, as an analysis does, and cannot be interrupted; GET
/slow/big/{megabytes} answers a JSON string of that size."""
import asyncio
import time

from brenmoor import APIRouter

router = APIRouter()


@router.get("/{seconds}")
async def slow(seconds: float):
    await asyncio.to_thread(time.sleep, seconds)
    return "done"


ROUTERS = {"/slow": router}


@router.get("/big/{megabytes}")
async def big(megabytes: int):
    return "x" * (megabytes << 20)
