"""Per-qubit work of one file on a shared pool of threads.

The core releases the GIL while it fits, so the qubits of a file are analysed side by side.
What a caller sees is what a loop over the qubits gives: results in qubit order, the lines
each qubit prints written in qubit order, and the error of the first qubit (in qubit order)
that fails, after the lines of the qubits before it and its own.

The pool has one thread per usable processor; the environment variable TESSIVAR_THREADS sets
another size (1 runs every qubit on the calling thread).
"""

import heapq
import itertools
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from tessivar import _core

THREADS_ENV = "TESSIVAR_THREADS"
# Seconds of work per qubit below which the qubits of a file are analysed one by one.
SHORT_QUBIT = 5e-4

_local = threading.local()
_lock = threading.Lock()
# One pool per name and size asked for; a pool once made stays for the process.
_pools: dict[tuple[str, int], ThreadPoolExecutor] = {}


def thread_count():
    """Threads of the per-qubit pool: TESSIVAR_THREADS, else the usable processors. The core
    reads the setting (one reading for its own helpers and for this pool); ValueError when it
    is not a positive whole number."""
    return _core.kit.thread_count()


def threads_or_one():
    """The pool's size, or 1 where TESSIVAR_THREADS is unusable (the file then fails on its
    own when its qubits are mapped)."""
    try:
        return thread_count()
    except ValueError:
        return 1


def check_thread_setting(report):
    """Checks TESSIVAR_THREADS as a server or script starts: ``report`` gets the message of
    an unusable setting (``parser.error``, for instance), so the program stops at once rather
    than fail every file later."""
    try:
        thread_count()
    except ValueError as exc:
        report(str(exc))


def _executor(size, name="tessivar-qubit"):
    """The process's pool of ``size`` threads named ``name``, made at its first use."""
    with _lock:
        pool = _pools.get((name, size))
        if pool is None:
            pool = _pools[name, size] = ThreadPoolExecutor(size, thread_name_prefix=name)
        return pool


def _after_fork_in_child():
    # A forked child has none of the parent's threads: no pool, and no holder of a lock another
    # thread held at the fork.
    global _lock, _output_lock, _waiting_lock
    _pools.clear()
    _waiting.clear()
    _lock = threading.Lock()
    _output_lock = threading.Lock()
    _waiting_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class _QubitOutput:
    """Standard output that keeps a pool thread's writes for its qubit; every other thread
    writes through to the stream it was put over."""

    def __init__(self, target):
        self.target = target

    def write(self, text):
        lines = getattr(_local, "lines", None)
        if lines is None:
            return self.target.write(text)
        lines.append(text)
        return len(text)

    def flush(self):
        if getattr(_local, "lines", None) is None:
            self.target.flush()

    def __getattr__(self, name):
        return getattr(self.target, name)


_output_lock = threading.Lock()
# Every layer made, kept for the process: a print on another thread may hold the one it
# found as the standard output without a reference, after the caller's redirection ended.
_layers: list[_QubitOutput] = []


def _qubit_output():
    """The standard output that keeps each pool thread's lines (None when there is none).

    It is put over the standard output once, as this module is imported, and again only
    over a stream someone else made the standard output since (a script's redirection, a
    test's capture). It is never taken away, nor freed once the caller's redirection ends:
    the stream it covers stays referenced by it, so no thread printing at that moment (print()
    holds the standard output without a reference) ever writes to a freed object.
    """
    with _output_lock:
        out = sys.stdout
        if out is not None and not isinstance(out, _QubitOutput):
            out = sys.stdout = _QubitOutput(out)
            _layers.append(out)
        return out


_qubit_output()


def _seeded(fn, seed, args):
    _core.cancel.check()  # a cancelled file starts no further qubit
    _core.kit.set_thread_seed(seed)
    _local.in_qubit = True
    try:
        return fn(*args)
    finally:
        _local.in_qubit = False
        _core.kit.set_thread_seed(None)


def _captured(fn, seed, args, token):
    """Runs one qubit on a pool thread, under the cancellation token of the thread that handed
    it over: ``(ok, value or error, printed text)``."""
    _local.lines = lines = []
    try:
        if token is None:
            return True, _seeded(fn, seed, args), lines
        with _core.cancel.scope(token):
            return True, _seeded(fn, seed, args), lines
    except BaseException as exc:  # handed to the caller, which raises it as it is
        return False, exc, lines
    finally:
        _local.lines = None


