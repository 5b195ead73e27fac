"""Per-qubit worker of the T2 task: a Gaussian- and exponentially-damped cosine per qubit."""

import numpy as np

from tessivar._parallel import map_qubits
from tessivar.task import _fitrecord as fitrecord

from .optimize import T2_Fit


class T2Fit:
    """Fits A·exp(-(x/T2)² - x/(2·T1))·cos(2π·w·x + phi) + B to every (x, amp) record.

    The T2 fitter needs the "gauss" decay for its start values, so that is the default.
    """

    def __init__(self, funcname="gauss", envelopemethod="hilbert"):
        self.fitter = T2_Fit(funcname=funcname, envelopemethod=envelopemethod)

    def preprocess(self, data):
        """``(x_list, amp_list, q_names)``; amplitudes clipped from below at 0."""
        return fitrecord.curve_images(data, clip=True)

    def fit_single_t2(self, x, amp):
        res, fit_func, x_orig, y_orig, x_interp, y_interp = self.fitter.fitT2(x, amp)
        # The model holds T2 only squared: the search may end at either sign.
        res.x = np.array(res.x, dtype=np.float64)
        res.x[3] = abs(res.x[3])
        return fitrecord.fit_record(x, amp, res, fit_func, x_interp)

    def run(self, data, single=False):
        x_list, amp_list, q_names = self.preprocess(data)
        return fitrecord.gather(map_qubits(self.fit_single_t2, x_list, amp_list))
