"""The steps of the file loop that run off the event loop, and the packing of a record.

A record is packed as the loop always packed it: its plain text for the log, then the value
that a strict JSON round trip (``json.dumps`` with ``ensure_ascii`` false, ``allow_nan`` false
and compact separators, then ``json.loads``) gives back, marked "status" "success". Plain
records are written and copied by the core in one walk each; any other value takes the
standard library's road, so results and error texts are the standard ones. A plain dict record
is walked once for its log text, its JSON bytes and its copy; the loop's list of entries keeps
those bytes and offers the list's JSON bytes to whoever sends it (``__json_bytes__``), reusing
each entry's bytes while the entry is unchanged.

Each file's work runs under a cancellation token of its own (``tessivar._core.cancel``): when
the file's time budget runs out, or the request awaiting it is cancelled, the token is set and
the core's loops working for that file stop at their next check.
"""

import asyncio
import contextvars
import functools
import inspect
import json
import traceback

from brenmoor.uploads import release

from tessivar import (_admission, _answer_size, _budget, _core, _nonfinite, _parallel,
                      _process_budget)

from ._taskfile import decode_task_file

_text = _core.text

_OFF_LOOP = "_tessivar_off_loop"
_ROUTE = "_tessivar_route"


def off_loop(handler):
    """Marks a coroutine function whose body awaits nothing, so that the file loop may run
    it, with the decoding and the packing of its record, on a worker thread while the event
    loop goes on serving. A marked handler that suspends all the same fails its file."""
    if not inspect.iscoroutinefunction(handler):
        raise TypeError("only a coroutine function can be run off the event loop")
    setattr(handler, _OFF_LOOP, True)
    return handler


def may_run_off_loop(handler):
    """Whether ``handler`` (a function or a bound method) was marked with ``off_loop``."""
    return inspect.iscoroutinefunction(handler) and getattr(handler, _OFF_LOOP, False) is True


def estimated_as(route):
    """Marks a handler whose records are those of the task route ``route`` (a key of
    ``tessivar._answer_size.NUMBERS_PER_QUBIT``), so that the byte budgets charge each file the
    answer that route writes for it rather than the generic estimate, and the working memory of
    its analysis."""
    _answer_size.NUMBERS_PER_QUBIT[route]  # a KeyError for a route without an estimate

    def mark(handler):
        setattr(handler, _ROUTE, route)
        return handler

    return mark


def request_answers(handler, client=None):
    """The budget of the answers of one request served by ``handler`` for ``client``."""
    route = getattr(handler, _ROUTE, None)
    if route is None:
        return _process_budget.RequestAnswers(client=client)
    return _process_budget.RequestAnswers(lambda value: _answer_size.answer_memory(route, value),
                                  lambda value: _answer_size.working_memory(route, value),
                                  client)


async def in_thread(func, *args):
    """``func(*args)`` on one of the files' threads, in this task's context."""
    call = functools.partial(contextvars.copy_context().run, func, *args)
    return await asyncio.get_running_loop().run_in_executor(_admission.file_threads(), call)


_cancel = _core.cancel
# Raised by the work of a cancelled file: a BaseException, which no `except Exception` takes
# for an ordinary failure; the file loop gives it the file's failure entry.
Cancelled = _cancel.Cancelled
# Tokens of the files being analysed in this process.
_running: set[object] = set()
# Set once the process stops analysing: files that start later are cancelled from the start.
_stopping = False


def cancel_running():
    """Cancels the work of every file being analysed (on a server's stop): each ends with its
    failure entry as soon as its loops see the token, and so do the files of the same requests
    that would start after them, so that every request is answered at once."""
    global _stopping
    _stopping = True
    for token in list(_running):
        token.cancel()
    _process_budget.wake()


