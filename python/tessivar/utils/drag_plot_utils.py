"""DRAG calibration figures: both measured curves per qubit and the points where they cross.

``plot_results`` draws a static Matplotlib figure; ``plot_results_ply`` an interactive Plotly
one with the fitted curves as well. Plotly is imported at each call of the latter, so this
module and the static figure work without it.
"""

import matplotlib.pyplot as plt
from matplotlib.figure import Figure

from ._grid import grid_rows, require_panels

_CURVE = dict(label="Data", linestyle="-", marker="o", markersize=4, alpha=0.7)


def _draw_crossings(ax, crossings, confs):
    ax.scatter([p[0] for p in crossings], [p[1] for p in crossings], color="green", s=100,
               zorder=5, marker="o", edgecolors="black", linewidth=1,
               label=f"Intersections ({len(crossings)} points)")
    for j, (xj, yj) in enumerate(crossings):
        ax.annotate(f"({xj:.2f}, {yj:.2f}),conf:{confs[j]:.2f}", (xj, yj),
                    xytext=(10, 10), textcoords="offset points",
                    bbox=dict(boxstyle="round,pad=0.3", facecolor="yellow", alpha=0.7),
                    arrowprops=dict(arrowstyle="->", connectionstyle="arc3,rad=0"))


def plot_results(x_list, y0_list, y1_list, x_pred_list, y0_pred_list, y1_pred_list,
                 intersections_list, intersections_confs_list, file_save=None) -> Figure:
    """Static figure, three panels per row: per qubit the two measured curves and their
    crossings with confidences. Saved to ``file_save`` when given; returned open."""
    n = len(x_list)
    require_panels(n, "x_list")
    rows = grid_rows(n, 3)
    fig, axes = plt.subplots(rows, 3, figsize=(20, 10 * rows))
    axes = axes.flatten()
    for k in range(n):
        ax = axes[k]
        x, y0, y1 = x_list[k], y0_list[k], y1_list[k]
        crossings, confs = intersections_list[k], intersections_confs_list[k]
        ax.plot(x, y0, color="green", **_CURVE)
        ax.plot(x, y1, color="blue", **_CURVE)
        if len(crossings) > 0:
            _draw_crossings(ax, crossings, confs)
    for ax in axes[n:]:
        fig.delaxes(ax)
    fig.tight_layout()
    if file_save:
        fig.savefig(file_save)
    return fig


def _panel_traces(go, k, x, y0, y1, x_pred, y0_pred, y1_pred, crossings, confs):
    number = k + 1
    traces = [
        go.Scatter(x=x, y=y0, mode="markers", name=f"Data Y0 #{number}", showlegend=False,
                   marker=dict(color="green", size=6, opacity=0.7)),
        go.Scatter(x=x, y=y1, mode="markers", name=f"Data Y1 #{number}", showlegend=False,
                   marker=dict(color="blue", size=6, opacity=0.7)),
        go.Scatter(x=x_pred, y=y0_pred, mode="lines", name=f"Fit Y0 #{number}",
                   showlegend=False, line=dict(color="red", width=2)),
        go.Scatter(x=x_pred, y=y1_pred, mode="lines", name=f"Fit Y1 #{number}",
                   showlegend=False, line=dict(color="orange", width=2)),
    ]
    if len(crossings) > 0:
        texts = [f"Conf: {conf:.2f}" for (_, _), conf in zip(crossings, confs)]
        traces.append(go.Scatter(
            x=[p[0] for p in crossings], y=[p[1] for p in crossings], mode="markers+text",
            name=f"Intersections #{number}", showlegend=False,
            marker=dict(color="purple", size=12, symbol="circle",
                        line=dict(color="black", width=2)),
            text=texts, textposition="top center", textfont=dict(size=12, color="black"),
            hovertemplate="%{text}<extra></extra>",
        ))
    return traces


def plot_results_ply(x_list, y0_list, y1_list, x_pred_list, y0_pred_list, y1_pred_list,
                     intersections_list, intersections_confs_list, file_save=None):
    """Interactive figure, two panels per row: measured and fitted curves and the crossings.
    Shown, written as an HTML page to ``file_save`` when given, and returned."""
    import plotly.graph_objects as go  # type: ignore[import-untyped]
    from plotly.subplots import make_subplots  # type: ignore[import-untyped]

    n = len(x_list)
    require_panels(n, "x_list")
    rows = grid_rows(n, 2)
    fig = make_subplots(rows=rows, cols=2, vertical_spacing=0.01, horizontal_spacing=0.01,
                        subplot_titles=[f"Dataset {k + 1}" for k in range(n)])
    for k in range(n):
        traces = _panel_traces(go, k, x_list[k], y0_list[k], y1_list[k], x_pred_list[k],
                               y0_pred_list[k], y1_pred_list[k], intersections_list[k],
                               intersections_confs_list[k])
        for trace in traces:
            fig.add_trace(trace, row=k // 2 + 1, col=k % 2 + 1)
    fig.update_layout(height=300 * rows, showlegend=False, hovermode="closest",
                      font=dict(size=12))
    for r in range(1, rows + 1):
        for c in (1, 2):
            fig.update_xaxes(title_text="X Values", row=r, col=c)
            fig.update_yaxes(title_text="Y Values", row=r, col=c)
    fig.show()
    if file_save:
        fig.write_html(file_save)
    return fig
