"""The interactive DRAG page: a synthetic three-qubit DRAG file analysed and drawn with Plotly.

Usage: python examples/plot_drag_page.py [out_dir] [--show]

Writes drag.html, one panel per qubit with the measured curves, their degree-8 fits and the
crossings (hover for values and confidences). The figure builder also shows the figure;
``--show`` lets it open the page in a browser, otherwise only the file is written.
"""

import sys
from pathlib import Path

import numpy as np
import plotly.io as pio
from plotly.io.base_renderers import ExternalRenderer

from example_files import quiet_file_loop
from plot_pulse import drag_arguments
from tessivar.utils import drag_plot_utils


class _FileOnly(ExternalRenderer):
    """A renderer that shows nothing: the page is the file the builder writes."""

    def render(self, fig_dict):
        pass


def main(out_dir=".", show=False):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    if not show:
        pio.renderers["file_only"] = _FileOnly()
        pio.renderers.default = "file_only"
    path = out / "drag.html"
    drag_plot_utils.plot_results_ply(*drag_arguments(np.random.default_rng(11), out),
                                     file_save=path)
    return [path]


if __name__ == "__main__":
    quiet_file_loop()
    args = [a for a in sys.argv[1:] if a != "--show"]
    for path in main(*args[:1], show="--show" in sys.argv[1:]):
        print(f"wrote {path}")
