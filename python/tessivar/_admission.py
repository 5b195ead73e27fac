"""How many requests a process analyses at once, how many of them one client may hold, and the
threads their files run on.

A request's files are analysed one after another, each on a thread of its own from the start of
its analysis (the file threads below never keep one waiting), and the files analysed together
share the qubit pool's threads equally: a small file beside large ones takes its own time and
its share of the processors, and so does a large one beside a stream of small ones. A request
that comes while MAX_REQUESTS requests are being analysed, or while its client (by address)
holds its share of them, is refused at once (``AdmissionRefused``, which a server answers with
503 and a Retry-After), rather than queued behind them, where it would wait for as long as they
take.

TESSIVAR_MAX_REQUESTS sets MAX_REQUESTS (default 64), TESSIVAR_MAX_REQUESTS_PER_CLIENT a
client's share (default a quarter of MAX_REQUESTS, 0 for none); a server's launcher takes them
as the options of OPTIONS and stops at start-up on a value refused here.
"""
import contextlib
import functools
import os
import threading

from tessivar import _budget, _parallel

REQUESTS_ENV = "TESSIVAR_MAX_REQUESTS"
CLIENT_REQUESTS_ENV = "TESSIVAR_MAX_REQUESTS_PER_CLIENT"
DEFAULT_REQUESTS = 64
# Seconds a refused client is told to wait before it asks again.
RETRY_AFTER = 5

OPTIONS = {
    "--max-requests": (REQUESTS_ENV, "requests a server process analyses at once; one more gets "
                       f"503 with Retry-After at once (default: ${REQUESTS_ENV}, else "
                       f"{DEFAULT_REQUESTS})"),
    "--max-requests-per-client": (CLIENT_REQUESTS_ENV, "requests one client (by address) may "
                                  "have analysed at once; one more gets 503 with Retry-After at "
                                  f"once; 0 for no share (default: ${CLIENT_REQUESTS_ENV}, else "
                                  "a quarter of --max-requests)"),
}


def max_requests():
    """Requests a process analyses at once."""
    text = os.environ.get(REQUESTS_ENV, "").strip()
    return _budget.parse_count(text, REQUESTS_ENV) if text else DEFAULT_REQUESTS


def max_requests_per_client():
    """Requests one client may have analysed at once; 0 for no share of its own."""
    text = os.environ.get(CLIENT_REQUESTS_ENV, "").strip()
    if not text:
        return max(1, max_requests() // 4)
    try:
        count = int(text)
    except ValueError:
        count = -1
    if count < 0:
        raise ValueError(f"{CLIENT_REQUESTS_ENV} must be a whole number (0 for no share), "
                         f"got {text!r}")
    return count


def client_places():
    """``(places of one client, places in all)``; a client's share 0 where it has none."""
    return max_requests_per_client(), max_requests()


def check_settings(report):
    """Checks the settings as a server starts: ``report`` gets the message of each unusable
    one."""
    for read in (max_requests, max_requests_per_client):
        try:
            read()
        except ValueError as exc:
            report(str(exc))


class AdmissionRefused(Exception):
    """A request refused because the process analyses as many requests as it takes at once, or
    as many as one client may have: its client may ask again after ``retry_after`` seconds (a
    server answers 503 with the message as its ``detail`` and a Retry-After)."""

    def __init__(self, message, retry_after=RETRY_AFTER):
        super().__init__(message)
        self.retry_after = retry_after


_lock = threading.Lock()
_admitted = 0
_by_client: dict = {}  # the places each client holds, of the clients holding any


@contextlib.contextmanager
def admitted(client=None):
    """Holds one of the places of the requests being analysed for ``client`` (an address, or
    None for a caller that is no client of a server), or raises ``AdmissionRefused`` where none
    is left for it."""
    global _admitted
    limit = max_requests()
    share = max_requests_per_client() if client is not None else 0
    with _lock:
        if _admitted >= limit:
            raise AdmissionRefused(f"the server is analysing {limit} requests, as many as it "
                                   "takes at once: try again later")
        held = _by_client.get(client, 0)
        if share and held >= share:
            raise AdmissionRefused(f"the server is analysing {held} requests of this client, "
                                   "as many as it takes from one client at once: try again "
                                   "later")
        _admitted += 1
        _by_client[client] = held + 1
    try:
        yield
    finally:
        with _lock:
            _admitted -= 1
            left = _by_client.pop(client) - 1
            if left:
                _by_client[client] = left


def admitting(loop):
    """The file loop ``loop`` (a coroutine function of ``files, run_func, client``), run within
    a place of ``admitted`` for ``client``'s address, where there is a client."""
    @functools.wraps(loop)
    async def run(files, run_func, client=None):
        with admitted(None if client is None else client.address):
            return await loop(files, run_func, client)

    return run


def file_threads():
    """The threads the files' work runs on: twice as many as the requests analysed at once, so
    that a file starts at once even beside the work of files past their budget, which ends at
    its next check of the file's token. A file no thread could be started for fails alone,
    and its work never runs."""
    return _parallel._executor(2 * max_requests(), "tessivar-file", "the analysis of this file")


def _after_fork_in_child():
    global _lock, _admitted, _by_client
    _lock = threading.Lock()
    _admitted = 0
    _by_client = {}


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
