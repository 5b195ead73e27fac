import numpy as np
import functools
import itertools
import logging
import os
import sys
from typing import Awaitable, Callable, Dict, List

from brenmoor import UploadFile
from brenmoor.printable import printable as _printable
from brenmoor.uploads import release, upload_content

from . import _admission, _offload
from ._admission import AdmissionRefused  # noqa: F401  (a refused request's error)
from ._offload import estimated_as, off_loop
from ._requests import RequestWork
from ._logs import stream_logger

logger, handler, formatter = stream_logger(__name__)

# Each call of the loop is a request: its log records carry the fields "request_id" (the
# process id and the call's number in the process) and, for a file's lines, "file_index" (its
# place in the request), for a handler or formatter that tells interleaved requests apart. The
# lines the formatter above writes are unchanged.
_requests = itertools.count(1)

# A longer results line is written to a stream a slice at a time, so that writing it never
# holds the GIL long: other threads (the event loop) run between slices.
LOG_SLICE = 1 << 20


def _log_result(line, fields=None):
    """Logs a file's "results:" line, from the thread that wrote it, as the loop's own line;
    ``fields`` are the record's extra logging fields."""
    if not logger.isEnabledFor(logging.INFO):
        return
    code = process_pipeline.__wrapped__.__code__
    record = logger.makeRecord(logger.name, logging.INFO, code.co_filename, code.co_firstlineno,
                               line, None, None, func=code.co_name, extra=fields)
    if len(line) <= LOG_SLICE or logger.propagate:
        logger.handle(record)
        return
    if not logger.filter(record):
        return
    for each in logger.handlers:
        if record.levelno < each.level:
            continue
        if _writes_message_last(each):
            _emit_in_slices(each, record, line)
        else:
            each.handle(record)


def _writes_message_last(handler):
    formatter = handler.formatter
    return (type(handler) is logging.StreamHandler and formatter is not None
            and type(formatter) is logging.Formatter and formatter._fmt.endswith("%(message)s"))


def _emit_in_slices(handler, record, line):
    """What ``handler.handle(record)`` writes, the message a slice at a time."""
    if not handler.filter(record):
        return
    record.msg = ""
    head = handler.format(record)
    record.msg = line
    with handler.lock:
        stream = handler.stream
        stream.write(head)
        for start in range(0, len(line), LOG_SLICE):
            stream.write(line[start:start + LOG_SLICE])
        stream.write(handler.terminator)
        handler.flush()


# A failure entry quotes at most this many characters of its error: an error may quote the
# upload, whose text can be megabytes long.
ERROR_CHARS = 500


def _error_text(exc) -> str:
    # An error without a message (a MemoryError, say) is named by its type.
    text = str(exc) or type(exc).__name__
    return text if len(text) <= ERROR_CHARS else text[:ERROR_CHARS] + "…"


# A request that comes while the process analyses as many as it takes, or as many as it takes
# from the request's client, is refused at once (AdmissionRefused).
@_admission.admitting
async def process_pipeline(
    files: List[UploadFile],
    run_func: Callable[[np.ndarray], Awaitable[Dict]],
    client=None,
) -> List[Dict]:
    """通用文件处理管道

    ``client`` is the request's client as the server knows it (its ``address`` and ``gone``,
    a future set once it has left before its answer), or None for a script: its requests are
    held to their share of the places and of the process's memory, and its files stop once
    it has gone."""
    # The caller's frame alone (past the admission's): the whole stack with its file lookups
    # costs milliseconds.
    caller = sys._getframe(2).f_code.co_name
    request = {"request_id": f"{os.getpid()}-{next(_requests)}"}
    logger.info(f"Called by function: {caller}", extra=request)
    results = _offload.WrittenEntries()
    # A handler marked with ``off_loop`` is run, with the decoding and the packing of its
    # record, on a worker thread: the event loop goes on serving other requests meanwhile.
    threaded = _offload.may_run_off_loop(run_func)
    # Each file's answer is charged to the request's byte budget as its value is decoded, and
    # settled at what was written; a file that fails, times out or is cancelled holds nothing.
    # The answers kept count in the process's memory until the request's answer has left its
    # server (or its connection was cut), or, for a script, until it is returned.
    answers = _offload.request_answers(run_func, None if client is None else client.address)
    # The files still to analyse once the request's time has passed, or its client has gone,
    # fail at once, the one under way cancelled.
    bounds = RequestWork(client)
    try:
        for index, file in enumerate(files):
            part = answers.start_file()
            fields = dict(request, file_index=index)
            try:
                logger.info(f"Processing file: {_printable(file.filename)}", extra=fields)
                bounds.check()
                # The upload's bytes live only while they are decoded; a large one is read
                # in place from its spooled file. The "results:" line is logged by the thread
                # that wrote it. A spooled file's mapping is let go as the work reading it
                # ends, or here where that work never started.
                content = await upload_content(file)
                try:
                    packed = await bounds.run(_offload.processed(
                        content, run_func, threaded, _printable,
                        functools.partial(_log_result, fields=fields), part))
                finally:
                    release(content)
                    content = None
                written = _offload.unpacked(packed)
                part.keep()
                results.append_written(*written)  # the file's one entry, added last
                logger.info(f"Successfully processed file: {_printable(file.filename)}",
                            extra=fields)
            except (Exception, _offload.Cancelled) as exc:
                # The frames of the failure hold the file's work, and the event loop's among
                # them hold the failure: no cycle keeps that work until a collection.
                _offload.drop_frame_locals(exc)
                part.give_back()
                results.append({"status": "failed", "error": _error_text(exc)})
        logger.info("Finished processing all files", extra=request)
        return results
    finally:
        answers.finished()
        after_answer = getattr(client, "after_answer", None)
        if after_answer is None:
            answers.answered()
        else:
            after_answer(answers.answered)
