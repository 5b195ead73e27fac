"""Randomized-benchmarking task: A·p^x + B per qubit, parameters [A, B, p]."""

import numpy as np

from .rbfit import RBFit
from tessivar.task import BaseAnalysis
from tessivar.task import _fitrecord as fitrecord


class RBFitPipeline(BaseAnalysis):
    """Randomized-benchmarking task: A·p^x + B per qubit, parameters [A, B, p]."""

    def __init__(self, fit_type="rb"):
        self.fitter = RBFit()

    def preprocess(self, data):
        """The worker's (x_list, amp_list, q_names) for scripts that want the arrays."""
        return self.fitter.preprocess(data)

    def run(self, data, single=False):
        """Fit every usable qubit record of one decoded file; returns the fit record."""
        return fitrecord.fit_result(self.fitter.run(data, single=single))
