"""Per-qubit worker of the Ramsey task (fitted with the Rabi model): a damped cosine fitted to each qubit's curve."""

from tessivar.task import _rabifit

from .optimize import Rabi_Fit


class RabiFit(_rabifit.RabiFit):
    """Fits A·exp(-x/T1)·cos(2π·w·x + phi) + B to every (x, amp) record of a file."""

    kit_fitter = Rabi_Fit
