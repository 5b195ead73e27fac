"""Qubit spectrum figure: per qubit the smoothed trace and its peaks with confidences."""

import matplotlib.pyplot as plt
import numpy as np

from ._grid import rows_of_three


def _nearest_amp(x, amp, peak):
    """The amplitude of the sample nearest to ``peak`` (the first on a tie)."""
    return amp[np.argmin(np.abs(x - peak))]


def _draw_peaks(x, amp, peaks, confidences):
    if confidences is None:
        confidences = [None] * len(peaks)
    elif len(confidences) != len(peaks):
        raise ValueError("peaks和confidences的长度必须一致")
    peak_amps = [_nearest_amp(x, amp, peak) for peak in peaks]
    plt.scatter(peaks, peak_amps, color="red", s=50, zorder=3, label="Peak")
    for peak, conf in zip(peaks, confidences):
        amp_val = _nearest_amp(x, amp, peak)
        if conf is not None:
            plt.annotate(f"conf: {conf:.4f}", (peak, amp_val), xytext=(5, 5),
                         textcoords="offset points", fontsize=8,
                         bbox=dict(boxstyle="round,pad=0.3", fc="yellow", alpha=0.5))
        else:
            plt.annotate(f"{peak:.4f}", (peak, amp_val), xytext=(5, 5),
                         textcoords="offset points")


def plot_results(q_name_list, x_list, smoothed_amp_list, peaks_list, confidences_list,
                 title="(algorithm:ampd)"):
    """One panel per qubit, three per row; returned open."""
    nums = len(x_list)
    row, col = rows_of_three(nums)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    for i in range(nums):
        x, amp = x_list[i], smoothed_amp_list[i]
        ax = fig.add_subplot(row, col, i + 1)
        # The trace, markers and labels go to pyplot's current axes: this panel.
        plt.plot(x, amp, color="blue", label="Signal")
        peaks, confidences = peaks_list[i], confidences_list[i]
        if peaks is not None and len(peaks) > 0:
            _draw_peaks(x, amp, peaks, confidences)
        ax.set_xlabel("X")
        ax.set_ylabel("Amplitude")
        ax.grid(True, linestyle="--", alpha=0.7)
        ax.legend(loc="upper right", fontsize=8)
        ax.set_title(f"Qubit {str(q_name_list[i])} {str(title)}")
    plt.tight_layout()
    return fig
