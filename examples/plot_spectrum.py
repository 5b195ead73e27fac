"""Qubit spectroscopy peaks of a synthetic three-qubit file, drawn to PNG.

Usage: python examples/plot_spectrum.py [out_dir]

Writes spectrum.npy (per qubit: drive frequency in GHz and measured amplitude), finds the
peaks with the spectrum task's service settings and draws the smoothed traces with the
peaks and their confidences: spectrum.png.
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from example_files import analyse, quiet_file_loop, save_task_file  # noqa: E402
from tessivar.task.spectrum.pipeline import SpectrumPeakPipeline  # noqa: E402
from tessivar.utils import spectrum_plot_utils  # noqa: E402

# The service's settings of the spectrum task.
SETTINGS = dict(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")


def lorentz(x, x0, width, height):
    return height / (1 + ((x - x0) / width) ** 2)


# Qubit name and its transition peaks (position in GHz, height): one, two and a faint one.
PEAKS = {"Q0": [(4.37, 1.0)], "Q1": [(4.52, 1.0), (4.81, 0.45)], "Q2": [(4.28, 0.3)]}


def main(out_dir="."):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(11)
    x = np.linspace(4.0, 5.0, 401)
    image = {q: [x, sum(lorentz(x, x0, 0.004, h) for x0, h in peaks)
                 + rng.normal(0, 0.03, x.size)] for q, peaks in PEAKS.items()}
    pipeline = SpectrumPeakPipeline(**SETTINGS)
    result = analyse(pipeline, save_task_file(out / "spectrum.npy", image))
    # The pipeline's own smoothing gives the traces that the peaks were found on.
    q_names, x_list, _, smoothed_list = pipeline.preprocess({"image": image})
    fig = spectrum_plot_utils.plot_results(q_names, x_list, smoothed_list,
                                           result["peaks_list"], result["confidences_list"])
    fig.savefig(out / "spectrum.png")
    plt.close(fig)
    return [out / "spectrum.png"]


if __name__ == "__main__":
    quiet_file_loop()
    for path in main(*sys.argv[1:2]):
        print(f"wrote {path}")
