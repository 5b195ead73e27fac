"""Measured rows as the core takes them: contiguous one-dimensional float64 arrays."""

import numbers

import numpy as np


def float_row(values, refusal):
    """``values`` as a contiguous one-dimensional float64 array (the array itself where it is
    one already); any other number of dimensions raises ValueError with ``refusal(array)``
    as its text, each caller's own."""
    row = np.ascontiguousarray(values, dtype=np.float64)
    if row.ndim != 1:
        raise ValueError(refusal(row))
    return row


def real_valued(values):
    """``values`` as an array; an object array whose elements are all real numbers (a script's
    record built of Python or NumPy numbers) becomes float64, so the callers' check of the number
    kind refuses only text, bytes, complex values and other objects."""
    a = np.asarray(values)
    if a.dtype.kind == "O" and all(isinstance(v, (numbers.Real, np.bool_)) for v in a.flat):
        return a.astype(np.float64)
    return a
