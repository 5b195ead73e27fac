"""Per-qubit worker of the T1 task: an exponential decay fitted to each qubit's curve."""

import numpy as np

from tessivar._parallel import map_qubits
from tessivar.task import _fitrecord as fitrecord

from .optimize import T1_Fit


class T1Fit:
    """Fits A·exp(-x/T1) + B to every (x, amp) record, with 0 <= B <= 1."""

    def __init__(self):
        # Readout assignment error lifts every measured decay onto a floor; a model without
        # the offset stretches T1 to reach it (by several times floor/signal), unseen in R².
        self.fitter = T1_Fit(b_lim=1.0)

    def preprocess(self, data):
        """``(x_list, amp_list, q_names)``; amplitudes taken as measured."""
        return fitrecord.curve_images(data, clip=False)

    def fit_single_t1(self, x, amp):
        res, fit_func, _ = self.fitter.fitT1(x, amp, s=None)
        return fitrecord.fit_record(x, amp, res, fit_func, x)

    def run(self, data, single=False):
        x_list, amp_list, q_names = self.preprocess(data)
        return fitrecord.gather(map_qubits(self.fit_single_t1, x_list, amp_list))
