"""Connection limits of the HTTP server: a deadline for each request head, a deadline for
each stretch of silence within a request body, a floor on the rate at which a body arrives, a
floor on the rate at which a client takes an answer that waits for it, and a cap on open
connections kept below the file-descriptor limit."""
import asyncio
import functools
import logging
import resource
import time
import weakref

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

from . import socket_queues
from .printable import printable
from .send_floor import SendFloor

DEFAULT_HEAD_TIMEOUT = 10.0
DEFAULT_KEEP_ALIVE_TIMEOUT = 5.0
DEFAULT_BODY_TIMEOUT = 30.0
# Bytes per second a request body must bring on average over each body timeout; a client
# dripping a byte now and then would otherwise hold its connection for ever.
DEFAULT_MIN_BODY_RATE = 1024.0
# An answer the client leaves waiting must be taken at this many bytes per second on average:
# an answer nobody reads would otherwise hold its memory for as long as its connection stays
# open. The client may fall behind that rate by the rate's bytes of a send timeout, or by its
# receive buffer where that is more: the system tells of what a client reads only as its window
# opens again, in steps of tens of kilobytes, which a client reading steadily at a little over
# the rate makes a minute apart. The buffer counts for at most SEND_WINDOWS_MAX send timeouts,
# so that a client that never reads is cut within that many.
DEFAULT_SEND_TIMEOUT = 30.0
DEFAULT_MIN_SEND_RATE = 1024.0
SEND_WINDOWS_MAX = 4
# Refusals less than this many seconds apart are one burst, logged once.
BURST_GAP = 5.0
# While an answer is still leaving, whether it has left is checked this often.
SENT_POLL = 0.1
# A timer this many seconds late means the process was stopped or starved meanwhile.
STALL = 1.0

_BUSY_BODY = b'{"detail":"too many open connections"}'
# Seconds a client turned away at the connection cap is asked to wait before it tries again,
# as long as a request turned away by the service's request limit.
BUSY_RETRY_AFTER = 5
_BUSY = (b"HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
         b"content-length: %d\r\nretry-after: %d\r\nconnection: close\r\n\r\n%s"
         % (len(_BUSY_BODY), BUSY_RETRY_AFTER, _BUSY_BODY))

_TIMEOUT_BODY = b'{"detail":"request body timed out"}'
_TIMEOUT = (b"HTTP/1.1 408 Request Timeout\r\ncontent-type: application/json\r\n"
            b"content-length: %d\r\nconnection: close\r\n\r\n%s" % (len(_TIMEOUT_BODY), _TIMEOUT_BODY))

logger = logging.getLogger("uvicorn.error")


# The server raises its soft descriptor limit towards this, within the hard limit: room for
# bursts of connections, while the connection cap keeps their memory modest.
FD_LIMIT_TARGET = 16384


