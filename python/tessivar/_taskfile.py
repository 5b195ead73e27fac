"""Decoding of uploaded task files without executing anything they name.

A task file is an NPY file of a one-element object array (NumPy stores the array
as a pickle stream after the header) or a bare pickle stream of the value. The
pickle reader here rebuilds only plain data: dicts, lists, tuples, strings, None,
numbers, NumPy scalars and NumPy arrays of bool, integer, float or complex type.

What an upload may cost is bounded as well: the opcode stream is walked before it is
unpickled (memo indices its own memo writes cannot reach, more opcodes than the element limit,
dict keys and set members whose hashing takes more element hashes than that, and objects beyond
the file's byte budget are refused, and so are integer lines in other forms than decimal, text
longer than any name but an array's raw data, and a stack of too many items not numbers), then unpickled a
chunk at a time, long texts decoded a slice at a time, so that other threads run between chunks;
and the decoded value's size, counting every shared part
as often as the tasks will reach it, may not exceed the element limit nor a fixed multiple of
what the upload really stores. Its bytes (containers and arrays at their real size, the rows of
an array counted even where they hold nothing) and the answer its qubits will make may not
exceed the file's byte budget, with the working memory its analysis holds beside them.
"""
import ast
import bisect
import codecs
import math
import mmap
import os
import pickle
import secrets
import struct
import sys
import threading

import numpy as np

from . import _answer_size, _budget
from ._core import cancel as _cancel
from ._core import pickle as _stream

_NPY_MAGIC = b"\x93NUMPY"
_ZIP_PREFIXES = (b"PK\x03\x04", b"PK\x05\x06")
# Same bound as NumPy's own reader: a longer header is refused, not parsed.
MAX_HEADER_SIZE = 10000
# Deeper nesting than this is not measurement data.
MAX_DEPTH = 200
# Elements a decoded value may hold, each array element, scalar and container counted once
# per time the tasks reach it; also the bound on the opcodes of a stream.
MAX_ELEMENTS = int(os.environ.get("TESSIVAR_MAX_ELEMENTS", 50_000_000))
# Sharing may repeat what an upload stores at most this many times over (one record used
# by many qubits); a few hundred bytes of memo references cannot stand for billions.
MAX_EXPANSION = 1000

_DATA_KINDS = frozenset("biufc")
# Items the check of a decoded value walks between two looks at the file's token.
POLL_STEPS = 4096
POLL_MASK = POLL_STEPS - 1

# The header literal is read by one thread at a time: CPython 3.11's AST converter counts its
# depth per interpreter, not per thread, so two headers read at once on threads that take turns
# (a collection running a finaliser is enough) can fail with a SystemError, and a valid file
# with "malformed NPY header".
_literal_lock = threading.Lock()


def _after_fork_in_child():
    global _literal_lock
    _literal_lock = threading.Lock()  # the thread that held it is not in the child


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)

try:  # NumPy 2.x
    from numpy._core import multiarray as _multiarray
    from numpy._core import numeric as _numeric
except ImportError:  # NumPy 1.x
    from numpy.core import multiarray as _multiarray  # type: ignore[no-redef]
    from numpy.core import numeric as _numeric  # type: ignore[no-redef]


class TaskFileError(ValueError):
    """The upload is not a task file this system reads."""


class NotPickleError(TaskFileError):
    """The stream is not a pickle stream of data; ``detail`` says where it fails."""

    def __init__(self, detail):
        super().__init__(f"not a valid data pickle: {detail}")
        self.detail = detail


# The bounds a valid file can pass, by the start of the walk's refusal: which bound it is
# and how to send less.
_PASSED_BOUNDS = {
    "unpickling exceeds the limit of": (
        "file larger than the byte budget per file (--max-file-bytes)",
        "send fewer qubits per file (several files in one request) and numbers as NumPy "
        "arrays, not lists"),
    "pickle stack of more than": (
        "file beyond the bound on what decoding holds at once (a tuple of that many lists, "
        "tuples or texts)",
        "send such a sequence as a NumPy array, or as a list rather than a tuple"),
    "pickle stream of more than": (
        "file beyond the limit of elements per file ($TESSIVAR_MAX_ELEMENTS)",
        "send fewer qubits per file (several files in one request) and numbers as NumPy "
        "arrays, not lists"),
}


