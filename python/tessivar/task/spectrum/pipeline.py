"""Spectrum task: the peaks of every qubit's spectroscopy curve with confidences and widths."""

import numpy as np

from tessivar import _answer_size, _core
from .peakdetector import PeakDetector, _amplitude
from tessivar._core import spectrum as _spectrum
from tessivar.task import BaseAnalysis
from tessivar.task._fitrecord import unwrap


class SpectrumPeakPipeline(BaseAnalysis):
    """光谱峰检测处理流程类"""

    def __init__(self, algorithm="scipy", sigma=2, **alg_kwargs):
        self.detector = PeakDetector(algorithm=algorithm, sigma=sigma, **alg_kwargs)
        self.results = {}

    @staticmethod
    def _records(data):
        image = unwrap(data)["image"]
        q_names = list(image.keys())
        return q_names, image

    def preprocess(self, data):
        """预处理数据，为绘图提供所需信息"""
        q_names, image = self._records(data)
        q_name_list, x_list, amp_list, smoothed_amp_list = [], [], [], []
        sigma = self.detector.sigma
        for name in q_names:
            record = image[name]
            x, amp = record[0], record[1]
            if sigma > 0:
                values, storage = _amplitude(amp)
                smoothed = _spectrum.working_amplitude(values, float(sigma), storage)
                smoothed = smoothed.astype(np.asarray(amp).dtype if storage != "float64" else np.float64)
            else:
                smoothed = amp.copy()
            q_name_list.append(name)
            x_list.append(x)
            amp_list.append(amp)
            smoothed_amp_list.append(smoothed)
        return q_name_list, x_list, amp_list, smoothed_amp_list

    def run(self, data):
        """The peaks of every qubit's spectroscopy curve.

        Parameters
        ----------
        data : ndarray or dict
            The decoded file: the mapping (or the one-element object array holding it)
            whose "image" maps each qubit name to its record, read by position
            (items after these are ignored):

            0. ``x``, shape (n,): the frequency axis.
            1. ``amp``, shape (n,): the spectroscopy signal.

            A record of another form fails the file.

        Returns
        -------
        dict
            ``{"peaks_list", "confidences_list", "mean_cut_widths_list"}``: per qubit,
            in file order, the peak positions in units of x, their confidences
            (0 to 1) and their mean-cut widths in units of x.

        Notes
        -----
        A mean-cut width is no linewidth: it is the span around the peak where the
        smoothed signal stays at or above the mean of the noise (the samples away
        from every peak), a base width that the noise sets as much as the line;
        on Lorentzian peaks it runs several times the FWHM and not in proportion
        to it. Fit the peak for a linewidth.
        """
        q_names, image = self._records(data)
        peaks, confidences, widths = [], [], []
        for name in q_names:
            _core.cancel.check()  # qubits are analysed one by one: a cancelled file stops here
            record = image[name]
            positions, scores, cut_widths = self.detector.detect(record[0], record[1])
            _answer_size.found(_answer_size.PEAK_NUMBERS * len(positions))
            peaks.append(positions)
            confidences.append(scores)
            widths.append(cut_widths)
        return {"peaks_list": peaks, "confidences_list": confidences, "mean_cut_widths_list": widths}