class _Qubits:
    """The qubits of one call, waiting for the pool's threads beside those of other calls."""

    def __init__(self, fn, work, token):
        self.fn, self.work, self.token = fn, work, token
        self.outcomes = [None] * len(work)
        self.taken = 0
        self.running = 0
        self.stopped = False
        self.changed = threading.Condition(threading.Lock())

    def start(self, pool):
        with _waiting_lock:
            heapq.heappush(_waiting, (0, next(_arrivals), self))
        for _ in self.work:
            pool.submit(_serve)

    def take(self):
        """``(index of the next qubit or None, whether more wait after it)``."""
        with self.changed:
            if self.stopped or self.taken == len(self.work):
                return None, False
            self.taken += 1
            self.running += 1
            return self.taken - 1, self.taken < len(self.work)

    def run(self, i):
        outcome = None
        try:
            outcome = _captured(self.fn, *self.work[i], self.token)
        finally:
            with self.changed:
                self.outcomes[i] = outcome or (False, RuntimeError("qubit lost"), [])
                self.running -= 1
                self.changed.notify_all()
            # A qubit's error holds the frames it went through and those that called them
            # (this one, the pool's): they hold neither the qubits nor the error.
            outcome = self = None

    def outcome(self, i):
        """``(ok, value or error, printed text)`` of qubit ``i``, once it has run."""
        with self.changed:
            while self.outcomes[i] is None:
                self.changed.wait()
            return self.outcomes[i]

    def stop(self):
        """Starts no further qubit and waits for those running."""
        with self.changed:
            self.stopped = True
            while self.running:
                self.changed.wait()


# The calls whose qubits wait for the pool, as a heap: each turn of a pool thread runs the next
# qubit of the call that has had the fewest qubits run so far (the earliest among equals). Calls
# alike so take turns, and a file of few qubits runs beside a large one at once, rather than wait
# behind its qubits or share the pool with it from its first qubit. Each call hands the pool a
# turn per qubit.
_waiting: list = []
_waiting_lock = threading.Lock()
_arrivals = itertools.count()


def _serve():
    with _waiting_lock:
        while _waiting:
            _, order, qubits = heapq.heappop(_waiting)
            i, more = qubits.take()
            if i is not None:
                if more:
                    heapq.heappush(_waiting, (i + 1, order, qubits))
                break
        else:
            return
    qubits.run(i)
    qubits = None  # see _Qubits.run


def map_qubits(fn, *columns):
    """``[fn(*row) for row in zip(*columns)]``, the rows run side by side on the pool.

    Each qubit's randomised fits draw from a seed stream of their own, taken in qubit order
    from the process-wide generator, so a seeded analysis repeats whatever the thread count.
    """
    rows = list(zip(*columns))
    if getattr(_local, "in_qubit", False):
        # Work of one qubit split further stays on that qubit's thread and seed stream.
        return [fn(*row) for row in rows]
    seeds = [int(seed) for seed in _core.kit.draw_seeds(len(rows))]
    threads = thread_count()
    if threads == 1 or len(rows) < 2:
        return [_seeded(fn, seed, row) for seed, row in zip(seeds, rows)]
    # The first qubit runs here and tells the size of the work: qubits that take less than
    # a handing-over to the pool costs (mostly Python, holding the GIL) go on one by one.
    start = time.perf_counter()
    results = [_seeded(fn, seeds[0], rows[0])]
    if time.perf_counter() - start < SHORT_QUBIT:
        return results + [_seeded(fn, seed, row) for seed, row in zip(seeds[1:], rows[1:])]
    out = _qubit_output()
    qubits = _Qubits(fn, list(zip(seeds[1:], rows[1:])), _core.cancel.current())
    try:
        qubits.start(_executor(threads))
        for i in range(len(rows) - 1):
            ok, value, lines = qubits.outcome(i)
            if lines and out is not None:
                out.target.write("".join(lines))
            if not ok:
                raise value
            results.append(value)
    finally:
        # However the loop ends (a failure, a cancel, an interrupt), qubits already running
        # finish, their lines dropped, before it returns: nothing they print may reach the
        # output after it.
        qubits.stop()
        qubits.outcomes = None  # the errors of other qubits, with their frames
    return results
