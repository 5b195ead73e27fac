"""Measured rows as the core takes them: contiguous one-dimensional float64 arrays."""

import numbers

import numpy as np

# Elements that are numbers as they stand: nothing inside them to look at.
_NUMBERS = frozenset({float, int, bool, complex, np.float64, np.float32, np.int64, np.int32,
                      np.bool_, np.complex128})


def holds_text(values):
    """Whether ``values`` is text (str or bytes) or an array, list or tuple holding any."""
    kind = type(values)
    if kind is list or kind is tuple:
        return any(type(v) not in _NUMBERS and holds_text(v) for v in values)
    if kind is np.ndarray:
        if values.dtype.kind in "US":
            return True
        return values.dtype.kind == "O" and any(holds_text(v) for v in values.flat)
    return isinstance(values, (str, bytes))


def refuse_text(values):
    """Raises TypeError where ``values`` holds text: a float cast would read numbers out of it,
    at hundreds of bytes per character, and its error would quote it whole. Object arrays of
    numbers pass as they are."""
    if holds_text(values):
        raise TypeError("数据必须是实数数组，收到文本")
    return values


def float_row(values, refusal):
    """``values`` as a contiguous one-dimensional float64 array (the array itself where it is
    one already); any other number of dimensions raises ValueError with ``refusal(array)``
    as its text, each caller's own. Text is refused before any cast."""
    row = np.ascontiguousarray(refuse_text(values), dtype=np.float64)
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


# Largest imaginary part taken as rounding, relative to the real magnitude: an IQ projection
# z·e^(-iθ) leaves a few units in the last place of the precision it was computed in (about
# 1e-16 of the signal in double, up to 3e-7 in single precision, as digitizers write), an FFT
# round trip up to 1e-15 in double; a quadrature that carries data lies many orders above.
IMAG_TOLERANCE = 1e-9
# Units in the last place of the array's own precision taken as rounding, where more than
# IMAG_TOLERANCE: single-precision projections measured up to 2.6 of them.
IMAG_ULPS = 16


def imag_tolerance(dtype):
    """The imaginary part, relative to the real magnitude, taken as rounding in a complex
    array of ``dtype``: IMAG_TOLERANCE, or IMAG_ULPS units of its precision where more."""
    return max(IMAG_TOLERANCE, IMAG_ULPS * float(np.finfo(dtype).eps))


def real_signal(values, name):
    """``values`` as an array of real numbers for a fit that reads a measured signal: a complex
    array whose imaginary part is rounding (``imag_tolerance`` of the real magnitude, see
    ``_rounding_only``; built as complex by habit, or left by an IQ projection) gives its
    real part, without a cast's warning; one whose imaginary part carries signal (a
    quadrature, an IQ trace) is refused, since a cast would keep only the in-phase part and
    fit that. Text is refused before anything is looked at."""
    a = np.asarray(refuse_text(values))
    if a.dtype.kind == "c":
        if np.any(a.imag) and not _rounding_only(a):
            raise TypeError(f"{name} 必须是实数数组，收到类型 {a.dtype}（虚部不为零）；"
                            "请发送实数信号（如布居数或 IQ 投影）")
        return a.real
    return a


def _rounding_only(a):
    """Whether every imaginary part is within the tolerance of its own sample's real magnitude
    or of the signal's scale: the finite real magnitudes' quantile 0.9, rounded down to a
    sample, which lies below the largest, so that one infinite or huge sample does not pass a
    quadrature that carries data. A sample whose real part is not finite is passed over, as
    the analysis of the real part takes it; a NaN or infinite imaginary part beside a finite
    real part is never rounding."""
    real, imag = np.abs(a.real).ravel(), np.abs(a.imag).ravel()
    finite = np.isfinite(real)
    if not finite.all():
        real, imag = real[finite], imag[finite]
    if not real.size:
        return True
    scale = np.quantile(real, 0.9, method="lower")
    return bool(np.all(imag <= imag_tolerance(a.dtype) * np.maximum(real, scale)))
