"""What bounds the analysis of one request's files as a whole: the request's time budget, and
its client, whose leaving cancels the work still to do for an answer no one will read.

A file under way when either ends is cancelled as the file loop cancels its work (its token
set, its loops stopping at their next check) and gets its failure entry at once; the files
after it get theirs without being started, so that the request's place is freed at once.
"""
import asyncio

from tessivar import _budget, _core

_Cancelled = _core.cancel.Cancelled


class RequestWork:
    """The bounds of one request's files: its time budget from now, and ``client`` (an
    object with its ``gone`` future, or None for a script)."""

    def __init__(self, client=None):
        self.seconds = _budget.request_seconds()
        self.deadline = asyncio.get_running_loop().time() + self.seconds
        self.gone = None if client is None else client.gone

    def check(self):
        """Raises the failure of a file that would start now, where the request is over."""
        if self._gone() or asyncio.get_running_loop().time() >= self.deadline:
            raise self._ended()

    def _gone(self):
        return self.gone is not None and self.gone.done()

    def _ended(self):
        """The failure of a file of the request once it is over."""
        return _Cancelled("analysis cancelled") if self._gone() else \
            _budget.RequestTimeExceeded(self.seconds)

    async def run(self, work):
        """The value of ``work`` (a coroutine: one file's analysis), which is cancelled, and
        raises the file's failure, once the client has gone or the request's time has passed."""
        task = asyncio.ensure_future(work)
        waits = {task} if self.gone is None else {task, self.gone}
        left = self.deadline - asyncio.get_running_loop().time()
        try:
            await asyncio.wait(waits, timeout=max(left, 0), return_when=asyncio.FIRST_COMPLETED)
        finally:
            ended = task.done()
            if not ended:
                task.cancel()
        if not ended:
            await asyncio.wait({task})  # the file's own ending: its token set, its upload let go
            if task.cancelled():
                raise self._ended()
        return task.result()  # a cancellation of the file's own passes through
