"""Flux-map task: the resonance of each qubit's transmission map followed through ten bands,
classified as a sinusoid of the swept axis or as flux-independent lines."""

import numpy as np

from tessivar import _answer_size, _core
from tessivar._parallel import map_qubits
from tessivar._rows import refuse_text
from tessivar.task import BaseAnalysis
from tessivar.task._docs import run_doc

from .cos_curve_loop_model import CosinRegressionLoop
from .peakdetect import SharpPeakDetector
from .polynomial_curve_model import PolynomialRegressionBasedOnPoly

INIT_FREQ_LIST = (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200)
BANNER = "===============min 曲线: 方差, cos line 拟合误差========================"
BANDS = 10
NO_LOSS = 1e10


def gaussian_filter(s, sigma):
    """The map smoothed over both axes; an integer map stays integer."""
    return _core.smoothing.gaussian_filter(s, sigma)


def _first_pass_accepts(ratio, loss, variance2):
    thred_min = 0.1 if variance2 < 1e-06 else 0.25
    return ((ratio < thred_min and loss < 500) or (ratio < 0.15 and loss < 1000)) and variance2 > 1e-10


def _second_pass_accepts(ratio, loss, variance2):
    return ratio < 0.3 and loss < 300 and variance2 > 5e-07


def _spread(y):
    """Variance (in GHz²) of the track values below the track's maximum; 0 when none is."""
    rest = y[y != y.max()]
    if rest.size == 0:
        return 0
    return np.var(rest / 1e9)


class _BandSearch:
    """Best sinusoid over the bands of one map, across both passes."""

    def __init__(self, volt, freq):
        self.volt = volt
        self.freq = freq
        self.volt_row = np.ascontiguousarray(volt, dtype=np.float64).ravel()
        self.model_cos = CosinRegressionLoop(init_freq_list=list(INIT_FREQ_LIST), loss="huber")
        self.model_line = PolynomialRegressionBasedOnPoly(degree=1)
        low, high = np.min(volt), np.max(volt)
        self.subplot_height = (high - low) / 3
        self.y_positions = np.linspace(low, high - self.subplot_height, BANDS)
        self.min_loss_cos = NO_LOSS
        self.final_x_cos = [-1]
        self.final_y_cos = [-1]

    def run_pass(self, s, accepts):
        grid = np.ascontiguousarray(s, dtype=np.float64)
        bands = []
        for y0 in self.y_positions:
            _core.cancel.check()
            try:
                bands.append(self.band_points(grid, y0))
            except Exception:
                break  # raised again, in its place, by the band itself
        # The sinusoid fits of every band at once, all side by side.
        self.model_cos._fit_ahead([points for _, _, points in bands])
        for i, y0 in enumerate(self.y_positions):
            _core.cancel.check()
            self.band(*(bands[i] if i < len(bands) else self.band_points(grid, y0)), accepts)

    def band_points(self, grid, y0):
        """``(x, y, points)``: the band's x values, its track's bias values and both as points."""
        columns = _core.flux.band_track(self.volt_row, grid, y0, y0 + self.subplot_height)
        n = min(len(self.freq), grid.shape[0])
        x = self.freq[:n]
        y = self.volt[columns[:n]]
        return x, y, np.column_stack((np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)))

    def band(self, x, y, points, accepts):
        loss_cos = self.model_cos.fit(points)
        curve = self.model_cos(np.asarray(x))
        loss_line = self.model_line.fit(points)

        variance2 = _spread(np.asarray(y))
        print(BANNER)
        print(variance2, loss_cos / 1e9, loss_line / 1e9, loss_cos / loss_line)
        lc, ll = loss_cos / 1e9, loss_line / 1e9
        ratio = lc / ll
        m = lc if accepts(ratio, lc, variance2) else NO_LOSS
        print("cos loss:", m)
        if m < self.min_loss_cos:
            self.min_loss_cos = m
            self.final_x_cos = x
            self.final_y_cos = curve


