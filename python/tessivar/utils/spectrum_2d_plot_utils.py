"""Two-dimensional spectroscopy maps with their straight lines and cosine curves."""

import matplotlib.pyplot as plt
from matplotlib.figure import Figure

from ._grid import rows_of_three


def _polyline(track):
    return [p[0] for p in track], [p[1] for p in track]


def _draw_panel(volt, freq, s, coslines, cosconfs, coscompress, lines, lineconfs):
    # Every call goes to pyplot's current axes: the panel just added.
    plt.pcolormesh(volt, freq, s, cmap="viridis")
    # All texts of a panel stand at the middle of its map.
    middle = (volt[len(volt) // 2], freq[len(freq) // 2])
    if lines:
        for j, line in enumerate(lines):
            plt.plot(*_polyline(line), c="r")
            plt.text(*middle, f"confidence: {lineconfs[j]:.2f}", c="red", size=15)
    if coslines:
        for j, curve in enumerate(coslines):
            plt.plot(*_polyline(curve), c="r")
            plt.text(*middle, f"confidence: {cosconfs[j]:.2f}\ncompress: {coscompress[j]:.2f}",
                     c="red", size=15)


def plot_results(volt_list, freq_list, s_list, coslines_list, cosconfs_list, coscompress_list,
                 lines_list, lineconfs_list) -> Figure:
    """One panel per qubit, three per row; returned open."""
    nums = len(volt_list)
    row, col = rows_of_three(nums)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    for ii in range(nums):
        fig.add_subplot(row, col, ii + 1)
        volt, freq, s = volt_list[ii], freq_list[ii], s_list[ii]
        coslines, cosconfs, coscompress = (coslines_list[ii], cosconfs_list[ii],
                                           coscompress_list[ii])
        lines, lineconfs = lines_list[ii], lineconfs_list[ii]
        _draw_panel(volt, freq, s, coslines, cosconfs, coscompress, lines, lineconfs)
    fig.tight_layout()
    return fig
