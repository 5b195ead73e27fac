"""What the answer entry and the log line of one file come to, estimated per route from the
decoded value before the analysis.

Each route writes per qubit a few numbers of its own (fitted parameters, confidences, found
features), curves of a fixed length (the 200-point model curves of the time-domain fits, the
1000-point DRAG fits) and curves as long as the measurement (a fitted curve per measured point,
two projected numbers per single shot, a point per map column for each found track). The
estimate counts those numbers per qubit from the shapes of its record, at the text a number
takes in the JSON entry and the log line together; found features, whose number depends on the
data, are counted at a generous typical count. A qubit's record shared by many qubits is sized
once and counted for each.
"""
import numpy as np

# Text of one number in the JSON entry and the log line together (a float takes up to 24
# characters with its separator in either), of one qubit's brackets and names, of one file's
# keys.
TEXT_PER_NUMBER = 48
TEXT_PER_QUBIT = 32
TEXT_PER_FILE = 256
# Memory an answer holds per byte of its text while its request runs: the record's objects, its
# strict copy, the JSON bytes and the log line.
MEMORY_PER_TEXT_BYTE = 4

# Points of the model curves of the time-domain fits and of the DRAG fits.
DENSE_POINTS = 200
DRAG_POINTS = 1000
# Generous typical counts of what is found per qubit, where the data sets it: peaks, tracks of a
# transmission map, power-shift points, crossings; dips of a multi-dip sweep.
FOUND = 3
FOUND_DIPS = 2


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


def _singleshot(record):
    # Both clouds projected on two axes, per shot; fixed cumulative curves and parameters.
    shots = _length(_item(record, 0)) + _length(_item(record, 1))
    return 2 * shots + 4 * 201 + 14 + 4 + 3


def _transmission_map(record):
    # (frequency axis, bias axis, map with one row per bias value): a point per bias value
    # for each track found, a sinusoid and lines.
    bias = max(_length(_item(record, 1)), _rows(_item(record, 2)))
    return FOUND * (2 * bias + 1)


def _spectroscopy_map(record):
    # (map with one column per bias value, bias axis, frequency axis): a point per bias value
    # of the one track found, a sinusoid or a line, its confidence and compression.
    bias = max(_length(_item(record, 0)), _length(_item(record, 1)))
    return 2 * bias + 2


def _drag(record):
    return 3 * DRAG_POINTS + 3 * FOUND


# Numbers each route writes for one qubit's record, by route function.
NUMBERS_PER_QUBIT = {
    "s21peak": _fixed(3),  # the best dip
    "s21peakmulti": _fixed(3 * FOUND_DIPS),
    "s21vflux": _transmission_map,
    "singleshot": _singleshot,
    "rabicos": _fixed(2),
    "spectrum": _fixed(3 * FOUND),
    "rabi": _fit(5, 2),
    "ramsy": _fit(5, 2),
    "t1fit": _fit(3, 1),
    "t2fit": _fit(6, 2),
    "rbfit": _fit(3, 1),
    "optpipulse": _fixed(2),  # the one common peak and its confidence
    "delta": _fixed(2),
    "spectrum2d": _spectroscopy_map,
    "powershift": _fixed(2 + 2 * FOUND),
    "drag": _drag,
}


def qubit_records(value):
    """The records of the value's qubits (none without an "image" mapping)."""
    image = value.get("image") if type(value) is dict else None
    return image.values() if type(image) is dict else ()


def answer_text(route, value):
    """Estimated bytes of the JSON entry and the log line the route writes for this decoded
    value."""
    numbers = NUMBERS_PER_QUBIT[route]
    sized = {}  # id(record): its numbers; records are held by the value meanwhile
    total = TEXT_PER_FILE
    for record in qubit_records(value):
        key = id(record)
        if key not in sized:
            sized[key] = numbers(record)
        total += TEXT_PER_QUBIT + TEXT_PER_NUMBER * sized[key]
    return total


def answer_memory(route, value):
    """Estimated bytes the route's answer and log line for this value hold while its request
    runs."""
    return MEMORY_PER_TEXT_BYTE * answer_text(route, value)
