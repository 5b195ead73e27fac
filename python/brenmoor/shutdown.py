"""A server's stop, bounded in time.

On SIGTERM or a first SIGINT a server process stops accepting at once and lets running
requests finish for ``graceful_timeout`` seconds; then the work registered with
``on_graceful_timeout`` is told to end (so that its requests are answered), CANCEL_GRACE
seconds later the requests still running are cancelled, and EXIT_GRACE seconds after the
graceful timeout the process ends whatever still runs (work in a thread that nothing can
stop). A second SIGINT ends it at once. With several workers, the supervising process closes
its copy of the listening socket as soon as it is signalled, so new connections are refused
instead of queueing for workers that no longer accept, and it waits for its workers no
longer than they may take.
"""
import functools
import logging
import os
import signal
import sys
import threading
import time
from typing import Callable

from uvicorn.supervisors.multiprocess import Multiprocess

DEFAULT_GRACEFUL_TIMEOUT = 30.0
# Requests still running when the graceful timeout ends are cancelled this many seconds
# later: time for their answers to leave.
CANCEL_GRACE = 1.0
# The process ends this many seconds after the graceful timeout, whatever still runs.
EXIT_GRACE = 1.5

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

logger = logging.getLogger("uvicorn.error")

_late_hooks: list[Callable[[], object]] = []


def on_graceful_timeout(hook):
    """Registers ``hook``, called without arguments, from a thread of its own, when a
    stopping server's graceful timeout has passed: it should make the work of the requests
    still running end now; a hook registered again is kept once. Returns ``hook``."""
    if hook not in _late_hooks:
        _late_hooks.append(hook)
    return hook


def _run_late_hooks():
    for hook in _late_hooks:
        try:
            hook()
        except Exception:
            logger.exception("Stopping the running work failed")


def _exit_now(sig):
    """Ends the process without waiting for its threads, as a shell reports a signal."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(128 + sig)


class ShutdownBound:
    """Bounds the stop of a serving process: installed in its main thread once the server
    handles the stop signals, it passes each signal on to the server's handler and watches
    the time from the first one."""

    def __init__(self, graceful_timeout=DEFAULT_GRACEFUL_TIMEOUT):
        self.graceful_timeout = graceful_timeout
        self.signalled = None

    def install(self) -> bool:
        """Wraps the current handlers of SIGINT and SIGTERM; False outside the main thread,
        where signals cannot be handled."""
        if threading.current_thread() is not threading.main_thread():
            return False
        for sig in STOP_SIGNALS:
            signal.signal(sig, functools.partial(self._handle, signal.getsignal(sig)))
        return True

    def _handle(self, previous, sig, frame):
        if self.signalled is not None:
            if sig == signal.SIGINT:
                _exit_now(sig)
        else:
            self.signalled = sig
            threading.Thread(target=self._watch, name="shutdown-bound", daemon=True).start()
        if callable(previous):
            previous(sig, frame)

    def _watch(self):
        time.sleep(self.graceful_timeout)
        _run_late_hooks()
        time.sleep(EXIT_GRACE)
        logger.error("Still running %g s after the stop signal: exiting",
                     self.graceful_timeout + EXIT_GRACE)
        _exit_now(self.signalled)


class Supervisor(Multiprocess):
    """uvicorn's supervisor of worker processes, with the bounded stop: on the first stop
    signal its listening sockets are closed and the workers are told to stop at once; they
    are killed if still running when their own bound has passed; a second SIGINT kills
    them and ends the supervisor."""

    def __init__(self, config, sockets, graceful_timeout=DEFAULT_GRACEFUL_TIMEOUT):
        super().__init__(config, sockets)
        self.graceful_timeout = graceful_timeout
        self.stop_deadline = None
        for sig in STOP_SIGNALS:
            signal.signal(sig, self._stop)

    def _stop(self, sig, frame):
        if self.stop_deadline is not None:
            if sig == signal.SIGINT:
                for process in self.processes:
                    process.kill()
                _exit_now(sig)
            return
        # A little beyond the workers' own bound: they end themselves, or are killed.
        self.stop_deadline = time.monotonic() + self.graceful_timeout + EXIT_GRACE + 0.3
        for sock in self.sockets:
            sock.close()
        logger.info("Received %s, exiting.", signal.Signals(sig).name)
        self.should_exit.set()

    def join_all(self):
        deadline = self.stop_deadline or time.monotonic() + self.graceful_timeout + EXIT_GRACE
        for process in self.processes:
            process.process.join(max(0.0, deadline - time.monotonic()))
        for process in self.processes:
            if process.process.is_alive():
                logger.error("Worker [%d] still running after the graceful timeout: killed",
                             process.pid)
                process.kill()
                process.process.join()
