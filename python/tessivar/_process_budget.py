"""The memory rule of a process: what its files hold, whose, and who waits.

A file draws from the process's budget what it holds, when it holds it, before the work that
makes it (the sizes are ``_answer_size``'s estimates, the steps ``_budget.FileAnswer``'s):
  1. what the unpickling of its upload makes, before it is unpickled;
  2. its decoded value (a record many qubits share counted once, as memory holds it), the
     working memory of the qubits in flight, and its answer's record as the analysis builds it;
  3. its value and its answer as it is written, the working memory let go;
  4. once it has ended well, its answer as its request keeps it, until the request is answered.
What the analysis found, already made, is counted without waiting; a file that ends gives back
all it holds, however it ends. An upload's own bytes are no file's draw: a large one is read
through a mapping of its spooled file (pages the system may drop), unmapped once decoded.

A draw that does not fit waits for room, polling its file's token, so that the file's time
budget bounds the wait. Of the waiting draws, the first in line is one within its client's share
(the clients as the request places count them), then one of a file already holding memory
(its end is what gives memory back), then the oldest; what is freed is kept for it until it
fits, while a draw that fits in the room nobody keeps is had at once. A client holds at most
its share of the budget (its share of the request places) while another client's draw waits.
A draw fails at once where it can never fit: one larger than the whole budget, or one first in
line where every file at work is itself waiting and no waiting draw fits.

A file that held much memory has the heap trimmed after it (``_heap``), and its memory
is room for others once that is done: the heap settings of a server keep freed blocks for
reuse, which after such files would keep gigabytes the budget no longer counts.
"""
import collections
import functools
import itertools
import os
import threading
import weakref

from . import _admission
from . import _heap as memory
from ._core import cancel as _cancel

# Seconds between two looks at the file's token while a draw waits.
POLL_SECONDS = 0.02
# A file that held more than the heap keeps free on top of a thread's heap has the heap trimmed
# as it ends: its freed blocks amid others would stay otherwise. A trim takes well under a
# millisecond where little is free, some 50 ms per gigabyte given back.
TRIM_AFTER_BYTES = memory.TRIM_THRESHOLD


class ProcessBytesExceeded(ValueError):
    """A file's memory cannot be had within the process's budget."""


class Holding:
    """The bytes one file holds of the process's budget, for its ``client`` (any hashable that
    tells the request's client apart; None for a caller that is no client of a server)."""

    __slots__ = ("held", "most", "closed", "kept", "client", "__weakref__")

    def __init__(self, client=None):
        self.held = 0
        self.most = 0
        self.closed = False
        self.kept = False  # its analysis is over; what it holds is its answer, kept by its request
        self.client = client

    def set(self, nbytes, limit, wait=True):
        """The file holds ``nbytes``, of at most ``limit`` for the process: more than it held is
        waited for, unless ``wait`` is false (memory already made); less gives the rest back.
        Nothing once the share is closed."""
        _pool.set(self, nbytes, limit, wait)

    def keep(self, nbytes):
        """The file's analysis ended and its answer, of ``nbytes``, waits in its request: held
        until ``close``, counted as memory no file at work will give back."""
        _pool.keep(self, nbytes)

    def close(self):
        """The file ended, and its request no longer holds its answer: it holds nothing, and
        later draws count nothing."""
        pool = _pool
        with pool.cond:
            pool.end(self)

    def close_when_dropped(self, owner):
        """Closes the share once ``owner`` is freed, should whoever ends it never do so: at
        the process's next draw, since a collection may free it on any thread at any time."""
        weakref.finalize(owner, _dropped, self)


def client_bytes(limit):
    """Bytes of a process budget of ``limit`` that one client may hold while other clients'
    draws wait: its share of the request places; None where clients have no share."""
    share, places = _admission.client_places()
    return limit * share // places if share else None


class _Draw:
    __slots__ = ("share", "nbytes", "order")

    def __init__(self, share, nbytes, order):
        self.share, self.nbytes, self.order = share, nbytes, order


