"""The result figure builders of tessivar.utils, drawn under the Agg backend."""

import importlib

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import same_color  # noqa: E402

from test_package_surface import in_fresh_interpreter  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(autouse=True)
def no_open_figures():
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture
def no_layout(monkeypatch):
    """Skips the layout step, the slow part of a build, where only the grid is looked at."""
    monkeypatch.setattr(matplotlib.figure.Figure, "tight_layout", lambda fig, *a, **k: None)


@pytest.fixture
def plotly_shows(monkeypatch):
    """Plotly figures shown while the test runs, instead of opening a browser."""
    from plotly.basedatatypes import BaseFigure

    shown = []
    monkeypatch.setattr(BaseFigure, "show", lambda fig, *a, **k: shown.append(fig))
    return shown


@pytest.fixture
def pyplot_shows(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.gcf()))
    return shown


def utils(name):
    return importlib.import_module(f"tessivar.utils.{name}")


# --- synthetic per-qubit inputs, n qubits each --------------------------------------------

X = np.linspace(0.0, 10.0, 21)


def fit_args(n, width=6):
    return dict(x_list=[X] * n, amp_list=[np.sin(X)] * n, q_names=[f"Q{i}" for i in range(n)],
                params_list=[list(range(1, width + 1))] * n, x_dense_list=[X] * n,
                fit_data_dense_list=[np.sin(X)] * n, fit_data_list=[np.sin(X)] * n,
                r2_list=[0.9] * n)


def drag_args(n):
    return dict(x_list=[X] * n, y0_list=[X] * n, y1_list=[10 - X] * n, x_pred_list=[X] * n,
                y0_pred_list=[X] * n, y1_pred_list=[10 - X] * n,
                intersections_list=[[[5.0, 5.0]]] * n, intersections_confs_list=[[0.9]] * n)


def dip_args(n):
    freq = np.linspace(5e9, 6e9, 21)
    return dict(x_list=[freq] * n, amp_list=[np.cos(X)] * n, phi_list=[np.sin(X)] * n,
                peaks_list=[[5]] * n, confs_list=[[0.5]] * n, freqs_list=[[freq[5]]] * n)


VOLT = np.linspace(-1.0, 1.0, 8)
FREQ = np.linspace(4.0, 5.0, 10)


def flux_args(n):
    return dict(volt_list=[VOLT] * n, freq_list=[FREQ] * n, s_list=[np.ones((10, 8))] * n,
                coscurves_list=[[]] * n, cosconfs_list=[[]] * n, lines_list=[[]] * n,
                lineconfs_list=[[]] * n)


def spectrum_2d_args(n):
    return dict(volt_list=[VOLT] * n, freq_list=[FREQ] * n, s_list=[np.ones((10, 8))] * n,
                coslines_list=[[]] * n, cosconfs_list=[[]] * n, coscompress_list=[[]] * n,
                lines_list=[[]] * n, lineconfs_list=[[]] * n)


def shots(rng, n_shots, centre):
    return centre + rng.normal(0, 1, n_shots) + 1j * rng.normal(0, 1, n_shots)


CLOUD_FIT = [[0.0, 4.0, 1.0, 1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0]]


def singleshot_args(n, n0=200, n1=200, phi=0.0, seed=1):
    rng = np.random.default_rng(seed)
    s0 = [shots(rng, n0, 0) for _ in range(n)]
    s1 = [shots(rng, n1, 4) for _ in range(n)]
    xs = np.linspace(-3.0, 7.0, 11)
    return dict(s0_list=s0, s1_list=s1, sep_score_list=[2 / 3] * n, threshold_list=[2.0] * n,
                phi_list=[phi] * n, signal_list=[(a.real, b.real) for a, b in zip(s0, s1)],
                idle_list=[(a.imag, b.imag) for a, b in zip(s0, s1)], center_list=[None] * n,
                params_list=[CLOUD_FIT] * n, std_list=[None] * n,
                cdf_list=[(xs, xs / 10, 1 - xs / 10, 0 * xs + 0.5)] * n)


def waveform_args(n):
    return dict(x_list=[X] * n, waveforms_list=[np.array([np.sin(X)])] * n)


def spectrum_args(n):
    return dict(q_name_list=[f"Q{i}" for i in range(n)], x_list=[X] * n,
                smoothed_amp_list=[np.sin(X)] * n, peaks_list=[[]] * n,
                confidences_list=[None] * n)


