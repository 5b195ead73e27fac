"""First maximum of a cosine fitted to a Rabi-like curve, with its confidence."""

import numpy as np

from tessivar import _core
from tessivar.task._pulse import float_row

from .optimize import Cos_Fit

_p = _core.pulse



class PeakDetector:
    """基于余弦拟合的峰检测核心类"""

    def __init__(self, algorithm="cosfit", sigma=2, r2_threshold=0.5, cos_weight=0.6,
                 **alg_kwargs):
        self.algorithm = algorithm
        self.sigma = sigma
        self.r2_threshold = r2_threshold
        self.cos_weight = cos_weight
        self.cos_fitter = Cos_Fit()
        if algorithm != "cosfit":
            raise ValueError("当前版本仅支持 'cosfit' 算法")

    def detect_first_peak(self, x, amp, apply_filter=True):
        """核心检测函数：余弦拟合 + 置信度计算

        Parameters
        ----------
        x, amp : sequence of float
            One curve, equally long, `x` ascending.
        apply_filter : bool, optional
            Smooth `amp` with a Gaussian of ``sigma`` samples before the fit.

        Returns
        -------
        dict
            "has_peak" and "confidence"; when a peak is found also its "position"
            and "amplitude" and the features "r2", "baseline_ratio" and
            "start_penalty" the confidence is built from.

        Examples
        --------
        >>> import numpy as np
        >>> from tessivar.task.rabi_cos_peak.peakdetector import PeakDetector
        >>> x = np.linspace(0, 1, 101)
        >>> answer = PeakDetector().detect_first_peak(x, np.cos(2 * np.pi * 2 * (x - 0.2)))
        >>> answer["has_peak"]
        True
        """
        x = np.asarray(x, dtype=np.float64)
        amp = np.asarray(amp, dtype=np.float64)
        filtering = bool(apply_filter)
        sigma = float(self.sigma) if filtering else 0.0
        return _p.first_peak(float_row(x), float_row(amp), sigma, filtering,
                             float(self.r2_threshold), float(self.cos_weight))

    def _apply_gaussian_filter(self, amp, sigma):
        if sigma > 0:
            return _core.smoothing.gaussian_filter(amp, sigma=sigma)
        return np.asarray(amp, dtype=np.float64).copy()

    def _calculate_r2(self, y_true, y_pred):
        """计算 R²"""
        return np.float64(_p.r_squared(float_row(y_true), float_row(y_pred), 0.0))

    def _calculate_baseline_ratio(self, y_fit, peak_idx, A):
        """计算基线比率（核心特征之一）"""
        if peak_idx is None:
            return 0.0
        return _p.baseline_ratio(float_row(y_fit), int(peak_idx), float(A))
