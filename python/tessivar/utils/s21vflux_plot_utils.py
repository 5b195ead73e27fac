"""Flux-swept transmission maps with their cosine curves and flux-independent lines."""

import matplotlib.pyplot as plt
from matplotlib.figure import Figure

from ._grid import grid_rows, require_panels


def _clear_side(track, k):
    """The text rests on point k of the track, on the side where the track runs below it:
    to the left of a rising track, to the right of a falling or flat one."""
    before = track[k - 1][1] if k > 0 else track[k][1]
    after = track[k + 1][1] if k + 1 < len(track) else track[k][1]
    return "right" if after > before else "left"


def _draw_tracks(ax, tracks, confs, centcol):
    """Polylines through each track's points; a track longer than ``centcol`` points gets
    its confidence at its point number ``centcol``."""
    for j, track in enumerate(tracks):
        ax.plot([p[0] for p in track], [p[1] for p in track], "r")
        if centcol < len(track):
            ax.text(track[centcol][0], track[centcol][1], f"conf:{confs[j]:.2f}", color="r",
                    fontsize=12, verticalalignment="bottom",
                    horizontalalignment=_clear_side(track, centcol))


def plot_results(volt_list, freq_list, s_list, coscurves_list, cosconfs_list, lines_list,
                 lineconfs_list) -> Figure:
    """One panel per qubit, up to four per row, each with its colour bar; returned open."""
    nums = len(volt_list)
    require_panels(nums, "volt_list")
    # As many columns as panels up to four: fewer qubits leave no empty half of the figure.
    col = min(nums, 4)
    row = grid_rows(nums, col)
    fig, axes = plt.subplots(row, col, figsize=(5 * col, 5 * row), squeeze=False)
    axes = axes.flatten()
    for ii in range(nums):
        ax = axes[ii]
        volt, freq, s = volt_list[ii], freq_list[ii], s_list[ii]
        mesh = ax.pcolormesh(freq, volt, s.T, shading="auto", cmap="viridis")
        fig.colorbar(mesh, ax=ax, label="Intensity")
        centcol = len(freq) // 2
        if coscurves_list[ii]:
            _draw_tracks(ax, coscurves_list[ii], cosconfs_list[ii], centcol)
        if lines_list[ii]:
            _draw_tracks(ax, lines_list[ii], lineconfs_list[ii], centcol)
        ax.set_xlabel("X-axis")
        ax.set_ylabel("Y-axis")
    for ax in axes[nums:]:
        fig.delaxes(ax)
    fig.tight_layout()
    return fig
