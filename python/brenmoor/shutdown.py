"""A server's stop, bounded in time.

On SIGTERM or a first SIGINT a server process stops accepting at once and lets running
requests finish for ``graceful_timeout`` seconds; then the work registered with
``on_graceful_timeout`` is told to end (so that its requests are answered), CANCEL_GRACE
seconds later the requests still running are cancelled, and EXIT_GRACE seconds after the
graceful timeout the process ends whatever still runs (work in a thread that nothing can
stop). A second SIGINT ends it at once. Connections that wait to be accepted when the stop
begins are accepted and served: their requests were sent before it. With several workers, the
supervising process closes its copy of the listening socket as soon as it is signalled, so new
connections are refused instead of queueing for workers that no longer accept, and it waits
for its workers no longer than they may take: it signals them as it is signalled, and watches
their health on a thread of its own, so that a worker slow to answer a health check never
delays the stop. Each worker's bound runs from when it takes the signal, which a worker stopped
or starved for a while takes late; the supervisor waits for it until then, but no longer than
LATE_GRACE seconds past the bound counted from its own signal. A
worker is replaced once its process has ended, or after WORKER_SILENCE seconds without an
answer to a health check (a worker starting or stopped for a while is no dead one), and never
once the stop has begun: a stopping worker ends its requests. A request still being read when
its server cuts the running requests off is answered 503 (``StopCut``) rather than failing as
an error of the application.
"""
import asyncio
import functools
import json
import logging
import math
import multiprocessing
import os
import pickle
import select
import signal
import sys
import threading
import time
from multiprocessing.connection import wait as wait_for_any
from typing import Callable

import uvicorn
from uvicorn.config import STARTUP_FAILURE
from uvicorn.supervisors.multiprocess import Multiprocess, Process

DEFAULT_GRACEFUL_TIMEOUT = 30.0
# Requests still running when the graceful timeout ends are cancelled this many seconds
# later: time for their answers to leave.
CANCEL_GRACE = 1.0
# The process ends this many seconds after the graceful timeout, whatever still runs.
EXIT_GRACE = 1.5
# A worker still running this many seconds past its own bound is killed.
KILL_GRACE = 0.3
# A worker's bound runs from when it takes the stop signal, which may be late (the worker
# stopped or starved for a while): the supervisor waits for it, but no longer than this many
# seconds past the bound counted from its own signal.
LATE_GRACE = 5.0
# At most this many pauses of ACCEPT_TURN seconds (each a few turns of the event loop) go to
# accepting the connections that wait in the listening sockets' queues when a server stops.
ACCEPT_TURNS = 20
ACCEPT_TURN = 0.005

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# A worker that has not answered the supervisor's health checks for this many seconds (since
# it was started, or since its last answer) is taken for hung, killed and replaced. A worker
# answers from a thread of its own, even while its requests keep it busy; a new one answers
# once its interpreter has started (seconds on a loaded machine), and any process may be
# stopped for a while (swapped out, paused by a debugger): none of those is a hung worker.
WORKER_SILENCE = 30.0

logger = logging.getLogger("uvicorn.error")

_late_hooks: list[Callable[[], object]] = []
# Set once this process has been told to stop.
_stopping = threading.Event()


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
            _stopping.set()
            try:
                threading.Thread(target=self._watch, name="shutdown-bound", daemon=True).start()
            except RuntimeError:
                pass  # no thread can be started: the stop goes on, unbounded, rather than fail
        if callable(previous):
            previous(sig, frame)

    def _watch(self):
        time.sleep(self.graceful_timeout)
        _run_late_hooks()
        time.sleep(EXIT_GRACE)
        logger.error("Still running %g s after the stop signal: exiting",
                     self.graceful_timeout + EXIT_GRACE)
        _exit_now(self.signalled)


