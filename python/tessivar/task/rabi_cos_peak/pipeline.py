"""Task "rabicos": the first maximum of each qubit's Rabi-like curve."""

import numpy as np

from .peakdetector import PeakDetector
from tessivar.task import BaseAnalysis
from tessivar._parallel import map_qubits
from tessivar._rows import real_signal
from tessivar.task._pulse import image_mapping

# Amplitudes at or below this magnitude at the end of a curve are dropped.
_NEAR_ZERO = 1e-10


class FirstPeakDetectPipeline(BaseAnalysis):
    def __init__(self, algorithm="cosfit", sigma=2, r2_threshold=0.5, cos_weight=0.6,
                 **alg_kwargs):
        """第一周期峰值检测流程（精简版）"""
        self.detector = PeakDetector(algorithm=algorithm, sigma=sigma,
                                     r2_threshold=r2_threshold, cos_weight=cos_weight,
                                     **alg_kwargs)
        self.results = {}

    def _trim_trailing_zeros(self, x, amp):
        """去除振幅末尾的近零值，减少无效数据"""
        x = np.asarray(x, dtype=np.float64)
        amp = np.asarray(amp, dtype=np.float64)
        if amp.size == 0:
            return x[:1], amp
        non_zero_indices = np.nonzero(np.abs(amp) > _NEAR_ZERO)[0]
        if non_zero_indices.size == 0:
            return x[:1], amp[:1]
        end = non_zero_indices[-1] + 1
        return x[:end], amp[:end]

    def preprocess(self, data):
        """数据预处理 + 裁剪末尾零值"""
        image = image_mapping(data)
        x_list, amp_list = [], []
        for name in image.keys():
            record = image[name]
            x, amp = self._trim_trailing_zeros(real_signal(record[0], "x"),
                                               real_signal(record[1], "amp"))
            x_list.append(x.tolist())
            amp_list.append(amp.tolist())
        return x_list, amp_list

    def detect_single_first_peak(self, x, amp):
        """单个量子比特峰值检测（内部使用）"""
        answer = self.detector.detect_first_peak(x, amp, apply_filter=self.detector.sigma > 0)
        if answer is None or not answer.get("has_peak", False):
            return {"peaks": [], "confs": [0.0]}
        return {"peaks": [answer["position"]], "confs": [answer["confidence"]]}

    def detect_first_peak(self, x_list, amp_list):
        """批量检测多个量子比特"""
        peaks_list, confs_list = [], []
        for answer in map_qubits(self.detect_single_first_peak, x_list, amp_list):
            peaks_list.append(answer["peaks"])
            confs_list.append(answer["confs"])
        return peaks_list, confs_list

    def run(self, data, single=False, *args, **kwargs):
        """The first maximum of each qubit's Rabi-like curve.

        Parameters
        ----------
        data : ndarray or dict
            The decoded file: the mapping (or the one-element object array holding it)
            whose "image" maps each qubit name to its record, read by position
            (items after these are ignored):

            0. ``x``, shape (n,): the swept axis.
            1. ``amp``, shape (n,): the Rabi-like curve, real (a complex array
               fails the file unless its imaginary part is rounding: 1e-9 of
               the real magnitude, 16 units of a single-precision array's
               precision);
               trailing amplitudes within 1e-10 of zero are dropped.

            A record of another form fails the file.
        single : bool, optional
            Answer for the file's first qubit only.
        *args
            Accepted and ignored.
        **kwargs
            ``file_path`` names the entry of ``results`` the answer is filed under
            (default "result"); other keywords are ignored.

        Returns
        -------
        dict
            ``{"peaks", "confs"}``: per qubit, in file order, a list with the first
            peak's position in units of x (empty when there is none) and a list
            with its confidence.

        Raises
        ------
        ValueError
            For a file without "image".
        """
        x_list, amp_list = self.preprocess(data)
        if single:
            answer = self.detect_single_first_peak(x_list[0], amp_list[0])
            peaks_list, confs_list = [answer["peaks"]], [answer["confs"]]
        else:
            peaks_list, confs_list = self.detect_first_peak(x_list, amp_list)
        peaks_list = [[float(v) for v in peaks] for peaks in peaks_list]
        confs_list = [[float(v) for v in confs] for confs in confs_list]
        # The caller's file path is only a name to file the record under.
        key = kwargs.get("file_path")
        self.results["result" if key is None else key] = {"peaks": peaks_list,
                                                           "confs": confs_list}
        return {"peaks": peaks_list, "confs": confs_list}