def raise_fd_limit(target=FD_LIMIT_TARGET) -> int:
    """Raises the soft descriptor limit to ``target`` where the hard limit allows and it is
    lower; returns the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = target if hard == resource.RLIM_INFINITY else min(target, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        except (ValueError, OSError):
            pass
    return _fd_limit()


def _fd_limit() -> int:
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return 1 << 20 if soft == resource.RLIM_INFINITY else soft


def accept_batch() -> int:
    """Listen queue, and so the most connections the event loop accepts in one pass before
    any of them reaches the protocol (where refused ones are closed): a sixteenth of the
    descriptor limit, within 16 and 2048."""
    return min(2048, max(16, _fd_limit() // 16))


def fd_connection_cap() -> int:
    """Open connections the process can hold while keeping descriptors for everything else:
    the sockets accepted but not yet refused (four accept passes) and what the process
    opens itself (listening sockets, spooled uploads, logs, libraries: an eighth of the
    descriptor limit, at least 64)."""
    soft = _fd_limit()
    return max(1, soft - 4 * accept_batch() - max(64, soft // 8))


class _Bursts:
    """Logs the first of each burst of like events (less than BURST_GAP seconds apart)."""

    def __init__(self, level, message):
        self.level, self.message = level, message
        self.last = -float("inf")

    def note(self, *args):
        now = time.monotonic()
        if now - self.last > BURST_GAP:
            logger.log(self.level, self.message, *args)
        self.last = now


_refusals = _Bursts(logging.WARNING, "Connection limit of %d open connections reached: "
                                     "refusing new connections until some close")
_accept_failures = _Bursts(logging.ERROR, "Out of file descriptors: new connections wait (%s)")
_guarded_loops: "weakref.WeakSet[asyncio.AbstractEventLoop]" = weakref.WeakSet()


def _guard_accept_errors(loop):
    """Should descriptors run out all the same, the event loop reports every failed accept
    of a pass with a traceback, and retries each a second later: one line per burst here."""
    if loop in _guarded_loops:
        return
    _guarded_loops.add(loop)
    previous = loop.get_exception_handler()

    def handler(loop, context):
        if context.get("message") == "socket.accept() out of system resource":
            _accept_failures.note(context.get("exception"))
        elif previous is not None:
            previous(loop, context)
        else:
            loop.default_exception_handler(context)

    loop.set_exception_handler(handler)


class GuardedH11Protocol(H11Protocol):
    """uvicorn's HTTP/1.1 protocol with four guards. A connection must send a complete
    request head within ``head_timeout`` seconds of being opened or of its previous
    response, else it is closed (idle keep-alive connections close earlier, after the
    server's keep-alive timeout, counted from when the answer has left, so that it is never
    shorter than the idle time the client sees). A request body that brings no new bytes for
    ``body_timeout`` seconds while the server waits for them gets 408 and its connection is
    closed; so does a body that brings fewer than ``min_body_rate`` bytes per second on
    average over any of the successive stretches of ``body_timeout`` seconds from its start
    (a stretch in which the server stopped reading is not held against it; a rate of 0
    switches this guard off). An answer that waits for the client (more of it is written than
    the connection's buffer holds) must be taken at ``min_send_rate`` bytes per second on
    average while it waits, the client falling behind by no more than its allowance (the
    rate's bytes of ``send_timeout`` seconds, or twice the most the client took at once where
    that is more, up to SEND_WINDOWS_MAX times as much); with a rate of 0, at least a byte per
    ``send_timeout`` seconds: else the connection is cut, and the answer's memory let go, also
    while the connection closes after its answer. A connection opened while
    ``max_connections`` are open gets a canned 503 and is closed at once, before anything is
    read from it. No deadline closes a connection, nor judges a body, while bytes the client
    sent wait unread: after a stall of the process its timers can run before the reads that
    came meanwhile. When the server stops, a request that has begun to come is served, and
    its connection closed after it."""

    def __init__(self, config, server_state, app_state, _loop=None, *,
                 head_timeout=DEFAULT_HEAD_TIMEOUT, body_timeout=DEFAULT_BODY_TIMEOUT,
                 max_connections=None, min_body_rate=DEFAULT_MIN_BODY_RATE,
                 send_timeout=DEFAULT_SEND_TIMEOUT, min_send_rate=DEFAULT_MIN_SEND_RATE):
        super().__init__(config, server_state, app_state, _loop)
        self.send_timeout = send_timeout
        self.min_send_rate = min_send_rate
        self.send_floor = None
        self.send_cycle = None
        self.head_timeout = head_timeout
        self.body_timeout = body_timeout
        self.max_connections = max_connections
        self.min_body_rate = min_body_rate
        self.head_timer = None
        self.head_after_sent = False
        self.body_timer = None
        self.rate_timer = None
        self.stretch_bytes = 0
        self.stretch_paused = False
        self.refused = False
        _guard_accept_errors(self.loop)

    def connection_made(self, transport):
        if self.max_connections is not None and len(self.connections) >= self.max_connections:
            self.refused = True
            _refusals.note(self.max_connections)
            transport.write(_BUSY)
            transport.close()
            return
        super().connection_made(transport)
        self.send_floor = SendFloor(self.loop, transport, self.send_timeout, self.min_send_rate,
                                    SEND_WINDOWS_MAX, self._cut_unread)
        self._watch_head()

    def data_received(self, data):
        if self.refused:
            return
        super().data_received(data)
        if self.cycle is not self.send_cycle:
            self.send_cycle = self.cycle
            self.send_floor.answer_began()
        self._watch_head()
        self._watch_body(len(data))

    def connection_lost(self, exc):
        if self.refused:
            return
        self.head_timer = _cancelled(self.head_timer)
        self.body_timer = _cancelled(self.body_timer)
        self.rate_timer = _cancelled(self.rate_timer)
        self.send_floor.stop()
        super().connection_lost(exc)

    def pause_writing(self):
        super().pause_writing()
        if not self.refused:
            self.send_floor.paused()

    def resume_writing(self):
        super().resume_writing()
        if not self.refused:
            self.send_floor.resumed_writing()

    def shutdown(self):
        # A request that has begun to come when the server stops (part of its head read, or
        # waiting unread) was sent before the stop: it is served, and its connection closed
        # after the answer, rather than dropped unanswered.
        idle = self.cycle is None or self.cycle.response_complete
        if idle and self.conn.their_state is h11.IDLE and not self.transport.is_closing() \
                and (self.conn.trailing_data[0] or self._unread_waiting()):
            self.deadline = time.monotonic()  # no keep-alive for it
            return
        super().shutdown()

    def _cut_unread(self, taken, waited):
        scope = self.scope or {}
        logger.warning("Closed the connection of %s (%s %s): its client took %d bytes of the "
                       "answer in %.1f s, below %g bytes per second", _peer(self.client),
                       scope.get("method", "-"), printable(scope.get("path", "-")), taken,
                       waited, self.min_send_rate)
        # Cut at once: a close would wait for the client to take what is buffered. The
        # application's sends then return, and its answer is let go; with a linger of 0 the
        # system drops its send queue too (megabytes) and resets the connection.
        socket_queues.drop_on_close(self.transport.get_extra_info("socket"))
        self.transport.abort()

    def on_response_complete(self):
        super().on_response_complete()
        if self.timeout_keep_alive_task is not None and self.transport.get_write_buffer_size():
            self.timeout_keep_alive_task.cancel()
            self.timeout_keep_alive_task = self.loop.call_later(SENT_POLL, self._keep_alive_once_sent)
        self._watch_head()

    def _keep_alive_once_sent(self):
        # Held in uvicorn's keep-alive slot, so that a new request cancels it as it would
        # cancel the keep-alive timer.
        self.timeout_keep_alive_task = None
        if not self._idle():
            return
        if self.transport.get_write_buffer_size():
            self.timeout_keep_alive_task = self.loop.call_later(SENT_POLL, self._keep_alive_once_sent)
        else:
            self.timeout_keep_alive_task = self.loop.call_later(self.timeout_keep_alive,
                                                                self.timeout_keep_alive_handler)

    def timeout_keep_alive_handler(self):
        # An idle close only closes a connection with nothing received.
        if self._unread_waiting():
            self.timeout_keep_alive_task = self.loop.call_later(SENT_POLL,
                                                                self.timeout_keep_alive_handler)
        else:
            super().timeout_keep_alive_handler()

    def _unread_waiting(self):
        # After a stall of the process, its timers can run before the reads of what came
        # meanwhile (a poll cut short by the stall reports nothing): the next turn reads it.
        unread = socket_queues.unread(self.transport.get_extra_info("socket"))
        return bool(unread) and self.transport.is_reading()

    def _idle(self):
        return (self.conn.their_state is h11.IDLE and not self.transport.is_closing()
                and (self.cycle is None or self.cycle.response_complete))

    def _watch_head(self):
        # The deadline runs from the moment the connection starts waiting for a head;
        # bytes of an incomplete head do not extend it.
        if self._idle():
            if self.head_timer is None:
                self.head_timer = self.loop.call_later(self._head_wait(), self._head_timed_out)
        else:
            self.head_timer = _cancelled(self.head_timer)

    def _head_wait(self):
        # A connection waits for its next head once its answer has left, until then its
        # deadline does not run.
        self.head_after_sent = bool(self.transport.get_write_buffer_size())
        return SENT_POLL if self.head_after_sent else self.head_timeout

    def _head_timed_out(self):
        self.head_timer = None
        if not self._idle():
            return
        unread = self._unread_waiting()
        if self.head_after_sent or unread:
            self.head_timer = self.loop.call_later(SENT_POLL if unread else self._head_wait(),
                                                   self._head_timed_out)
        else:
            self._close()

    def _watch_body(self, received=0):
        # Every read within a body is progress and starts the silence deadline afresh; the
        # stretches of the rate floor run from the body's first read.
        self.body_timer = _cancelled(self.body_timer)
        if self.conn.their_state is not h11.SEND_BODY or self.transport.is_closing():
            self.rate_timer = _cancelled(self.rate_timer)
            return
        self.body_timer = self.loop.call_later(self.body_timeout, self._body_timed_out)
        if self.min_body_rate > 0 and self.rate_timer is None:
            self._start_stretch()
        self.stretch_bytes += received
        self.stretch_paused = self.stretch_paused or self._not_reading()

    def _not_reading(self):
        # The application has not asked for more yet: a wait that is not the client's.
        return self.flow.read_paused or self.cycle.waiting_for_100_continue

    def _start_stretch(self):
        self.stretch_bytes = 0
        self.stretch_paused = False
        self.rate_timer = self.loop.call_later(self.body_timeout, self._stretch_ended)

    def _stretch_ended(self):
        stalled = _late(self.loop, self.rate_timer)
        self.rate_timer = None
        if self.conn.their_state is not h11.SEND_BODY or self.transport.is_closing():
            return
        slow = self.stretch_bytes < self.min_body_rate * self.body_timeout
        if slow and not (self.stretch_paused or self._not_reading() or stalled
                         or self._unread_waiting()):
            self._time_out_body()
        else:
            self._start_stretch()

    def _body_timed_out(self):
        stalled = _late(self.loop, self.body_timer)
        self.body_timer = None
        if self.conn.their_state is not h11.SEND_BODY or self.transport.is_closing():
            return
        if self._not_reading() or stalled or self._unread_waiting():
            self._watch_body()
            return
        self._time_out_body()

    def _time_out_body(self):
        cycle = self.cycle
        if not cycle.response_started:
            self.transport.write(_TIMEOUT)
        # The application reading the body sees the client gone; what it answers goes nowhere.
        cycle.disconnected = True
        cycle.message_event.set()
        self._close()

    def _close(self):
        try:
            self.conn.send(h11.ConnectionClosed())
        except h11.LocalProtocolError:
            pass
        self.transport.close()


def _peer(client):
    return "%s:%d" % client if client else "an unknown peer"


def _late(loop, timer):
    """Whether ``timer`` runs so late that the process cannot have been running: a deadline
    that passed meanwhile is not the client's."""
    return loop.time() - timer.when() > STALL


def _cancelled(timer):
    if timer is not None:
        timer.cancel()
    return None


def protocol_factory(head_timeout=DEFAULT_HEAD_TIMEOUT, max_connections=None,
                     body_timeout=DEFAULT_BODY_TIMEOUT, min_body_rate=DEFAULT_MIN_BODY_RATE,
                     send_timeout=DEFAULT_SEND_TIMEOUT, min_send_rate=DEFAULT_MIN_SEND_RATE):
    """The protocol class for uvicorn's ``http`` setting (picklable, for worker processes).
    ``max_connections`` defaults to, and is never above, ``fd_connection_cap()``;
    ``min_body_rate`` and ``min_send_rate`` are in bytes per second, 0 for no floor."""
    cap = fd_connection_cap()
    max_connections = cap if max_connections is None else min(max_connections, cap)
    return functools.partial(GuardedH11Protocol, head_timeout=head_timeout,
                             body_timeout=body_timeout, max_connections=max_connections,
                             min_body_rate=min_body_rate, send_timeout=send_timeout,
                             min_send_rate=min_send_rate)
