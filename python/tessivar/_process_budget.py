"""What the files analysed at once in a process hold together, against one budget.

Each file draws its bytes from the process's budget as they become certain, before the work
that makes them: what its unpickling makes before it is unpickled, then its decoded value with
the working memory of its analysis and its answer, then what was really written (that is
counted as it is, being made already). It gives them all back as it ends, however it ends.

A draw that does not fit waits for room, polling its file's token, so that the file's time
budget bounds the wait. Draws are served in the order they came, those of files already holding
memory first (their end is what gives memory back): a large file is not passed by a stream of
small ones, and a small one behind a large one waits only until the files before it have had
room. A draw that can never fit fails its file at once: one larger than the whole budget, and
one at the head of the line while every file holding memory is itself waiting for more.

A file that held much memory has the heap trimmed after it (``brenmoor.memory``), and its memory
is room for others once that is done: the heap settings of a server keep freed blocks for
reuse, which after such files would keep gigabytes the budget no longer counts.
"""
import collections
import functools
import os
import threading
import weakref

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


class Share:
    """The bytes one file holds of the process's budget."""

    __slots__ = ("held", "most", "closed", "__weakref__")

    def __init__(self):
        self.held = 0
        self.most = 0
        self.closed = False

    def set(self, nbytes, limit, wait=True):
        """The file holds ``nbytes``, of at most ``limit`` for the process: more than it held is
        waited for, unless ``wait`` is false (memory already made); less gives the rest back.
        Nothing once the share is closed."""
        _pool.set(self, nbytes, limit, wait)

    def close(self):
        """The file ended: it holds nothing, and later draws count nothing."""
        pool = _pool
        with pool.cond:
            pool.end(self)

    def close_when_dropped(self, owner):
        """Closes the share once ``owner`` is freed, should whoever ends it never do so: at
        the process's next draw, since a collection may free it on any thread at any time."""
        weakref.finalize(owner, _dropped, self)


class _Pool:
    def __init__(self):
        # Reentrant: where the heap cannot be trimmed, a file's end gives its memory back at once.
        self.cond = threading.Condition(threading.RLock())
        self.held = 0
        self.holders = 0  # shares holding bytes
        self.stalled = 0  # of them, those waiting for more
        self.growing = collections.deque()  # waiting draws of shares that hold bytes
        self.entering = collections.deque()  # waiting draws of shares that hold none
        self.dropped = []  # shares to close whose file was freed unended

    def _move(self, share, nbytes):
        old, share.held = share.held, nbytes
        share.most = max(share.most, nbytes)
        self.held += nbytes - old
        self.holders += (nbytes > 0) - (old > 0)
        if nbytes < old:
            self.cond.notify_all()

    def end(self, share):
        """Closes ``share``; the lock held. The memory of a large file is room for others once
        the heap has given it back to the system."""
        self._drain()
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
        while self.dropped:
            self.end(self.dropped.pop())

    def _head(self):
        line = self.growing or self.entering
        return line[0] if line else None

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
            growing = share.held > 0
            ahead = self.growing if growing else self.growing or self.entering
            if not ahead and self.held - share.held + nbytes <= limit:
                self._move(share, nbytes)
                return
            line = self.growing if growing else self.entering
            line.append(share)
            self.stalled += growing
            self.cond.notify_all()  # the head may now wait on files that all wait
            try:
                self._wait_turn(share, nbytes, limit)
            finally:
                line.remove(share)
                self.stalled -= growing
                self.cond.notify_all()

    def _wait_turn(self, share, nbytes, limit):
        """Waits until ``share`` is first in line and ``nbytes`` fit, then draws them; the lock
        held, and let go while waiting."""
        while True:
            self._drain()
            if share.closed:
                _cancel.check()
                return
            if self._head() is share:
                total = self.held - share.held + nbytes
                if total <= limit:
                    self._move(share, nbytes)
                    return
                if self.holders == self.stalled:
                    raise ProcessBytesExceeded(
                        f"memory of the files analysed at once, about {total} bytes with this "
                        f"file's, exceeds the limit of {limit} bytes per process")
            self.cond.wait(POLL_SECONDS)
            _cancel.check()


_pool = _Pool()


def _dropped(share):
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
