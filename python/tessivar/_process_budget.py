"""The memory rule of a process: what its files hold, whose, and who waits.

Each file draws its peak once, before its work: what its unpickling makes, as the pre-scan
tells before anything is unpickled, then, once its value is decoded, its peak (``file_memory``:
the value, the working memory of its qubits in flight and its answer). Where the peak is more
than it drew and more is not free at once, it gives back all it holds, its decoded value too,
and waits from nothing for the whole peak; it is decoded again once it has it. Nothing is drawn
once the analysis has begun: what the analysis finds beyond the estimate is counted as it is
made, and fails the file at once only where the file alone would pass its budget. So no file
holds memory while it waits for more, and a file that fits the budget alone never fails for
memory: it waits its turn within its own time budget.

A file's states:

    =========  =================================  ==========================================
    state      holds                              next
    =========  =================================  ==========================================
    waiting    nothing; in its client's line      drawn, in its turn, once its draw fits
    drawn      its draw; at work                  waiting (once, from nothing: the decoded
                                                  value needs more than is free), kept, ended
    kept       its answer, until it has left      ended, once its request's answer is sent
                                                  or its connection cut
    ended      nothing                            -
    =========  =================================  ==========================================

Turns: the waiting files are served a client at a time, round the clients that have files
waiting, within a client the file of its oldest request first; what is freed is kept for the
file whose turn it is until it fits. A client that holds its share of the budget (its share of
the request places) or more is passed over while another client's file waits. A succeeded
file's answer counts until its request's answer has left. When no file is at work and the
first in turn waits on answers kept by requests whose next file waits too, no end would give
memory back: the file of the oldest of those requests goes ahead, and the process passes its
budget by that file's peak (and by the answers that request keeps as it goes on). A file fails
for memory only where it alone is larger than the budget.

A waiting file sleeps until memory is given back, its turn comes, or its token is set (the
file loop wakes the waiters as it sets one: ``wake``). The budget and a client's share are read
once per request. A file that held much memory has the heap trimmed after it (``_heap``), and
its memory is room for others once that is done: the heap settings of a server keep freed
blocks for reuse, which after such files would keep gigabytes the budget no longer counts.
"""
import bisect
import collections
import functools
import itertools
import os
import threading
import weakref

from . import _admission, _budget, _heap
from ._budget import FileBytesExceeded, RequestBytesExceeded, file_bytes_exceeded, file_memory
from ._core import cancel as _cancel

# A file that held more than the heap keeps free on top of a thread's heap has the heap trimmed
# as it ends: its freed blocks amid others would stay otherwise. A trim takes well under a
# millisecond where little is free, some 50 ms per gigabyte given back.
TRIM_AFTER_BYTES = _heap.TRIM_THRESHOLD
# Seconds a waiting file sleeps at most between two looks, should a file freed unended (never
# given back by whoever held it) be the only thing that frees memory.
SAFETY_SECONDS = 1.0


class ProcessBytesExceeded(ValueError):
    """A file's memory cannot be had within the process's budget."""


def file_too_large(nbytes, limit):
    return ProcessBytesExceeded(f"memory of this file, about {nbytes} bytes, exceeds the limit "
                                f"of {limit} bytes per process")


class MustWait(Exception):
    """The decoded value needs ``nbytes`` in all, more than is free: the decoding gives back
    what it holds, its value dropped, and waits from nothing (``FileAnswer.wait_from_nothing``)."""

    def __init__(self, nbytes):
        super().__init__(nbytes)
        self.nbytes = nbytes


def client_bytes(limit):
    """Bytes of a process budget of ``limit`` that one client holds before it is passed over
    while other clients' files wait: its share of the request places; None where clients have
    no share."""
    share, places = _admission.client_places()
    return limit * share // places if share else None


class Holding:
    """The bytes one file holds of the process's budget, for its ``client`` (any hashable that
    tells the request's client apart; None for a caller that is no client of a server) and
    ``request`` (its request's place in the order requests came)."""

    __slots__ = ("held", "most", "closed", "at_work", "kept", "client", "request",
                 "__weakref__")

    def __init__(self, client=None, request=0):
        self.held = 0
        self.most = 0
        self.closed = False
        self.at_work = False
        self.kept = False
        self.client = client
        self.request = request

    def close_when_dropped(self, owner):
        """Closes the holding once ``owner`` is freed, should whoever ends it never do so: at
        the process's next look, since a collection may free it on any thread at any time."""
        weakref.finalize(owner, _dropped, self)