def first_peak_args(n):
    return dict(x_list=[X] * n, amp_list=[np.sin(X)] * n, peaks_list=[[1.5]] * n,
                confs_list=[[0.9]] * n)


def powershift_args(n):
    item = dict(x=X, y=VOLT, value=np.ones((8, 21)), keypoints=[], q_name="Q0")
    return dict(items=[item] * n)


BUILDERS = {
    "rabi_plot_utils": lambda n: fit_args(n, 5),
    "t1_plot_utils": lambda n: fit_args(n, 3),
    "t2_plot_utils": fit_args,
    "drag_plot_utils": drag_args,
    "opt_pipulse_plot_utils": waveform_args,
    "rabi_cos_peak_plot_utils": first_peak_args,
    "s21peak_plot_utils_ori": dip_args,
    "s21vflux_plot_utils": flux_args,
    "spectrum_2d_plot_utils": spectrum_2d_args,
    "spectrum_plot_utils": spectrum_args,
    "powershift_plot_utils": powershift_args,
    "singleshot_plot_utils": singleshot_args,
}


def build(name, n, **overrides):
    return utils(name).plot_results(**{**BUILDERS[name](n), **overrides})


def panels(fig):
    """``(rows, cols, [grid index of each panel])``: colour bars and twin axes left out."""
    seen, geometry = [], None
    for ax in fig.axes:
        if ax.get_label() == "<colorbar>":
            continue
        spec = ax.get_subplotspec().get_topmost_subplotspec()
        geometry = spec.get_gridspec().get_geometry()
        if spec.num1 not in seen:
            seen.append(spec.num1)
    return (*geometry, seen)


# --- package surface --------------------------------------------------------------------

MODULES = ["drag_plot_utils", "opt_pipulse_plot_utils", "rabi_cos_peak_plot_utils",
           "rabi_plot_utils", "t1_plot_utils", "t2_plot_utils", "s21peak_plot_utils",
           "s21peak_plot_utils_ori", "s21vflux_plot_utils", "spectrum_2d_plot_utils",
           "spectrum_plot_utils", "powershift_plot_utils", "singleshot_plot_utils"]
PLOTTING = ["matplotlib", "plotly", "scipy"]


def test_package_loads_no_plotting_library_and_each_module_loads_by_name():
    state = in_fresh_interpreter(f"""
        import importlib, json, sys
        import tessivar.utils
        bare = [m for m in {PLOTTING!r} if m in sys.modules]
        public = {{}}
        for name in {MODULES!r}:
            module = importlib.import_module("tessivar.utils." + name)
            public[name] = sorted(n for n in ("plot_results", "plot_results_ply", "plotEllipse")
                                  if callable(getattr(module, n, None)))
        print(json.dumps([bare, "plotly" in sys.modules, public]))
    """)
    bare, plotly_loaded, public = state
    assert bare == [] and not plotly_loaded
    assert public == {name: ["plot_results"] for name in MODULES} | {
        "drag_plot_utils": ["plot_results", "plot_results_ply"],
        "singleshot_plot_utils": ["plotEllipse", "plot_results"]}


REFUSE = """
import json, sys
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in {names!r}:
            raise ImportError("not installed: " + name)
sys.meta_path.insert(0, Refuse())
"""


def test_library_and_service_load_without_the_plot_extra():
    state = in_fresh_interpreter(REFUSE.format(names=PLOTTING) + """
import tessivar.task, tessivar.utils, tessivar_serving.api.router
try:
    import tessivar.utils.t1_plot_utils
    refused = False
except ImportError:
    refused = True
print(json.dumps([list(tessivar_serving.api.router.ROUTERS), refused]))
""")
    assert state == [["/demo", "/orrel"], True]


def test_static_drag_figure_works_without_plotly():
    state = in_fresh_interpreter(REFUSE.format(names=["plotly"]) + """
import matplotlib
matplotlib.use("Agg")
from tessivar.utils import drag_plot_utils as d
fig = d.plot_results([[0, 1]], [[0, 1]], [[1, 0]], [[0, 1]], [[0, 1]], [[1, 0]], [[]], [[]])
try:
    d.plot_results_ply([[0, 1]], [[0, 1]], [[1, 0]], [[0, 1]], [[0, 1]], [[1, 0]], [[]], [[]])
    error = None
except ImportError as e:
    error = str(e)
print(json.dumps([len(fig.axes), error]))
""")
    assert state == [1, "not installed: plotly"]


# --- grid geometry ----------------------------------------------------------------------

