"""Rabi fit figure: per qubit the measured curve, the fitted curve, its parameters and R²."""

import matplotlib.pyplot as plt  # noqa: F401
import numpy as np  # noqa: F401

from ._fitfigure import fit_figure

# Entries of the fitted parameter vector shown in the box, in the fit's own order.
PARAM_NAMES = ("A", "B", "T1", "w", "phi")


def plot_results(x_list, amp_list, q_names, params_list, x_dense_list, fit_data_dense_list,
                 fit_data_list, r2_list):
    """One panel per qubit, three per row; qubits whose ``fit_data_list`` entry is None get
    the measured curve alone. Returns the figure, open."""
    return fit_figure(PARAM_NAMES, x_list, amp_list, q_names, params_list, x_dense_list,
                      fit_data_dense_list, fit_data_list, r2_list)