def _scan_refusal(detail):
    """The error of a stream the walk refused: a bound it passes named with how to send less,
    anything else as a stream that is not a data pickle."""
    for start, (bound, remedy) in _PASSED_BOUNDS.items():
        if detail.startswith(start):
            return TaskFileError(f"{bound}: {detail}; {remedy}")
    return NotPickleError(detail)


# What a bare stream that is not a pickle (CSV, JSON, a raw array) fails with: a pickle that
# any current writer makes starts with its protocol opcode.
_PROTOCOL_OPCODE = b"\x80"
NOT_A_TASK_FILE = ("neither an .npy file nor a data pickle: the route takes the .npy file "
                   "numpy.save writes of the task's mapping, np.save(path, np.array({\"image\": "
                   "image}, dtype=object), allow_pickle=True), not CSV, JSON or other text")


# Error texts quote at most this many characters of what an upload holds.
QUOTE_CHARS = 200


def _quoted(text):
    """The text, cut to QUOTE_CHARS characters with an ellipsis."""
    text = str(text)
    return text if len(text) <= QUOTE_CHARS else text[:QUOTE_CHARS] + "…"


def _check_dtype(dtype, allow_object=False):
    if not isinstance(dtype, np.dtype):
        raise TaskFileError(f"not an element type: {type(dtype).__name__}")
    if dtype.fields is not None or dtype.subdtype is not None:
        raise TaskFileError(f"refused element type {dtype}")
    if dtype.kind in _DATA_KINDS or (allow_object and dtype.kind == "O"):
        return dtype
    raise TaskFileError(f"refused element type {dtype}")


class _Sealed:
    """Base of what a stream may name or build: no attributes to set, and a BUILD on it
    fails unless the class reads its state itself, so one upload can never change the
    reader for the next."""

    __slots__ = ()

    def __setstate__(self, state):
        raise TaskFileError("refused state on a rebuild helper")


class _Helper(_Sealed):
    __slots__ = ("_func",)

    def __init__(self, func):
        object.__setattr__(self, "_func", func)

    def __call__(self, *args):
        return self._func(*args)


class _NdarrayType(_Sealed):
    """Stands in for numpy.ndarray in a stream: usable only as the type argument of
    the array rebuild below, never as a class to instantiate."""

    __slots__ = ()


_NDARRAY = _NdarrayType()


class _Dtype(_Sealed):
    """An element type named by a stream. The stream only ever holds this stand-in:
    a real NumPy element type never reaches it, so no BUILD can set the internal
    state (flags, fields, sizes) of a type that NumPy then trusts."""

    __slots__ = ("dtype",)

    def __init__(self, dtype):
        object.__setattr__(self, "dtype", dtype)

    def __setstate__(self, state):
        # NumPy writes (3, byteorder, None, None, None, -1, -1, flags) for the plain
        # element types; only the byte order carries information for them.
        if type(state) is not tuple or len(state) != 8 or state[0] != 3:
            raise TaskFileError("refused element type state")
        order, subarray, names, fields, elsize, alignment, flags = state[1:]
        if order not in ("<", ">", "|", "=") or (subarray, names, fields) != (None,) * 3:
            raise TaskFileError("refused element type state")
        if not all(type(v) is int for v in (elsize, alignment, flags)):
            raise TaskFileError("refused element type state")
        if elsize not in (-1, self.dtype.itemsize):
            raise TaskFileError("refused element type state")
        if order in "<>=":
            object.__setattr__(self, "dtype", self.dtype.newbyteorder(order))


def _data_dtype(named, allow_object=False):
    if type(named) is not _Dtype:
        raise TaskFileError("element type given by something other than numpy.dtype")
    return _check_dtype(named.dtype, allow_object)