ROWS_OF_THREE = [(1, (5, 4), 1, 1), (2, (10, 4), 1, 2), (3, (15, 4), 1, 3),
                 (4, (15, 8), 2, 3), (7, (15, 12), 3, 3)]
GEOMETRY = [
    *[(m, n, size, rows, cols, list(range(n))) for m in
      ("rabi_plot_utils", "t1_plot_utils", "t2_plot_utils", "rabi_cos_peak_plot_utils",
       "spectrum_plot_utils", "spectrum_2d_plot_utils") for n, size, rows, cols in ROWS_OF_THREE],
    ("drag_plot_utils", 1, (20, 10), 1, 3, [0]),
    ("drag_plot_utils", 4, (20, 20), 2, 3, [0, 1, 2, 3]),
    ("drag_plot_utils", 5, (20, 20), 2, 3, [0, 1, 2, 3, 4]),
    ("opt_pipulse_plot_utils", 1, (5, 4), 1, 1, [0]),
    ("opt_pipulse_plot_utils", 2, (10, 4), 1, 2, [0, 1]),
    ("opt_pipulse_plot_utils", 3, (10, 8), 2, 2, [0, 1, 2]),
    ("opt_pipulse_plot_utils", 5, (15, 8), 2, 3, [0, 1, 2, 3, 4]),
    ("opt_pipulse_plot_utils", 10, (20, 12), 3, 4, list(range(10))),
    ("s21peak_plot_utils_ori", 1, (20, 20), 1, 1, [0]),
    ("s21peak_plot_utils_ori", 3, (20, 20), 3, 1, [0, 1, 2]),
    ("s21vflux_plot_utils", 1, (5, 5), 1, 1, [0]),
    ("s21vflux_plot_utils", 2, (10, 5), 1, 2, [0, 1]),
    ("s21vflux_plot_utils", 4, (20, 5), 1, 4, [0, 1, 2, 3]),
    ("s21vflux_plot_utils", 5, (20, 10), 2, 4, [0, 1, 2, 3, 4]),
    ("powershift_plot_utils", 1, (6, 6), 1, 1, [0]),
    ("powershift_plot_utils", 3, (18, 6), 1, 3, [0, 1, 2]),
    ("powershift_plot_utils", 4, (24, 6), 1, 4, [0, 1, 2, 3]),
    ("powershift_plot_utils", 5, (24, 12), 2, 4, list(range(8))),
    ("singleshot_plot_utils", 1, (20, 20), 1, 6, [0, 1]),
    ("singleshot_plot_utils", 4, (20, 20), 2, 6, list(range(8))),
]


@pytest.mark.parametrize("name, n, size, rows, cols, positions", GEOMETRY,
                         ids=[f"{g[0][:-11]}-{g[1]}" for g in GEOMETRY])
def test_grid_geometry(no_layout, name, n, size, rows, cols, positions):
    fig = build(name, n)
    assert tuple(fig.get_size_inches()) == size
    assert panels(fig) == (rows, cols, positions)


def test_powershift_switches_off_the_cells_after_the_last_item(no_layout):
    fig = build("powershift_plot_utils", 5)
    main = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
    assert [ax.axison for ax in main] == [True] * 5 + [False] * 3
    assert len(fig.axes) - len(main) == 5  # one colour bar per item


# --- empty input, and what stays open ---------------------------------------------------

EMPTY = [
    ("rabi_plot_utils", (0, 0)), ("t1_plot_utils", (0, 0)), ("t2_plot_utils", (0, 0)),
    ("rabi_cos_peak_plot_utils", (0, 0)), ("spectrum_plot_utils", (0, 0)),
    ("spectrum_2d_plot_utils", (0, 0)), ("singleshot_plot_utils", (20, 20)),
    ("s21peak_plot_utils_ori", (20, 20)),
    ("opt_pipulse_plot_utils", tuple(plt.rcParams["figure.figsize"])),
    ("drag_plot_utils", "x_list is empty"), ("s21vflux_plot_utils", "volt_list is empty"),
    ("powershift_plot_utils", "没有可合并的item数据"),
]


@pytest.mark.parametrize("name, answer", EMPTY, ids=[e[0] for e in EMPTY])
def test_empty_input_gives_an_empty_figure_or_a_clear_error(name, answer):
    if isinstance(answer, str):
        with pytest.raises(ValueError, match=answer):
            build(name, 0)
        assert plt.get_fignums() == []
    else:
        fig = build(name, 0)
        assert tuple(fig.get_size_inches()) == answer and fig.axes == []


