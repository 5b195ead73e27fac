"""The plot examples run end to end on their small synthetic files and write their PNGs."""

import importlib.util
from pathlib import Path

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
PNG = b"\x89PNG\r\n\x1a\n"

# script, the PNGs it writes, smaller settings for the test
SCRIPTS = [
    ("plot_time_domain", ["rabi.png", "t1.png", "t2.png"], {}),
    ("plot_dips", ["dips.png", "dips_Q0.png", "dips_Q1.png", "dips_Q2.png"], {}),
    ("plot_pulse", ["opt_pipulse.png", "rabi_cos_peak.png", "drag.png"], {}),
    ("plot_powershift", ["powershift.png"], {}),
    ("plot_spectrum", ["spectrum.png"], {}),
    ("plot_flux", ["s21vflux.png", "spectrum_2d.png"], {}),
    # Six qubits' histograms take a while to draw; two show the same.
    ("plot_singleshot", ["singleshot.png"], {"CLOUDS": [(6, 0.0), (2, 0.3)]}),
]


@pytest.fixture
def low_resolution(monkeypatch):
    """Images written at a few dots per inch: the test looks at what is written, not at
    the pixels, and encoding full-size PNGs is most of an example's time."""
    from matplotlib.figure import Figure

    savefig = Figure.savefig
    monkeypatch.setattr(Figure, "savefig",
                        lambda fig, fname, **kwargs: savefig(fig, fname, **{**kwargs, "dpi": 10}))


def load(name, monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))  # the scripts share example_files
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def time_domain_fits_are_right(script, results):
    """Every fit drawn explains its data (R² >= 0.995) and follows the example's ideal curve."""
    for name, _, x, curve, _ in script.TASKS:
        entry = results[name]
        assert len(entry["r2_list"]) == len(script.QUBITS)
        assert min(entry["r2_list"]) >= 0.995, (name, entry["r2_list"])
        for i, (x_dense, fit) in enumerate(zip(entry["x_dense_list"], entry["fit_data_dense_list"])):
            misses = np.abs(np.array(fit) - curve(np.array(x_dense), i))
            assert misses.max() < 10 * script.NOISE, (name, i, misses.max())


def drag_crossings_are_right(script, results):
    crossings = [c[0][0] for c in results["drag"]["intersections_list"]]
    assert crossings == pytest.approx([-0.3, 0.0, 0.3], abs=0.02)


def flux_curves_are_right(script, results):
    """The sinusoid and the flat line of each map lie on the track the example drew them from."""
    (cos_curve,), () = results["s21vflux"]["coscurves_list"]
    bias, hz = np.array(cos_curve).T
    assert np.abs(hz - (6.0e9 + 2e7 * np.sin(6 * bias + 0.3))).max() < 1e6
    assert np.array(results["s21vflux"]["lines_list"][1][0])[:, 1] == pytest.approx(6.02e9, abs=1e6)
    (cos_curve,), () = results["spectrum_2d"]["params"]
    bias, hz = np.array(cos_curve).T
    assert np.abs(hz - (4.7e9 + 1e8 * np.sin(6 * bias + 0.3))).max() < 5e6
    assert np.array(results["spectrum_2d"]["lines_list"][1][0])[:, 1] == pytest.approx(4.3e9, abs=5e6)


# What the fits an example draws must show, checked on the results it drew them from.
FITS_DRAWN = {"plot_time_domain": time_domain_fits_are_right, "plot_pulse": drag_crossings_are_right,
              "plot_flux": flux_curves_are_right}


@pytest.mark.parametrize("name, pngs, smaller", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_example_writes_its_figures(tmp_path, monkeypatch, low_resolution, name, pngs, smaller):
    plt.close("all")
    script = load(name, monkeypatch)
    for setting, value in smaller.items():
        monkeypatch.setattr(script, setting, value)
    results = {}

    def analyse(pipeline, path):
        results[Path(path).stem] = entry = script_analyse(pipeline, path)
        return entry

    script_analyse = script.analyse
    monkeypatch.setattr(script, "analyse", analyse)
    written = script.main(tmp_path / "out")
    assert [p.name for p in written] == pngs
    assert all(p.read_bytes().startswith(PNG) for p in written)
    assert plt.get_fignums() == []  # every figure closed once written
    if name in FITS_DRAWN:
        FITS_DRAWN[name](script, results)


def test_examples_are_listed_in_the_readme():
    readme = (EXAMPLES.parent / "README.md").read_text()
    assert all(f"examples/{name}.py" in readme for name, *_ in SCRIPTS)


def test_drag_page_example_writes_the_interactive_page(tmp_path, monkeypatch):
    import plotly.io as pio

    monkeypatch.setattr(pio.renderers, "default", pio.renderers.default)
    (page,) = load("plot_drag_page", monkeypatch).main(tmp_path / "out")
    html = page.read_text()
    assert page.name == "drag.html" and "plotly" in html.lower()
    # Every qubit's panel, each with its crossing.
    assert all(f"Intersections #{k}" in html for k in (1, 2, 3))
    assert "examples/plot_drag_page.py" in (EXAMPLES.parent / "README.md").read_text()
