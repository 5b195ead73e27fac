"""What the answer entry and the log line of one file come to, estimated per route from the
decoded value before the analysis.

Each route writes per qubit a few numbers of its own (fitted parameters, confidences, found
features), curves of a fixed length (the 200-point model curves of the time-domain fits, the
1000-point DRAG fits) and curves as long as the measurement (a fitted curve per measured point,
two projected numbers per single shot, a point per map column for each found track). The
estimate counts those numbers per qubit from the shapes of its record, at the text a number
takes in the JSON entry and the log line together. Features whose number the data sets (the
dips of a multi-dip sweep, the lines of a flux map, the peaks of a spectrum, the crossings of a
DRAG scan) are left out of it: each qubit's analysis charges what it found as it makes that
part of the answer (``found``), on the thread that makes it. A qubit's record shared by many
qubits is sized once and counted for each. A handler whose route is not known is charged a
generic estimate from the element count of each record.

Beside the answer, the analysis of a file holds working memory of its own while it runs (the
working arrays of a transform, the copies of a map): ``working_memory`` estimates the most it
holds at once, for the file's byte budget.
"""
import numpy as np

from . import _parallel, _process_budget
from ._core import cancel as _cancel
from ._core import signal as _signal

# Text of one number in the JSON entry and the log line together (a float takes up to 24
# characters with its separator in either), of one qubit's brackets and names, of one file's
# keys.
TEXT_PER_NUMBER = 48
TEXT_PER_QUBIT = 32
TEXT_PER_FILE = 256
# Memory an answer holds per byte of its estimated text as it is written: the record's objects,
# its strict copy, the JSON bytes and the log line (measured, over the growth of a process's
# peak, at 2.8 to 3.5 on files of 12,000 fitted qubits, 4,000 qubits sharing one record and
# 1.2 M single shots, where a file's answer is most of what it holds; small files peak higher
# by the few tens of megabytes a process's heaps keep, which are no one file's).
MEMORY_PER_TEXT_BYTE = 3.6
# Routes whose answers hold another amount per byte of estimated text: the projected shots of
# a single-shot file less (2.8 to 2.9 on 1 qubit of 1.2 M shots and 128 qubits of 10,000, 3.4
# on 4 qubits of 200,000); the T1 fits' short lists of many qubits more (whole requests of
# 2,500 to 4,000 qubits of 13 to 61 points, one file or four, drew 1.14 to 1.27 times the
# growth of the server's peak at 4).
ANSWER_MEMORY_PER_TEXT_BYTE = {"singleshot": 3.4, "t1fit": 4.0}
# What found features hold per byte of their text: lists of a few numbers each, an object
# apiece (measured at 5 to 5.5 per byte written).
FOUND_MEMORY_PER_TEXT_BYTE = 5

# Points of the model curves of the time-domain fits and of the DRAG fits.
DENSE_POINTS = 200
DRAG_POINTS = 1000
# Numbers of each feature found: a dip (index, confidence, frequency), a peak of a spectrum
# (position, confidence, width), a DRAG crossing (two coordinates and a confidence).
DIP_NUMBERS = PEAK_NUMBERS = CROSSING_NUMBERS = 3
# Power-shift key points per qubit, at most.
KEY_POINTS = 4
# The generic estimate, in numbers: per qubit (512 KiB of memory) and per element of its record
# (384 bytes of memory).
GENERIC_PER_QUBIT = 2185
GENERIC_PER_ELEMENT = 1.6
# Records walked between two looks at the file's cancellation token.
POLL_EVERY = 4096


def _length(item):
    """Points along the last axis of a record's item (1 for a scalar)."""
    if isinstance(item, np.ndarray):
        return item.shape[-1] if item.ndim else 1
    if isinstance(item, (list, tuple)):
        return len(item)
    return 1


def _rows(item):
    """Points along the first axis of a record's item (1 for a scalar)."""
    if isinstance(item, np.ndarray):
        return item.shape[0] if item.ndim else 1
    if isinstance(item, (list, tuple)):
        return len(item)
    return 1


def _item(record, i):
    """The record's i-th item (a record may be a list, a tuple or an array of rows)."""
    if isinstance(record, (list, tuple)) and len(record) > i:
        return record[i]
    if isinstance(record, np.ndarray) and record.ndim and record.shape[0] > i:
        return record[i]
    return None


def _points(record):
    """Measured points of an ``(x, y, ...)`` record: the longest of its first two items."""
    return max(_length(_item(record, 0)), _length(_item(record, 1)))


def _fit(params, per_point):
    def numbers(record):
        return params + 1 + 2 * DENSE_POINTS + per_point * _points(record)
    return numbers


def _fixed(count):
    return lambda record: count


def _shots(record):
    """Shots of both clouds of a single-shot record."""
    return _length(_item(record, 0)) + _length(_item(record, 1))


def _singleshot(record):
    # Both clouds projected on two axes, per shot; fixed cumulative curves and parameters.
    return 2 * _shots(record) + 4 * 201 + 14 + 4 + 3