def test_empty_interactive_drag_figure_is_refused_before_showing(plotly_shows):
    with pytest.raises(ValueError, match="x_list is empty"):
        utils("drag_plot_utils").plot_results_ply(**drag_args(0))
    assert plotly_shows == []


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_what_stays_open(no_layout, name):
    fig = build(name, 2)
    closed = name == "rabi_cos_peak_plot_utils"
    assert plt.get_fignums() == ([] if closed else [fig.number])
    assert len(fig.axes) >= 2  # a closed figure keeps its panels


def test_longer_lists_are_read_only_up_to_the_qubit_count():
    args = fit_args(5)
    fig = utils("t1_plot_utils").plot_results(**{**args, "x_list": args["x_list"][:2]})
    assert [ax.get_title() for ax in fig.axes] == ["Qubit Q0", "Qubit Q1"]


# --- panel contents ---------------------------------------------------------------------

def texts(ax):
    return [t.get_text() for t in ax.texts]


def legend(ax):
    found = ax.get_legend()
    return None if found is None else [t.get_text() for t in found.get_texts()]


@pytest.mark.parametrize("name, params, box", [
    ("rabi_plot_utils", [1, 2.345, -3, 4, 5, 6],
     "A=1.00\nB=2.35\nT1=-3.00\nw=4.00\nphi=5.00\nR²=0.99"),
    ("t1_plot_utils", [0.5, 12.3, 0.1], "A=0.50\nT1=12.30\nB=0.10\nR²=0.99"),
    ("t1_plot_utils", [2.5e-05, -0.004, 1e3, 9, 9, 9], "A=2.5e-05\nT1=-0.00400\nB=1000.00\nR²=0.99"),
    # A Rabi frequency in GHz keeps three significant digits.
    ("rabi_plot_utils", [0.45, 0.5, 1520.3, 0.00833, np.pi],
     "A=0.45\nB=0.50\nT1=1520.30\nw=0.00833\nphi=3.14\nR²=0.99"),
    ("t2_plot_utils", [1, 2, 3, 4, 5, 6],
     "A=1.00\nB=2.00\nT1=3.00\nT2=4.00\nw=5.00\nphi=6.00\nR²=0.99"),
])
def test_time_domain_panels(name, params, box):
    args = fit_args(3)
    args.update(q_names=["Q3", 7, "Q5"], params_list=[params, None, params],
                fit_data_list=[[], None, [1.0]], r2_list=[0.987, None, 0.987])
    fig = utils(name).plot_results(**args)
    with_fit, without_fit, _ = fig.axes
    assert texts(with_fit) == [box]
    assert [(line.get_color(), line.get_label()) for line in with_fit.lines] == [
        ("orange", "Data"), ("blue", "Fit")]
    assert legend(with_fit) == ["Data", "Fit"] and legend(without_fit) == ["Data"]
    assert texts(without_fit) == [] and len(without_fit.lines) == 1
    assert [ax.get_title() for ax in fig.axes] == ["Qubit Q3", "Qubit 7", "Qubit Q5"]
    assert (with_fit.get_xlabel(), with_fit.get_ylabel()) == ("Time", "P(|1>)")
    assert with_fit.texts[0].get_transform() == with_fit.transAxes


@pytest.mark.parametrize("name, params, error", [
    ("t1_plot_utils", [1, 2], IndexError),
    ("t2_plot_utils", [1, 2, 3, 4, 5], IndexError),
    ("rabi_plot_utils", [1, 2, 3, 4, None], TypeError),
])
def test_time_domain_short_or_unformattable_parameters_fail(name, params, error):
    with pytest.raises(error):
        build(name, 1, params_list=[params])


def test_spectrum_panels():
    x = np.arange(6.0)
    amp = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    fig = utils("spectrum_plot_utils").plot_results(
        ["Q1", "Q2", "Q3"], [x] * 3, [amp] * 3,
        [[1.5, 4.0, 9.0], [2.0, 5.0], None], [[0.5, None, 0.25], None, [1, 2, 3]])
    first, second, third = fig.axes
    assert texts(first) == ["conf: 0.5000", "4.0000", "conf: 0.2500"]
    assert texts(second) == ["2.0000", "5.0000"]
    # A peak midway between samples takes the lower sample's height; one past the end the
    # nearer end sample's; the marker stays at the peak's own position.
    assert first.collections[0].get_offsets().tolist() == [[1.5, 1.0], [4.0, 4.0], [9.0, 5.0]]
    assert [t.get_bbox_patch() is not None for t in first.texts] == [True, False, True]
    assert legend(first) == ["Signal", "Peak"] and legend(third) == ["Signal"]
    assert first.get_title() == "Qubit Q1 (algorithm:ampd)"
    assert (first.get_xlabel(), first.get_ylabel()) == ("X", "Amplitude")