class _Draw:
    __slots__ = ("holding", "nbytes", "limit", "share", "order")

    def __init__(self, holding, nbytes, limit, share, order):
        self.holding, self.nbytes, self.limit, self.share = holding, nbytes, limit, share
        self.order = order


class _Pool:
    def __init__(self):
        # Reentrant: where the heap cannot be trimmed, a file's end gives its memory back at once.
        self.cond = threading.Condition(threading.RLock())
        self.held = 0
        self.limit = None  # the budget of the latest draw, for the heap's trims
        self.at_work = 0  # files drawn and at work
        self.clients = collections.Counter()  # bytes held by each client holding any
        self.kept = collections.Counter()  # bytes kept by each request still at work
        self.line = {}  # client -> its waiting draws, oldest first; clients in their turn's order
        self.drawn = itertools.count()
        self.dropped = []  # holdings to close whose file was freed unended

    # What is held, by whom.

    def _move(self, holding, nbytes):
        old, holding.held = holding.held, nbytes
        holding.most = max(holding.most, nbytes)
        self.held += nbytes - old
        client = holding.client
        self.clients[client] += nbytes - old
        if not self.clients[client]:
            del self.clients[client]
        if holding.kept and holding.request in self.kept:
            self.kept[holding.request] += nbytes - old
        if nbytes < old and self.line:
            self.cond.notify_all()

    def _stop_work(self, holding):
        if holding.at_work:
            holding.at_work = False
            self.at_work -= 1
            if self.line:
                self.cond.notify_all()  # the first in turn may now go ahead

    def grant(self, draw):
        holding = draw.holding
        self._move(holding, draw.nbytes)
        holding.at_work = True
        self.at_work += 1
        self.limit = draw.limit

    def made(self, holding, nbytes):
        """The file holds ``nbytes``, made already: counted without waiting."""
        with self.cond:
            if not holding.closed:
                self._move(holding, nbytes)

    def keep(self, holding, nbytes):
        with self.cond:
            self._drain()
            if holding.closed:
                return
            self._stop_work(holding)
            self._move(holding, min(nbytes, holding.held))
            holding.kept = True
            # Its request is still at work: its answers wait for its other files.
            self.kept[holding.request] += holding.held

    def sending(self, request):
        """The request's files have all ended: its answers leave of themselves."""
        with self.cond:
            self.kept.pop(request, None)

    def end(self, holding):
        """Closes ``holding``; its memory is room for others once a large file's heap is
        trimmed."""
        with self.cond:
            self._drain()
            self._end(holding)

    def _end(self, holding):
        if holding.closed:
            return
        holding.closed = True
        self._stop_work(holding)
        if holding.kept and holding.request in self.kept:
            self.kept[holding.request] -= holding.held
            holding.kept = False
        if holding.most > TRIM_AFTER_BYTES and holding.held:
            _heap.trim_then(functools.partial(self._given_back, holding))
        else:
            self._move(holding, 0)

    def _given_back(self, holding):
        with self.cond:
            self._move(holding, 0)

    def _drain(self):
        # One at a time, not through ``end``: a request of a thousand files can leave as many.
        while self.dropped:
            self._end(self.dropped.pop())

    # Draws and turns.

    def try_draw(self, holding, nbytes, limit):
        """Whether ``holding`` could be raised to ``nbytes`` at once: it fits, and no file is in
        line for what is freed."""
        with self.cond:
            self._drain()
            if holding.closed:
                _cancel.check()
                return True
            if nbytes <= holding.held:
                return True
            if nbytes - holding.held > limit - self.held or self.line:
                return False
            self._move(holding, nbytes)
            if not holding.at_work:
                holding.at_work = True
                self.at_work += 1
            return True

    def draw(self, holding, nbytes, limit, share):
        """Draws ``nbytes`` for ``holding``, which gives back what it holds first, waiting in
        turn; the file's token, once set, ends the wait (``Cancelled``)."""
        if nbytes > limit:
            raise file_too_large(nbytes, limit)
        with self.cond:
            self._drain()
            if holding.closed:
                _cancel.check()
                return
            self._stop_work(holding)
            self._move(holding, 0)
            draw = _Draw(holding, nbytes, limit, share, next(self.drawn))
            if not self.line and nbytes <= limit - self.held:
                self.grant(draw)
                return
            self._join(draw)
            try:
                while True:
                    self._drain()
                    if holding.closed:
                        _cancel.check()
                        return
                    _cancel.check()
                    if self._may_draw(draw):
                        self.grant(draw)
                        return
                    self.cond.wait(SAFETY_SECONDS)
            finally:
                self._leave(draw)

    def _join(self, draw):
        # The oldest request's file first: a request that has begun keeps answers until it ends.
        client = draw.holding.client
        bisect.insort(self.line.setdefault(client, []), draw, key=_age)
        self.cond.notify_all()  # the first in turn may now wait on this file's request

    def _leave(self, draw):
        client = draw.holding.client
        draws = self.line[client]
        first = draws[0] is draw
        draws.remove(draw)
        if not draws:
            del self.line[client]
        elif first:
            # The client's turn is taken: it goes round to the end of the line.
            self.line[client] = self.line.pop(client)
        self.cond.notify_all()

    def _turn(self):
        """The draw whose turn it is: the oldest of the first client in the round that holds
        less than its share, or of the first client where all hold their share."""
        first = None
        for client, draws in self.line.items():
            draw = draws[0]
            if first is None:
                first = draw
            if draw.share is None or self.clients[client] < draw.share or len(self.line) == 1:
                return draw
        return first

    def _may_draw(self, draw):
        turn = self._turn()
        if turn is draw:
            if draw.nbytes <= draw.limit - self.held:
                return True
        if self.at_work:
            return False
        return self._going_ahead() is draw

    def _going_ahead(self):
        """With no file at work, the draw that goes ahead though it does not fit: where the
        first in turn waits on answers kept by requests whose next file waits too, the file of
        the oldest such request; else none (the answers being sent will leave)."""
        turn = self._turn()
        waiting = {}
        for draws in self.line.values():
            for draw in draws:
                request = draw.holding.request
                if self.kept.get(request) and request not in waiting:
                    waiting[request] = draw
        if turn.nbytes <= turn.limit - sum(self.kept[request] for request in waiting):
            return None
        return waiting[min(waiting)]


