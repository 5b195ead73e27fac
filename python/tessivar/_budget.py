"""What the decoding and analysis of one uploaded file may cost: seconds and bytes.

Both come from the environment at each file, so a server's launcher sets them for all its
processes: TESSIVAR_MAX_FILE_SECONDS (default 60) and TESSIVAR_MAX_FILE_BYTES (default 1 GiB).
A file past either gets a failure entry of its own; the other files of the request go on.
"""
import os

FILE_SECONDS_ENV = "TESSIVAR_MAX_FILE_SECONDS"
FILE_BYTES_ENV = "TESSIVAR_MAX_FILE_BYTES"
DEFAULT_FILE_SECONDS = 60.0
DEFAULT_FILE_BYTES = 1 << 30


def parse_seconds(text, what="seconds"):
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 < seconds < float("inf"):
        raise ValueError(f"{what} must be a positive number of seconds, got {text!r}")
    return seconds


def parse_bytes(text, what="byte count"):
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count <= 0:
        raise ValueError(f"{what} must be a positive whole number of bytes, got {text!r}")
    return count


def file_seconds():
    """Seconds the decoding and analysis of one file may take."""
    text = os.environ.get(FILE_SECONDS_ENV, "").strip()
    return parse_seconds(text, FILE_SECONDS_ENV) if text else DEFAULT_FILE_SECONDS


def file_bytes():
    """Bytes the decoded value of one file and what its analysis writes may take."""
    text = os.environ.get(FILE_BYTES_ENV, "").strip()
    return parse_bytes(text, FILE_BYTES_ENV) if text else DEFAULT_FILE_BYTES


class FileTimeExceeded(Exception):
    """The decoding and analysis of a file ran past its time budget."""

    def __init__(self, seconds):
        super().__init__(f"analysis of this file exceeded {seconds:g} s")


# What the answer and the log line of a file cost, estimated from its decoded value before the
# analysis. A qubit's result holds curves of a fixed length (model curves, dense axes: a DRAG
# qubit's analysis, answer and log text take some 420 KB) and numbers in proportion to its
# record (fitted curves over the measured axis, projected shots: a 10**6-shot single-shot file
# takes some 750 MB), each held as an object in the record and in its strict copy and written
# twice as text.
BYTES_PER_QUBIT = 512 << 10
BYTES_PER_NUMBER = 384


def answer_bytes(qubit_elements):
    """Estimated bytes of the answer and log text for qubits of these element counts."""
    return sum(BYTES_PER_QUBIT + BYTES_PER_NUMBER * n for n in qubit_elements)
