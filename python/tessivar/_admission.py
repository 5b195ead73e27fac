"""How many requests a process analyses at once, and the threads their files run on.

A request's files are analysed one after another, each on a thread of its own from the start of
its analysis (the file threads below never keep one waiting), and the files analysed together
share the qubit pool's threads equally: a small file beside large ones takes its own time and
its share of the processors, and so does a large one beside a stream of small ones. A request that comes while MAX_REQUESTS
requests are being analysed is refused at once with 503 and a Retry-After, rather than queued
behind them, where it would wait for as long as they take.

TESSIVAR_MAX_REQUESTS sets MAX_REQUESTS (default 64); a server's launcher takes it as the
option of OPTIONS and stops at start-up on a value refused here.
"""
import contextlib
import functools
import os
import threading

from fastapi import HTTPException

from tessivar import _budget, _parallel

REQUESTS_ENV = "TESSIVAR_MAX_REQUESTS"
DEFAULT_REQUESTS = 64
# Seconds a refused client is told to wait before it asks again.
RETRY_AFTER = 5

OPTIONS = {
    "--max-requests": (REQUESTS_ENV, "requests a server process analyses at once; one more gets "
                       f"503 with Retry-After at once (default: ${REQUESTS_ENV}, else "
                       f"{DEFAULT_REQUESTS})"),
}


def max_requests():
    """Requests a process analyses at once."""
    text = os.environ.get(REQUESTS_ENV, "").strip()
    return _budget.parse_count(text, REQUESTS_ENV) if text else DEFAULT_REQUESTS


def check_settings(report):
    """Checks the setting as a server starts: ``report`` gets the message of an unusable one."""
    try:
        max_requests()
    except ValueError as exc:
        report(str(exc))


_lock = threading.Lock()
_admitted = 0


@contextlib.contextmanager
def admitted():
    """Holds one of the places of the requests being analysed, or raises the 503 where none is
    left."""
    global _admitted
    limit = max_requests()
    with _lock:
        if _admitted >= limit:
            raise HTTPException(503, f"the server is analysing {limit} requests, as many as it "
                                     "takes at once: try again later",
                                headers={"Retry-After": str(RETRY_AFTER)})
        _admitted += 1
    try:
        yield
    finally:
        with _lock:
            _admitted -= 1


def admitting(loop):
    """The file loop ``loop`` (a coroutine function), run within a place of ``admitted``."""
    @functools.wraps(loop)
    async def run(*args, **kwargs):
        with admitted():
            return await loop(*args, **kwargs)

    return run


def file_threads():
    """The threads the files' work runs on: twice as many as the requests analysed at once, so
    that a file starts at once even beside the work of files past their budget, which ends at
    its next check of the file's token. A file no thread could be started for fails alone,
    and its work never runs."""
    return _parallel._executor(2 * max_requests(), "tessivar-file", "the analysis of this file")


def _after_fork_in_child():
    global _lock, _admitted
    _lock = threading.Lock()
    _admitted = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
