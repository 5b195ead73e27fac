"""Multi-dip task: every credible resonator dip of each qubit's transmission sweep."""

from typing import List

import numpy as np

from .peakdetect import SharpPeakDetector
from tessivar import _answer_size
from tessivar.task import BaseAnalysis
from tessivar.task._docs import run_doc
from tessivar.task import _dipsweep


class MultiSharpPeakDetectPipeline(BaseAnalysis):
    """Reports, per qubit, the indices, confidences and frequencies of all its resonator dips."""

    def __init__(self):
        super().__init__()

    def detect_peaks(self, x_list: List[List[float]], amp_list: List[List[float]],
                     phi_list: List[List[float]]):
        """``(peaks_list, confs_list, freqs_list)``, one entry per sweep."""
        return _dipsweep.detect_peaks(self, x_list, amp_list, phi_list)

    def detect_single_peak(self, x: List[float], amp: List[float], phi: List[float]):
        """The dips of one sweep under the keys "peaks", "confs" and "freqs"."""
        detector = SharpPeakDetector(x, amp, phi)
        peaks, confs, freqs = detector.detect_sharp_peaks()
        _answer_size.found(_answer_size.DIP_NUMBERS * len(peaks))
        return _dipsweep.dip_mapping(peaks, confs, freqs)

    def run(self, data, single=False, *args, **kwargs):
        return _dipsweep.run(self, data, single)

    run.__doc__ = run_doc(
        "The credible resonator dips of every qubit's transmission sweep.",
        """
        0. ``freq``, shape (n,): the frequency axis in Hz.
        1. ``amp``, shape (n,): the transmission magnitude.
        2. ``phi``, shape (n,): the transmission phase in radians.
        A record of another form fails the file.
        """,
        """
        ``{"peaks", "confs", "freqs_list"}``: per qubit, in file order, the
        indices of its dips into the sweep, their confidences (0 to 1) and their
        frequencies in Hz. With `single`, the first qubit's mapping
        ``{"peaks", "confs", "freqs"}``.
        """)

    def preprocess(self, data: np.ndarray):
        """``(x_list, amp_list, phi_list)`` with every qubit's phase conditioned."""
        return _dipsweep.preprocess(data)
