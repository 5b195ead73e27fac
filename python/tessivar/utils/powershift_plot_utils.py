"""Power-shift maps: per qubit the map with its colour bar and the traced line's key points."""

import matplotlib.pyplot as plt


def _draw_keypoints(ax, keypoints):
    # From the top of the map downwards; on equal height, left to right.
    sorted_keypoints = sorted(keypoints, key=lambda p: (-p[1], p[0]))
    kp_x = [p[0] for p in sorted_keypoints]
    kp_y = [p[1] for p in sorted_keypoints]
    ax.scatter(kp_x, kp_y, color="red", s=50, marker="*", label="Key Points")
    ax.plot(kp_x, kp_y, "r--", linewidth=2)
    ax.legend()


def plot_results(items):
    """One panel per item, at most four per row. Each item maps "x", "y", "value",
    "keypoints" and "q_name". Returns the figure, open."""
    num_items = len(items)
    if num_items == 0:
        raise ValueError("没有可合并的item数据")
    max_cols = 4
    rows = (num_items + max_cols - 1) // max_cols
    cols = min(num_items, max_cols)
    fig, axes = plt.subplots(rows, cols, figsize=(6 * cols, 6 * rows))
    axes = axes.flatten() if rows * cols > 1 else [axes]
    for i, item in enumerate(items):
        ax = axes[i]
        x, y, values = item["x"], item["y"], item["value"]
        keypoints, q_name = item["keypoints"], item["q_name"]
        im = ax.pcolormesh(x, y, values, cmap="viridis")
        fig.colorbar(im, ax=ax)
        if len(keypoints) > 0:
            _draw_keypoints(ax, keypoints)
        ax.set_title(f"Qubit {str(q_name)} - Original Image")
        ax.set_xlabel("X")
        ax.set_ylabel("Y")
    for ax in axes[num_items:]:
        ax.axis("off")
    plt.tight_layout()
    return fig