class _PendingArray(_Sealed):
    """The array that NumPy's rebuild makes empty and fills from the BUILD state.
    The state is checked and the array made from it here, with the element type
    built by this reader, and sized by data the stream really holds."""

    __slots__ = ("array", "element")
    array: np.ndarray | None
    element: object

    def __init__(self):
        object.__setattr__(self, "array", None)

    def __setstate__(self, state):
        if self.array is not None:
            raise TaskFileError("array state given twice")
        if type(state) is not tuple or len(state) != 5 or state[0] != 1:
            raise TaskFileError("refused array state")
        _, shape, dtype, fortran, raw = state
        if type(shape) is not tuple or not all(type(n) is int and n >= 0 for n in shape):
            raise TaskFileError("refused array shape")
        dtype = _data_dtype(dtype, allow_object=True)
        if type(fortran) is not bool:
            raise TaskFileError("refused array state")
        size = math.prod(shape)
        if dtype.kind == "O":
            # Only the one-element wrapper of an NPY file: its element is checked
            # with the rest of the value once the stream is read.
            if size != 1 or type(raw) is not list or len(raw) != 1:
                raise TaskFileError("refused object array state")
            array = np.empty(shape, dtype=dtype)
            object.__setattr__(self, "element", raw[0])
        else:
            if type(raw) is not bytes or len(raw) != size * dtype.itemsize:
                raise TaskFileError("array data does not match its shape")
            array = _multiarray._reconstruct(np.ndarray, (0,), b"b")
            array.__setstate__((1, shape, dtype, fortran, raw))
        object.__setattr__(self, "array", array)


def _reconstruct(subtype, shape, typecode):
    if subtype is not _NDARRAY:
        raise TaskFileError("array rebuild of a type other than numpy.ndarray")
    # NumPy writes an empty placeholder array here; its state follows in BUILD.
    return _PendingArray()


def _dtype(spec, align=False, copy=True):
    if type(spec) is not str:
        raise TaskFileError("element type given by something other than its code")
    dtype = np.dtype(spec, align=bool(align))
    # Object dtype is needed to rebuild the NPY wrapper array; nested object
    # arrays are refused after loading.
    return _Dtype(_check_dtype(dtype, allow_object=True))


def _scalar(dtype, *data):
    dtype = _data_dtype(dtype)
    if len(data) != 1 or type(data[0]) is not bytes or len(data[0]) != dtype.itemsize:
        raise TaskFileError("scalar without its raw data")
    return _multiarray.scalar(dtype, data[0])


def _frombuffer(buf, dtype, shape, order):
    dtype = _data_dtype(dtype)
    if not isinstance(buf, (bytes, bytearray, pickle.PickleBuffer)):
        raise TaskFileError("array data is not a byte buffer")
    if type(shape) is not tuple or not all(type(n) is int and n >= 0 for n in shape):
        raise TaskFileError("refused array shape")
    if order not in ("C", "F"):
        raise TaskFileError("refused array order")
    return _numeric._frombuffer(buf, dtype, shape, order)


def _complex(real=0.0, imag=0.0):
    if not all(type(v) in (int, float, bool) for v in (real, imag)):
        raise TaskFileError("complex number from non-numbers")
    return complex(real, imag)


def _encode(text="", encoding="latin1"):
    # Pickle protocols 0-2 carry bytes (raw array data) as latin-1 text.
    if type(text) is not str or encoding != "latin1":
        raise TaskFileError("refused byte-string construction")
    return text.encode("latin1")


def _bytes(*args):
    # Protocols 0-2 write an empty bytes object as a bare call.
    if args:
        raise TaskFileError("refused byte-string construction")
    return b""


_ALLOWED = {("numpy", "ndarray"): _NDARRAY, ("numpy", "dtype"): _Helper(_dtype),
            ("_codecs", "encode"): _Helper(_encode)}
for _mod in ("numpy.core.multiarray", "numpy._core.multiarray"):
    _ALLOWED[(_mod, "_reconstruct")] = _Helper(_reconstruct)
    _ALLOWED[(_mod, "scalar")] = _Helper(_scalar)
for _mod in ("numpy.core.numeric", "numpy._core.numeric"):
    _ALLOWED[(_mod, "_frombuffer")] = _Helper(_frombuffer)
for _mod in ("builtins", "__builtin__"):
    _ALLOWED[(_mod, "complex")] = _Helper(_complex)
    _ALLOWED[(_mod, "bytes")] = _Helper(_bytes)


# Slices in which a long text is decoded: a few milliseconds each, the lock free between them.
TEXT_SLICE = 1 << 20


