"""Power shift of the resonator dip in a synthetic three-qubit file, drawn to PNG.

Usage: python examples/plot_powershift.py [out_dir]

Writes powershift.npy (per qubit: frequency, readout power, transmission as power rows by
frequency), traces the dip through the power rows with the power-shift task and draws each
qubit's map with the traced line's key points: powershift.png.
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from example_files import analyse, quiet_file_loop, save_task_file  # noqa: E402
from tessivar.task.powershift.pipeline import LineProcessingPipeline  # noqa: E402
from tessivar.utils import powershift_plot_utils  # noqa: E402


def power_sweep(rng, shift, n_power=21, n_freq=201, noise=0.01):
    """(freq, power, S21): a dip whose frequency moves by ``shift(row)`` samples."""
    freq = np.linspace(6.0e9, 6.01e9, n_freq)
    power = np.linspace(0.01, 1.0, n_power)
    step = freq[1] - freq[0]
    s21 = np.empty((n_power, n_freq), dtype=complex)
    for j in range(n_power):
        f0 = freq[0] + shift(j) * step
        s21[j] = 100 * (1 - 0.9 / (1 + 2j * (freq - f0) / (4 * step)))
    s21 += 100 * noise * (rng.normal(size=s21.shape) + 1j * rng.normal(size=s21.shape))
    return [freq, power, s21]


# Qubit name and the dip's position (in samples) per power row, from low power up: a dip
# that stays, one that jumps, and one that slides once the power is high enough.
SHIFTS = {
    "Q0": lambda j: 100,
    "Q1": lambda j: 60 if j < 8 else (100 if j < 10 else 140),
    "Q2": lambda j: 60 if j < 8 else 60 + 6 * (j - 7),
}


def main(out_dir="."):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2)
    image = {q: power_sweep(rng, shift) for q, shift in SHIFTS.items()}
    result = analyse(LineProcessingPipeline(), save_task_file(out / "powershift.npy", image))
    # Key points come as [frequency, power]: the map is drawn on the same axes.
    items = [dict(x=freq, y=power, value=np.abs(s21), keypoints=keypoints, q_name=q)
             for (q, (freq, power, s21)), keypoints
             in zip(image.items(), result["keypoints_list"])]
    fig = powershift_plot_utils.plot_results(items)
    fig.savefig(out / "powershift.png")
    plt.close(fig)
    return [out / "powershift.png"]


if __name__ == "__main__":
    quiet_file_loop()
    for path in main(*sys.argv[1:2]):
        print(f"wrote {path}")
