"""Separation score of the two single-shot readout clouds of one qubit."""

import numpy as np

from tessivar._core import readout as _readout


def _cloud(shots):
    """Readout values as a contiguous one-dimensional complex128 array (real values: Q = 0)."""
    a = np.atleast_1d(np.asarray(shots))
    if a.dtype.kind not in "biufc":
        raise TypeError(f"读出数据必须是复数或实数数组，收到类型 {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"读出数据必须是一维数组，收到形状 {a.shape}")
    return np.ascontiguousarray(a, dtype=np.complex128)


class ComplexSignalClassify:
    """Scores how well the state-0 shots ``s0`` and state-1 shots ``s1`` (IQ points) separate:
    1 - exp(-d/5) for the Mahalanobis distance d of the two means under the pooled covariance.
    """

    def __init__(self, s0, s1):
        self.s0 = s0
        self.s1 = s1

    def calculate_separation(self, s0, s1):
        """计算两组信号的分离度指标（0-1）"""
        return _readout.separation_score(_cloud(s0), _cloud(s1))

    def classify_complex_signals(self, bins=50):
        """Separation score of the two stored clouds.

        Parameters
        ----------
        bins : int, optional
            Accepted and ignored.

        Returns
        -------
        float
            ``1 - exp(-d / 5)`` for the Mahalanobis distance d of the two means.
        """
        return self.calculate_separation(self.s0, self.s1)
