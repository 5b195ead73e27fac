"""Sharp-dip detector of the flux-map task: dips of one amplitude curve with a confidence each."""

import warnings

import numpy as np

from tessivar import _core


class SharpPeakDetector:
    """Dips of ``amp`` over ``x``, scored from the curvature at the dip, the steepness on both
    sides of it and the amplitude range before it against the range from it on."""

    def __init__(self, x, amp):
        self.x = np.array(x)
        self.amp = np.array(amp)

    def poly_fit(self, x, A, B):
        return A * x + B

    def detect_sharp_peaks(self, min_sharpness=0.001, min_slope=1.0):
        """Dips of the amplitude curve with a confidence each.

        Parameters
        ----------
        min_sharpness, min_slope : float, optional
            Accepted and ignored.

        Returns
        -------
        selected : list of int
            Indices of the dips at least five samples from either end, ascending.
        confidences : list of float
            Their confidences in [0, 1].

        Each dip's features are printed on standard output.
        """
        dips = _core.flux.flux_dips(
            np.ascontiguousarray(self.x, dtype=np.float64).ravel(),
            np.ascontiguousarray(self.amp, dtype=np.float64).ravel(),
        )
        selected, confidences = [], []
        for index, sharpness, left, right, ratio_norm, confidence, ratio in dips:
            if ratio != ratio:
                warnings.warn("invalid value encountered in scalar divide", RuntimeWarning, stacklevel=2)
            elif ratio == np.inf:
                warnings.warn("divide by zero encountered in scalar divide", RuntimeWarning, stacklevel=2)
            selected.append(index)
            confidences.append(confidence)
            print(sharpness, left, right, ratio_norm, confidence, ratio)
        return selected, confidences
