"""Per-qubit worker of the T1 task: an exponential decay fitted to each qubit's curve."""

import numpy as np

from tessivar._parallel import map_qubits
from tessivar.task import _fitrecord as fitrecord

from .optimize import T1_Fit


def rises(x, amp):
    """Whether a curve with a positive maximum rises along x beyond its noise: the median of
    its last tenth (at least three points) lies above that of its first by more than four
    standard errors of the two medians (the noise taken from the spread of the steps between
    neighbours). Medians, so that one stray sample (a late glitch on a slow fall) decides
    nothing. The fit's start values assume a fall from that maximum; a curve below 0
    throughout, or one that falls, is fitted as it comes."""
    y = np.asarray(amp, dtype=np.float64)
    if y.size < 4 or y.shape != np.shape(x) or not np.max(y) > 0:
        return False
    y = y[np.argsort(x, kind="stable")]
    k = max(min(3, y.size // 2), y.size // 10)
    rise = np.median(y[-k:]) - np.median(y[:k])
    if not rise > 0:
        return False  # a fall, the usual case: its noise is not needed
    steps = np.diff(y)
    noise = 1.4826 * np.median(np.abs(steps - np.median(steps))) / np.sqrt(2)
    # The standard error of a median of k normal samples is about sqrt(pi / 2) that of the mean.
    return bool(rise > 4 * np.sqrt(np.pi / 2) * noise * np.sqrt(2 / k))


class T1Fit:
    """Fits A·exp(-x/T1) + B to every (x, amp) record, with 0 <= B <= 1."""

    def __init__(self):
        # Readout assignment error lifts every measured decay onto a floor; a model without
        # the offset stretches T1 to reach it (by several times floor/signal), unseen in R².
        self.fitter = T1_Fit(b_lim=1.0)

    def preprocess(self, data):
        """``(x_list, amp_list, q_names)``; amplitudes taken as measured."""
        return fitrecord.curve_images(data, clip=False)

    def fit_single_t1(self, x, amp):
        res, fit_func, _ = self.fitter.fitT1(x, amp, s=None)
        if not rises(x, amp):
            return fitrecord.fit_record(x, amp, res, fit_func, x)
        # The start values assume a fall: a recovery is fitted also as its distance below its
        # maximum, which falls to about 0 as a population does, and that fit turned back. A
        # slow recovery never nears its top, so its distance keeps an offset below 0 that the
        # search's bounds refuse: the fit of lower cost (both in the units sent) is kept.
        top = float(np.max(amp))
        turned, _, _ = self.fitter.fitT1(x, top - amp, s=None)
        if turned.fun < res.fun:
            A, T1, B = turned.x
            turned.x = np.array([-A, T1, top - B])  # B is the offset itself: b_lim is 1
            res = turned
        return fitrecord.fit_record(x, amp, res, fit_func, x)

    def run(self, data, single=False):
        x_list, amp_list, q_names = self.preprocess(data)
        return fitrecord.gather(map_qubits(self.fit_single_t1, x_list, amp_list))