def _under(token, func, content, *args):
    """``func(content, *args)`` under ``token``. An upload's mapping is unmapped as the work
    that reads it ends, however it ends (the work of a file past its budget ends once it sees
    its token): the locals of the frames a failure went through, views of the mapping among
    them, are dropped first, so that an error kept for its message holds none of them. Nor
    does it hold the file's decoded value: the error's frames end in a cycle with the event
    loop's futures, which only a collection frees, and a rare one at that in a server."""
    try:
        with _cancel.scope(token):
            return func(content, *args)
    except BaseException as exc:
        drop_frame_locals(exc)
        raise
    finally:
        release(content)


def drop_frame_locals(exc):
    chain, seen = [exc], set()
    while chain:
        exc = chain.pop()
        if exc is not None and id(exc) not in seen:
            seen.add(id(exc))
            traceback.clear_frames(exc.__traceback__)  # frames still running are left
            chain += (exc.__cause__, exc.__context__)


# Seconds between two looks at a file's clock, at least, while its work goes on.
CLOCK_LOOK = 0.02


async def _within(clock, seconds, awaitable):
    """The value of ``awaitable``, or asyncio.TimeoutError once ``clock`` (the file's own work)
    has counted ``seconds``: the clock runs no faster than the wall clock, so each wait until
    it could have counted them is a first look, and it is looked at again then."""
    task = asyncio.ensure_future(awaitable)
    try:
        while (left := seconds - clock.seconds()) > 0:
            done, _ = await asyncio.wait((task,), timeout=max(left, CLOCK_LOOK))
            if done:
                return task.result()
    finally:
        if not task.done():
            task.cancel()  # what wait_for does at its timeout, or as the caller is cancelled
    await asyncio.wait((task,))
    if task.cancelled():
        raise asyncio.TimeoutError
    return task.result()


async def processed(content, handler, off_loop, printable, log, answers=None):
    """The packed entry of one upload, decoded, analysed and packed within the file's time
    budget, its answer charged to ``answers`` (the file's ``_process_budget.FileAnswer``):
    estimated once its value is decoded, settled at what was written once it is packed; its
    log line is handed to ``log`` on the thread that wrote it, so that a long line is never
    written by the event loop. Past the time budget, FileTimeExceeded is raised at once and the work
    still running for the file is cancelled. The budget is of the file's own work (see
    ``_parallel.WorkClock``)."""
    seconds = _budget.file_seconds()
    # The budget counts the file's own work, not the time its qubits wait for pool threads
    # that other files' qubits hold.
    clock = _parallel.WorkClock()
    clocked = _parallel.work_clock.set(clock)
    token = _cancel.Token()
    if _stopping:
        token.cancel()
    _running.add(token)
    _process_budget.charge_found_to(token, answers)
    try:
        if off_loop:
            return await _within(clock, seconds, in_thread(_under, token, analyse, content,
                                                            handler, printable, log, answers))
        data = await _within(clock, seconds, in_thread(_under, token, decode, content, answers))
        content = None  # the upload's bytes live only while they are decoded
        record = await _within(clock, seconds, handler(data))
        return await _within(clock, seconds, in_thread(_under, token, pack_logged, record,
                                                        printable, log, answers, data))
    except asyncio.TimeoutError:
        raise _budget.FileTimeExceeded(seconds) from None
    finally:
        token.cancel()  # a no-op for work that has ended
        _process_budget.wake()  # its file may wait for memory
        _running.discard(token)
        _parallel.work_clock.reset(clocked)
        _process_budget.stop_charging(token)


