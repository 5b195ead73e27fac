"""Task "optpipulse": the common peak of each qubit's measured curves."""

import numpy as np

from .peakdetector import PeakDetector
from tessivar.task import BaseAnalysis
from tessivar.task import _common_peak as common


class CommonPeakDetectPipeline(BaseAnalysis):
    """共峰检测流水线 - 基于余弦拟合质量进行筛选与共峰判断"""

    def __init__(self, sigma=1.5, r2_threshold=0.5, dist_penalty_k=4.0, r2_weights=[2, 4, 4],
                 **kwargs):
        """
        Args:
            sigma: 高斯滤波 sigma 值
            r2_threshold: R² 阈值，用于筛选高质量曲线参与共峰位置计算
            r2_weights: 用于置信度计算的手动权重（长度需匹配该 qubit 的拟合曲线数）
            dist_penalty_k: 距离惩罚系数（可调，越大对偏离的惩罚越强）
        """
        common.init_pipeline(self, PeakDetector, sigma, r2_threshold, dist_penalty_k,
                             r2_weights, kwargs)

    def preprocess(self, data):
        """预处理数据，提取x轴、振幅、量子比特标签和分组后的波形列表"""
        qubit_labels, records = common.waveform_records(
            data, " 的数据格式不正确，需为 (waveforms, x, ...) 元组")
        x_list, plot_waveforms_list = [], []
        for waveforms, x in records:
            rows = list(waveforms)
            x_list.extend([x] * len(rows))
            plot_waveforms_list.append(np.array(rows))
        return x_list, plot_waveforms_list, qubit_labels

    def run(self, data):
        x_list, plot_waveforms_list, qubit_labels = self.preprocess(data)
        common_peaks_list, peak_confs_list = self.detector.find_common_peaks(
            x_list, plot_waveforms_list, qubit_labels)
        return common.file_result(self, common_peaks_list, peak_confs_list)

    run.__doc__ = common.run_doc("运行共峰检测流程", "peak")
