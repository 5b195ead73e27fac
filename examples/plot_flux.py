"""Flux maps of synthetic two-qubit files, drawn to PNG.

Usage: python examples/plot_flux.py [out_dir]

Two tasks, each on its own file in the upload format:
- transmission against flux bias (s21vflux): per qubit the resonator dip over frequency
  and bias, classified as a sinusoid of the bias or as flux-independent lines; s21vflux.png
- qubit spectroscopy against flux bias (spectrum2d): per qubit the transition line,
  reported as a sinusoid or a flat line; spectrum_2d.png
"""

import contextlib
import io
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from example_files import analyse, quiet_file_loop, save_task_file  # noqa: E402
from tessivar.task.s21vflux.pipeline import CurveClassifyPipeline  # noqa: E402
from tessivar.task.spectrum_2d.pipeline import Spectrum2DPipeline  # noqa: E402
from tessivar.utils import s21vflux_plot_utils, spectrum_2d_plot_utils  # noqa: E402

BIAS = np.linspace(-0.5, 0.5, 41)


def transmission_map(rng, track, noise=0.02):
    """The record (frequency axis in Hz, bias axis, map with one row per bias value) of a
    resonator dip that follows ``track`` (Hz per bias value), or of no dip."""
    freq = np.linspace(5.9e9, 6.1e9, 121)
    s = np.ones((BIAS.size, freq.size))
    if track is not None:
        s -= 0.8 * np.exp(-(((freq[None, :] - track[:, None]) / 3e6) ** 2))
    return [freq, BIAS, s + rng.normal(0, noise, s.shape)]


def spectroscopy_map(rng, track, noise=0.05):
    """The record (complex map with one row per frequency, bias axis, frequency axis in Hz)
    of a qubit line that follows ``track`` (Hz per bias value)."""
    bias = np.linspace(-0.5, 0.5, 81)
    freq = np.linspace(4.0e9, 5.0e9, 61)
    s = np.exp(-(((freq[:, None] - track(bias)[None, :]) / 1.2e7) ** 2))
    return [(s + rng.normal(0, noise, s.shape)) * np.exp(0.7j), bias, freq]


def transmission(rng, out):
    image = {"Q0": transmission_map(rng, 6.0e9 + 2e7 * np.sin(6 * BIAS + 0.3)),
             "Q1": transmission_map(rng, np.full(BIAS.size, 6.02e9))}
    result = analyse(CurveClassifyPipeline(), save_task_file(out / "s21vflux.npy", image))
    records = list(image.values())
    # The builder takes the record's items in the task's own order and names.
    fig = s21vflux_plot_utils.plot_results(
        [r[0] for r in records], [r[1] for r in records], [r[2] for r in records],
        result["coscurves_list"], result["cosconfs_list"], result["lines_list"],
        result["lineconfs_list"])
    fig.savefig(out / "s21vflux.png")
    plt.close(fig)
    return out / "s21vflux.png"


def spectroscopy(rng, out):
    # The confidences stand in the middle of each map, clear of these lines.
    image = {"Q0": spectroscopy_map(rng, lambda v: 4.7e9 + 1e8 * np.sin(6 * v + 0.3)),
             "Q1": spectroscopy_map(rng, lambda v: np.full(v.size, 4.3e9))}
    result = analyse(Spectrum2DPipeline(), save_task_file(out / "spectrum_2d.npy", image))
    records = list(image.values())
    fig = spectrum_2d_plot_utils.plot_results(
        [r[1] for r in records], [r[2] for r in records], [np.abs(r[0]) for r in records],
        result["params"], result["confs"], result["coscompress_list"], result["lines_list"],
        result["lineconfs_list"])
    fig.savefig(out / "spectrum_2d.png")
    plt.close(fig)
    return out / "spectrum_2d.png"


def main(out_dir="."):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    # The flux tasks print every fit they try; the example keeps to its own output.
    with contextlib.redirect_stdout(io.StringIO()):
        return [transmission(rng, out), spectroscopy(rng, out)]


if __name__ == "__main__":
    quiet_file_loop()
    for path in main(*sys.argv[1:2]):
        print(f"wrote {path}")
