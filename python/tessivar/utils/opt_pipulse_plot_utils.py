"""Common-peak figure: every waveform of a qubit on one panel, with its common peaks."""

import math

import matplotlib.pyplot as plt
import numpy as np  # noqa: F401

colors = ["b", "g", "r", "c", "m", "y", "k"]
linestyles = ["-"]


def _draw_peaks(ax, common_peaks, common_confs):
    for peak, conf in zip(common_peaks, common_confs):
        ax.axvline(x=peak, color="red", linestyle="--",
                   label="Common Peak" if peak == common_peaks[0] else "")
        ax.annotate(f"x={peak:.2f}\nconf={conf:.2f}", (peak, ax.get_ylim()[0]),
                    xytext=(0, 10), textcoords="offset points", ha="center", va="bottom",
                    fontsize=8, bbox=dict(boxstyle="round,pad=0.3", facecolor="yellow"))


def _unique_legend(ax):
    unique_handles, unique_labels = [], []
    for handle, label in zip(*ax.get_legend_handles_labels()):
        if label not in unique_labels:
            unique_labels.append(label)
            unique_handles.append(handle)
    ax.legend(unique_handles, unique_labels, loc="lower right", fontsize=6)


def plot_results(x_list, waveforms_list, save_path=None, title="Waveform Results",
                 peaks_list=None, confs_list=None, qubit_labels=None):
    """Draw every qubit's waveforms and common peaks, one panel per qubit.

    Parameters
    ----------
    x_list : list of sequences
        One x axis per waveform, for the waveforms of all qubits in order (qubit 0's first).
        Qubit i draws all its waveforms against the x axis of its first waveform.
    waveforms_list : list of sequences of waveforms
        Per qubit, its waveforms (a 2-D array of one row per waveform serves).
    save_path : str, optional
        Where the finished figure is written (300 dpi); nothing is written when empty.
    title : str
        The figure title.
    peaks_list, confs_list : lists of sequences, optional
        Per qubit, the common-peak positions in x units and their confidences; drawn only
        when both are given.
    qubit_labels : list of str, optional
        Per qubit, its label; missing labels fall back to "Q1", "Q2", ...

    Returns
    -------
    matplotlib.figure.Figure
        The figure, still open.
    """
    num_qubits = len(waveforms_list)
    if num_qubits == 0:
        return plt.figure()
    cols = math.ceil(math.sqrt(num_qubits))
    rows = math.ceil(num_qubits / cols)
    fig = plt.figure(figsize=(5 * cols, 4 * rows))
    fig.suptitle(title, fontsize=14)
    with_peaks = peaks_list is not None and confs_list is not None
    x_idx = 0
    for i in range(num_qubits):
        waveforms = waveforms_list[i]
        num_waveforms = len(waveforms)
        x = x_list[x_idx]
        label = qubit_labels[i] if qubit_labels and i < len(qubit_labels) else f"Q{i + 1}"
        ax = fig.add_subplot(rows, cols, i + 1)
        for j in range(num_waveforms):
            ax.plot(x, waveforms[j], color=colors[j % len(colors)], linestyle=linestyles[0],
                    alpha=0.8, linewidth=1, label="Waveform" if j == 0 else "")
        if with_peaks and i < len(peaks_list):
            _draw_peaks(ax, peaks_list[i], confs_list[i])
        ax.set_title(f"Qubit {label}")
        ax.set_xlabel("Position/Time")
        ax.set_ylabel("Amplitude")
        ax.grid(True, linestyle="--")
        _unique_legend(ax)
        x_idx += num_waveforms
    plt.tight_layout(rect=[0, 0, 1, 0.95])
    if save_path:
        fig.savefig(save_path, dpi=300, bbox_inches="tight")
    return fig
