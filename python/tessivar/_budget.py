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
import threading

from . import _machine_memory, _process_budget
from ._core import cancel as _cancel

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
    part whose size depends on what it found: charged to the file's answer, where it keeps one.
    Past the file's or the request's budget the file fails."""
    answer = _answers.get(_cancel.current()) if _answers else None
    if answer is not None:
        answer.grow(nbytes)


# Of what an answer holds as it is written (``_answer_size``'s estimate), the part its record
# holds while the analysis builds it qubit by qubit, and the part it holds once written while
# it waits in its request (its entry and JSON bytes, and what the heap keeps of the rest: four
# requests of sixteen single-shot answers of 4.5 MB grew a process by 1.7 times its budget at a
# half, by 0.95 times at three quarters).
RECORD_FRACTION = 0.25
KEPT_FRACTION = 0.75


def file_memory(value, working, answer):
    """The most a file holds at once: its decoded value, with the working memory of its
    analysis and its answer's record as the analysis builds it, or with its answer as it is
    written; the working memory is let go before that."""
    return value + max(working + int(RECORD_FRACTION * answer), answer)


class RequestAnswers:
    """What the answers of one request's files will hold until the request is answered, against
    the request's byte budget and the process's memory. ``estimate(value)``, where given, is
    the bytes the answer of a file of this decoded value holds (else the generic estimate of
    ``_answer_size`` is used), and ``working(value)`` what its analysis holds at once meanwhile;
    ``client`` the request's client (any hashable; None for no client), whose share of the
    process's memory its files draw from. Each file has a share of its own (``start_file``),
    and the answers kept are let go with ``answered``."""

    def __init__(self, estimate=None, working=None, client=None):
        self.estimate = estimate
        self.working = working  # working(value): what its analysis holds beside it, if known
        self.client = client
        self.held = 0
        self.files = []
        # Shares are charged on the threads that decode their files, and ended by the file loop.
        self.lock = threading.Lock()

    def start_file(self):
        share = FileAnswer(self)
        self.files.append(share)
        return share

    def answered(self):
        """The request's answer is made: its files' answers no longer count here."""
        files, self.files = self.files, []
        for share in files:
            share.memory.close()

    def _take(self, nbytes, given_back=0):
        """Holds ``nbytes`` more in place of ``given_back``, within the limit; the lock held."""
        limit = request_bytes()
        total = self.held - given_back + nbytes
        if total > limit:
            raise RequestBytesExceeded(
                f"answers of this request, about {total} bytes with this file's, "
                f"exceed the limit of {limit} bytes per request")
        self.held = total


class FileAnswer:
    """One file's part of its request's answers, and of the memory of the files its process
    analyses at once.

    The request's budget is charged the answer's estimate once the file's value is decoded,
    grows by what each qubit's analysis finds as it finds it, and is settled at what was
    really written once its record is packed (each on the thread doing that work); the file
    loop ends it. A charge or a settling that comes after the file has ended (a file that
    timed out or was cancelled while its work went on) counts nothing, and a file that fails
    gives its share back.

    The process's memory (``_process_budget``) is drawn what the file holds at each step,
    before the step: what its unpickling makes (``hold``), then its decoded value with the
    working memory of its analysis and its answer's record (``charge``), then its value with
    its answer as it is written (``writing``), then what was written (``settle``), and, once
    the file has ended well, its answer as the request keeps it until the request is answered
    (``keep``). A draw past what is free waits for room before the work that makes it, while
    what the analysis found, already made, is counted without waiting."""

    def __init__(self, request):
        self.request = request
        self.estimate = request.estimate
        self.working = request.working
        self.charged = 0  # the answer, as estimated then as written
        self.beside = 0  # what the file holds beside its answer: its upload or decoded value
        self.at_work = 0  # the working memory of its analysis, while it runs
        self.limit = None  # the file's byte budget, for what its analysis finds
        self.ended = False
        self.memory = _process_budget.Holding(request.client)
        self.memory.close_when_dropped(self)

    def hold(self, nbytes):
        """The file's work is about to hold ``nbytes`` beside its answer: what the unpickling
        of its upload makes, or its decoded value."""
        self.memory.set(nbytes + self.charged, process_bytes())
        self.beside = nbytes

    def charge(self, nbytes, limit=None, working=0):
        """The file's decoded value makes an answer of at least ``nbytes``, the part its shapes
        fix, and its analysis holds ``working`` bytes of working memory at once; the whole
        (``file_memory``) within ``limit`` bytes (where given) as the analysis finds the rest."""
        self.memory.set(self.beside + working + int(RECORD_FRACTION * nbytes), process_bytes())
        self.at_work = working
        self._take(nbytes)
        self.limit = limit

    def grow(self, nbytes):
        """The analysis made ``nbytes`` more of the answer (on the thread that made it): past
        the file's budget (FileBytesExceeded) or the request's (RequestBytesExceeded) the
        file fails."""
        request = self.request
        with request.lock:
            if self.ended:
                return
            total = file_memory(self.beside, self.at_work, self.charged + nbytes)
            if self.limit is not None and total > self.limit:
                raise FileBytesExceeded(file_bytes_exceeded(total, self.limit))
            request._take(nbytes)
            self.charged += nbytes
        # Made already: counted in the process's memory without waiting for room.
        self.memory.set(self.beside + self.at_work + int(RECORD_FRACTION * self.charged),
                        process_bytes(), wait=False)

    def writing(self):
        """The analysis ended and its answer is about to be written: its working memory is let
        go, the answer's whole estimate drawn."""
        self.at_work = 0
        self.memory.set(self.beside + self.charged, process_bytes())

    def settle(self, nbytes):
        """The file's answer was written: it holds ``nbytes``, whatever was estimated; past
        the request's limit the file fails and holds nothing."""
        self.memory.set(self.beside + nbytes, process_bytes(), wait=False)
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
                self.memory.set(self.beside + self.at_work, process_bytes(), wait=False)
                raise
            self.charged = nbytes

    def give_back(self):
        """The file failed, timed out or was cancelled: its answer holds nothing, and work
        still running for it charges nothing."""
        with self.request.lock:
            self.request.held -= self.charged
            self.charged = 0
            self.ended = True
        self.memory.close()

    def keep(self):
        """The file's entry is in the answer with what it was charged: its request holds it
        until it is answered."""
        with self.request.lock:
            self.ended = True
        self.memory.keep(int(KEPT_FRACTION * self.charged))
