"""Measured rows as the core takes them: contiguous one-dimensional float64 arrays."""

import numpy as np


def float_row(values, refusal):
    """``values`` as a contiguous one-dimensional float64 array (the array itself where it is
    one already); any other number of dimensions raises ValueError with ``refusal(array)``
    as its text, each caller's own."""
    row = np.ascontiguousarray(values, dtype=np.float64)
    if row.ndim != 1:
        raise ValueError(refusal(row))
    return row