def _transmission_map(record):
    # (frequency axis, bias axis, map with one row per bias value): a point per bias value for
    # the one sinusoid and its confidence; its lines are charged as they are found.
    bias = max(_length(_item(record, 1)), _rows(_item(record, 2)))
    return curve_numbers(bias)


# Numbers a found curve is charged per [x, y] point: its two and the point's own list, which
# holds about as much memory as the text of a number.
CURVE_POINT_NUMBERS = 3


def curve_numbers(points):
    """Numbers of a found curve of [x, y] points and its confidence."""
    return CURVE_POINT_NUMBERS * points + 1


def _spectroscopy_map(record):
    # (map with one column per bias value, bias axis, frequency axis): a point per bias value
    # of the one track found, a sinusoid or a line, its confidence and compression.
    bias = max(_length(_item(record, 0)), _length(_item(record, 1)))
    return 2 * bias + 2


def _drag(record):
    # The three fitted curves; the crossings are charged as they are found.
    return 3 * DRAG_POINTS


# Numbers each route writes for one qubit's record, by route function.
NUMBERS_PER_QUBIT = {
    "s21peak": _fixed(3),  # the best dip
    "s21peakmulti": _fixed(0),  # its dips are charged as they are found
    "s21vflux": _transmission_map,
    "singleshot": _singleshot,
    "rabicos": _fixed(2),
    "spectrum": _fixed(0),  # its peaks are charged as they are found
    "rabi": _fit(5, 2),
    "ramsy": _fit(5, 2),
    "t1fit": _fit(3, 1),
    "t2fit": _fit(6, 2),
    "rbfit": _fit(3, 1),
    "optpipulse": _fixed(2),  # the one common peak and its confidence
    "delta": _fixed(2),
    "spectrum2d": _spectroscopy_map,
    "powershift": _fixed(2 + 2 * KEY_POINTS),
    "drag": _drag,
}


def qubit_records(value):
    """The records of the value's qubits (none without an "image" mapping)."""
    image = value.get("image") if type(value) is dict else None
    return image.values() if type(image) is dict else ()


def _generic(reached):
    """Numbers of a record of a route not known, from its elements as reached."""
    return lambda record: GENERIC_PER_QUBIT + int(GENERIC_PER_ELEMENT * reached(record))


def _per_record(numbers, value):
    """``numbers(record)`` for each qubit's record, a shared record sized once; the file's
    token is polled as the qubits are walked."""
    sized = {}  # id(record): its numbers; records are held by the value meanwhile
    for i, record in enumerate(qubit_records(value)):
        if i % POLL_EVERY == 0:
            _cancel.check()
        key = id(record)
        if key not in sized:
            sized[key] = numbers(record)
        yield sized[key]


def answer_text(route, value, reached=None):
    """Estimated bytes of the JSON entry and the log line the route writes for this decoded
    value; for a route of None, the generic estimate, ``reached(record)`` giving the elements
    of each record."""
    numbers = _generic(reached) if route is None else NUMBERS_PER_QUBIT[route]
    total = TEXT_PER_FILE
    for count in _per_record(numbers, value):
        total += TEXT_PER_QUBIT + TEXT_PER_NUMBER * count
    return total


def memory_per_text_byte(route):
    """Memory the route's answer holds per byte of its estimated text."""
    return ANSWER_MEMORY_PER_TEXT_BYTE.get(route, MEMORY_PER_TEXT_BYTE)


def answer_memory(route, value, reached=None):
    """Estimated bytes the route's answer and log line for this value hold while its request
    runs."""
    return int(memory_per_text_byte(route) * answer_text(route, value, reached))


def found(numbers):
    """A qubit's analysis found features of ``numbers`` numbers in all, the part of its answer
    the shapes of its record do not fix: charged to the file this thread works for before that
    part is made (nothing outside a file's analysis). Past the file's or the request's byte
    budget the file fails (``_budget.FileBytesExceeded``, ``_budget.RequestBytesExceeded``)."""
    if numbers:
        _process_budget.found(FOUND_MEMORY_PER_TEXT_BYTE * TEXT_PER_NUMBER * numbers)


def written_memory(line, written):
    """Bytes an answer holds by what was written for it: its log line and its JSON entry's
    bytes (``written``, a WrittenJson, or None where the standard road writes the entry, as
    long as the line)."""
    text = len(line) + (len(line) if written is None else len(written.body))
    return int(MEMORY_PER_TEXT_BYTE * text)