def completed(coroutine):
    """The value of a coroutine that finishes without suspending."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    coroutine.close()
    raise RuntimeError("the handler suspended off the event loop")


def decode(content, answers=None):
    """The upload's value. Where its peak, known once it is decoded, is more than is free, the
    value is dropped and the file waits for its peak holding nothing, then is decoded again."""
    while True:
        try:
            return decode_task_file(content, answers=answers)
        except _process_budget.MustWait as wait:
            nbytes = wait.nbytes
            drop_frame_locals(wait)  # the decoded value with them
        answers.wait_from_nothing(nbytes)


def analyse(content, handler, printable, log, answers=None):
    """Decode one upload, run the handler on it, pack its record and log its line. A mapped
    upload is unmapped once decoded: its pages, as large as the value, are no file's charge
    while the analysis runs."""
    data = decode(content, answers)
    release(content)
    return pack_logged(completed(handler(data)), printable, log, answers, data)


def results_line(record, printable):
    """The log line of a record: "results:" and the record's plain text as ``printable``
    writes text into a log line."""
    text = _text.repr(record) if type(record) is dict else record
    return f"results:{printable(text)}"


def strict_round_trip(record):
    """The record as the strict JSON round trip gives it back."""
    copied = _text.json_copy(record)
    if copied is not None:
        return copied[0]
    text = json.dumps(
        record,
        ensure_ascii=False,
        allow_nan=False,
        indent=None,
        separators=(",", ":"),
    ).encode("utf-8")
    return json.loads(text)


def _walked(record, printable):
    """``(log line, entry, written)`` of a plain dict record in one walk: the entry is the
    strict copy marked "status" "success", written its bytes and what it held; entry and
    written are None where the standard road must give them, written alone where "status" was
    there already."""
    if type(record) is not dict:
        return results_line(record, printable), None, None
    # The record is the handler's own: other threads may run while it is walked.
    line, plain, entry, written = _text.record_texts(record, "results:", "status", "success",
                                                     threads=_parallel.threads_or_one(),
                                                     yielding=True)
    return (line if plain else printable(line)), entry, written


def pack(record, printable):
    """``(log line, (True, (entry, written)) or (False, error))``: the line is written before
    the entry is taken, so a record without a strict JSON form is still logged; written is the
    entry's bytes and what it held, or None."""
    line, entry, written = _walked(record, printable)
    try:
        if entry is None:
            entry = strict_round_trip(record)
        entry["status"] = "success"
    except Exception as exc:
        return line, (False, exc)
    return line, (True, (entry, written))


def pack_logged(record, printable, log, answers=None, data=None):
    """The packed entry of a record, its log line handed to ``log``; with ``answers`` (the
    file's ``_process_budget.FileAnswer``), what was written is settled against the request's
    budget first, and an answer past it fails the file unlogged. An answer without a JSON form
    for a NaN or an infinity names the first one in ``data``, the file's decoded input."""
    line, packed = pack(record, printable)
    if not packed[0] and data is not None:
        packed = False, _nonfinite.named(packed[1], data)
    if answers is not None and packed[0]:
        try:
            answers.settle(_answer_size.written_memory(line, packed[1][1]))
        except _budget.RequestBytesExceeded as exc:
            return False, exc
    log(line)
    return packed


def unpacked(packed):
    ok, value = packed
    if not ok:
        raise value
    return value


class WrittenEntries(list):
    """The entries of the file loop, with the JSON bytes written for them.

    ``__json_bytes__`` gives the bytes ``json.dumps`` (``ensure_ascii`` false, ``allow_nan``
    false, compact separators) writes for the list as it stands, as a list of pieces: each
    entry's written bytes, not copied, where that very entry still holds what it held, and the
    text written between them; None where the standard encoder must write the list. A serving
    layer that knows the method sends these pieces one after another as they are, and once
    they have left may let go of the list a piece at a time (``__let_go__``).
    """

    def __init__(self):
        super().__init__()
        self._written = {}  # id(entry) -> (entry, WrittenJson); the entry kept alive with it

    def append_written(self, entry, written):
        if written is not None:
            self._written[id(entry)] = (entry, written)
        self.append(entry)

    def __json_bytes__(self):
        return _text.json_bytes(list(self), self._written, pieces=True)

    def __let_go__(self):
        """Everything the list holds, each record a written entry was copied from among it, its
        own references dropped: the caller frees them one at a time."""
        held = list(self)
        for entry, written in self._written.values():
            held += (entry, written.source, written)
        self.clear()
        self._written = {}
        return held

    def __reduce__(self):
        # Copies and pickles are the plain list: the written bytes belong to this answer.
        return list, (list(self),)