def _age(draw):
    return draw.holding.request, draw.order


_pool = _Pool()


def _dropped(holding):
    if not holding.closed:  # a holding ended as it should is not kept for the next look
        _pool.dropped.append(holding)


def held():
    """Bytes the files analysed at once in this process hold."""
    with _pool.cond:
        _pool._drain()
        return _pool.held


def _files_hold():
    with _pool.cond:
        return _pool.held, _pool.limit


_heap.count_files_with(_files_hold)


def wake():
    """Wakes the waiting files to look at their tokens: one was set."""
    with _pool.cond:
        if _pool.line:
            _pool.cond.notify_all()


_requests = itertools.count(1)


class RequestAnswers:
    """What the answers of one request's files will hold until the request's answer has left,
    against the request's byte budget and the process's memory. ``estimate(value)``, where
    given, is the bytes the answer of a file of this decoded value holds (else the generic
    estimate of ``_answer_size`` is used), and ``working(value)`` what its analysis holds at
    once meanwhile; ``client`` the request's client (any hashable; None for no client). Each
    file has its part (``start_file``); ``finished`` once the request's files have all ended,
    ``answered`` once its answer has left."""

    def __init__(self, estimate=None, working=None, client=None):
        self.estimate = estimate
        self.working = working
        self.client = client
        self.order = next(_requests)
        # Read once for the request.
        self.limit = _budget.process_bytes()
        self.share = client_bytes(self.limit) if client is not None else None
        self.held = 0
        self.files = []
        # Parts are charged on the threads that decode their files, ended by the file loop.
        self.lock = threading.Lock()

    def start_file(self):
        part = FileAnswer(self)
        self.files.append(part)
        return part

    def finished(self):
        """The request's files have all ended: its kept answers wait only to be sent."""
        _pool.sending(self.order)

    def answered(self):
        """The request's answer has left (or its connection was cut): its answers hold
        nothing."""
        _pool.sending(self.order)
        files, self.files = self.files, []
        for part in files:
            _pool.end(part.memory)

    def _take(self, nbytes, given_back=0):
        """Holds ``nbytes`` more in place of ``given_back``, within the limit; the lock held."""
        limit = _budget.request_bytes()
        total = self.held - given_back + nbytes
        if total > limit:
            raise RequestBytesExceeded(
                f"answers of this request, about {total} bytes with this file's, "
                f"exceed the limit of {limit} bytes per request")
        self.held = total


