"""The floor on the rate at which a client takes an answer that waits for it.

The client is judged on the bytes it has acknowledged (where the system tells them, else on
what leaves the connection's buffers while the application writes nothing), as a balance: it
starts at the client's allowance, gains what the client takes, loses the floor's bytes for each
second the answer waits, never exceeds the allowance, and the client is cut once it is below
zero. The allowance is the floor's bytes of one send timeout, or twice the most the client has
taken at once (a window of its receive buffer) where that is more, within ``windows_max`` send
timeouts' worth: what a client reads is acknowledged only as its window opens again, in steps up
to its whole buffer, and a window that opens while the system waits between its probes of a
closed one (ever longer apart, up to two minutes) is seen only at the next probe."""
from . import socket_queues


class SendFloor:
    def __init__(self, loop, transport, timeout, rate, windows_max, on_slow):
        self.loop, self.transport = loop, transport
        self.timeout, self.rate, self.windows_max = timeout, rate, windows_max
        self.on_slow = on_slow  # called with (bytes taken, seconds waited) as the cut is due
        self.poll = min(1.0, timeout / 4)
        self.timer = None
        self.waiting = False  # more of the answer is written than the buffer holds
        self.resumed = False
        self.answer_mark = None  # bytes acknowledged as the present answer began
        self.window = self.balance = 0
        self.last = self.polled = self.progress = self.began = self.taken = 0

    def _sock(self):
        return self.transport.get_extra_info("socket")

    def _acked(self):
        return socket_queues.acked(self._sock())

    def _unsent(self):
        return self.transport.get_write_buffer_size() + (socket_queues.unsent(self._sock()) or 0)

    def answer_began(self):
        self.answer_mark = self._acked()

    def allowance(self):
        # The window opens again in steps up to the whole receive buffer, twice the window
        # the system advertises (some of the buffer goes to its own bookkeeping).
        budget = self.rate * self.timeout
        return min(self.windows_max * budget, max(budget, 2 * self.window))

    def paused(self):
        self.waiting = True
        if self.timer is None:
            self._begin()

    def resumed_writing(self):
        self.waiting = False
        self.resumed = True

    def stop(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def _begin(self):
        now = self.loop.time()
        acked = self._acked()
        # What the client took of this answer before it waited: a window of its receive
        # buffer at least, unless it reads faster than it is judged on.
        before = acked - self.answer_mark if acked is not None and self.answer_mark is not None else 0
        self.window = before
        self.balance = self.allowance()
        self.last = acked if acked is not None else self._unsent()
        self.polled = self.progress = self.began = now
        self.taken = 0
        self.resumed = False
        self.timer = self.loop.call_later(self.poll, self._polled)

    def _took(self):
        acked = self._acked()
        if acked is not None:
            took, self.last = acked - self.last, acked
            return took
        unsent = self._unsent()
        # The application wrote more since the buffer drained: the client took at least the
        # drain, which refills its allowance.
        took = self.allowance() if self.resumed else max(0, self.last - unsent)
        self.last, self.resumed = unsent, False
        return took

    def _polled(self):
        self.timer = None
        if not self.transport.get_write_buffer_size():
            return  # nothing of the answer waits: the next wait is judged afresh
        now = self.loop.time()
        # A stall of the whole process (the timer late) is not held against the client.
        elapsed = min(now - self.polled, 2 * self.poll)
        self.polled = now
        took = self._took()
        if took:
            self.progress = now
            self.window = max(self.window, took)
            self.taken += took
        charged = self.rate * elapsed if self.waiting else 0.0
        self.balance = min(self.allowance(), self.balance + took - charged)
        if self.waiting and self._too_slow(now):
            self.on_slow(self.taken, now - self.began)
        else:
            self.timer = self.loop.call_later(self.poll, self._polled)

    def _too_slow(self, now):
        if self.rate > 0:
            return self.balance < 0
        return now - self.progress >= self.timeout