class Server(uvicorn.Server):
    """uvicorn's server, whose stop first accepts the connections waiting in its listening
    sockets' queues: their requests were sent before the stop, and closing the sockets would
    reset them unanswered. They are served as a request that has begun to come. Given
    ``took``, a shared double, it notes there (``time.monotonic()``) when it took its first
    stop signal."""

    def __init__(self, config, took=None):
        super().__init__(config)
        self.took = took

    def handle_exit(self, sig, frame):
        if self.took is not None and not self.took.value:
            self.took.value = time.monotonic()
        super().handle_exit(sig, frame)

    async def shutdown(self, sockets=None):
        await self._accept_waiting()
        await super().shutdown(sockets)

    async def _accept_waiting(self):
        # The event loop accepts a connection in one turn and makes its transport in a later
        # one: a listening socket closed in between drops it. Turns go by until nothing waits.
        listening = [sock for server in getattr(self, "servers", ()) for sock in server.sockets]
        for _ in range(ACCEPT_TURNS):
            try:
                waiting = bool(listening) and bool(select.select(listening, [], [], 0)[0])
            except (OSError, ValueError):  # a socket closed meanwhile
                waiting = False
            await asyncio.sleep(ACCEPT_TURN)
            if not waiting:
                return


class Worker(Process):
    """A worker process of the ``Supervisor``, serving through ``Server``: it notes in memory
    shared with the supervisor when it took the stop signal."""

    def __init__(self, config, sockets):
        self.took = multiprocessing.get_context("spawn").RawValue("d", 0.0)
        super().__init__(config, sockets)

    @property
    def server(self):
        if self._server is None:
            self._server = Server(self.config, self.took)
        return self._server

    def bound(self, graceful_timeout):
        """When the worker is past its own bound (``time.monotonic()``), counted from when it
        took the stop signal; infinity while it has not taken it."""
        took = self.took.value
        return took + graceful_timeout + EXIT_GRACE + KILL_GRACE if took else math.inf