@pytest.mark.parametrize("confs", [[0.1], [0.1, 0.2, 0.3]])
def test_spectrum_confidences_of_another_length_are_refused(confs):
    with pytest.raises(ValueError, match="^peaks和confidences的长度必须一致$"):
        build("spectrum_plot_utils", 1, peaks_list=[[1.0, 2.0]], confidences_list=[confs])


def test_first_peak_panels():
    x = np.arange(6.0)
    amp = x * 10
    fig = utils("rabi_cos_peak_plot_utils").plot_results(
        [x, x], [amp, amp], [[2.5, 9.0], []], [[0.914, 0.42], [0.0]])
    first, second = fig.axes
    stars = [c.get_offsets().tolist() for c in first.collections]
    assert stars == [[[2.0, 20.0]], [[5.0, 50.0]]]
    assert texts(first) == ["0.91", "0.42"]
    assert [line.get_xdata()[0] for line in first.lines[1:]] == [2.0, 5.0]
    assert legend(first) == ["Amp Curve", "Peak (conf: 0.91)"]
    assert legend(second) == ["Amp Curve"] and texts(second) == []
    assert [ax.get_title() for ax in fig.axes] == ["Q0", "Q1"]


def test_first_peak_figure_is_saved_and_closed(tmp_path, capsys):
    path = tmp_path / "peaks.png"
    fig = build("rabi_cos_peak_plot_utils", 2, save_path=str(path))
    assert path.read_bytes().startswith(PNG) and plt.get_fignums() == []
    assert len(fig.axes) == 2 and capsys.readouterr().out == ""


@pytest.mark.parametrize("save_path", ["missing-dir/peaks.png", "peaks.unknown-format"])
def test_first_peak_failed_save_raises_after_closing(tmp_path, save_path):
    with pytest.raises((OSError, ValueError)):
        build("rabi_cos_peak_plot_utils", 1, save_path=str(tmp_path / save_path))
    assert plt.get_fignums() == []


def test_first_peak_drawing_error_closes_the_figure():
    with pytest.raises(IndexError):
        build("rabi_cos_peak_plot_utils", 1, confs_list=[[]])
    assert plt.get_fignums() == []


def test_first_peak_empty_input_with_a_path_is_refused(tmp_path):
    with pytest.raises(ValueError, match="x_list is empty"):
        build("rabi_cos_peak_plot_utils", 0, save_path=str(tmp_path / "none.png"))
    assert list(tmp_path.iterdir()) == [] and plt.get_fignums() == []


def test_common_peak_panels(tmp_path):
    xs = [np.arange(5.0) + k for k in range(5)]
    waves = [np.array([np.ones(5) * j for j in range(8)]), np.array([np.zeros(5)] * 2)]
    path = tmp_path / "wave.png"
    fig = utils("opt_pipulse_plot_utils").plot_results(
        xs[:1] + [None] * 7 + xs[1:2], waves, str(path), "Pi pulses",
        peaks_list=[[1.0, 2.345, 1.0], []], confs_list=[[0.5, 0.873, 0.25], [0.0]],
        qubit_labels=["A"])
    first, second = fig.axes
    assert [line.get_color() for line in first.lines[:8]] == list("bgrcmykb")
    assert first.lines[0].get_xdata().tolist() == xs[0].tolist()
    assert second.lines[0].get_xdata().tolist() == xs[1].tolist()
    assert texts(first) == ["x=1.00\nconf=0.50", "x=2.35\nconf=0.87", "x=1.00\nconf=0.25"]
    assert [line.get_label() == "Common Peak" for line in first.lines[8:]] == [True, False, True]
    assert legend(first) == ["Waveform", "Common Peak"] and legend(second) == ["Waveform"]
    assert [ax.get_title() for ax in fig.axes] == ["Qubit A", "Qubit Q2"]
    assert fig._suptitle.get_text() == "Pi pulses"
    assert path.read_bytes().startswith(PNG) and plt.get_fignums() == [fig.number]


