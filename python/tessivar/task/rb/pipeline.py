"""Randomized-benchmarking task: A·p^x + B per qubit, parameters [A, B, p]."""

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
        return fitrecord.fit_result(self.fitter.run(data, single=single))

    run.__doc__ = fitrecord.run_doc("``[A, B, p]`` of A·p^x + B", record="""\
    0. ``x``, shape (n,): the sequence lengths.
    1. ``Y``, shape (k, n): the first row is fitted; a record whose ``Y`` has
       no rows or a first row of another length than x is left out too. A
       complex ``Y`` fails the file unless its imaginary part is rounding (at
       most 1e-9 of the real magnitude, 16 units of a single-precision
       array's precision): then its real part is fitted.""",
        unit="""\
x counts Cliffords (the sequence length), p is the decay per Clifford, A and B
are in the unit of the signal.""",
        repeats="A bounded least-squares fit, with no random search: a file analysed again "
                "answers the same.")
