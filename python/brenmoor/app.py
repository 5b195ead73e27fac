import contextlib
import errno
import importlib
from collections.abc import Mapping

from fastapi import APIRouter, FastAPI
from fastapi.exception_handlers import http_exception_handler
from fastapi.responses import JSONResponse
from starlette.exceptions import HTTPException

from .clients import ClientWatch
from .limits import UploadLimit, upload_limit_from_env
from .shutdown import ShutdownBound, StopCut


def load_table(path: str) -> Mapping:
    """Loads a router table given as "package.module.ATTR"."""
    module_name, sep, attr = path.rpartition(".")
    if not sep or not module_name or not attr:
        raise ValueError(f"router table must be given as module.ATTR, got {path!r}")
    table = getattr(importlib.import_module(module_name), attr)
    if not isinstance(table, Mapping):
        raise TypeError(f"{path} is not a mapping from path prefix to APIRouter")
    return table


def create_app(table: Mapping | str, max_upload_bytes: int | None = None,
               graceful_timeout: float | None = None) -> FastAPI:
    """An application serving every router of ``table`` under its prefix; a request body
    over ``max_upload_bytes`` (default: ``upload_limit_from_env()``) gets 413. Given
    ``graceful_timeout``, the serving process's stop is bounded by it (``ShutdownBound``).
    The routes see the client of their request as ``brenmoor.clients.current()``."""
    if isinstance(table, str):
        table = load_table(table)
    if max_upload_bytes is None:
        max_upload_bytes = upload_limit_from_env()
    app = FastAPI(lifespan=None if graceful_timeout is None else _bounded_stop(graceful_timeout))
    for prefix, router in table.items():
        if not isinstance(router, APIRouter):
            raise TypeError(f"router table entry {prefix!r} is not an APIRouter")
        app.include_router(router, prefix=prefix)
    app.add_middleware(ClientWatch)
    app.add_middleware(UploadLimit, max_bytes=max_upload_bytes)
    app.add_middleware(StopCut)
    app.add_exception_handler(HTTPException, _storage_full_or_as_is)
    return app


# Failures to store an upload that are the server's lack of room, not the client's fault.
_NO_ROOM = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
# Seconds a client is asked to wait before it sends an upload again that the server could not
# take for want of a thread: thread creation fails while the process is at its limit of them.
NO_THREAD_RETRY_AFTER = 5


async def _storage_full_or_as_is(request, exc):
    """507 for a body that could not be parsed because the server had no room to spool it, 503
    with Retry-After where no thread could be started to spool it (FastAPI answers any failure
    of the body's parsing with 400); every other HTTP error as FastAPI answers it."""
    cause = exc.__cause__
    if exc.status_code == 400 and isinstance(cause, OSError) and cause.errno in _NO_ROOM:
        return JSONResponse({"detail": "no room on the server to store the upload: "
                                       f"{cause.strerror}"}, status_code=507)
    if exc.status_code == 400 and _no_thread(cause):
        return JSONResponse({"detail": "the server cannot store the upload now: no thread "
                                       "could be started for it; try again later"},
                            status_code=503,
                            headers={"Retry-After": str(NO_THREAD_RETRY_AFTER)})
    return await http_exception_handler(request, exc)


def _no_thread(exc):
    """Whether ``exc`` is the failure to start a thread: the RuntimeError ``Thread.start``
    raises where the system makes no more threads."""
    return isinstance(exc, RuntimeError) and "can't start new thread" in str(exc)


def _bounded_stop(graceful_timeout):
    # The server installs its signal handlers before it starts the application.
    @contextlib.asynccontextmanager
    async def lifespan(app):
        ShutdownBound(graceful_timeout).install()
        yield

    return lifespan
