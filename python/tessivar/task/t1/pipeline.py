"""T1 task: an exponential decay per qubit, parameters [A, T1, B]."""

from .t1fit import T1Fit
from tessivar.task import BaseAnalysis
from tessivar.task import _fitrecord as fitrecord

_EXAMPLE = """
Examples
--------
>>> import numpy as np
>>> from tessivar.task.t1.pipeline import T1FitPipeline
>>> x = np.linspace(0, 60e-6, 61)
>>> data = np.array({"image": {"Q1": [x, 0.8 * np.exp(-x / 15e-6) + 0.1]}})
>>> record = T1FitPipeline().run(data)
>>> len(record["params_list"])
1
"""


class T1FitPipeline(BaseAnalysis):
    """T1 task: an exponential decay per qubit, parameters [A, T1, B]."""

    def __init__(self):
        self.fitter = T1Fit()

    def preprocess(self, data):
        """The worker's (x_list, amp_list, q_names) for scripts that want the arrays."""
        return self.fitter.preprocess(data)

    def run(self, data, single=False):
        return fitrecord.fit_result(self.fitter.run(data, single=single))

    run.__doc__ = fitrecord.run_doc("``[A, T1, B]`` of A·exp(-x/T1) + B", example=_EXAMPLE,
                                    unit="""\
x in any unit: the same decay in ns, µs or s answers the same T1 in that
unit. A signal from a population down to a decay about 0.003 high answers the
same fit, scaled; below that the local search, which stops once its trial
points agree within absolute tolerances (1e-4 in every parameter and in the
sum of squared residuals), stops early: scaled by 0.001, T1 of 12 µs came
back up to a third short in 15 of 20 noise draws (R² about 0.9). Send a signal
of order 1 (millivolts rather than volts). A and B are in the unit of the
signal, which is taken as measured. A rising recovery (1 - P1, or a readout
such as 3.1 - 1.7·P1) answers A < 0: a curve with its maximum above 0 whose
last tenth along x (at least three points) lies above its first, median
against median, by more than four standard errors of its noise is fitted both
as it comes and as its distance below its maximum, a fall, turned back; the
fit of lower cost is answered. One stray sample does not make a fall a rise.
Every other curve is fitted as it comes.""")
