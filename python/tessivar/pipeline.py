import numpy as np
import inspect
import itertools
import os
import re
from typing import Awaitable, Callable, Dict, List

from brenmoor import UploadFile

from . import _offload
from ._offload import off_loop
from ._logs import stream_logger

logger, handler, formatter = stream_logger(__name__)

# Each call of the loop is a request: its log records carry the fields "request_id" (the
# process id and the call's number in the process) and, for a file's lines, "file_index" (its
# place in the request), for a handler or formatter that tells interleaved requests apart. The
# lines the formatter above writes are unchanged.
_requests = itertools.count(1)

# Control characters (C0, DEL, C1) and the Unicode line breaks: client text with them
# could rewrite a terminal or forge log lines.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def _printable(text) -> str:
    """``text`` for a log line, its control characters escaped as Python escapes them."""
    text = str(text)
    if _without_unprintable(text):
        return text
    return _UNPRINTABLE.sub(lambda m: repr(m.group())[1:-1], text)


_ASCII_CONTROL = bytes(range(0x20)) + b"\x7f"


def _without_unprintable(text):
    """Whether ``text`` holds none of them, found by a scan in C (long log lines are
    mostly ASCII without any)."""
    if text.isascii():
        raw = text.encode("ascii")
        return len(raw.translate(None, _ASCII_CONTROL)) == len(raw)
    return text.isprintable()


async def process_pipeline(
    files: List[UploadFile],
    run_func: Callable[[np.ndarray], Awaitable[Dict]],
) -> List[Dict]:
    """通用文件处理管道"""
    # The caller's frame alone: the whole stack with its file lookups costs milliseconds.
    caller = inspect.currentframe().f_back.f_code.co_name
    request = {"request_id": f"{os.getpid()}-{next(_requests)}"}
    logger.info(f"Called by function: {caller}", extra=request)
    results = _offload.WrittenEntries()
    # A handler marked with ``off_loop`` is run, with the decoding and the packing of its
    # record, on a worker thread: the event loop goes on serving other requests meanwhile.
    threaded = _offload.may_run_off_loop(run_func)
    for index, file in enumerate(files):
        fields = dict(request, file_index=index)
        try:
            logger.info(f"Processing file: {_printable(file.filename)}", extra=fields)
            # The upload's bytes live only while they are decoded.
            line, packed = await _offload.processed(await file.read(), run_func, threaded,
                                                    _printable)
            logger.info(line, extra=fields)
            results.append_written(*_offload.unpacked(packed))
            logger.info(f"Successfully processed file: {_printable(file.filename)}", extra=fields)
        except Exception as exc:
            results.append({"status": "failed", "error": str(exc)})
    logger.info("Finished processing all files", extra=request)
    return results
