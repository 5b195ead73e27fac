"""Pulse calibration of a synthetic three-qubit file per task, drawn to PNG.

Usage: python examples/plot_pulse.py [out_dir]

Three tasks, each on its own file in the upload format, each result drawn by its figure
builder, which writes the PNG itself:
- common peak of several pulse-amplitude curves (optpipulse): opt_pipulse.png
- first peak of a Rabi-like curve (rabicospeak): rabi_cos_peak.png
- crossing of the two DRAG curves (drag): drag.png
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from example_files import analyse, quiet_file_loop, save_task_file  # noqa: E402
from tessivar.task.drag.pipeline import DragFitPipeline  # noqa: E402
from tessivar.task.opt_pipulse.pipeline import CommonPeakDetectPipeline  # noqa: E402
from tessivar.task.rabi_cos_peak.pipeline import FirstPeakDetectPipeline  # noqa: E402
from tessivar.utils import drag_plot_utils, opt_pipulse_plot_utils  # noqa: E402
from tessivar.utils import rabi_cos_peak_plot_utils  # noqa: E402

QUBITS = ("Q0", "Q1", "Q2")
# The service's settings of the common-peak task.
COMMON_PEAK = dict(algorithm="ampd", sigma=2, max_rise_points=10, height_threshold=0.2,
                   min_prominence=0.2, min_denominator=0.3, min_peak_distance=0.05,
                   cosine_weight=0.4, tolerance=0.05)


def common_peak(rng, out):
    """Per qubit, cosines of three periods over the pulse amplitude, all peaking at one
    amplitude: the waveforms come as the tuple (waveforms, x)."""
    x = np.linspace(0.0, 1.0, 51)
    image = {}
    for i, q in enumerate(QUBITS):
        peak = 0.35 + 0.1 * i
        rows = [0.4 * np.cos(2 * np.pi * f * (x - peak)) + 0.5 for f in (1.0, 1.5, 2.0)]
        image[q] = (np.array(rows) + rng.normal(0, 0.02, (3, x.size)), x)
    result = analyse(CommonPeakDetectPipeline(**COMMON_PEAK),
                     save_task_file(out / "opt_pipulse.npy", image))
    records = list(image.values())
    x_list = [x for waveforms, x in records for _ in waveforms]  # one axis per waveform
    path = out / "opt_pipulse.png"
    fig = opt_pipulse_plot_utils.plot_results(
        x_list, [waveforms for waveforms, _ in records], save_path=path,
        peaks_list=result["params"], confs_list=result["confs"], qubit_labels=list(QUBITS))
    plt.close(fig)
    return path


def first_peak(rng, out):
    x = np.linspace(0.0, 2.0, 101)
    image = {}
    for i, q in enumerate(QUBITS):
        decay = np.exp(-x / 6.0)
        amp = 0.4 * decay * np.cos(2 * np.pi * (0.8 + 0.2 * i) * (x - 0.4)) + 0.5
        image[q] = [x, amp + rng.normal(0, 0.01, x.size)]
    result = analyse(FirstPeakDetectPipeline(), save_task_file(out / "rabi_cos_peak.npy", image))
    path = out / "rabi_cos_peak.png"
    rabi_cos_peak_plot_utils.plot_results(  # saved and closed by the builder
        [image[q][0] for q in QUBITS], [image[q][1] for q in QUBITS], result["peaks"],
        result["confs"], save_path=path)
    return path


def drag_arguments(rng, out):
    """Per qubit, the two curves of a DRAG sweep crossing once (a row pair Y over x), analysed:
    the arguments of the DRAG figure builders, in their order."""
    x = np.linspace(-1.0, 1.0, 41)
    image = {}
    for i, q in enumerate(QUBITS):
        xc = -0.3 + 0.3 * i
        y0 = 0.6 - 0.8 * (x - xc) + rng.normal(0, 0.01, x.size)
        y1 = 0.6 + 0.5 * (x - xc) + rng.normal(0, 0.01, x.size)
        image[q] = (x, np.array([y0, y1]))
    result = analyse(DragFitPipeline(), save_task_file(out / "drag.npy", image))
    return ([image[q][0] for q in QUBITS], [image[q][1][0] for q in QUBITS],
            [image[q][1][1] for q in QUBITS], result["x_pred_list"], result["y0_pred_list"],
            result["y1_pred_list"], result["intersections_list"],
            result["intersections_confs_list"])


def drag(rng, out):
    path = out / "drag.png"
    fig = drag_plot_utils.plot_results(*drag_arguments(rng, out), file_save=path)
    plt.close(fig)
    return path


def main(out_dir="."):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(11)
    return [common_peak(rng, out), first_peak(rng, out), drag(rng, out)]


if __name__ == "__main__":
    quiet_file_loop()
    for path in main(*sys.argv[1:2]):
        print(f"wrote {path}")
