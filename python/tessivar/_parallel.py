"""Per-qubit work of one file on a shared pool of threads.

The core releases the GIL while it fits, so the qubits of a file are analysed side by side.
What a caller sees is what a loop over the qubits gives: results in qubit order, the lines
each qubit prints written in qubit order, and the error of the first qubit (in qubit order)
that fails, after the lines of the qubits before it and its own.

The pool has one thread per usable processor; the environment variable TESSIVAR_THREADS sets
another size (1 runs every qubit on the calling thread).
"""

import collections
import contextvars
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from tessivar import _core

THREADS_ENV = "TESSIVAR_THREADS"
# Seconds of work per qubit below which the qubits of a file are analysed one by one.
SHORT_QUBIT = 5e-4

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


class NoThread(RuntimeError):
    """No thread could be started for a piece of work (the process is out of threads or of
    address space): that work alone fails, and it never runs later."""


class _Threads(ThreadPoolExecutor):
    """A pool whose work that no thread could be started for is dropped with NoThread, unless
    ``queue_when_full`` and the pool has a thread that will take it in its turn."""

    def __init__(self, size, name, what, queue_when_full):
        super().__init__(size, thread_name_prefix=name)
        self.what, self.queue_when_full = what, queue_when_full

    def submit(self, fn, /, *args, **kwargs):
        kept = [True]
        try:
            return super().submit(_if_kept, kept, fn, args, kwargs)
        except NoThread:
            kept[0] = False  # queued already: the thread that takes it drops it
            raise

    def _adjust_thread_count(self):
        try:
            super()._adjust_thread_count()
        except RuntimeError as exc:
            if not (self.queue_when_full and self._threads):
                raise NoThread(f"no thread could be started for {self.what} ({exc})") from None


def _if_kept(kept, fn, args, kwargs):
    if kept[0]:
        return fn(*args, **kwargs)
    return None


def _executor(size, name="tessivar-qubit", what="the qubits of this file"):
    """The process's pool of ``size`` threads named ``name``, made at its first use, for
    ``what`` (named by the error of work no thread could be started for). The qubit pool
    queues a turn no new thread could be started for behind its other threads' turns; any
    other pool fails the work it was handed."""
    with _lock:
        pool = _pools.get((name, size))
        if pool is None:
            pool = _pools[name, size] = _Threads(size, name, what, name == "tessivar-qubit")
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


class _Local(threading.local):
    lines = None  # the lines a pool thread keeps for the qubit it runs, else None
    in_qubit = False


_local = _Local()


class _QubitOutput:
    """Standard output that keeps a pool thread's writes for its qubit; every other thread
    writes through to the stream it was put over."""

    __slots__ = ("target",)

    def __init__(self, target):
        self.target = target

    def write(self, text):
        lines = _local.lines
        if lines is None:
            target = self.target
            return len(text) if target is None else target.write(text)
        lines.append(text)
        return len(text)

    def writelines(self, texts):
        lines = _local.lines
        if lines is None:
            target = self.target
            if target is not None:
                target.writelines(texts)
        else:
            lines.extend(texts)

    def flush(self):
        target = self.target
        if _local.lines is None and target is not None:
            target.flush()

    def __getattr__(self, name):
        return getattr(self.target, name)


_output_lock = threading.Lock()
# The layers over the standard outputs of the moment, each holding the stream it covers.
_layers: list[_QubitOutput] = []
# Layers whose redirection ended, holding no stream, with the time they were let go: a print on
# another thread may still hold one as the standard output without a reference (print() does),
# so they are never freed, only used again, a while after, over the next stream.
_spares: collections.deque = collections.deque()
SPARE_AFTER = 1.0


def _reference_counts(layers):
    return [sys.getrefcount(layer) for layer in layers]


def _let_go_ended_layers():
    """Drops the stream of each layer nothing refers to any longer but ``_layers``: neither the
    standard output, a redirection to come back to, nor a caller writing through it."""
    kept = []
    for layer, count in zip(_layers, _reference_counts(_layers)):
        if count <= _ALONE:
            layer.target = None
            _spares.append((time.monotonic(), layer))
        else:
            kept.append(layer)
    _layers[:] = kept


def _new_layer(target):
    if _spares and _spares[0][0] < time.monotonic() - SPARE_AFTER:
        layer = _spares.popleft()[1]
        layer.target = target
    else:
        layer = _QubitOutput(target)
    _layers.append(layer)
    return layer


# The count of a layer that a list alone refers to, as this interpreter counts it.
_ALONE = _reference_counts([_QubitOutput(None)])[0]


def _qubit_output():
    """The standard output that keeps each pool thread's lines (None when there is none).

    It is put over the standard output once, as this module is imported, and again only
    over a stream someone else made the standard output since (a script's redirection, a
    test's capture). It is never taken away; once the caller's redirection has ended and
    nothing refers to it, it lets its stream go (at the next call that uses the pool). The
    layer itself is not freed, so no thread printing at that moment (print() holds the
    standard output without a reference) ever writes to a freed object.
    """
    with _output_lock:
        _let_go_ended_layers()
        out = sys.stdout
        if out is not None and not isinstance(out, _QubitOutput):
            out = sys.stdout = _new_layer(out)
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


