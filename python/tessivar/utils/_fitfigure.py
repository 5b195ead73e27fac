"""The figure shared by the time-domain fit builders: per qubit the measured curve, the
fitted curve and a box with the fitted parameters and R²."""

import math

import matplotlib.pyplot as plt

from ._grid import rows_of_three

_DATA = dict(color="orange", label="Data", linestyle="-", marker="o", markersize=4, alpha=0.7)
_BOX = dict(verticalalignment="top", fontsize=8,
            bbox=dict(boxstyle="round", facecolor="white", alpha=0.8))


def shown(value):
    """A parameter as the box shows it: two decimals from 0.1 up, three significant digits
    below (a Rabi frequency in GHz, 0.00830, would read 0.01 in two decimals), in exponent
    form below 1e-4."""
    size = abs(value)
    if size >= 0.1 or size == 0 or not math.isfinite(size):
        return f"{value:.2f}"
    if size >= 1e-4:
        return f"{value:.{2 - math.floor(math.log10(size))}f}"
    return f"{value:.3g}"


def box_text(names, params, r2):
    """One "name=value" line per parameter, in the fit's own order, then R²."""
    lines = [f"{name}={shown(params[k])}" for k, name in enumerate(names)]
    lines.append(f"R²={r2:.2f}")
    return "\n".join(lines)


def fit_figure(names, x_list, amp_list, q_names, params_list, x_dense_list,
               fit_data_dense_list, fit_data_list, r2_list):
    """The figure of one fit family; ``names`` label the parameter vector's entries."""
    nums = len(x_list)
    row, col = rows_of_three(nums)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    for i in range(nums):
        x, amp, name = x_list[i], amp_list[i], q_names[i]
        params, x_dense, fit_dense = params_list[i], x_dense_list[i], fit_data_dense_list[i]
        fit_data, r2 = fit_data_list[i], r2_list[i]
        ax = fig.add_subplot(row, col, i + 1)
        ax.plot(x, amp, **_DATA)
        if fit_data is not None:
            ax.plot(x_dense, fit_dense, color="blue", label="Fit", linestyle="-")
            ax.text(0.05, 0.95, box_text(names, params, r2), transform=ax.transAxes, **_BOX)
        ax.set_xlabel("Time")
        ax.set_ylabel("P(|1>)")
        ax.grid(True, linestyle="--", alpha=0.7)
        ax.legend(loc="upper right", fontsize=8)
        ax.set_title(f"Qubit {name}")
    plt.tight_layout()
    return fig
