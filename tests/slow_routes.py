"""A router table for the shutdown tests: GET /slow/{seconds} holds its request for that
long in a worker thread, as an analysis does, and cannot be interrupted."""
import asyncio
import time

from brenmoor import APIRouter

router = APIRouter()


@router.get("/{seconds}")
async def slow(seconds: float):
    await asyncio.to_thread(time.sleep, seconds)
    return "done"


ROUTERS = {"/slow": router}