class Supervisor(Multiprocess):
    """uvicorn's supervisor of worker processes, with the bounded stop: on the first stop
    signal its listening sockets are closed and the workers are told to stop at once; a worker
    is killed if still running past its own bound, counted from when it took the signal, or
    LATE_GRACE seconds past the bound counted from the supervisor's signal; a second SIGINT
    kills them and ends the supervisor. A worker is replaced once it has ended, or has been
    silent for WORKER_SILENCE seconds, until the stop begins."""

    def __init__(self, config, sockets, graceful_timeout=DEFAULT_GRACEFUL_TIMEOUT):
        super().__init__(config, sockets)
        self.graceful_timeout = graceful_timeout
        self.stop_began = None
        self.terminated = False
        self.changing = threading.Lock()  # the list of workers, between the two threads
        # The stop and the start of a worker in place of a dead one: taken only for a moment,
        # and again by the signal handler in the thread that may hold it.
        self.ending = threading.RLock()
        self.signalled = set()  # the workers told to stop
        self.heard = {}  # each worker's last answer to a health check, or its start
        self.asked = set()  # the workers asked and yet to answer
        for sig in STOP_SIGNALS:
            signal.signal(sig, self._stop)

    def init_processes(self):
        for _ in range(self.processes_num):
            worker = Worker(self.config, self.sockets)
            worker.start()
            self.processes.append(worker)

    def handle_ttin(self):
        logger.info("Received SIGTTIN, increasing the number of processes.")
        self.processes_num += 1
        worker = Worker(self.config, self.sockets)
        worker.start()
        self.processes.append(worker)

    def run(self):
        logger.info("Started parent process [%d]", os.getpid())
        self.init_processes()
        threading.Thread(target=self._keep_alive, name="worker-health", daemon=True).start()
        while not self.should_exit.wait(0.5):
            if self.signal_queue:
                with self.changing:
                    self.handle_signals()
        self.terminate_all()
        self.join_all()
        logger.info("Stopping parent process [%d]", os.getpid())

    def _keep_alive(self):
        while not self.should_exit.wait(0.5):
            try:
                with self.changing:
                    self.keep_subprocess_alive()
            except (OSError, ValueError):  # a worker's pipe closed by the stop
                if not self.should_exit.is_set():
                    raise

    def keep_subprocess_alive(self):
        if not self.should_exit.is_set():
            self._replace_dead_workers()
        # A worker started in place of a dead one as the stop began may have come after the
        # stop signalled the workers: it is signalled too.
        with self.ending:
            if self.terminated:
                self._signal_workers()

    def _replace_dead_workers(self):
        now = time.monotonic()
        for gone in set(self.heard).difference(self.processes):  # workers let go (SIGTTOU)
            del self.heard[gone]
            self.asked.discard(gone)
        for index, process in enumerate(self.processes):
            if self._heard_lately(process, now):
                continue
            with self.ending:
                # Once the stop has begun, a worker is left to end its requests: it is
                # killed only if it outlives the stop's bound.
                if self.should_exit.is_set():
                    return
                if process.process.is_alive():
                    logger.error("Worker [%d] silent for %g s: killed", process.pid,
                                 WORKER_SILENCE)
                process.kill()
            process.join()
            self.heard.pop(process, None)
            self.asked.discard(process)
            if process.exitcode == STARTUP_FAILURE:
                # The table, or the socket, fails every worker alike: no use starting more.
                logger.error("Child process [%d] failed to start, stopping the parent process.",
                             process.pid)
                self.should_exit.set()
                return
            logger.info("Child process [%d] died", process.pid)
            replacement = Worker(self.config, self.sockets)
            replacement.start()
            self.processes[index] = replacement

    def _heard_lately(self, process, now):
        """Whether ``process`` runs and has answered a health check (or was started) within
        WORKER_SILENCE seconds. A check never waits: it reads the answers that have come, and
        asks again once the last question has been answered."""
        if not process.process.is_alive():
            return False
        self.heard.setdefault(process, now)
        connection = process.parent_conn
        try:
            while connection.poll():
                connection.recv()
                self.heard[process] = now
                self.asked.discard(process)
            if process not in self.asked:
                connection.send(b"ping")
                self.asked.add(process)
        except (OSError, EOFError, pickle.UnpicklingError):
            pass  # a pipe the stop closed, or a worker ending: its silence tells
        return now - self.heard[process] < WORKER_SILENCE

    def terminate_all(self):
        with self.ending:
            self.terminated = True
            self._signal_workers()

    def _signal_workers(self):
        # Each worker is told to stop once: a second SIGTERM would not be a new stop.
        for process in self.processes:
            if process not in self.signalled:
                self.signalled.add(process)
                process.terminate()

    def _stop(self, sig, frame):
        if self.stop_began is not None:
            if sig == signal.SIGINT:
                for process in self.processes:
                    process.kill()
                _exit_now(sig)
            return
        self.stop_began = time.monotonic()
        for sock in self.sockets:
            sock.close()
        logger.info("Received %s, exiting.", signal.Signals(sig).name)
        self.should_exit.set()
        self.terminate_all()  # their bounds run from now

    def join_all(self):
        # Each worker ends itself within its own bound, which runs from when it took the
        # signal; one that has not taken it is waited for until the outer bound.
        began = self.stop_began or time.monotonic()
        outer = began + self.graceful_timeout + EXIT_GRACE + LATE_GRACE
        while running := [p for p in self.processes if p.process.is_alive()]:
            now = time.monotonic()
            for process in running:
                if now >= min(outer, _own_bound(process, self.graceful_timeout)):
                    logger.error("Worker [%d] still running after the graceful timeout: killed",
                                 process.pid)
                    process.kill()
                    process.process.join()
            wait_for_any([p.process.sentinel for p in running], timeout=0.1)


def _own_bound(process, graceful_timeout):
    # A worker of uvicorn's own (started by a SIGHUP's restart) does not tell when it took
    # the signal: the outer bound holds for it.
    bound = getattr(process, "bound", None)
    return math.inf if bound is None else bound(graceful_timeout)


_STOPPED_BODY = json.dumps({"detail": "the server stopped before this request was done"}).encode()


class StopCut:
    """ASGI middleware: a request cut off by its stopping server before its answer began (its
    body still arriving, say) gets 503 with a JSON ``detail`` and its connection is closed,
    rather than a 500 and a traceback in the log."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        started = False

        async def watched_send(message):
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, receive, watched_send)
        except asyncio.CancelledError:
            if started or not _stopping.is_set():
                raise
            await send({"type": "http.response.start", "status": 503, "headers": [
                (b"content-type", b"application/json"),
                (b"content-length", str(len(_STOPPED_BODY)).encode()),
                (b"connection", b"close")]})
            await send({"type": "http.response.body", "body": _STOPPED_BODY})