class _Pool:
    def __init__(self):
        # Reentrant: where the heap cannot be trimmed, a file's end gives its memory back at once.
        self.cond = threading.Condition(threading.RLock())
        self.held = 0
        self.working = 0  # shares at work holding bytes (kept answers are not at work)
        self.stalled = 0  # of them, those waiting for more
        self.clients = collections.Counter()  # bytes held by each client holding any
        self.waiting = []  # draws waiting for room
        self.drawn = itertools.count()
        self.keeper = None  # the draw what is freed is kept for, until it fits
        self.kept = 0
        self.dropped = []  # shares to close whose file was freed unended

    def _at_work(self, share):
        return share.held > 0 and not share.kept

    def _move(self, share, nbytes):
        old, share.held = share.held, nbytes
        share.most = max(share.most, nbytes)
        was = old > 0 and not share.kept
        self.held += nbytes - old
        self.working += self._at_work(share) - was
        self.clients[share.client] += nbytes - old
        if not self.clients[share.client]:
            del self.clients[share.client]
        if nbytes < old:
            if self.waiting:
                # Kept for the first in line, however often the first changes, up to the most
                # a waiting draw needs.
                most = max(d.nbytes - d.share.held for d in self.waiting)
                self.kept = min(self.kept + old - nbytes, most)
            self.cond.notify_all()

    def keep(self, share, nbytes):
        with self.cond:
            self._drain()
            if share.closed:
                return
            self._move(share, min(nbytes, share.held))
            if self._at_work(share):
                self.working -= 1
            share.kept = True
            self.cond.notify_all()  # a draw may now wait on no file at work

    def end(self, share):
        """Closes ``share``; the lock held. The memory of a large file is room for others once
        the heap has given it back to the system."""
        self._drain()
        self._end(share)

    def _end(self, share):
        if share.closed:
            return
        share.closed = True
        if share.most > TRIM_AFTER_BYTES:
            memory.trim_then(functools.partial(self._given_back, share))
        else:
            self._move(share, 0)

    def _given_back(self, share):
        with self.cond:
            self._move(share, 0)

    def _drain(self):
        # One at a time, not through ``end``: a request of a thousand files can leave as many.
        while self.dropped:
            self._end(self.dropped.pop())

    def set(self, share, nbytes, limit, wait):
        with self.cond:
            self._drain()
            if share.closed:
                # A file ended before its work did: the work stops here if it was cancelled,
                # rather than go on uncounted.
                _cancel.check()
                return
            if nbytes <= share.held or not wait:
                self._move(share, nbytes)
                return
            if nbytes > limit:
                raise ProcessBytesExceeded(
                    f"memory of this file, about {nbytes} bytes, exceeds the limit of {limit} "
                    "bytes per process")
            draw = _Draw(share, nbytes, next(self.drawn))
            if self._may_draw(draw, limit):
                self._move(share, nbytes)
                return
            at_work = self._at_work(share)
            self.waiting.append(draw)
            self.stalled += at_work
            self.cond.notify_all()  # the others may now wait on files that all wait
            try:
                self._wait_turn(draw, limit)
            finally:
                self.waiting.remove(draw)
                self.stalled -= at_work
                if self.keeper is draw:
                    self.keeper = None
                if not self.waiting:
                    self.kept = 0
                self.cond.notify_all()

    def _over_share(self, draw, limit):
        """Whether the draw takes its client past its share of ``limit`` while another client's
        draw waits."""
        share = client_bytes(limit)
        if share is None:
            return False
        client = draw.share.client
        if self.clients[client] + draw.nbytes - draw.share.held <= share:
            return False
        return any(other.share.client != client for other in self.waiting)

    def _rank(self, draw, limit):
        # Draws within their client's share first, then those of files at work (their end is
        # what gives memory back), then in the order they came.
        return (self._over_share(draw, limit), not self._at_work(draw.share), draw.order)

    def _may_draw(self, draw, limit):
        """Whether ``draw`` may be had now; the lock held."""
        extra = draw.nbytes - draw.share.held
        room = limit - self.held
        if self.working == self.stalled and self.waiting:
            # No file at work will give memory back: whatever fits is had, the first in line
            # first, what is kept and the clients' shares aside.
            first = min((d for d in self.waiting if d.nbytes - d.share.held <= room),
                        key=lambda d: self._rank(d, limit), default=draw)
            return first is draw and extra <= room
        if self.keeper is not draw:
            room -= self.kept
        return extra <= room and not self._over_share(draw, limit)

    def _choose_keeper(self, limit):
        """The draw what is freed is kept for: the first in line, once it does not fit."""
        self.keeper = min(self.waiting, key=lambda d: self._rank(d, limit), default=None)

    def _wait_turn(self, draw, limit):
        """Waits until ``draw`` may be had, then draws it; the lock held, and let go while
        waiting."""
        share = draw.share
        while True:
            self._drain()
            if share.closed:
                _cancel.check()
                return
            self._choose_keeper(limit)
            if self._may_draw(draw, limit):
                if self.keeper is draw:
                    self.kept = max(0, self.kept - (draw.nbytes - share.held))
                self._move(share, draw.nbytes)
                return
            if self.working == self.stalled and self.keeper is draw and not any(
                    d.nbytes - d.share.held <= limit - self.held for d in self.waiting):
                total = self.held - share.held + draw.nbytes
                raise ProcessBytesExceeded(
                    f"memory of the files analysed at once, about {total} bytes with this "
                    f"file's, exceeds the limit of {limit} bytes per process")
            self.cond.wait(POLL_SECONDS)
            _cancel.check()


_pool = _Pool()


def _dropped(share):
    if not share.closed:  # a share ended as it should is not kept for the next draw
        _pool.dropped.append(share)


def held():
    """Bytes the files analysed at once in this process hold."""
    with _pool.cond:
        _pool._drain()
        return _pool.held


def _after_fork_in_child():
    global _pool
    _pool = _Pool()  # the files and threads that held it are not in the child


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
