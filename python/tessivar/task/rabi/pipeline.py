"""Rabi task: a damped cosine per qubit, parameters [A, B, T1, w, phi]."""

import numpy as np

from .rabifit import RabiFit
from tessivar.task import BaseAnalysis


class RabiFitPipeline(BaseAnalysis):
    """Rabi task: a damped cosine per qubit, parameters [A, B, T1, w, phi]."""

    def __init__(self):
        self.fitter = RabiFit()

    def preprocess(self, data):
        """The worker's (x_list, amp_list, q_names) for scripts that want the arrays."""
        return self.fitter.preprocess(data)

    def run(self, data, single=False):
        """Fit every usable qubit record of one decoded file; returns the fit record."""
        params_list, fit_data_list, r2_list, x_dense_list, fit_data_dense_list = self.fitter.run(
            data, single=single
        )
        return {
            "params_list": params_list,
            "fit_data_list": fit_data_list,
            "r2_list": r2_list,
            "x_dense_list": x_dense_list,
            "fit_data_dense_list": fit_data_dense_list,
        }
