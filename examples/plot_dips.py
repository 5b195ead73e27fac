"""Resonator dips of a synthetic three-qubit transmission file, drawn to PNG.

Usage: python examples/plot_dips.py [out_dir]

Writes dips.npy (per qubit: frequency, amplitude, phase), analyses it with the single-dip
task and draws the result twice: all qubits in one figure (dips.png), and one figure per
qubit, which that builder shows and saves itself (dips_Q0.png, dips_Q1.png, ...).
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: showing is a no-op
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from example_files import analyse, quiet_file_loop, save_task_file  # noqa: E402
from tessivar.task.s21peak.pipeline import SharpPeakDetectPipeline  # noqa: E402
from tessivar.utils import s21peak_plot_utils, s21peak_plot_utils_ori  # noqa: E402


def sweep(rng, centre, n=201, width=2e6, depth=0.9, noise=0.005):
    """Frequency (Hz), amplitude and phase of a notch resonator's transmission."""
    f = np.linspace(6.0e9, 6.1e9, n)
    s21 = 1 - depth / (1 + 2j * (f - centre) / width)
    return [f, np.abs(s21) + rng.normal(0, noise, n), np.angle(s21) + rng.normal(0, noise, n)]


def main(out_dir="."):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(5)
    image = {q: sweep(rng, c) for q, c in (("Q0", 6.03e9), ("Q1", 6.05e9), ("Q2", 6.08e9))}
    result = analyse(SharpPeakDetectPipeline(), save_task_file(out / "dips.npy", image))
    freq, amp, phi = (list(arrays) for arrays in zip(*image.values()))
    lists = (freq, amp, phi, result["peaks"], result["confs"], result["freqs_list"])

    fig = s21peak_plot_utils_ori.plot_results(*lists)
    fig.savefig(out / "dips.png")
    plt.close(fig)
    s21peak_plot_utils.plot_results(*lists, file_save=out / "dips")
    return [out / "dips.png"] + [out / f"dips_Q{i}.png" for i in range(len(image))]


if __name__ == "__main__":
    quiet_file_loop()
    for path in main(*sys.argv[1:2]):
        print(f"wrote {path}")
