"""Resonator dip figure with every qubit in one column of panels, each with a frequency
legend beside it."""

import matplotlib.pyplot as plt

from ._dips import draw_dip_panel
from ._grid import grid_rows


def plot_results(x_list, amp_list, phi_list, peaks_list, confs_list, freqs_list):
    """One panel per qubit on a 20 × 20 inch figure; returned open."""
    nums = len(x_list)
    col = 1
    row = grid_rows(nums, col)
    fig = plt.figure(figsize=(20, 20))
    for i in range(nums):
        x, y1, y2 = x_list[i], amp_list[i], phi_list[i]
        peaks, confs, freqs = peaks_list[i], confs_list[i], freqs_list[i]
        ax = fig.add_subplot(row, col, i + 1)
        legend_handles, legend_labels = [], []

        def add_entry(j, marker):
            legend_handles.append(marker)
            legend_labels.append(f"freq: {freqs[j] / 1e9:.2f}GHz)")

        draw_dip_panel(ax, x, y1, y2, peaks, confs, on_dip=add_entry)
        # A panel without dips lists its labelled curves instead.
        entries = dict(handles=legend_handles, labels=legend_labels) if legend_handles else {}
        ax.legend(**entries, loc="upper left", bbox_to_anchor=(1, 1), fontsize=10)
    plt.tight_layout()
    return fig