def _sliced_text(content, at, end):
    """The str of the text opcode content[at:end], decoded as the unpickler decodes it (UTF-8
    with surrogates, or raw-unicode-escape for a line), a slice at a time."""
    if content[at] == ord("V"):
        first, last = at + 1, end - 1
        decode, errors = codecs.raw_unicode_escape_decode, "strict"
    else:
        first, last = at + (5 if content[at] == ord("X") else 9), end
        decode, errors = codecs.utf_8_decode, "surrogatepass"
    parts = []
    with memoryview(content) as view:
        start = first
        while start < last:
            _cancel.check()
            stop = min(start + TEXT_SLICE, last)
            # A character cut by the slice's end is decoded with the next slice.
            text, used = decode(view[start:stop], errors, stop == last)
            parts.append(text)
            start += used
    return "".join(parts)


class _DataUnpickler(pickle.Unpickler):
    def __init__(self, stream, content=None, texts=None):
        super().__init__(stream)
        self._content = content
        self._texts = texts or {}  # persistent id: (start, end) of the text it stands for

    def find_class(self, module, name):
        try:
            return _ALLOWED[(module, name)]
        except (KeyError, TypeError):
            raise TaskFileError(f"refused global {_quoted(f'{module}.{name}')}") from None

    def persistent_load(self, pid):
        # Only the stand-ins of long texts, by ids the upload cannot know.
        if type(pid) is not str or pid not in self._texts:
            raise pickle.UnpicklingError("refused persistent reference")
        return _sliced_text(self._content, *self._texts[pid])


_SCALARS = (str, int, float, complex, bool, type(None))
_KEYS = (str, int, float, complex, bool)


# Bytes of a scalar as the tasks hold it, of an array's header, and of a row of an array as the
# tasks unpack it (a list or a view), counted even for rows that hold nothing.
_SCALAR_BYTES = 32
_ARRAY_BYTES = 112
_ROW_BYTES = 128


def _array_rows(shape):
    """Rows a walk over every axis but the last meets: empty axes count as one."""
    return math.prod(max(n, 1) for n in shape[:-1])


