"""The common-extremum detector and pipeline steps shared by the delta and opt_pipulse
packages.

Each package binds its own ``PeakDetector`` class to its own fitting-kit module through
``build_peak_detector``; every qubit's curves are smoothed, fitted and judged in one call of
the compiled core.
"""

import numpy as np

from tessivar import _core
from tessivar._parallel import map_qubits
from tessivar.task._pulse import float_row, image_mapping, real_array

_p = _core.pulse



def _is_integer(a):
    # The smoothing keeps integer curves integer, as the Gaussian filter does.
    return a.dtype.kind in "iu"


def _smoothing_sigma(sigma):
    return float(sigma) if sigma > 0 else 0.0


def build_peak_detector(Cos_Fit, module):
    """The common-extremum ``PeakDetector`` class of `module`, fitting with its `Cos_Fit`."""

    class PeakDetector:
        def __init__(self, sigma=1.5, r2_threshold=0.5, r2_weights=[2, 4, 4],
                     dist_penalty_k=4.0, **kwargs):
            self.sigma = sigma
            self.r2_threshold = r2_threshold
            self.r2_weights = np.array(r2_weights) if r2_weights is not None else None
            self.dist_penalty_k = dist_penalty_k
            self.cos_fitter = Cos_Fit()

        def _fit_one_curve(self, x, y_raw):
            y = np.asarray(y_raw)
            sigma = _smoothing_sigma(self.sigma)
            y_row = float_row(y)
            try:
                x_row = float_row(x)
            except (TypeError, ValueError, OverflowError):
                return None  # an axis that is not numbers has no fit
            fit = _p.fit_curve(x_row, y_row, sigma, _is_integer(y))
            if fit is None:
                return None
            if sigma <= 0:
                y_filt = y.copy()
            elif _is_integer(y):
                y_filt = fit["y_filt"].astype(y.dtype)
            else:
                y_filt = fit["y_filt"]
            params = fit["params"]
            return {
                "success": fit["success"],
                "A": float(params[0]),
                "C": float(params[1]),
                "freq": float(params[2]),
                "phase": float(params[3]),
                "r2": float(fit["r2"]),
                "y_fit": fit["y_fit"],
                "y_filt": y_filt,
                "func_cos": self.cos_fitter.func,
                "fit_params": params,
            }

        @staticmethod
        def _calc_r2(y_true, y_pred):
            return float(_p.r_squared(float_row(y_true), float_row(y_pred), 1e-12))

        def find_common_peaks(self, x_list, waveforms_list, qubit_labels):
            """The common peak of every qubit's cosine-fitted curves.

            Parameters
            ----------
            x_list : list of array_like
                One axis per curve, flat over all qubits in order.
            waveforms_list : list of array_like
                Per qubit, its curves as rows of equal length.
            qubit_labels : list of str
                The qubit names; not used.

            Returns
            -------
            common_peaks_list : list of list of float
                Per qubit, the common peak's position, or empty when the fitted
                curves share none.
            peak_confs_list : list of list of float
                Per qubit, the peak's confidence (0.0 when there is none).

            Raises
            ------
            ValueError
                For a qubit whose curves are not rows of one length.
            """
            sigma = _smoothing_sigma(self.sigma)
            weights = None if self.r2_weights is None else float_row(self.r2_weights).tolist()

            def one(waveforms, index):
                if len(waveforms) == 0:  # nothing to fit, and no axis of its own to read
                    return [], [0.0]
                qubit_x = np.asarray(x_list[index])
                curves = np.asarray(waveforms)
                if curves.ndim != 2:
                    raise ValueError("every curve of a qubit must be a one-dimensional array "
                                     "of the same length")
                rows = np.ascontiguousarray(real_array(curves), dtype=np.float64)
                found, position, confidence = _p.common_peak(
                    float_row(qubit_x), rows, sigma, _is_integer(curves), float(self.r2_threshold), weights,
                    float(self.dist_penalty_k))
                if found:
                    return [position], [confidence]
                return [], [0.0]

            # Each qubit's curves read their axis from the flat list, after the curves before.
            # A qubit whose curves cannot be counted fails after the qubits before it.
            qubits, starts, index, uncounted = [], [], 0, None
            try:
                for waveforms in waveforms_list:
                    count = len(waveforms)
                    qubits.append(waveforms)
                    starts.append(index)
                    index += count
            except Exception as exc:
                uncounted = exc
            answers = map_qubits(one, qubits, starts)
            if uncounted is not None:
                raise uncounted
            return [a[0] for a in answers], [a[1] for a in answers]

    PeakDetector.__module__ = module
    for member in vars(PeakDetector).values():
        func = getattr(member, "__func__", member)
        if callable(func) and hasattr(func, "__qualname__"):
            func.__qualname__ = f"PeakDetector.{func.__name__}"
            func.__module__ = module
    return PeakDetector


def init_pipeline(pipeline, PeakDetector, sigma, r2_threshold, dist_penalty_k, r2_weights,
                  kwargs):
    """The common constructor of the common-peak and common-valley pipelines."""
    pipeline.detector = PeakDetector(sigma=sigma, r2_threshold=r2_threshold,
                                     dist_penalty_k=dist_penalty_k, r2_weights=r2_weights,
                                     **kwargs)
    pipeline.results = {}


def waveform_records(data, record_error):
    """``(qubit_labels, [(waveforms, x), ...])`` of every qubit, checked in file order.

    ``record_error`` is the text after the qubit name for a record that is not a tuple of at
    least two items; a waveform block that is not rows × len(x) has its own text.
    """
    image = image_mapping(data)
    qubit_labels = list(image.keys())
    records = []
    for name in qubit_labels:
        record = image[name]
        if not isinstance(record, tuple) or len(record) < 2:
            raise ValueError(f"量子比特 {name}{record_error}")
        waveforms, x = record[0], record[1]
        if (not isinstance(waveforms, np.ndarray) or waveforms.ndim != 2
                or not isinstance(x, np.ndarray) or x.ndim != 1
                or waveforms.shape[1] != len(x)):
            raise ValueError(f"量子比特 {name} 的波形数据格式不正确")
        records.append((waveforms, x))
    return qubit_labels, records


def file_result(pipeline, common_peaks_list, peak_confs_list):
    """Files the detector's lists in ``results`` and returns the task's record."""
    pipeline.results["result"] = {"common_peaks_list": common_peaks_list,
                                  "peak_confs_list": peak_confs_list}
    return {
        "params": [[float(v) for v in entry] for entry in common_peaks_list],
        "confs": [[float(v) for v in entry] for entry in peak_confs_list],
    }


def run_doc(summary, extremum, axis="in units of x"):
    """The documentation of the ``run`` of the common-peak and common-valley pipelines."""
    return f"""{summary}

Parameters
----------
data : ndarray or dict
    The decoded file: the mapping (or the one-element object array holding it)
    whose "image" maps each qubit name to its record, a tuple (a list is
    refused) read by position (items after these are ignored):

    0. ``waveforms``, shape (k, n): one measured curve per row.
    1. ``x``, shape (n,): the swept axis of every curve.

Returns
-------
dict
    ``{{"params", "confs"}}``: per qubit, in file order, a list with the common
    {extremum}'s position {axis} and a list with its confidence. The detector's
    lists are also filed in ``results["result"]``.

Raises
------
ValueError
    For a file without "image" or a qubit whose waveforms do not fit its axis.
"""