@pytest.mark.parametrize("peaks, confs", [([[1.0]], None), (None, [[0.5]])])
def test_common_peaks_need_both_lists(peaks, confs):
    fig = build("opt_pipulse_plot_utils", 1, peaks_list=peaks, confs_list=confs)
    assert texts(fig.axes[0]) == [] and len(fig.axes[0].lines) == 1


def test_common_peak_empty_input_writes_nothing(tmp_path):
    build("opt_pipulse_plot_utils", 0, save_path=str(tmp_path / "none.png"))
    assert list(tmp_path.iterdir()) == []


def test_static_drag_figure(tmp_path):
    path = tmp_path / "drag.png"
    fig = build("drag_plot_utils", 2, intersections_list=[[(5.0, 5.0), (1.234, 2)], []],
                intersections_confs_list=[[0.912, 0.5, 0.7], []], file_save=str(path))
    first, second = fig.axes
    assert [c.get_label() for c in first.collections] == ["Intersections (2 points)"]
    assert texts(first) == ["(5.00, 5.00),conf:0.91", "(1.23, 2.00),conf:0.50"]
    assert [(line.get_color(), line.get_label()) for line in first.lines] == [
        ("green", "Data"), ("blue", "Data")]
    assert len(second.collections) == 0 and texts(second) == [] and len(second.lines) == 2
    assert path.read_bytes().startswith(PNG) and plt.get_fignums() == [fig.number]


def test_static_drag_figure_needs_a_confidence_per_crossing():
    with pytest.raises(IndexError):
        build("drag_plot_utils", 1, intersections_list=[[(1, 1), (2, 2)]],
              intersections_confs_list=[[0.5]])


def test_interactive_drag_figure(tmp_path, plotly_shows):
    path = tmp_path / "drag.html"
    fig = utils("drag_plot_utils").plot_results_ply(**{
        **drag_args(3), "intersections_list": [[(5, 5), (6, 6)], [], [(1, 1)]],
        "intersections_confs_list": [[0.912], [], [0.5, 0.7]], "file_save": str(path)})
    assert plotly_shows == [fig]
    assert [a.text for a in fig.layout.annotations] == ["Dataset 1", "Dataset 2", "Dataset 3"]
    assert fig.layout.height == 600 and fig.layout.width is None
    assert [t.name for t in fig.data] == [
        "Data Y0 #1", "Data Y1 #1", "Fit Y0 #1", "Fit Y1 #1", "Intersections #1",
        "Data Y0 #2", "Data Y1 #2", "Fit Y0 #2", "Fit Y1 #2",
        "Data Y0 #3", "Data Y1 #3", "Fit Y0 #3", "Fit Y1 #3", "Intersections #3"]
    assert (fig.data[4].xaxis, fig.data[5].xaxis, fig.data[9].xaxis) == ("x", "x2", "x3")
    # Fewer confidences than crossings: the later crossings are drawn without text.
    assert fig.data[4].text == ("Conf: 0.91",) and fig.data[13].text == ("Conf: 0.50",)
    assert not any(t.showlegend for t in fig.data)
    axes = [fig.layout[f"{a}axis{k if k > 1 else ''}"] for a in "xy" for k in range(1, 5)]
    assert {ax.title.text for ax in axes} == {"X Values", "Y Values"}
    page = path.read_text()
    assert page.startswith("<!doctype html>") and page.rstrip().endswith("</html>")
    assert "Conf: 0.91" in page


@pytest.mark.parametrize("file_save", [None, ""])
def test_interactive_drag_figure_without_a_path_writes_nothing(tmp_path, monkeypatch,
                                                                plotly_shows, file_save):
    monkeypatch.chdir(tmp_path)
    utils("drag_plot_utils").plot_results_ply(**drag_args(1), file_save=file_save)
    assert len(plotly_shows) == 1 and list(tmp_path.iterdir()) == []


VIRIDIS = matplotlib.colormaps["viridis"]


def test_dip_figures_one_per_qubit_shown_saved_and_closed(tmp_path, pyplot_shows):
    prefix = tmp_path / "out" / "dip"
    prefix.parent.mkdir()
    args = dip_args(3)
    result = utils("s21peak_plot_utils").plot_results(**args, file_save=prefix)
    assert result is None and len(pyplot_shows) == 3 and plt.get_fignums() == []
    names = sorted(p.name for p in prefix.parent.iterdir())
    assert names == ["dip_Q0.png", "dip_Q1.png", "dip_Q2.png"]
    assert all(p.read_bytes().startswith(PNG) for p in prefix.parent.iterdir())
    (ax,) = pyplot_shows[0].axes
    assert texts(ax) == ["0.500000"] and ax.get_legend() is None