class _Checker:
    """Checks a read value, puts the rebuilt arrays in place of their stand-ins and sizes it.

    Each container and array is visited once, so a stream that shares one list many times
    over costs no more to check than its real size. `stored` counts what the stream holds
    (each container's slots and each array's elements once); the value's size counts a
    shared part as often as it is reached, which is what walking it will cost, and so do its
    bytes. With `max_bytes`, the value's bytes and the answer its qubits will make are bounded.
    """

    def __init__(self, max_elements, max_bytes=None, answers=None):
        self.max_elements = max_elements
        self.max_bytes = max_bytes
        self.answers = answers
        self.done = {}
        self.reached = {}  # id of a checked container or array: its size as reached
        self.active = set()
        self.stored = 0
        self.steps = 0  # items walked since the token was last polled

    def check(self, value):
        _cancel.check()
        result, size, nbytes = self(value)
        limit = min(self.max_elements, MAX_EXPANSION * max(self.stored, 1))
        if size > limit:
            raise TaskFileError(
                f"decoded value of {size} elements exceeds the limit of {limit} elements "
                f"(the upload stores {self.stored})")
        if self.max_bytes is not None:
            answer = self._answer_bytes(result)
            working = self.answers.working if self.answers is not None else None
            at_work = working(result) if working is not None else 0
            total = _budget.file_memory(nbytes, at_work, answer)
            if total > self.max_bytes:
                raise TaskFileError(_budget.file_bytes_exceeded(total, self.max_bytes))
            if self.answers is not None:
                _cancel.check()
                # The unpickling's memory is let go; the value and its analysis' take its place.
                self.answers.decoded(nbytes, answer, self.max_bytes, at_work)
        return result

    def _answer_bytes(self, value):
        estimate = self.answers.estimate if self.answers is not None else None
        if estimate is not None:
            return estimate(value)
        return _answer_size.answer_memory(None, value,
                                          lambda record: self.reached.get(id(record), 1))

    def _step(self, n):
        """Counts the items of the containers entered, polling the file's token every
        POLL_STEPS of them (a long container polls as it is walked, every POLL_MASK + 1 items),
        so that a file that timed out or was cancelled stops within milliseconds of it."""
        self.steps += n
        if self.steps >= POLL_STEPS:
            self.steps = 0
            _cancel.check()

    def _array(self, value, array):
        _check_dtype(array.dtype)
        key = id(value)
        if key not in self.done:
            rows = _array_rows(array.shape)
            size = max(array.size, rows, 1)
            self.stored += size
            nbytes = _ARRAY_BYTES + array.nbytes + _ROW_BYTES * rows
            self.done[key] = (value, array, size, nbytes)
            self.reached[id(array)] = size
            return array, size, nbytes
        return self.done[key][1:3] + (0,)  # held once, however often reached

    def __call__(self, value, depth=0):
        kind = type(value)
        if kind in _SCALARS:
            return value, 1, _SCALAR_BYTES + (len(value) if kind is str else 0)
        if isinstance(value, np.generic):
            _check_dtype(value.dtype)
            return value, 1, _SCALAR_BYTES
        if kind is _PendingArray:
            if value.array is None:
                raise TaskFileError("array without its state")
            # Object arrays nested in the data are refused here.
            return self._array(value, value.array)
        if kind is np.ndarray:
            return self._array(value, value)
        if kind not in (dict, list, tuple):
            raise TaskFileError(f"refused value of type {kind.__name__}")
        key = id(value)
        if key in self.active:
            raise TaskFileError("value contains itself")
        if key in self.done:
            # A shared part is held once, whatever reaches it again: its size counts each time
            # (walking it costs that), its bytes once.
            result, size, _ = self.done[key][1:]
            return result, size, 0
        if depth >= MAX_DEPTH:
            raise TaskFileError("nesting too deep")
        self._step(1 + len(value))
        self.active.add(key)
        self.stored += 1 + len(value)
        size = 1
        nbytes = sys.getsizeof(value)
        if kind is dict:
            for i, (k, item) in enumerate(value.items()):
                if i & POLL_MASK == POLL_MASK:
                    _cancel.check()
                if type(k) not in _KEYS and not (
                    isinstance(k, np.generic) and k.dtype.kind in _DATA_KINDS
                ):
                    raise TaskFileError(f"refused mapping key of type {type(k).__name__}")
                checked, n, b = self(item, depth + 1)
                size += n
                nbytes += b
                if checked is not item:
                    value[k] = checked
            result = value
        elif kind is list:
            for i, item in enumerate(value):
                if i & POLL_MASK == POLL_MASK:
                    _cancel.check()
                checked, n, b = self(item, depth + 1)
                size += n
                nbytes += b
                if checked is not item:
                    value[i] = checked
            result = value
        else:
            items = []
            for i, item in enumerate(value):
                if i & POLL_MASK == POLL_MASK:
                    _cancel.check()
                checked, n, b = self(item, depth + 1)
                size += n
                nbytes += b
                items.append(checked)
            changed = any(a is not b for a, b in zip(items, value))
            result = tuple(items) if changed else value
        if size > self.max_elements:
            raise TaskFileError(
                f"decoded value exceeds the limit of {self.max_elements} elements")
        self.active.discard(key)
        # The original stays referenced here, so its id is not reused while checking.
        self.done[key] = (value, result, size, nbytes)
        self.reached[id(result)] = size
        return result, size, nbytes


def _check_value(value, max_elements=None, max_bytes=None, answers=None):
    """The value with its arrays rebuilt; raises unless it is built only of the
    admitted data kinds and within the element and byte bounds."""
    return _Checker(MAX_ELEMENTS if max_elements is None else max_elements, max_bytes,
                    answers).check(value)


