"""The first value of a file's input that is not finite, named where its answer holds NaN or
an infinity and so has no JSON form: the encoder's error says only that the answer holds one."""

import math

import numpy as np

from ._core import cancel as _cancel

# Python's JSON encoder's text for NaN and the infinities (3.13 adds the value after a colon).
JSON_REFUSAL = "Out of range float values are not JSON compliant"
# Items walked between two looks at the file's token.
POLL_STEPS = 4096


def named(error, data):
    """``error`` with the first non-finite value of ``data`` named, where it is the encoder's
    refusal of a non-finite answer and the input holds one; otherwise ``error`` itself."""
    if not isinstance(error, ValueError) or not str(error).startswith(JSON_REFUSAL):
        return error
    found = first_nonfinite(_element(data))
    if found is None:
        return error
    path, value = found
    return ValueError(f"{error}: the file's input holds {value} at {path}; send finite values "
                      "only (leave out the points that have none)")


def _element(data):
    # An NPY upload's one-element object array stands for its element.
    if type(data) is np.ndarray and data.dtype.kind == "O" and data.size == 1:
        return data.reshape(-1)[0]
    return data


def first_nonfinite(value):
    """``(path, value)`` of the first value that is not finite in ``value`` (mappings, lists,
    tuples, arrays and numbers, walked in order; each shared part once), its path written as
    Python subscripts from the file's mapping, such as ``['image']['q1'][1][5]``; or None."""
    walk = _Walk()
    return walk(value, "")


class _Walk:
    def __init__(self):
        self.seen = set()
        self.steps = 0

    def __call__(self, value, path):
        self.steps += 1
        if self.steps >= POLL_STEPS:
            self.steps = 0
            _cancel.check()
        if isinstance(value, np.ndarray):
            return self._array(value, path)
        if isinstance(value, (float, complex, np.floating, np.complexfloating)):
            return None if _finite(value) else (path or "the file's value", _number(value))
        if type(value) not in (dict, list, tuple) or id(value) in self.seen:
            return None
        self.seen.add(id(value))
        items = value.items() if type(value) is dict else enumerate(value)
        for key, item in items:
            found = self(item, f"{path}[{key!r}]")
            if found is not None:
                return found
        return None

    def _array(self, array, path):
        if array.dtype.kind not in "fc" or id(array) in self.seen:
            return None
        self.seen.add(id(array))
        bad = ~np.isfinite(array)
        if not bad.any():
            return None
        at = np.unravel_index(int(np.argmax(bad)), array.shape)
        index = f"[{', '.join(str(int(i)) for i in at)}]" if at else ""
        return f"{path}{index}" or "the file's value", _number(array[at])


def _finite(value):
    if isinstance(value, (complex, np.complexfloating)):
        return math.isfinite(value.real) and math.isfinite(value.imag)
    return math.isfinite(value)


def _number(value):
    """The value as Python writes it: nan, inf, -inf, (nan+1j)."""
    return complex(value) if isinstance(value, (complex, np.complexfloating)) else float(value)
