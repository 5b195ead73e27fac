"""Single-shot readout of a synthetic six-qubit file, drawn to PNG.

Usage: python examples/plot_singleshot.py [out_dir]

Writes singleshot.npy (per qubit: the IQ shots with the qubit prepared in state 0 and in
state 1), scores the separation of the two clouds with the single-shot task, which adds the
threshold analysis, and draws per qubit the clouds with their fitted ellipses and threshold
line beside their projections on the discrimination axis: singleshot.png.
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from example_files import analyse, quiet_file_loop, save_task_file  # noqa: E402
from tessivar.task.singleshot.pipeline import ComplexSignalClassifyPipeline  # noqa: E402
from tessivar.utils import singleshot_plot_utils  # noqa: E402


def clouds(rng, distance, angle, n=1000, width=1.0, offset=1 + 2j):
    """State-0 and state-1 shots: two Gaussian clouds ``distance`` apart along ``angle``."""
    s0 = width * (rng.normal(size=n) + 1j * rng.normal(size=n)) + offset
    s1 = width * (rng.normal(size=n) + 1j * rng.normal(size=n)) + offset
    return [s0, s1 + distance * np.exp(1j * angle)]


# Per qubit, the distance of the two clouds and its direction in the IQ plane: from well
# separated clouds to overlapping ones.
CLOUDS = [(6, 0.0), (5, 0.7), (4, 1.6), (3.5, 2.5), (3, -0.8), (2, 0.3)]


def main(out_dir="."):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(4)
    image = {f"Q{i}": clouds(rng, *pair) for i, pair in enumerate(CLOUDS)}
    result = analyse(ComplexSignalClassifyPipeline(), save_task_file(out / "singleshot.npy", image))
    n = len(image)
    fig = singleshot_plot_utils.plot_results(
        [s0 for s0, _ in image.values()], [s1 for _, s1 in image.values()],
        result["sep_score_list"], result["threshold_list"], result["phi_list"],
        result["signal_list"], result["idle_list"], [None] * n,  # centres: not drawn
        result["params_list"], result["std_list"], result["cdf_list"])
    fig.savefig(out / "singleshot.png")
    plt.close(fig)
    return [out / "singleshot.png"]


if __name__ == "__main__":
    quiet_file_loop()
    for path in main(*sys.argv[1:2]):
        print(f"wrote {path}")