def test_dip_figure_failing_to_save_is_closed(tmp_path, pyplot_shows):
    build_dips = utils("s21peak_plot_utils").plot_results
    with pytest.raises(OSError):
        build_dips(**dip_args(2), file_save=tmp_path / "missing" / "dip")
    assert len(pyplot_shows) == 1 and plt.get_fignums() == []


def test_combined_dip_figure():
    freq = np.linspace(5e9, 6e9, 21)
    fig = build("s21peak_plot_utils_ori", 2, peaks_list=[[5, 12, 5], []],
                confs_list=[[0.5, 0.25, 0.125], []], freqs_list=[[5.5e9, 5.6e9, 5.5e9], []])
    first, second = fig.axes
    assert legend(first) == ["freq: 5.50GHz)", "freq: 5.60GHz)", "freq: 5.50GHz)"]
    assert legend(second) == ["Amp Curve", "Phi Curve"]
    markers = first.collections
    assert [m.get_offsets().tolist() for m in markers] == [
        [[freq[5], np.cos(X[5])]], [[freq[12], np.cos(X[12])]], [[freq[5], np.cos(X[5])]]]
    three = VIRIDIS.resampled(3)
    assert [tuple(m.get_facecolor()[0]) for m in markers] == [three(j / 3) for j in range(3)]
    assert [m.get_label() for m in markers] == [
        "peak (conf: 0.50)", "peak (conf: 0.25)", "peak (conf: 0.12)"]
    assert texts(first) == ["0.500000", "0.250000", "0.125000"]
    assert [t.get_label() for t in first.texts][0] == "(final (conf: 0.50)"
    assert [(line.get_label(), line.get_color()) for line in first.lines[:2]] == [
        ("Amp Curve", "b"), ("Phi Curve", "green")]
    assert [line.get_xdata()[0] for line in first.lines[2:]] == [freq[5], freq[12], freq[5]]
    assert len(second.lines) == 2 and len(second.collections) == 0


def test_single_dip_takes_viridis_lowest_colour():
    fig = build("s21peak_plot_utils_ori", 1)
    assert tuple(fig.axes[0].collections[0].get_facecolor()[0]) == VIRIDIS(0.0)


def curve(xs, ys):
    return [[a, b] for a, b in zip(xs, ys)]


def test_transmission_flux_map_panels():
    long_curve = curve(FREQ, np.linspace(-0.5, 0.5, 10))  # 10 points: index 5 exists
    short_line = curve(FREQ[:5], np.zeros(5))  # 5 points: no text, confidence not read
    flat_line = curve(FREQ, np.full(10, 0.25))
    fig = build("s21vflux_plot_utils", 2, coscurves_list=[[long_curve], []],
                cosconfs_list=[[0.876], []], lines_list=[[short_line, flat_line], []],
                lineconfs_list=[["unread", 0.5], []])
    first, second, *bars = fig.axes
    assert texts(first) == ["conf:0.88", "conf:0.50"]
    assert [t.get_position() for t in first.texts] == [tuple(long_curve[5]), tuple(flat_line[5])]
    # Each text rests on its point, beside the track rather than across it.
    assert [(t.get_ha(), t.get_va()) for t in first.texts] == [("right", "bottom"),
                                                               ("left", "bottom")]
    assert len(first.lines) == 3 and all(same_color(line.get_color(), "r") for line in first.lines)
    assert [b.get_ylabel() for b in bars] == ["Intensity", "Intensity"]
    mesh = first.collections[0]
    assert mesh.get_array().shape == (8, 10)  # the map drawn transposed: volt along y
    assert (first.get_xlabel(), first.get_ylabel()) == ("X-axis", "Y-axis")
    assert len(second.lines) == 0 and texts(second) == []


def test_spectroscopy_flux_map_panels():
    line = curve(VOLT, np.full(8, 4.5))
    cos = curve(VOLT, 4.5 + 0.2 * np.cos(VOLT))
    fig = build("spectrum_2d_plot_utils", 2, coslines_list=[[cos], []], cosconfs_list=[[0.876], []],
                coscompress_list=[[0.5], []], lines_list=[[line], []], lineconfs_list=[[0.25], []])
    first, second = fig.axes
    assert texts(first) == ["confidence: 0.25", "confidence: 0.88\ncompress: 0.50"]
    assert {t.get_position() for t in first.texts} == {(VOLT[4], FREQ[5])}
    assert {t.get_color() for t in first.texts} == {"red"} and first.texts[0].get_fontsize() == 15
    assert first.collections[0].get_array().shape == (10, 8)
    assert len(first.lines) == 2 and len(second.lines) == 0 and second.get_xlabel() == ""


