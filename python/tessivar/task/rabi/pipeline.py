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
        """Fit every usable qubit record of one decoded file.

        Parameters
        ----------
        data : ndarray or dict
            The decoded file: the one-element object array holding the mapping whose
            "image" maps each qubit name to its ``(x, amp)`` record.
        single : bool, optional
            Accepted for the route's call; every qubit is fitted either way.

        Returns
        -------
        dict
            ``params_list``, ``fit_data_list``, ``r2_list``, ``x_dense_list`` and
            ``fit_data_dense_list``: one entry per fitted qubit, in file order. The
            parameters are ``[A, B, T1, w, phi]``; the dense curve has 200 points over the scan.
        """
        return fitrecord.fit_result(self.fitter.run(data, single=single))
