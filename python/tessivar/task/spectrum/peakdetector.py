"""Spectrum peak detector: the transition peaks of one qubit's spectroscopy curve.

The amplitude is smoothed with a Gaussian, one of three finders picks candidate samples and
each candidate gets a confidence from its width, its height over the noise and its
signal-to-noise ratio; candidates with a confidence of at least 0.1 are reported. The
numerics run in ``tessivar._core.spectrum``; this class reads the options and converts.
"""

import numpy as np

from tessivar._core import spectrum as _spectrum
from tessivar._rows import real_valued

_STORAGE = {"float32", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool"}


def _series(values, name):
    """``values`` as a contiguous one-dimensional float64 array."""
    a = real_valued(values)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name} 必须是实数数组，收到类型 {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name} 必须是一维数组，收到形状 {a.shape}")
    return np.ascontiguousarray(a, dtype=np.float64)


def _amplitude(amp):
    """The amplitude as float64 and the NumPy type its smoothed copy is stored in."""
    storage = np.asarray(amp).dtype.name
    return _series(amp, "amp"), storage if storage in _STORAGE else "float64"


def _interval(value):
    """A find_peaks condition as (min, max): a number is the lower end, None no condition."""
    if value is None:
        return None
    try:
        lo, hi = value
    except (TypeError, ValueError):
        lo, hi = value, None
    if np.ndim(lo) or np.ndim(hi):
        raise ValueError("峰条件只支持数值或 (最小值, 最大值)，不支持逐点数组")
    return (None if lo is None else float(lo), None if hi is None else float(hi))


class PeakDetector:
    """Finds spectroscopy peaks with the finder ``algorithm`` ("scipy", "ampd" or "marcos")
    after a Gaussian smoothing of ``sigma`` samples (none for sigma <= 0); further keyword
    options are kept in ``alg_kwargs`` and read by the chosen finder only."""

    def __init__(self, algorithm="scipy", sigma=2, **kwargs):
        self.algorithm = algorithm
        self.sigma = sigma
        self.alg_kwargs = kwargs
        supported_algorithms = ["scipy", "ampd", "marcos"]
        if algorithm not in supported_algorithms:
            raise ValueError(f"不支持的算法: {algorithm}，支持的算法为{supported_algorithms}")

    def _ampd(self, data):
        """Samples that are local maxima at every scale up to the scale with the most maxima."""
        data = _series(data, "data")
        if data.size < 2:
            return np.array([])
        return _spectrum.ampd(data)

    def _marcos_duarte(self, x, mph=None, mpd=1, threshold=0, edge="rising", kpsh=False, valley=False):
        """Peak indices of M. Duarte's detect_peaks (no plotting)."""
        x = np.atleast_1d(x).astype("float64")
        if x.ndim != 1:
            raise ValueError(f"x 必须是一维数组，收到形状 {x.shape}")
        if x.size < 3:
            return np.array([], dtype=int)
        return _spectrum.duarte_peaks(
            x, mph=None if mph is None else float(mph), mpd=float(mpd), threshold=float(threshold),
            edge=edge.lower() if edge else None, kpsh=bool(kpsh), valley=bool(valley),
        )

    def _calculate_width_based_confidence(self, x, amp, peak_indices):
        """(confidences, mean-cut widths) of the peaks, one entry each in index order."""
        peaks = np.asarray(peak_indices)
        if peaks.size == 0:
            return [], []
        peaks = np.ascontiguousarray(peaks, dtype=np.int64)
        confidences, widths = _spectrum.width_confidence(_series(x, "x"), _series(amp, "amp"), peaks)
        return confidences.tolist(), widths.tolist()

    def _finder_options(self):
        kw = self.alg_kwargs
        if self.algorithm == "scipy":
            return {
                "prominence": _interval(kw.get("prominence", 0.1)),
                "width": _interval(kw.get("width", (0.1, None))),
                "rel_height": float(kw.get("rel_height", 0.5)),
            }
        if self.algorithm == "marcos":
            mph, edge = kw.get("mph", None), kw.get("edge", "rising")
            return {
                "mph": None if mph is None else float(mph),
                "mpd": float(kw.get("mpd", 1)),
                "threshold": float(kw.get("threshold", 0)),
                "edge": edge.lower() if edge else None,
                "kpsh": bool(kw.get("kpsh", False)),
                "valley": bool(kw.get("valley", False)),
            }
        if self.algorithm == "ampd":
            return {}
        raise ValueError(f"不支持的算法: {self.algorithm}，支持的算法为{['scipy', 'ampd', 'marcos']}")

    def detect(self, x, amp):
        """Peaks of one spectroscopy curve.

        Parameters
        ----------
        x : sequence of float
            Frequency axis.
        amp : sequence of float
            Measured amplitude, as long as `x`.

        Returns
        -------
        positions : list of float
            Values of `x` at the peaks with confidence >= 0.1, ascending by index.
        confidences : list of float
            Their confidences.
        widths : list of float
            Their mean-cut widths.

        Raises
        ------
        ValueError
            For an unknown finder option or arrays that cannot be read as curves.
        """
        options = self._finder_options()
        x = _series(x, "x")
        amp, storage = _amplitude(amp)
        positions, confidences, widths = _spectrum.detect(
            x, amp, self.algorithm, float(self.sigma), storage, **options)
        return positions.tolist(), confidences.tolist(), widths.tolist()
