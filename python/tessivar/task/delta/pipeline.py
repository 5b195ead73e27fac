"""Task "delta": the common valley of each qubit's curves on the axis scaled by 1e-6."""

import numpy as np

from .peakdetector import PeakDetector
from tessivar.task import BaseAnalysis
from tessivar.task import _common_peak as common


class CommonValleyDetectPipeline(BaseAnalysis):
    """Common valley of several curves per qubit: the common peak of the negated curves."""

    def __init__(self, sigma=1.5, r2_threshold=0.5, dist_penalty_k=4.0, r2_weights=[2, 4, 4],
                 **kwargs):
        common.init_pipeline(self, PeakDetector, sigma, r2_threshold, dist_penalty_k,
                             r2_weights, kwargs)

    def preprocess(self, data):
        """``(x_list, waveforms_list_neg, plot_waveforms_list, qubit_labels)``: one scaled
        axis per curve, the negated curves per qubit, the measured blocks and the names."""
        qubit_labels, records = common.waveform_records(data, " 的数据格式不正确")
        x_list, waveforms_list_neg, plot_waveforms_list = [], [], []
        for waveforms, x in records:
            x_us = x / 1000000.0
            negated = [-row for row in waveforms.astype(np.float64)]
            x_list.extend([x_us] * len(negated))
            waveforms_list_neg.append(negated)
            plot_waveforms_list.append(waveforms)
        return x_list, waveforms_list_neg, plot_waveforms_list, qubit_labels

    def run(self, data):
        x_list_us, waveforms_list_neg, _, qubit_labels = self.preprocess(data)
        common_peaks_list, peak_confs_list = self.detector.find_common_peaks(
            x_list_us, waveforms_list_neg, qubit_labels)
        return common.file_result(self, common_peaks_list, peak_confs_list)

    run.__doc__ = common.run_doc(
        "The common valley of each qubit's curves.", "valley",
        "on the axis x × 1e-6\n    (MHz for x in Hz: a valley at -2e6 Hz is answered -2.0)")