class _ChunkedStream:
    """The stream as the unpickler reads it: at most one chunk at a time. The unpickler makes
    the objects of what it has read with the global lock held and goes back to Python code for
    the next chunk, which lets the other threads run; so that a frame of many megabytes is not
    read at once either, the lengths of the frames longer than a chunk read as zero (the
    unpickler then reads their opcodes as unframed ones, which they are byte for byte). Each
    long text opcode reads as a persistent id (`stand_ins`), whose text the unpickler's
    persistent_load decodes a slice at a time."""

    CHUNK = _stream.LONG_FRAME

    def __init__(self, content, start, long_frames, stand_ins=()):
        self._content = content
        self._view = memoryview(content)
        self._pos = start
        self._frames = long_frames  # offsets of their FRAME opcodes, ascending
        self._stand_ins = stand_ins  # (start, end, bytes read in place of content[start:end])
        self._next = 0  # the first stand-in at or after _pos
        self._pending = b""  # what is left of a stand-in being read; _pos is past its text

    def _slice(self, pos, end):
        """content[pos:end]: a view of the content, not a copy, unless a frame's length falls
        in it."""
        first = bisect.bisect_left(self._frames, pos - 8)
        if first == len(self._frames) or self._frames[first] >= end:
            return self._view[pos:end]
        patched = bytearray(self._view[pos:end])
        for at in self._frames[first:]:
            if at >= end:
                break
            for i in range(max(at + 1, pos), min(at + 9, end)):
                patched[i - pos] = 0
        return bytes(patched)

    def _take(self, n, advance=True):
        """The next n bytes as the unpickler reads them (fewer at the end)."""
        parts, pos, pending, following = [], self._pos, self._pending, self._next
        while n > 0:
            if pending:
                part, pending = pending[:n], pending[n:]
            elif following < len(self._stand_ins) and self._stand_ins[following][0] == pos:
                _, pos, pending = self._stand_ins[following]
                following += 1
                continue
            else:
                stop = len(self._content)
                if following < len(self._stand_ins):
                    stop = self._stand_ins[following][0]
                part = self._slice(pos, min(pos + n, stop))
                if not len(part):
                    break
                pos += len(part)
            parts.append(part)
            n -= len(part)
        if advance:
            self._pos, self._pending, self._next = pos, pending, following
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def peek(self, n=1):
        return self._take(min(max(n, 1), self.CHUNK), advance=False)

    def read(self, n=-1):
        if n is None or n < 0:
            n = sys.maxsize
        return self._take(n)

    def readinto(self, buffer):
        # Payloads of bytes: never frame headers nor texts, copied without a temporary.
        n = min(len(buffer), len(self._content) - self._pos)
        if self._pending or (self._next < len(self._stand_ins)
                             and self._stand_ins[self._next][0] < self._pos + n):
            data = self._take(len(buffer))
            buffer[:len(data)] = data
            return len(data)
        buffer[:n] = self._view[self._pos:self._pos + n]
        self._pos += n
        return n

    def readline(self):
        if self._pending:
            return self._take(self._pending.find(b"\n") + 1)
        stop = len(self._content)
        if self._next < len(self._stand_ins):
            stop = self._stand_ins[self._next][0]
        end = self._content.find(b"\n", self._pos, stop)
        return self._take((stop if end < 0 else end + 1) - self._pos)


def load_pickle(content: bytes, start: int = 0, max_elements=None, max_bytes=None, answers=None):
    """Reads the pickle stream at content[start:], which may hold only the admitted data
    kinds. The content is read a chunk at a time, not copied whole. ``answers`` (the file's
    ``_process_budget.FileAnswer``) holds what the pre-scan finds unpickling will make before it is
    made."""
    if max_elements is None:
        max_elements = MAX_ELEMENTS
    try:
        *_, nbytes, _, long_frames, long_texts = _stream.scan(content, start, max_elements,
                                                               max_bytes)
    except ValueError as exc:
        raise _scan_refusal(_quoted(str(exc))) from None
    if answers is not None:
        answers.unpickling(nbytes)
    # Ids the upload cannot know: its own persistent ids are refused.
    key = secrets.token_hex(16)
    texts = {f"{key}-{i}": span for i, span in enumerate(long_texts)}
    stand_ins = [(at, end, b"P" + pid.encode() + b"\n") for pid, (at, end) in texts.items()]
    try:
        value = _DataUnpickler(_ChunkedStream(content, start, long_frames, stand_ins),
                               content, texts).load()
    except TaskFileError:
        raise
    except Exception as exc:  # truncated or malformed streams fail in many ways
        # A length beyond memory ends in a MemoryError that has no message of its own.
        raise NotPickleError(_quoted(str(exc)) or type(exc).__name__) from None
    return value