class CurveClassifyPipeline(BaseAnalysis):
    """Flux-map task: one sinusoidal curve at most and any number of flat lines per qubit."""

    def __init__(self):
        pass

    def classify_curves(self, volt_list, freq_list, s_list):
        coscurves_list, cosconfs_list, lines_list, lineconfs_list = [], [], [], []
        answers = map_qubits(
            lambda i: self.classify_single_curves(volt_list[i], freq_list[i], s_list[i]),
            range(len(volt_list)))
        for answer in answers:
            coscurves_list.append(answer.get("coscurves"))
            cosconfs_list.append(answer.get("cosconfs"))
            lines_list.append(answer.get("lines"))
            lineconfs_list.append(answer.get("lineconfs"))
        return coscurves_list, cosconfs_list, lines_list, lineconfs_list

    def classify_single_curves(self, volt, freq, s):
        """One map: ``{"coscurves", "cosconfs", "lines", "lineconfs"}``."""
        search = _BandSearch(volt, freq)
        coscurves, cosconfs, lines, lineconfs = [], [], [], []

        search.run_pass(s, _first_pass_accepts)
        if len(search.final_y_cos) == 1:
            search.run_pass(gaussian_filter(s, 1), _second_pass_accepts)

        k = len(freq) // 2
        row = gaussian_filter(s, 2)[k]
        detector = SharpPeakDetector(x=volt, amp=row)
        selected, confidences = detector.detect_sharp_peaks()

        candidates = list(zip(selected, confidences))
        if len(search.final_y_cos) > 1:
            final_x, final_y = search.final_x_cos, search.final_y_cos
            max_index = np.argmin(np.abs(volt - np.max(final_y)))
            min_index = np.argmin(np.abs(volt - np.min(final_y)))
            conf = -1
            print(final_x[k], final_y[k])
            candidates = []
            for index, confidence in zip(selected, confidences):
                if min_index - 10 <= index <= max_index + 10:
                    # An undefined confidence confirms nothing.
                    if confidence == confidence:
                        conf = confidence
                else:
                    candidates.append((index, confidence))
            if conf != -1:
                coscurves.append([list(point) for point in zip(_plain(final_x), _plain(final_y))])
                cosconfs.append(conf)

        xs = _plain(freq)
        confident = [(index, confidence) for index, confidence in candidates if confidence > 0.5]
        _answer_size.found(len(confident) * _answer_size.curve_numbers(len(xs)))
        for index, confidence in confident:
            height = volt[index].item()
            lines.append([[x, height] for x in xs])
            lineconfs.append(confidence)
        return {"coscurves": coscurves, "cosconfs": cosconfs, "lines": lines, "lineconfs": lineconfs}

    def run(self, data, single=False, *args, **kwargs):
        volt_list, freq_list, s_list = self.preprocess(data)
        if single:
            return self.classify_single_curves(volt_list[0], freq_list[0], s_list[0])
        coscurves_list, cosconfs_list, lines_list, lineconfs_list = self.classify_curves(
            volt_list, freq_list, s_list
        )
        return {
            "coscurves_list": coscurves_list,
            "cosconfs_list": cosconfs_list,
            "lines_list": lines_list,
            "lineconfs_list": lineconfs_list,
        }

    run.__doc__ = run_doc(
        "Sinusoidal curves and flux-independent lines of every qubit's map.",
        """
        0. ``volt``, shape (M,): the frequency axis in Hz along each row of ``s``
           (named ``volt``, it is not the bias).
        1. ``freq``, shape (N,): the swept bias, one row of ``s`` per value.
        2. ``s``, real, shape (N, M) = (len(freq), len(volt)): the transmission
           magnitude; the resonance is a minimum along each row.
        A record of another form fails the file; one with bias and frequency
        exchanged (``s`` transposed to match) answers with the axes swapped.
        """,
        """
        ``{"coscurves_list", "cosconfs_list", "lines_list", "lineconfs_list"}``:
        per qubit, in file order, a list of at most one sinusoidal curve, a list
        of any flux-independent lines (each curve a list of N points [bias, Hz]:
        ``coscurves_list[q][0][i]`` is point i of qubit q's curve) and a list of
        confidences for each. With `single`, the first qubit's mapping
        ``{"coscurves", "cosconfs", "lines", "lineconfs"}``.
        """)

    def preprocess(self, data):
        image = data.item()["image"]
        volt_list, freq_list, s_list = [], [], []
        for name in image:
            record = image[name]
            volt_list.append(refuse_text(record[0]))
            freq_list.append(refuse_text(record[1]))
            s_list.append(refuse_text(record[2]))
        return volt_list, freq_list, s_list


def _plain(values):
    """Plain Python numbers, one per element, of the element's kind."""
    return np.asarray(values).tolist()
