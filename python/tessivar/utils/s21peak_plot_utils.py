"""Resonator dip figures, one per qubit: shown, saved as PNG and closed."""

import matplotlib.pyplot as plt

from ._dips import draw_dip_panel


def plot_results(x_list, amp_list, phi_list, peaks_list, confs_list, freqs_list, file_save):
    """Draw each qubit's sweep and dips on a figure of its own, show it and write it to
    ``<file_save>_Q<i>.png``. Each figure is closed once shown and saved."""
    for i in range(len(x_list)):
        fig = plt.figure()
        # Closed also when drawing or writing fails, so a loop over files leaves no
        # figures behind.
        try:
            x, y1, y2 = x_list[i], amp_list[i], phi_list[i]
            peaks, confs, _ = peaks_list[i], confs_list[i], freqs_list[i]
            draw_dip_panel(plt, x, y1, y2, peaks, confs)
            plt.tight_layout()
            plt.show()
            fig.savefig(f"{file_save}_Q{i}.png")
        finally:
            plt.close(fig)
