"""What the decoding and analysis of one uploaded file, and the answer of one request, may
cost: seconds and bytes.

All come from the environment at each file, so a server's launcher sets them for all its
processes: TESSIVAR_MAX_FILE_SECONDS (default 60), TESSIVAR_MAX_FILE_BYTES (default 1 GiB) and
TESSIVAR_MAX_REQUEST_BYTES (default 1 GiB). A file past either of its own budgets, or whose
answer would take the request's answers past theirs, gets a failure entry of its own; the other
files of the request go on. This module is the one reader of these settings: the service's
launcher takes them as the options of OPTIONS and stops at start-up on a value refused here.
"""
import os
import threading

from ._core import cancel as _cancel

FILE_SECONDS_ENV = "TESSIVAR_MAX_FILE_SECONDS"
FILE_BYTES_ENV = "TESSIVAR_MAX_FILE_BYTES"
REQUEST_BYTES_ENV = "TESSIVAR_MAX_REQUEST_BYTES"
DEFAULT_FILE_SECONDS = 60.0
DEFAULT_FILE_BYTES = 1 << 30
DEFAULT_REQUEST_BYTES = 1 << 30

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


def request_bytes():
    """Bytes the answers of all files of one request may take."""
    text = os.environ.get(REQUEST_BYTES_ENV, "").strip()
    return parse_bytes(text, REQUEST_BYTES_ENV) if text else DEFAULT_REQUEST_BYTES


def check_settings(report):
    """Checks the budgets as a server starts: ``report`` (``parser.error``, say) gets the
    message of each unusable one, the message a file would fail with."""
    for read in (file_seconds, file_bytes, request_bytes):
        try:
            read()
        except ValueError as exc:
            report(str(exc))


class FileTimeExceeded(Exception):
    """The decoding and analysis of a file ran past its time budget."""

    def __init__(self, seconds):
        super().__init__(f"analysis of this file exceeded {seconds:g} s")


class RequestBytesExceeded(ValueError):
    """A file's answer would take the answers of its request past their byte budget."""


class FileBytesExceeded(ValueError):
    """What a file's analysis found would take the file past its byte budget."""


def file_bytes_exceeded(total, limit):
    return (f"decoded value with its answer and working memory, about {total} bytes, "
            f"exceeds the limit of {limit} bytes per file")


# The share of each file being analysed, by the file's cancellation token: the file's work
# finds it on whatever thread runs it, by the token of that thread.
_shares = {}


def share_found(token, share):
    """The work of the file of ``token`` charges what it finds to ``share`` (a FileAnswer, or
    None for nothing) until ``unshare(token)``."""
    if share is not None:
        _shares[token] = share


def unshare(token):
    _shares.pop(token, None)


def found(nbytes):
    """The analysis of the file this thread works for made ``nbytes`` more of its answer, a
    part whose size depends on what it found: charged to the file's share, if it keeps one.
    Past the file's or the request's budget the file fails."""
    share = _shares.get(_cancel.current()) if _shares else None
    if share is not None:
        share.grow(nbytes)


class RequestAnswers:
    """What the answers of one request's files will hold until the request is answered, against
    the request's byte budget. ``estimate(value)``, where given, is the bytes the answer of a
    file of this decoded value holds (else the generic estimate of ``_answer_size`` is used),
    and ``working(value)`` what its analysis holds at once meanwhile.
    Each file has a share of its own (``start_file``)."""

    def __init__(self, estimate=None, working=None):
        self.estimate = estimate
        self.working = working  # working(value): what its analysis holds beside it, if known
        self.held = 0
        # Shares are charged on the threads that decode their files, and ended by the file loop.
        self.lock = threading.Lock()

    def start_file(self):
        return FileAnswer(self)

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
    """One file's share of its request's answers. It is charged the estimate once the file's
    value is decoded, grows by what each qubit's analysis finds as it finds it, and is settled
    at what was really written once its record is packed (each on the thread doing that work);
    the file loop ends it. A charge or a settling that comes after
    the file has ended (a file that timed out or was cancelled while its work went on) counts
    nothing, and a file that fails gives its share back."""

    def __init__(self, request):
        self.request = request
        self.estimate = request.estimate
        self.working = request.working
        self.charged = 0
        self.beside = 0  # the decoded value and its analysis's working memory
        self.limit = None  # the file's byte budget, for what its analysis finds
        self.ended = False

    def charge(self, nbytes, beside=0, limit=None):
        """The file's decoded value makes an answer of at least ``nbytes``, the part its shapes
        fix; the value and its analysis hold ``beside`` bytes, the whole within ``limit`` bytes
        (where given) as the analysis finds the rest."""
        self._hold(nbytes)
        self.beside, self.limit = beside, limit

    def grow(self, nbytes):
        """The analysis made ``nbytes`` more of the answer (on the thread that made it): past
        the file's budget (FileBytesExceeded) or the request's (RequestBytesExceeded) the
        file fails."""
        request = self.request
        with request.lock:
            if self.ended:
                return
            total = self.beside + self.charged + nbytes
            if self.limit is not None and total > self.limit:
                raise FileBytesExceeded(file_bytes_exceeded(total, self.limit))
            request._take(nbytes)
            self.charged += nbytes

    def settle(self, nbytes):
        """The file's answer was written: it holds ``nbytes``, whatever was estimated; past
        the request's limit the file fails and holds nothing."""
        self._hold(nbytes)

    def _hold(self, nbytes):
        request = self.request
        with request.lock:
            if self.ended:
                return
            try:
                request._take(nbytes, given_back=self.charged)
            except RequestBytesExceeded:
                request.held -= self.charged
                self.charged = 0
                raise
            self.charged = nbytes

    def give_back(self):
        """The file failed, timed out or was cancelled: its answer holds nothing, and work
        still running for it charges nothing."""
        with self.request.lock:
            self.request.held -= self.charged
            self.charged = 0
            self.ended = True

    def keep(self):
        """The file's entry is in the answer with what it was charged."""
        with self.request.lock:
            self.ended = True
