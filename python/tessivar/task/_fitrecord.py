"""Shared steps of the time-domain fit workers.

Every worker reads `(x, amp)` records from the file's "image" mapping, fits one curve per
qubit and reports the same five values per qubit. The helpers here keep those steps in one
place; the workers only choose the fitter, the record rules and the axis the model is
reported on.
"""

import numpy as np

from tessivar import _core
from tessivar._rows import real_signal

# Keys of one qubit's record, in the order the result lists are built from.
RECORD_KEYS = ("params", "fit_data", "r2", "x_dense", "fit_data_dense")
# Keys of the task's result record, one list per key, in this order.
RESULT_KEYS = tuple(f"{key}_list" for key in RECORD_KEYS)

DENSE_POINTS = 200


def unwrap(data):
    """The mapping inside a decoded file: a one-element array gives its item."""
    if isinstance(data, np.ndarray) and data.size == 1:
        return data.item()
    return data


def image_records(data):
    """``(q_names, records)``: every qubit name of the file, and an iterator over its
    ``(name, record)`` pairs in file order. A file without "image" has no qubits.
    """
    image = unwrap(data).get("image", {})
    q_names = list(image.keys())
    return q_names, ((name, image.get(name, [])) for name in q_names)


def is_curve_record(record):
    """A usable record is a list or tuple with at least the two items x and y."""
    return isinstance(record, (list, tuple)) and len(record) >= 2


def curve_images(data, clip):
    """Unpack the `(x, amp)` records: ``(x_list, amp_list, q_names)``.

    Records of another kind are left out silently; ``clip`` sets negative amplitudes to 0.
    Complex values are refused unless their imaginary part is rounding (``real_signal``).
    """
    q_names, records = image_records(data)
    x_list, amp_list = [], []
    for _, record in records:
        if not is_curve_record(record):
            continue
        x = real_signal(record[0], "x")
        amp = real_signal(record[1], "amp")
        if clip:
            amp = np.clip(amp, 0, None)
        x_list.append(x)
        amp_list.append(amp)
    return x_list, amp_list, q_names


def r_squared(y, model):
    """1 - SS_res/SS_tot over the measured points; 0.0 when the curve has no spread."""
    return _core.signal.r_squared(np.ascontiguousarray(y, dtype=np.float64).ravel(),
                                  np.ascontiguousarray(model, dtype=np.float64).ravel())


def scan_range(x):
    """Smallest and largest element of ``x``, scanned in order: a NaN is taken only as the
    first element, since no later element compares below or above it; NaNs further on
    are passed over.
    """
    flat = np.ravel(x)
    first = flat[0]
    if first != first:
        return first, first
    return np.fmin.reduce(flat), np.fmax.reduce(flat)


def floats(values):
    """Plain Python floats, one per element."""
    a = np.asarray(values).ravel()
    if a.dtype == np.float64:
        return a.tolist()
    return [float(v) for v in a]


def fit_record(x, y, res, fit_func, fit_axis):
    """Build one qubit's record from a fit result and its model.

    ``fit_axis`` is the axis "fit_data" is reported on; R² always uses the measured points.
    """
    params = res.x
    fit_data = fit_func(fit_axis, params)
    model = fit_data if fit_axis is x else fit_func(x, params)
    r2 = r_squared(y, model)
    x_dense = np.linspace(*scan_range(x), DENSE_POINTS)
    fit_data_dense = fit_func(x_dense, params)
    return {
        "params": floats(params),
        "fit_data": floats(fit_data),
        "r2": r2,
        "x_dense": floats(x_dense),
        "fit_data_dense": floats(fit_data_dense),
    }


def gather(records):
    """The five per-qubit lists, in the order of RECORD_KEYS."""
    lists = tuple([] for _ in RECORD_KEYS)
    for record in records:
        for key, out in zip(RECORD_KEYS, lists):
            out.append(record[key])
    return lists


def fit_result(lists):
    """The task's result record from the worker's five lists."""
    return dict(zip(RESULT_KEYS, lists))


CURVE_RECORD = """\
    0. ``x``, shape (n,): the scan axis (delays, amplitudes, ...).
    1. ``amp``, shape (n,): the measured signal at each x, real: a complex
       array whose imaginary part passes rounding (1e-9 of the real magnitude,
       16 units of the precision of a single-precision array) fails the file
       (one within that, zero or rounding, is taken as its real part)."""

# What a client sees when it posts one file twice.
REPEATS = """\
The search hops at random, unseeded, so analysing one file again may answer
differently (``tessivar._kit.seed(n)`` before the analysis repeats an answer):
over 20 seeds the Rabi, Ramsey and T1 fits moved by 2e-8 at most (relative),
the T2 fit's T2 by 2 % and its T1 by orders of magnitude; now and then the T2
fit ends far off (T2 11 to 369 in 4 of 200 seeds of the README's example)."""


# The unit of x of the Rabi and Ramsey fits.
NANOSECONDS = """\
x in nanoseconds: the fit starts T1 at 20,000, and its search keeps only the
trial steps with T1 between 100 and 100,000 (decays from 100 ns to 100 µs).
That screens the trials, not the answer, since the first local fit is not
screened: an oscillation without decay answers T1 from 5e4 to 5e10, one with
T1 50 ns 18 to 460. T1 is in ns, w in GHz (cycles per ns), phi in radians, A
and B in the unit of the signal. The same curve in µs answers T1 several times
too long, in seconds 1e8 times and more, with "success".

"""

# What the oscillation fits do to a signal below 0, and what to send instead.
CLIPPED = """\
Every signal value below 0 is set to 0 before the fit (R² too is taken on the
clipped values): a signal centred at 0 answers half its amplitude, one below 0
throughout A = 0 and R² 0. Send a signal at or above 0 throughout (a
population, or the signal plus a constant, which comes back in B)."""


def run_doc(params, record=CURVE_RECORD, example="", unit="", repeats=REPEATS):
    """The documentation of a time-domain pipeline's ``run``, which the five pipelines share
    but for their model's parameters, the record they read, the unit of x and the clipping
    its fit assumes (``unit``), what a second analysis of a file answers (``repeats``) and an
    example."""
    return f"""Fit every usable qubit record of one decoded file.

Parameters
----------
data : ndarray or dict
    The decoded file: the one-element object array holding the mapping whose
    "image" maps each qubit name to its record, a list or a tuple of at least
    two items read by position (items after these are ignored):

{record}

    A record of another kind or length is left out silently, so the lists
    below may hold fewer entries than the file has qubits.
single : bool, optional
    Accepted for the route's call; every qubit is fitted either way.

Returns
-------
dict
    ``params_list``, ``fit_data_list``, ``r2_list``, ``x_dense_list`` and
    ``fit_data_dense_list``: one entry per fitted qubit, in file order: the
    parameters, the model on x, R², {DENSE_POINTS} points from min(x) to max(x)
    and the model on them. The parameters are
    {params}.

Notes
-----
{unit}

{repeats}
{example}"""