def _read_npy_header(content: bytes):
    if len(content) < len(_NPY_MAGIC) + 2:
        raise TaskFileError("truncated NPY header")
    major, minor = content[6], content[7]
    if (major, minor) == (1, 0):
        size_format, encoding = "<H", "latin1"
    elif (major, minor) in ((2, 0), (3, 0)):
        size_format, encoding = "<I", "latin1" if major == 2 else "utf8"
    else:
        raise TaskFileError(f"unsupported NPY version {major}.{minor}")
    start = 8 + struct.calcsize(size_format)
    if len(content) < start:
        raise TaskFileError("truncated NPY header")
    (header_len,) = struct.unpack(size_format, content[8:start])
    if header_len > MAX_HEADER_SIZE:
        raise TaskFileError(f"NPY header of {header_len} bytes exceeds {MAX_HEADER_SIZE}")
    end = start + header_len
    if len(content) < end:
        raise TaskFileError("truncated NPY header")
    try:
        text = content[start:end].decode(encoding)
        with _literal_lock:
            header = ast.literal_eval(text)
    except Exception:
        raise TaskFileError("malformed NPY header") from None
    if not isinstance(header, dict) or set(header) != {"descr", "fortran_order", "shape"}:
        raise TaskFileError("malformed NPY header")
    shape = header["shape"]
    if not isinstance(shape, tuple) or not all(
        type(n) is int and n >= 0 for n in shape
    ) or not isinstance(header["fortran_order"], bool):
        raise TaskFileError("malformed NPY header")
    return header["descr"], shape, end


def load_npy(content: bytes, max_elements=None, max_bytes=None, answers=None) -> np.ndarray:
    """Reads an NPY file of a one-element object array, rebuilding its payload."""
    descr, shape, offset = _read_npy_header(content)
    if descr != "|O" and descr != "O":
        raise TaskFileError(f"NPY array of element type {descr!r}, not an object array")
    if math.prod(shape) != 1:
        raise TaskFileError(f"NPY object array of shape {shape}, not one element")
    wrapper = load_pickle(content, offset, max_elements, max_bytes, answers)
    if (
        type(wrapper) is not _PendingArray
        or wrapper.array is None
        or wrapper.array.dtype != np.dtype(object)
        or wrapper.array.shape != shape
    ):
        raise TaskFileError("NPY payload is not the declared one-element object array")
    array = wrapper.array
    # Set by integer index, so a list or array element is stored as it is.
    array.reshape(-1)[0] = _check_value(wrapper.element, max_elements, max_bytes, answers)
    return array


def _mapped_for_reading(content):
    if type(content) is not mmap.mmap or content.closed:
        return False
    with memoryview(content) as view:
        return view.readonly


def decode_task_file(content: bytes, max_elements=None, max_bytes=None, answers=None):
    """Decodes one upload (bytes, or a file mapped for reading): the one-element object
    array of an NPY file, or the value of a bare pickle stream. `max_elements` (default MAX_ELEMENTS) bounds the
    decoded value's size, shared parts counted as often as they are reached; `max_bytes`
    (default: the file byte budget) what unpickling makes, the decoded value's bytes and
    the answer its qubits will make. `answers` (a file's ``_process_budget.FileAnswer``) estimates that
    answer as its route writes it and charges it to the request's budget."""
    if max_bytes is None:
        max_bytes = _budget.file_bytes()
    # A file mapped for reading is read in place, like bytes; anything else is copied once.
    if type(content) is not bytes and not _mapped_for_reading(content):
        content = bytes(content)
    if not len(content):
        raise TaskFileError("empty file")
    if content[:4] in _ZIP_PREFIXES:
        raise TaskFileError("zip archives of several arrays are not task files")
    if content[:len(_NPY_MAGIC)] == _NPY_MAGIC:
        return load_npy(content, max_elements, max_bytes, answers)
    try:
        value = load_pickle(content, 0, max_elements, max_bytes, answers)
    except NotPickleError as exc:
        if content[:1] == _PROTOCOL_OPCODE:
            raise
        raise TaskFileError(f"{NOT_A_TASK_FILE} (read as a pickle: {exc.detail})") from None
    return _check_value(value, max_elements, max_bytes, answers)
