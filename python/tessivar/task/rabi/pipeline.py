"""Rabi task: a damped cosine per qubit, parameters [A, B, T1, w, phi]."""

from .rabifit import RabiFit
from tessivar.task import BaseAnalysis
from tessivar.task import _fitrecord as fitrecord


class RabiFitPipeline(BaseAnalysis):
    """Rabi task: a damped cosine per qubit, parameters [A, B, T1, w, phi]."""

    def __init__(self):
        self.fitter = RabiFit()

    def preprocess(self, data):
        """The worker's (x_list, amp_list, q_names) for scripts that want the arrays."""
        return self.fitter.preprocess(data)

    def run(self, data, single=False):
        return fitrecord.fit_result(self.fitter.run(data, single=single))

    run.__doc__ = fitrecord.run_doc(
        "``[A, B, T1, w, phi]`` of A·exp(-x/T1)·cos(2π·w·x + phi) + B",
        unit=fitrecord.NANOSECONDS + fitrecord.CLIPPED)
