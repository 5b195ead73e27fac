"""Rabi, T1 and T2 fits of a synthetic three-qubit file, drawn to PNG.

Usage: python examples/plot_time_domain.py [out_dir]

Writes rabi.npy, t1.npy and t2.npy (the upload format), analyses each with its task
pipeline and draws the result with the figure builder of tessivar.utils:
rabi.png, t1.png, t2.png.
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from example_files import analyse, quiet_file_loop, save_task_file  # noqa: E402
from tessivar._kit import seed  # noqa: E402
from tessivar.task.rabi.pipeline import RabiFitPipeline  # noqa: E402
from tessivar.task.t1.pipeline import T1FitPipeline  # noqa: E402
from tessivar.task.t2.pipeline import T2FitPipeline  # noqa: E402
from tessivar.utils import rabi_plot_utils, t1_plot_utils, t2_plot_utils  # noqa: E402

QUBITS = ("Q0", "Q1", "Q2")
NOISE = 0.005


# Each curve in the unit of x its fit assumes: the Rabi fit's times in ns (its search screens
# T1 trials to 100 ns – 100 µs, so w is in GHz, 0.008 to 0.012), the T2 fit's in µs (w in
# MHz); the T1 fit takes any unit, µs here.
def rabi_curve(x, i):
    t1, w = 1500 + 500 * i, 0.008 + 0.002 * i
    return 0.45 * np.exp(-x / t1) * np.cos(2 * np.pi * w * x + np.pi) + 0.5


def t1_curve(x, i):
    return 0.9 * np.exp(-x / (12 + 4 * i)) + 0.04


def t2_curve(x, i):
    t2, w = 8 + 2 * i, 0.5 + 0.1 * i
    return 0.45 * np.exp(-((x / t2) ** 2) - x / 60) * np.cos(2 * np.pi * w * x) + 0.5


# task name, pipeline, time axis, ideal curve, figure builder
TASKS = [
    ("rabi", RabiFitPipeline, np.linspace(0, 1000, 201), rabi_curve, rabi_plot_utils),
    ("t1", T1FitPipeline, np.linspace(0, 60, 61), t1_curve, t1_plot_utils),
    ("t2", T2FitPipeline, np.linspace(0, 20, 101), t2_curve, t2_plot_utils),
]


def main(out_dir="."):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(3)
    # The fits' random search too, so that every run draws the same figure.
    seed(3)
    written = []
    for name, pipeline, x, curve, builder in TASKS:
        image = {q: [x, curve(x, i) + rng.normal(0, NOISE, x.size)] for i, q in enumerate(QUBITS)}
        result = analyse(pipeline(), save_task_file(out / f"{name}.npy", image))
        fig = builder.plot_results(
            [image[q][0] for q in QUBITS], [image[q][1] for q in QUBITS], list(QUBITS),
            result["params_list"], result["x_dense_list"], result["fit_data_dense_list"],
            result["fit_data_list"], result["r2_list"])
        fig.savefig(out / f"{name}.png")
        plt.close(fig)
        written.append(out / f"{name}.png")
    return written


if __name__ == "__main__":
    quiet_file_loop()
    for path in main(*sys.argv[1:2]):
        print(f"wrote {path}")
