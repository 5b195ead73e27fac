"""The panel of one qubit's transmission sweep with its dips, shared by the dip builders."""

import matplotlib


def draw_dip_panel(target, x, y1, y2, peaks, confs, on_dip=None):
    """Draw amplitude and phase against frequency and mark every dip.

    ``target`` is an axes or pyplot itself (whose functions draw on its current axes).
    ``on_dip(j, marker)`` runs after dip j is drawn, with its star marker.
    """
    target.plot(x, y1, "b-", label="Amp Curve", linewidth=2)
    target.plot(x, y2, c="green", label="Phi Curve")
    n = len(peaks)
    cmap = matplotlib.colormaps["viridis"].resampled(n)
    for j, p in enumerate(peaks):
        color = cmap(j / n)
        point = (x[p], y1[p])
        marker = target.scatter(*point, color=color, marker="*", s=100,
                                label=f"peak (conf: {confs[j]:.2f})", zorder=5)
        target.annotate(f"{confs[j]:.6f}", point, textcoords="offset points", xytext=(0, 15),
                        ha="center", fontsize=10, color="darkred",
                        label=f"(final (conf: {confs[j]:.2f})")
        target.axvline(x[p], color="red", linestyle="--", alpha=0.8)
        if on_dip is not None:
            on_dip(j, marker)
