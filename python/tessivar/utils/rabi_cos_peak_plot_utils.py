"""First-peak figure: each qubit's Rabi-like curve with its detected peaks marked."""

import matplotlib.pyplot as plt
import numpy as np

from ._grid import rows_of_three


def _draw_peak(ax, x, y1, j, peak, confs):
    # The mark sits on the measured sample nearest to the peak (the first on a tie).
    k = int(np.argmin(np.abs(x - peak)))
    label = f"Peak (conf: {confs[0]:.2f})" if j == 0 else None
    ax.scatter(x[k], y1[k], color="red", marker="*", s=100, label=label, zorder=5)
    ax.annotate(f"{confs[j]:.2f}", (x[k], y1[k]), textcoords="offset points", xytext=(0, 15),
                ha="center", fontsize=10, color="darkred")
    ax.axvline(x[k], color="red", linestyle="--", alpha=0.8)


def _draw_panel(fig, row, col, i, x_list, amp_list, peaks_list, confs_list):
    x = np.asarray(x_list[i])
    y1 = np.asarray(amp_list[i])
    peaks, confs = peaks_list[i], confs_list[i]
    ax = fig.add_subplot(row, col, i + 1)
    ax.plot(x, y1, "b-", alpha=0.5, label="Amp Curve")
    for j, peak in enumerate(peaks):
        _draw_peak(ax, x, y1, j, peak, confs)
    ax.set_title(f"Q{i}")
    ax.set_xlabel("Position/Time")
    ax.set_ylabel("Amplitude")
    ax.grid(True, linestyle="--", alpha=0.7)
    ax.legend()


def plot_results(x_list, amp_list, peaks_list, confs_list, save_path=None):
    """绘制峰值检测结果"""
    nums = len(x_list)
    if nums == 0 and save_path:
        # A figure without panels has no size to write.
        raise ValueError("x_list is empty: there is no qubit to draw or save")
    row, col = rows_of_three(nums)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    # The figure is closed however the build ends; a failed write reaches the caller
    # after the close instead of passing for a saved image.
    try:
        for i in range(nums):
            _draw_panel(fig, row, col, i, x_list, amp_list, peaks_list, confs_list)
        plt.tight_layout()
        if save_path:
            fig.savefig(save_path, dpi=300, bbox_inches="tight")
    finally:
        plt.close(fig)
    return fig