class FileAnswer:
    """One file's part of its request's answers, and of the memory of the files its process
    analyses at once (its states are in this module's docstring).

    ``unpickling(n)``: the pre-scan tells that unpickling makes ``n`` bytes; drawn, waiting in
    turn where it must, before anything is unpickled. ``decoded(...)``: the file's peak, drawn at
    once where it fits, else ``MustWait`` (the decoding ends, gives back all and calls
    ``wait_from_nothing``, then decodes again). ``grow(n)``: the analysis found ``n`` more bytes
    of answer; ``settle(n)``: the answer written holds ``n``; both counted without waiting.
    ``keep()``: the file succeeded, its answer waits to leave; ``give_back()``: it failed."""

    def __init__(self, request):
        self.request = request
        self.estimate = request.estimate
        self.working = request.working
        self.charged = 0  # the answer, as estimated then as written
        self.value = 0  # its decoded value
        self.at_work = 0  # the working memory of its analysis
        self.limit = None  # the file's byte budget, for what its analysis finds
        self.ended = False
        self.memory = Holding(request.client, request.order)
        self.memory.close_when_dropped(self)

    def _draw(self, nbytes):
        request = self.request
        _pool.draw(self.memory, nbytes, request.limit, request.share)

    def unpickling(self, nbytes):
        """What unpickling makes, drawn before it is made; nothing where the file holds as
        much (it waited for its peak already)."""
        if nbytes > self.memory.held:
            self._draw(nbytes)

    def decoded(self, value, answer, limit=None, working=0):
        """The decoded value holds ``value`` bytes, its answer at least ``answer`` (the part its
        shapes fix), its analysis ``working`` bytes at once: the file's peak is drawn at once,
        or ``MustWait`` raised; the whole within ``limit`` bytes (where given) as the analysis
        finds the rest."""
        peak = file_memory(value, working, answer)
        if peak > self.request.limit:
            raise file_too_large(peak, self.request.limit)
        if not _pool.try_draw(self.memory, peak, self.request.limit):
            self._take(0)
            raise MustWait(peak)
        self.value, self.at_work, self.limit = value, working, limit
        self._take(answer)
        if self.memory.held > peak:
            _pool.made(self.memory, peak)  # what the unpickling made beyond it is freed

    def wait_from_nothing(self, nbytes):
        """Gives back all the file holds and waits in turn for ``nbytes``."""
        self._draw(nbytes)

    def grow(self, nbytes):
        """The analysis made ``nbytes`` more of the answer (on the thread that made it): past
        the file's budget (FileBytesExceeded), the request's (RequestBytesExceeded) or the
        process's whole budget (ProcessBytesExceeded) the file fails at once."""
        request = self.request
        with request.lock:
            if self.ended:
                return
            total = file_memory(self.value, self.at_work, self.charged + nbytes)
            if self.limit is not None and total > self.limit:
                raise FileBytesExceeded(file_bytes_exceeded(total, self.limit))
            if total > request.limit:
                raise file_too_large(total, request.limit)
            request._take(nbytes)
            self.charged += nbytes
        if total > self.memory.held:
            _pool.made(self.memory, total)

    def settle(self, nbytes):
        """The file's answer was written: it holds ``nbytes``, whatever was estimated; past
        the request's limit the file fails."""
        if self.value + nbytes > self.memory.held:
            _pool.made(self.memory, self.value + nbytes)
        self._take(nbytes)

    def _take(self, nbytes):
        request = self.request
        with request.lock:
            if self.ended:
                return
            try:
                request._take(nbytes, given_back=self.charged)
            except RequestBytesExceeded:
                request.held -= self.charged
                self.charged = 0
                raise
            self.charged = nbytes

    def give_back(self):
        """The file failed, timed out or was cancelled: it holds nothing, and work still
        running for it charges nothing."""
        with self.request.lock:
            self.request.held -= self.charged
            self.charged = 0
            self.ended = True
        _pool.end(self.memory)

    def keep(self):
        """The file's entry is in the answer: its answer is held until it has left."""
        with self.request.lock:
            self.ended = True
        _pool.keep(self.memory, int(_budget.KEPT_FRACTION * self.charged))


# The answers of each file being analysed, by the file's cancellation token: the file's work
# finds them on whatever thread runs it, by the token of that thread.
_answers: dict = {}


def charge_found_to(token, answer):
    """The work of the file of ``token`` charges what it finds to ``answer`` (a FileAnswer, or
    None for nothing) until ``stop_charging(token)``."""
    if answer is not None:
        _answers[token] = answer


def stop_charging(token):
    _answers.pop(token, None)


def found(nbytes):
    """The analysis of the file this thread works for made ``nbytes`` more of its answer, a
    part whose size depends on what it found: charged to the file's answer, where it keeps one."""
    answer = _answers.get(_cancel.current()) if _answers else None
    if answer is not None:
        answer.grow(nbytes)


def _after_fork_in_child():
    global _pool
    _pool = _Pool()  # the files and threads that held it are not in the child


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