def test_spectroscopy_flux_map_needs_a_confidence_per_line():
    with pytest.raises(IndexError):
        build("spectrum_2d_plot_utils", 1, lines_list=[[curve(VOLT, VOLT)]], lineconfs_list=[[]])


def test_powershift_panels():
    items = [dict(x=X, y=VOLT, value=np.ones((8, 21)), keypoints=[[1, 2], [3, 5], [0, 5]],
                  q_name="Q7", extra=None),
             dict(x=X, y=VOLT, value=np.ones((8, 21)), keypoints=[], q_name=3)]
    fig = utils("powershift_plot_utils").plot_results(items)
    first, second = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
    assert first.collections[1].get_offsets().tolist() == [[0, 5], [3, 5], [1, 2]]
    assert first.lines[0].get_xydata().tolist() == [[0, 5], [3, 5], [1, 2]]
    assert legend(first) == ["Key Points"] and legend(second) is None
    assert [ax.get_title() for ax in (first, second)] == [
        "Qubit Q7 - Original Image", "Qubit 3 - Original Image"]
    assert len(second.lines) == 0 and (second.get_xlabel(), second.get_ylabel()) == ("X", "Y")


def test_powershift_item_without_a_key_fails_at_it():
    with pytest.raises(KeyError, match="keypoints"):
        utils("powershift_plot_utils").plot_results([dict(x=X, y=VOLT, value=np.ones((8, 21)),
                                                          q_name="Q0")])


@pytest.mark.parametrize("n0, n1, dots", [(5000, 4999, 2), (5000, 5000, 0)])
def test_single_shot_panels(no_layout, n0, n1, dots):
    fig = build("singleshot_plot_utils", 1, **singleshot_args(1, n0, n1))
    iq, projection, prob = fig.axes
    shot_lines = [line for line in iq.lines if line.get_marker() == "."]
    assert len(shot_lines) == dots
    assert texts(iq) == ["Separation Degree: 0.667"] and not iq.axison
    assert len(iq.images) == 1 and iq.images[0].get_cmap().name == "coolwarm"
    # Two ellipses, the threshold line and the two centre marks after the shots.
    ellipses = iq.lines[dots:dots + 2]
    assert [len(e.get_xdata()) for e in ellipses] == [1001, 1001]
    assert [line.get_color() for line in iq.lines[-2:]] == ["C3", "C4"]
    assert [p.get_height() > 0 for p in projection.patches].count(True) > 0
    assert not projection.axison and prob.axison
    assert prob.get_ylabel() == "Probability" and prob.get_ylim() == (0, 1.1)
    assert len(prob.lines) == 3 and len(prob.collections) == 1


@pytest.mark.parametrize("phi, start, end", [(0.0, (2.0, "lo"), (2.0, "hi")),
                                             (np.pi / 2, ("-lo", 2.0), ("-hi", 2.0))])
def test_single_shot_threshold_line_turns_with_phi(no_layout, phi, start, end):
    args = singleshot_args(1, phi=phi)
    fig = build("singleshot_plot_utils", 1, **args)
    im0, im1 = args["idle_list"][0]
    lo, hi = min(im0.min(), im1.min()), max(im0.max(), im1.max())
    value = {"lo": lo, "hi": hi, "-lo": -lo, "-hi": -hi}
    expect = [[value.get(v, v) for v in point] for point in (start, end)]
    (line,) = [line for line in fig.axes[0].lines if line.get_linestyle() == "--"]
    xy = line.get_xydata()
    assert len(xy) == 3
    np.testing.assert_allclose(xy[[0, 2]], expect, atol=1e-12)


def test_plot_ellipse_axes_and_keywords():
    fig, ax = plt.subplots()
    utils("singleshot_plot_utils").plotEllipse(1 + 2j, 3.0, 1.0, np.pi / 2, ax, color="k")
    (line,) = ax.lines
    x, y = line.get_data()
    assert len(x) == 1001 and line.get_color() == "k"
    np.testing.assert_allclose([x[0], y[0]], [1.0, 5.0], atol=1e-12)  # a along phi = 90°
    np.testing.assert_allclose([x.min(), x.max()], [0.0, 2.0], atol=1e-5)
