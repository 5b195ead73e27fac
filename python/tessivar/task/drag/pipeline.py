"""Task "drag": degree-8 fits of the two curves of each qubit and their crossings."""

import warnings

import numpy as np

from tessivar import _answer_size, _core
from tessivar.task._pulse import float_row
from .polynomial_curve_model import PolynomialRegressionBasedOnPoly, show_params
from tessivar.task import BaseAnalysis
from tessivar.task._docs import run_doc

_p = _core.pulse

BANNER_OPEN = "==============="
BANNER_CLOSE = "================="
DEGREE = 8



def _announce_fit(curve, y):
    # What fitting one curve writes: polyfit's conditioning warning, the model's line, and the
    # warning of the 0/0 its confidence meets when the curve is flat (its range divides).
    if curve["rank_deficient"]:
        warnings.warn("Polyfit may be poorly conditioned", np.exceptions.RankWarning,
                      stacklevel=3)
    show_params(curve["params"])
    if y.max() == y.min():
        warnings.warn("invalid value encountered in divide", RuntimeWarning, stacklevel=3)


def _check_length(x, y, fit_before=None):
    if len(y) != len(x):
        if fit_before is not None:  # curve 0 is fitted (and prints) before curve 1 fails
            PolynomialRegressionBasedOnPoly(degree=DEGREE).fit(list(zip(*fit_before)))
        raise IndexError(f"the curve has {len(y)} points but x has {len(x)}")


def _shape_of(Y):
    try:
        return np.shape(Y)
    except ValueError:  # rows of different lengths
        return tuple(np.shape(row) for row in Y)


def _one_dimensional(name, values):
    if np.ndim(values) != 1:  # flattened, samples would pair with the wrong x values
        raise ValueError(f"{name} 必须是一维数组，收到形状 {np.shape(values)}")
    return values


def _two_curves(x, Y):
    """Rows 0 and 1 of ``Y``, each exactly one number per point of ``x``: flattened, curves of
    any other shape would pair their samples with the wrong x values."""
    expected = (2, len(_one_dimensional("x", x)))
    try:
        y0, y1 = Y[0], Y[1]
        fits = np.shape(y0) == expected[1:] and np.shape(y1) == expected[1:]
    except (IndexError, KeyError, TypeError, ValueError):
        fits = False
    if not fits:
        raise ValueError(f"Y 必须是两条与 x 等长的曲线，应为形状 {expected}，收到形状 {_shape_of(Y)}")
    return y0, y1


class DragFitPipeline(BaseAnalysis):
    """DRAG calibration: the crossings of the degree-8 fits of two curves per qubit."""

    def __init__(self):
        super().__init__()

    def normalize_data(self, x_data, y_data):
        """Each array scaled onto [0, 1] by its own range; all zeros when it is flat."""
        return _unit_scaled(np.asarray(x_data)), _unit_scaled(np.asarray(y_data))

    def calculate_slope_angle(self, params):
        """Angle in degrees of a straight line whose coefficients hold the slope first."""
        return float(np.degrees(np.arctan(params[0])))

    def detect_peaks(self, x_list, y0_list, y1_list):
        x_pred_list, y0_pred_list, y1_pred_list = [], [], []
        intersections_list, intersections_confs_list = [], []
        for i in range(len(x_list)):
            _core.cancel.check()  # qubits are analysed one by one: a cancelled file stops here
            print(f"{BANNER_OPEN}{i}{BANNER_CLOSE}")
            result = self.detect_single_peak(x_list[i], y0_list[i], y1_list[i])
            _answer_size.found(_answer_size.CROSSING_NUMBERS * len(result["intersections"]))
            points = [[float(px), float(py)] for px, py in result["intersections"]]
            intersections_confs_list.append([float(c) for c in result["intersections_confs"]])
            intersections_list.append(points)
            x_pred_list.append(_floats(result["x_pred"]))
            y0_pred_list.append(_floats(result["y0_pred"]))
            y1_pred_list.append(_floats(result["y1_pred"]))
        return (x_pred_list, y0_pred_list, y1_pred_list, intersections_list,
                intersections_confs_list)

    def detect_single_peak(self, x, y0, y1):
        x, y0, y1 = (float_row(_one_dimensional(name, values))
                     for name, values in (("x", x), ("y0", y0), ("y1", y1)))
        _check_length(x, y0)
        _check_length(x, y1, fit_before=(x, y0))
        found = _p.drag_crossings(x, y0, y1)
        curve0, curve1 = found["curve0"], found["curve1"]
        _announce_fit(curve0, y0)
        _announce_fit(curve1, y1)
        return {
            "x_pred": found["grid"],
            "y0_pred": curve0["pred"],
            "y1_pred": curve1["pred"],
            "y0_loss": np.float64(curve0["loss"]),
            "y1_loss": np.float64(curve1["loss"]),
            "y0_confidence": float(curve0["confidence"]),
            "y1_confidence": float(curve1["confidence"]),
            "intersections": [(np.float64(px), np.float64(py))
                              for px, py in found["intersections"]],
            "intersections_confs": [np.float64(c) for c in found["confidences"]],
        }

    def run(self, data, single=False, *args, **kwargs):
        x_list, y0_list, y1_list = self.preprocess(data)
        if single:
            return self.detect_single_peak(x_list[0], y0_list[0], y1_list[0])
        lists = self.detect_peaks(x_list, y0_list, y1_list)
        keys = ("x_pred_list", "y0_pred_list", "y1_pred_list", "intersections_list",
                "intersections_confs_list")
        return dict(zip(keys, lists))

    run.__doc__ = run_doc(
        "Crossings of the degree-8 fits of each qubit's two DRAG curves.",
        """
        0. ``x``, shape (n,): the swept axis.
        1. ``Y``, shape (2, n): row 0 the curve that falls through the crossing,
           row 1 the curve that rises. The row order decides the crossing
           confidence: 1 when, near the crossing and scaled to the unit square,
           row 0 falls and row 1 rises at 45 degrees; about 0 with the rows
           exchanged.
        A record of another form fails the file.
        """,
        """
        ``{"x_pred_list", "y0_pred_list", "y1_pred_list", "intersections_list",
        "intersections_confs_list"}``: per qubit, in file order, a 1000-point
        axis, the degree-8 fits of row 0 and row 1 on it, the crossings [x, y]
        inside the measured range and their confidences. With `single`, the
        first qubit's mapping (those values and the fits' losses and
        confidences).
        """)

    def preprocess(self, data):
        image = np.asarray(data, dtype=object).item()["image"]
        x_list, y0_list, y1_list = [], [], []
        for name in image.keys():
            record = image[name]
            x, Y = record[0], record[1]
            x_list.append(x.tolist())
            y0, y1 = _two_curves(x, Y)
            y0_list.append(y0.tolist())
            y1_list.append(y1.tolist())
        return x_list, y0_list, y1_list


def _unit_scaled(a):
    lo, hi = np.min(a), np.max(a)
    if hi != lo:
        return (a - lo) / (hi - lo)
    return np.zeros(len(a), dtype=a.dtype)


def _floats(values):
    return np.asarray(values, dtype=np.float64).tolist()
