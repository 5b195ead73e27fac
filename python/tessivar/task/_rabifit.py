"""The worker of the Rabi and Ramsey tasks, written once.

Each of the two task packages binds it to the `Rabi_Fit` of its own fitting-kit module through
a thin subclass (`tessivar.task.rabi.rabifit.RabiFit`, `tessivar.task.ramsy.rabifit.RabiFit`).
"""

from tessivar._parallel import map_qubits
from tessivar.task import _fitrecord as fitrecord


class RabiFit:
    """Fits A·exp(-x/T1)·cos(2π·w·x + phi) + B to every (x, amp) record of a file."""

    kit_fitter = None  # the Rabi_Fit class of the task package's own kit module

    def __init__(self, funcname=None, envelopemethod="hilbert"):
        self.fitter = self.kit_fitter(funcname=funcname, envelopemethod=envelopemethod)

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
