"""Per-qubit worker of the Ramsey task (fitted with the Rabi model): a damped cosine fitted to each qubit's curve."""

import numpy as np

from tessivar._parallel import map_qubits
from tessivar.task import _fitrecord as fitrecord

from .optimize import Rabi_Fit


class RabiFit:
    """Fits A·exp(-x/T1)·cos(2π·w·x + phi) + B to every (x, amp) record of a file."""

    def __init__(self, funcname=None, envelopemethod="hilbert"):
        self.fitter = Rabi_Fit(funcname=funcname, envelopemethod=envelopemethod)

    def preprocess(self, data):
        """``(x_list, amp_list, q_names)``; amplitudes clipped from below at 0."""
        return fitrecord.curve_images(data, clip=True)

    def fit_single_rabi(self, x, amp):
        res, fit_func, x_orig, y_orig, x_interp, y_interp = self.fitter.fitRabi(x, amp)
        # "fit_data" lies on the fitter's densified axis; R² on the measured points.
        return fitrecord.fit_record(x, amp, res, fit_func, x_interp)

    def run(self, data, single=False):
        x_list, amp_list, q_names = self.preprocess(data)
        return fitrecord.gather(map_qubits(self.fit_single_rabi, x_list, amp_list))