# Bytes per point of a row that the analyses transforming it keep beside the transform (its
# copies, its detrended copy, the magnitudes or envelope taken from the transform, the fits'
# arrays), measured at prime and smooth lengths: a curve's first peak at 83 to 128 on rows of
# 200,000 points (charged 144: the peaks of eight such rows in flight vary by 8 % from one
# server to the next) with some 0.7 MB a file whatever its rows (``FILE_BASE``), a common peak
# or valley at 10 to 88 on long rows and some 250 on rows of thousands, a densified fit at 48
# (charged 80: four rows of 20,011 points grew a server by 1.04 times what 48 charged).
ROW_COPIES = {"rabicos": 144, "optpipulse": 256, "delta": 256, "fit": 80}
# Bytes a file's analysis holds once whatever its rows: one row of 10,007 points held 180 bytes
# a point beside its transform, eight rows of 200,000 points 105 a point, eight rows of 1,001
# points less than a megabyte in all.
FILE_BASE = {"rabicos": 1 << 20}
# Bytes per element of a qubit's map that its analysis holds at once, whatever the element
# type: smoothed maps, float copies of the grid and their rows (measured: a flux map at 17, its
# requests of 2 M to 16 M elements drawing 1.1 to 1.2 times their peak at 20; a power-shift map
# at 24, a spectroscopy map at 7 to 8).
MAP_BYTES = {"s21vflux": 20, "powershift": 32, "spectrum2d": 16}
# Bytes per point of a sweep that its dip search holds (measured at 150 to 182 alone, up to 240
# where eight threads each keep their heap), of a spectrum
# that its peak search holds (40), of a DRAG scan that its fits hold (250 to 590), per shot of
# a single-shot record that its classification holds (up to 62).
SWEEP_BYTES = 224
SPECTRUM_BYTES = 64
DRAG_BYTES = 640
SHOT_BYTES = 128
# Bytes per point of the conditioned phase of every sweep, made for all qubits before any
# is analysed.
PHASE_BYTES = 8
# Bytes per point of a DRAG scan's axis and two curves, taken as lists of Python floats (an
# object and a list slot each, 96) for all qubits before any is fitted, with what the fits
# keep of them (some 120 in all on 100 qubits of 10,001 points).
DRAG_LIST_BYTES = 4 * 32


def _transform(densified, copies):
    """Working bytes of a route transforming each row of its record, densified so many times."""
    def working(record):
        n = densified * _points(record)
        return int(_signal.transform_bytes(n)) + copies * n
    return working


def _per_point(nbytes):
    return lambda record: nbytes * _points(record)


def _map_bytes(nbytes, at):
    """Working bytes of a route holding ``nbytes`` per element of the map at position ``at`` of
    its record."""
    def working(record):
        grid = _item(record, at)
        if isinstance(grid, np.ndarray):
            return nbytes * grid.size
        return nbytes * _rows(grid) * _length(_item(grid, 0))
    return working


# Working memory of one qubit's analysis, by route function, where it grows with the record.
WORKING_PER_QUBIT = {
    "rabi": _transform(2, ROW_COPIES["fit"]),  # the envelope of the densified curve
    "ramsy": _transform(2, ROW_COPIES["fit"]),
    "t2fit": _transform(2, ROW_COPIES["fit"]),
    "rabicos": _transform(1, ROW_COPIES["rabicos"]),  # the cosine guess's spectrum
    "optpipulse": _transform(1, ROW_COPIES["optpipulse"]),
    "delta": _transform(1, ROW_COPIES["delta"]),
    "s21peak": _per_point(SWEEP_BYTES),
    "s21peakmulti": _per_point(SWEEP_BYTES),
    "spectrum": _per_point(SPECTRUM_BYTES),
    "drag": _per_point(DRAG_BYTES),
    "singleshot": lambda record: SHOT_BYTES * _shots(record),
    "s21vflux": _map_bytes(MAP_BYTES["s21vflux"], 2),
    "powershift": _map_bytes(MAP_BYTES["powershift"], 2),
    "spectrum2d": _map_bytes(MAP_BYTES["spectrum2d"], 0),
}
# Routes whose qubits are analysed one by one, on the file's own thread.
ONE_BY_ONE = frozenset({"spectrum", "drag", "singleshot"})
# What the analysis makes for every qubit before it analyses any, held until it ends.
HELD_PER_QUBIT = {
    "s21peak": _per_point(PHASE_BYTES),
    "s21peakmulti": _per_point(PHASE_BYTES),
    "drag": _per_point(DRAG_LIST_BYTES),
}


def working_memory(route, value):
    """Estimated bytes the route's analysis of this value holds at once beside the value and
    its answer: the qubits analysed side by side on the pool, each with the working memory of
    the largest record, what it made for every qubit beforehand and what it holds once."""
    working = WORKING_PER_QUBIT.get(route)
    if working is None:
        return 0
    largest = qubits = 0
    for nbytes in _per_record(working, value):
        largest = max(largest, nbytes)
        qubits += 1
    held = HELD_PER_QUBIT.get(route)
    made = sum(_per_record(held, value)) if held is not None else 0
    side_by_side = 1 if route in ONE_BY_ONE else _parallel.threads_or_one()
    base = FILE_BASE.get(route, 0) if qubits else 0
    return min(qubits, side_by_side) * largest + made + base
