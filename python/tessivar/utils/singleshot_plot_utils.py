"""Single-shot readout figure: per qubit the IQ clouds with their fitted ellipses and
threshold line, and their projections on the discrimination axis with the threshold
analysis' probability curves."""

from scipy.stats import norm  # type: ignore[import-untyped]
import numpy as np
import matplotlib.pyplot as plt

from ._grid import grid_rows

# From this many shots on, the clouds are shown by the density image alone.
MAX_SHOTS_DRAWN = 10000


def plotEllipse(c0, a, b, phi, ax, **kwargs):
    """Draw the closed ellipse centred on the complex ``c0``, with half-width ``a`` along
    the direction at angle ``phi`` and ``b`` across it; ``kwargs`` go to ``ax.plot``."""
    t = np.linspace(0, 1, 1001) * 2 * np.pi
    s = c0 + (a * np.cos(t) + 1j * b * np.sin(t)) * np.exp(1j * phi)
    ax.plot(s.real, s.imag, **kwargs)


def _densities(s0, s1):
    """Per-state 2-D densities on bins common to both clouds, and their edges."""
    s = np.hstack([s0, s1])
    _, xedges, yedges = np.histogram2d(s.real, s.imag, bins=50)
    H0, _, _ = np.histogram2d(np.real(s0), np.imag(s0), bins=[xedges, yedges], density=True)
    H1, _, _ = np.histogram2d(np.real(s1), np.imag(s1), bins=[xedges, yedges], density=True)
    return H0, H1, xedges, yedges


def _draw_density(ax, s0, s1):
    H0, H1, xedges, yedges = _densities(s0, s1)
    vlim = max(np.abs(H0).max(), np.abs(H1).max())
    # Red where state 1 is denser, blue where state 0 is; empty bins transparent.
    alpha = np.clip(np.fmax(H0.T, H1.T) / vlim, 0, 1)
    ax.imshow(H1.T - H0.T, alpha=alpha, interpolation="nearest", origin="lower",
              cmap="coolwarm", vmin=-vlim, vmax=vlim,
              extent=(xedges[0], xedges[-1], yedges[0], yedges[-1]))


def _draw_iq_panel(ax, s0, s1, sep_score, thr, phi, P, idle):
    if len(s0) + len(s1) < MAX_SHOTS_DRAWN:
        ax.plot(np.real(s0), np.imag(s0), ".", alpha=0.8)
        ax.plot(np.real(s1), np.imag(s1), ".", alpha=0.8)
    _draw_density(ax, s0, s1)
    ax.text(0.95, 0.95, f"Separation Degree: {sep_score:.3f}", transform=ax.transAxes,
            ha="right", va="top", bbox=dict(facecolor="white", alpha=0.8, edgecolor="gray"))
    ax.axis("equal")
    for spine in ax.spines.values():
        spine.set_visible(False)
    # The fit describes the clouds in the discrimination frame, turned by phi.
    turn = np.exp(1j * phi)
    c0 = (P[0][0] + 1j * P[1][0]) * turn
    c1 = (P[0][1] + 1j * P[1][1]) * turn
    plotEllipse(c0, 2 * P[0][2], 2 * P[1][2], phi + P[0][6], ax)
    plotEllipse(c1, 2 * P[0][3], 2 * P[1][3], phi + P[1][6], ax)
    im0, im1 = idle
    im0, im1 = np.asarray(im0), np.asarray(im1)
    lim = (min(im0.min(), im1.min()), max(im0.max(), im1.max()))
    line = (thr + 1j * np.array([lim[0], (lim[0] + lim[1]) / 2, lim[1]])) * turn
    ax.plot(line.real, line.imag, "k--")
    ax.plot(c0.real, c0.imag, "o", color="C3")
    ax.plot(c1.real, c1.imag, "o", color="C4")
    ax.axis("off")


def _draw_projection_panel(ax, signal, cdf, thr):
    re0, re1 = signal
    x, a, b, c = cdf
    re0, re1 = np.asarray(re0), np.asarray(re1)
    xrange = (min(re0.min(), re1.min()), max(re0.max(), re1.max()))
    ax.hist(re0, bins=100, density=True, range=xrange, alpha=0.5)
    ax.hist(re1, bins=100, density=True, range=xrange, alpha=0.5)
    y_range = np.linspace(xrange[0], xrange[1], 100)
    for re, fmt in ((re0, "b-"), (re1, "r-")):
        mean, std = norm.fit(re)
        ax.plot(y_range, norm.pdf(y_range, mean, std), fmt, linewidth=2)
    prob = ax.twinx()
    prob.plot(x, a, "--", lw=1, color="C0")
    prob.plot(x, b, "--", lw=1, color="C1")
    prob.plot(x, c, "k--", alpha=0.5, lw=1)
    prob.set_ylim(0, 1.1)
    prob.vlines(thr, 0, 1.1, "k", alpha=0.5)
    prob.set_ylabel("Probability")
    ax.axis("off")


def plot_results(s0_list, s1_list, sep_score_list, threshold_list, phi_list, signal_list,
                 idle_list, center_list, params_list, std_list, cdf_list):
    """Two panels per qubit, three qubits per row, on a 20 × 20 inch figure; returned open.
    ``center_list`` and ``std_list`` are accepted and not drawn."""
    n = len(s0_list)
    nums = 2 * n
    col = 6
    row = grid_rows(nums, col)
    fig = plt.figure(figsize=(20, 20))
    for i in range(n):
        s0, s1 = s0_list[i], s1_list[i]
        sep_score, thr, phi = sep_score_list[i], threshold_list[i], phi_list[i]
        P, idle = params_list[i], idle_list[i]
        _draw_iq_panel(fig.add_subplot(row, col, 2 * i + 1), s0, s1, sep_score, thr, phi, P,
                       idle)
        _draw_projection_panel(fig.add_subplot(row, col, 2 * i + 2), signal_list[i],
                               cdf_list[i], thr)
    plt.tight_layout()
    return fig
