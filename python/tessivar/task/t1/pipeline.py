"""T1 task: an exponential decay per qubit, parameters [A, T1, B]."""

import numpy as np

from .t1fit import T1Fit
from tessivar.task import BaseAnalysis
from tessivar.task import _fitrecord as fitrecord


class T1FitPipeline(BaseAnalysis):
    """T1 task: an exponential decay per qubit, parameters [A, T1, B]."""

    def __init__(self):
        self.fitter = T1Fit()

    def preprocess(self, data):
        """The worker's (x_list, amp_list, q_names) for scripts that want the arrays."""
        return self.fitter.preprocess(data)

    def run(self, data, single=False):
        """Fit every usable qubit record of one decoded file; returns the fit record."""
        return fitrecord.fit_result(self.fitter.run(data, single=single))