class WorkClock:
    """Seconds of one file's own work: wall time, except that while the file waits for its
    qubits on the pool the clock runs at the part of the pool its qubits hold, out of the part
    they could hold (all its threads, or every qubit it has left): alone on the pool a file's
    clock is the wall clock; beside other files it does not count the time their qubits hold
    the threads it would have had."""

    def __init__(self):
        self._lock = threading.Lock()
        self._counted = 0.0
        self._since = time.monotonic()
        self._rate = 1.0

    def seconds(self):
        with self._lock:
            return self._counted + (time.monotonic() - self._since) * self._rate

    def pace(self, rate):
        with self._lock:
            now = time.monotonic()
            self._counted += (now - self._since) * self._rate
            self._since, self._rate = now, rate


# The clock of the file whose work runs in this context (None outside a file's analysis).
work_clock = contextvars.ContextVar("tessivar_work_clock", default=None)


class _Qubits:
    """The qubits of one call, waiting for the pool's threads beside those of other calls.

    ``service`` is the pool time the call has had in the current stretch: each qubit is
    charged the call's mean qubit time as it starts (the first qubit's, run by the caller,
    before any ran here) and the difference as it ends, so that turns alternate at once."""

    def __init__(self, fn, work, token, cost, threads, clock=None):
        self.fn, self.work, self.token = fn, work, token
        self.outcomes = [None] * len(work)
        self.charged = [0.0] * len(work)
        self.taken = 0
        self.running = 0
        self.done = 0
        self.stopped = False
        self.changed = threading.Condition(threading.Lock())
        self.cost, self.spent = cost, cost  # the mean qubit time, and the time of those done
        self.service = 0.0
        self.threads, self.clock = threads, clock

    def start(self, pool):
        with _waiting_lock:
            # A newcomer starts level with the call that has had the least service, behind it.
            self.service = min((q.service for q in _waiting), default=0.0)
            _waiting.append(self)
        self._pace()
        for _ in self.work:
            pool.submit(_serve)

    def take(self):
        """``(index of the next qubit or None, whether more wait after it)``; the waiting
        lock held."""
        with self.changed:
            if self.stopped or self.taken == len(self.work):
                return None, False
            self.charged[self.taken] = self.cost
            self.taken += 1
            self.running += 1
            self.service += self.cost
            self._pace()
            return self.taken - 1, self.taken < len(self.work)

    def _pace(self):
        # The caller's clock counts the part of the pool its qubits hold, out of what they could.
        if self.clock is not None:
            left = len(self.work) - self.done
            self.clock.pace(min(1.0, self.running / min(self.threads, left)) if left else 1.0)

    def run(self, i):
        outcome = None
        start = time.perf_counter()
        try:
            outcome = _captured(self.fn, *self.work[i], self.token)
        finally:
            took = time.perf_counter() - start
            with _waiting_lock:
                self.service += took - self.charged[i]
            with self.changed:
                self.outcomes[i] = outcome or (False, RuntimeError("qubit lost"), [])
                self.running -= 1
                self.done += 1
                self.spent += took
                self.cost = self.spent / (self.done + 1)
                self._pace()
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
        """Starts no further qubit and waits for those running; the pool's turns let the call
        go (a turn that no thread could be started for would hold it until another call's)."""
        with self.changed:
            self.stopped = True
            while self.running:
                self.changed.wait()
        with _waiting_lock:
            if self in _waiting:
                _waiting.remove(self)
        if self.clock is not None:
            self.clock.pace(1.0)


# The calls with qubits waiting for the pool, in the order they came. Each turn of a pool thread
# runs the next qubit of the call that has had the least service in this stretch (the earliest
# among equals): the threads are shared equally between the calls waiting, a file of few qubits
# runs beside a large one at once, and a large one keeps its share beside a stream of small
# ones. Each call hands the pool a turn per qubit.
_waiting: list = []
_waiting_lock = threading.Lock()


def _serve():
    with _waiting_lock:
        while _waiting:
            qubits = min(_waiting, key=_service)
            i, more = qubits.take()
            if not more:
                _waiting.remove(qubits)
            if i is not None:
                break
        else:
            return
    qubits.run(i)
    qubits = None  # see _Qubits.run


def _service(qubits):
    return qubits.service


def map_qubits(fn, *columns):
    """``[fn(*row) for row in zip(*columns)]``, the rows run side by side on the pool.

    Each qubit's randomised fits draw from a seed stream of their own, taken in qubit order
    from the process-wide generator, so a seeded analysis repeats whatever the thread count.
    """
    rows = list(zip(*columns))
    if _local.in_qubit:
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
    first = time.perf_counter() - start
    if first < SHORT_QUBIT:
        return results + [_seeded(fn, seed, row) for seed, row in zip(seeds[1:], rows[1:])]
    out = _qubit_output()
    qubits = _Qubits(fn, list(zip(seeds[1:], rows[1:])), _core.cancel.current(), first,
                     threads, work_clock.get())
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
