"""What the decoding and analysis of one uploaded file, and the answer of one request, may
cost: seconds and bytes.

All come from the environment at each file, so a server's launcher sets them for all its
processes: TESSIVAR_MAX_FILE_SECONDS (default 60), TESSIVAR_MAX_FILE_BYTES (default 1 GiB),
TESSIVAR_MAX_REQUEST_BYTES (default 1 GiB), TESSIVAR_MAX_REQUEST_SECONDS (default 3600), and
TESSIVAR_MAX_PROCESS_BYTES (default half the memory the process may have) that the files
analysed at once draw from together (``_process_budget``). A file past either of its own
budgets, or whose answer would take the request's answers past theirs, gets a failure entry of
its own; the other files of the request go on. The files of a request still being analysed, or
not yet started, once the request's seconds have passed get failure entries of their own. This
module is the one reader of these settings: the service's
launcher takes them as the options of OPTIONS and stops at start-up on a value refused here.
"""
import os

from . import _machine_memory

FILE_SECONDS_ENV = "TESSIVAR_MAX_FILE_SECONDS"
FILE_BYTES_ENV = "TESSIVAR_MAX_FILE_BYTES"
REQUEST_BYTES_ENV = "TESSIVAR_MAX_REQUEST_BYTES"
PROCESS_BYTES_ENV = "TESSIVAR_MAX_PROCESS_BYTES"
REQUEST_SECONDS_ENV = "TESSIVAR_MAX_REQUEST_SECONDS"
DEFAULT_FILE_SECONDS = 60.0
# As long as the forwarding proxy waits for an answer: a longer request would be answered to
# no one behind it.
DEFAULT_REQUEST_SECONDS = 3600.0
DEFAULT_FILE_BYTES = 1 << 30
DEFAULT_REQUEST_BYTES = 1 << 30
# Of the memory the process may have, the share its files may hold at once: the rest is the
# server's own, the answers being sent and what the heap keeps of freed blocks.
PROCESS_FRACTION = 0.5

# Options of a server's launcher, each put in its variable for every server process.
OPTIONS = {
    "--max-file-seconds": (FILE_SECONDS_ENV, "seconds the decoding and analysis of one uploaded "
                           "file may take; past them it gets a failure entry (default: "
                           f"${FILE_SECONDS_ENV}, else 60)"),
    "--max-file-bytes": (FILE_BYTES_ENV, "bytes the decoded content of one uploaded file, the "
                         "answer it makes and the working memory of its analysis may take; past "
                         "them it gets a failure entry (default: "
                         f"${FILE_BYTES_ENV}, else 1 GiB)"),
    "--max-request-bytes": (REQUEST_BYTES_ENV, "bytes the answers of all files of one request may "
                            "take; a file whose answer would pass them gets a failure entry "
                            f"(default: ${REQUEST_BYTES_ENV}, else 1 GiB)"),
    "--max-process-bytes": (PROCESS_BYTES_ENV, "bytes the files a server process analyses at "
                            "once may take together, each file counted as for the file budget; "
                            "a file that does not fit waits for its turn within its time budget "
                            f"(default: ${PROCESS_BYTES_ENV}, else half the memory of the "
                            "machine, its control group or the address space limit, the least)"),
    "--max-request-seconds": (REQUEST_SECONDS_ENV, "seconds the analysis of all files of one "
                              "request may take; the files past them get failure entries "
                              f"(default: ${REQUEST_SECONDS_ENV}, else 3600)"),
}


def parse_seconds(text, what="seconds"):
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 < seconds < float("inf"):
        raise ValueError(f"{what} must be a positive number of seconds, got {text!r}")
    return seconds


def parse_count(text, what, unit=""):
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count <= 0:
        raise ValueError(f"{what} must be a positive whole number{unit}, got {text!r}")
    return count


def parse_bytes(text, what="byte count"):
    return parse_count(text, what, " of bytes")


def file_seconds():
    """Seconds the decoding and analysis of one file may take."""
    text = os.environ.get(FILE_SECONDS_ENV, "").strip()
    return parse_seconds(text, FILE_SECONDS_ENV) if text else DEFAULT_FILE_SECONDS


def file_bytes():
    """Bytes the decoded value of one file, what its analysis holds and writes may take."""
    text = os.environ.get(FILE_BYTES_ENV, "").strip()
    return parse_bytes(text, FILE_BYTES_ENV) if text else DEFAULT_FILE_BYTES


def request_seconds():
    """Seconds the analysis of all files of one request may take."""
    text = os.environ.get(REQUEST_SECONDS_ENV, "").strip()
    return parse_seconds(text, REQUEST_SECONDS_ENV) if text else DEFAULT_REQUEST_SECONDS


def request_bytes():
    """Bytes the answers of all files of one request may take."""
    text = os.environ.get(REQUEST_BYTES_ENV, "").strip()
    return parse_bytes(text, REQUEST_BYTES_ENV) if text else DEFAULT_REQUEST_BYTES


def process_bytes():
    """Bytes the files analysed at once in this process may take together."""
    text = os.environ.get(PROCESS_BYTES_ENV, "").strip()
    if text:
        return parse_bytes(text, PROCESS_BYTES_ENV)
    available = _machine_memory.available_bytes()
    return int(available * PROCESS_FRACTION) if available else DEFAULT_FILE_BYTES


def check_settings(report):
    """Checks the budgets as a server starts: ``report`` (``parser.error``, say) gets the
    message of each unusable one, the message a file would fail with."""
    for read in (file_seconds, file_bytes, request_bytes, request_seconds, process_bytes):
        try:
            read()
        except ValueError as exc:
            report(str(exc))


class FileTimeExceeded(Exception):
    """The decoding and analysis of a file ran past its time budget."""

    def __init__(self, seconds):
        super().__init__(f"analysis of this file exceeded {seconds:g} s")


class RequestTimeExceeded(Exception):
    """The analysis of a request's files ran past the request's time budget."""

    def __init__(self, seconds):
        super().__init__(f"analysis of this request exceeded {seconds:g} s")


class RequestBytesExceeded(ValueError):
    """A file's answer would take the answers of its request past their byte budget."""


class FileBytesExceeded(ValueError):
    """What a file's analysis found would take the file past its byte budget."""


def file_bytes_exceeded(total, limit):
    return (f"decoded value with its answer and working memory, about {total} bytes, "
            f"exceeds the limit of {limit} bytes per file")


# Of what an answer holds as it is written (``_answer_size``'s estimate), the part its record
# holds while the analysis builds it qubit by qubit, and the part it holds once written while
# it waits in its request and until it has left (its entry and JSON bytes, and what the heap
# keeps of the rest: four requests of sixteen single-shot answers of 4.5 MB grew a process by
# 1.7 times its budget at a half, by 0.95 times at three quarters).
RECORD_FRACTION = 0.25
KEPT_FRACTION = 0.75


def file_memory(value, working, answer):
    """The most a file holds at once: its decoded value, with the working memory of its
    analysis and its answer's record as the analysis builds it, or with its answer as it is
    written; the working memory is let go before that."""
    return value + max(working + int(RECORD_FRACTION * answer), answer)
