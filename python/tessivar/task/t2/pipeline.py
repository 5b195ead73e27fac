"""T2 task: a Gaussian-damped cosine per qubit, parameters [A, B, T1, T2, w, phi]."""

from .t2fit import T2Fit
from tessivar.task import BaseAnalysis
from tessivar.task import _fitrecord as fitrecord


class T2FitPipeline(BaseAnalysis):
    """T2 task: a Gaussian-damped cosine per qubit, parameters [A, B, T1, T2, w, phi]."""

    def __init__(self):
        self.fitter = T2Fit(funcname="gauss", envelopemethod="hilbert")

    def preprocess(self, data):
        """The worker's (x_list, amp_list, q_names) for scripts that want the arrays."""
        return self.fitter.preprocess(data)

    def run(self, data, single=False):
        return fitrecord.fit_result(self.fitter.run(data, single=single))

    run.__doc__ = fitrecord.run_doc(
        "``[A, B, T1, T2, w, phi]`` of A·exp(-(x/T2)² - x/(2·T1))·cos(2π·w·x + phi) + B",
        unit="""\
x in microseconds and a signal of order 1 (a population): no bound holds at
ordinary values (T1 and T2 up to 100,000), but the start values suit both.
Over seven ordinary echoes, no fit of 20 per echo missed T2 by more than 25 %
in µs, 0 to 12 of 20 in ns; a signal scaled by 0.003 to 0.0003 missed in 2 or
3 of 20 (R² down to 0.08): divide a signal in volts by its span first.
T1 and T2 are then in µs, w in MHz (cycles per µs), phi in radians, A and B in
the unit of the signal. T1 is only as good as the window shows it: with T1
well past the window it may come back far off, or below 0. T2 is answered at
or above 0 (the model holds it only squared); an echo sent as 1 - P1 is the
same curve with phi moved by π: the search starts from both phases and keeps
the fit of lower cost, so it is fitted as well as P1.

""" + fitrecord.CLIPPED)
