"""Per-qubit worker of the randomized-benchmarking task: A·p^x + B per qubit."""

import numpy as np

from tessivar._parallel import map_qubits
from tessivar._rows import real_signal
from tessivar.task import _fitrecord as fitrecord

from .optimize import RB_Fit


class RBFit:
    """Fits the first row of each qubit's (x, Y) record over the sequence lengths x."""

    def __init__(self):
        self.fitter = RB_Fit()

    def preprocess(self, data):
        """``(x_list, amp_list, q_names)``: x and the first row of Y per kept qubit.

        A record is kept when it is a list or tuple of at least two items, Y has rows and
        its first row is as long as x; other records are left out. A scalar x or Y, whose
        length or first row cannot be taken, fails the file like any other bad qubit.
        """
        q_names, records = fitrecord.image_records(data)
        x_list, amp_list = [], []
        for _, record in records:
            if not fitrecord.is_curve_record(record):
                continue
            x = real_signal(record[0], "x")
            amp_raw = real_signal(record[1], "Y")
            # A one-dimensional Y, or one of no rows, has no first row: an unusable record,
            # not a failed file (a scalar Y still fails it, below).
            if amp_raw.ndim == 1 or (amp_raw.ndim > 1 and not amp_raw.shape[0]):
                continue
            amp = amp_raw[0]
            if len(x) == len(amp):
                x_list.append(x)
                amp_list.append(amp)
        return x_list, amp_list, q_names

    def fit_single_rb(self, x, y):
        res, fit_func = self.fitter.fitRB(x, y)
        return fitrecord.fit_record(x, y, res, fit_func, x)

    def run(self, data, single=False):
        x_list, amp_list, q_names = self.preprocess(data)
        return fitrecord.gather(map_qubits(self.fit_single_rb, x_list, amp_list))
