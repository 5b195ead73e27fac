"""Single-dip detector: the one best resonator dip of a transmission sweep.

The constructor conditions the sweep (flat amplitude runs cut at both ends, curves scaled to
[0, 1], amplitude and phase smoothed by a low-pass whose cutoff follows the number of sharp
dips); ``detect_sharp_peaks`` scores the candidate dips by phase slope, depth and flank
steepness and reports the best one. The numerics run in ``tessivar._core.dips``.
"""

from typing import List

import numpy as np

from tessivar import _core
from tessivar.task._dipsweep import as_floats, reported

_dips = _core.dips

# The search the constructor runs along with the conditioning.
_DEFAULT_MIN_SHARPNESS = 1e-05


class SharpPeakDetector:
    """Conditions one qubit's sweep (frequency ``x``, amplitude ``amp``, phase ``phi``) and
    finds its best resonator dip."""

    def __init__(self, x: List[float], amp: List[float], phi: List[float]):
        self.x = np.array(x)
        self.amp = np.array(amp)
        self.phi = np.array(phi)
        # One core call conditions the sweep and runs the search at the default threshold.
        sweep = _dips.single_dip(as_floats(self.x), as_floats(self.amp), as_floats(self.phi),
                                 min_sharpness=_DEFAULT_MIN_SHARPNESS)
        kept = slice(sweep["start"], sweep["stop"])
        self.offset = sweep["start"]
        self.x, self.amp, self.phi = self.x[kept], self.amp[kept], self.phi[kept]
        self.amp_norm = sweep["amp_norm"]
        self.phi_norm = sweep["phi_norm"]
        self.x_norm = sweep["x_norm"]
        self.amp_smooth = sweep["amp_smooth"]
        self.phi_smooth = sweep["phi_smooth"]
        self.amp_smooth_norm = sweep["amp_smooth_norm"]
        self.phi_smooth_norm = sweep["phi_smooth_norm"]
        self._default_dips = (sweep["index"], sweep["confidence"])

    def remove_continuous_edges_xyz_vectorized(self, x, y, z, threshold_ratio=0.1):
        """``(offset, x, y, z)`` with runs of equal ``y`` values cut off both ends of all three
        arrays; a run goes when it has at least max(int(n * threshold_ratio), 1) equal steps."""
        if len(x) == 0:
            return 0, x, y, z
        start, stop = _dips.edge_trim(as_floats(y), threshold_ratio)
        return start, x[start:stop], y[start:stop], z[start:stop]

    def smooth_data_ori(self, y: np.ndarray, smooth_window: int = 3) -> np.ndarray:
        """Three passes of a ``smooth_window``-point moving mean over the reflected row."""
        return _dips.moving_average(as_floats(y), smooth_window, 3)

    def normalize_data(self, y: np.ndarray) -> np.ndarray:
        """(y - min(y)) / (max(y) - min(y)); a flat ``y`` gives NaN."""
        return _dips.normalize(as_floats(y))

    def smooth_data(self, y: np.ndarray, smooth_window: int = 3) -> np.ndarray:
        """Low-pass whose cutoff follows the largest value of ``y``."""
        y = as_floats(y)
        cutoff = 0.2 - 0.18000000000000002 / (1 + np.exp(0.05 * (np.max(y) - 100)))
        return _dips.lowpass(y, float(cutoff))

    def smooth_data_amp(self, y: np.ndarray, smooth_window: int = 3) -> np.ndarray:
        """Two-pass adaptive low-pass of ``y``, first cutoff from the sharp dips of ``amp_norm``."""
        return _dips.smooth_single(as_floats(y), self.amp_norm, len(self.x), "amp")

    def smooth_data_phi(self, y: np.ndarray, smooth_window: int = 3) -> np.ndarray:
        """Two-pass adaptive low-pass of ``y``, first cutoff from the sharp dips of ``phi_norm``."""
        return _dips.smooth_single(as_floats(y), self.phi_norm, len(self.x), "phi")

    def find_min_local_minima(self, arr):
        """Every index whose value is strictly below both neighbours, ascending."""
        return _dips.strict_minima(as_floats(arr))

    def detect_sharp_peaks(self, min_sharpness=1e-05):
        """The best resonator dip of the sweep.

        Parameters
        ----------
        min_sharpness : float, optional
            Smallest curvature a candidate dip must reach.

        Returns
        -------
        indices : list of int
            Index of the dip into the sweep as passed to the constructor.
        confidences : list of float
            Its confidence in [0, 1].
        frequencies : list
            ``x`` at the dip.

        Each list holds one element, or none when no dip qualifies.
        """
        if min_sharpness == _DEFAULT_MIN_SHARPNESS:
            index, confidence = self._default_dips
        else:
            index, confidence = _dips.detect_single_dip(
                self.x_norm, as_floats(self.amp), self.amp_norm, self.amp_smooth,
                self.amp_smooth_norm, self.phi_norm, self.phi_smooth_norm,
                min_sharpness=float(min_sharpness))
        return reported(index, confidence, self.offset, self.x)
