"""Spectroscopy-map task: the qubit line of each flux-swept spectroscopy map followed through
ten frequency windows and reported as a sinusoid of the bias, a flat line, or nothing."""

import numpy as np

from tessivar import _core
from tessivar._parallel import map_qubits
from tessivar._rows import refuse_text
from tessivar.task import BaseAnalysis
from tessivar.task._docs import run_doc

from .cos_curve_loop_model import CosinRegressionLoop
from .polynomial_curve_model import PolynomialRegressionBasedOnPoly

INIT_FREQ_LIST = (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200)
BANNER = "===============min 曲线: 方差, cos line 拟合误差========================"
WINDOWS = 10
NO_LOSS = 1e10
# Share of its picks a window keeps on its own sinusoid to be taken on it (the core's gate).
MODEL_SHARE_TAKEN = 0.8

_flux = _core.flux


def gaussian_filter(s, sigma):
    """The map smoothed over both axes; an integer map stays integer."""
    return _core.smoothing.gaussian_filter(s, sigma)


def track_found(freq, grid, rows, picks, model, raw):
    """What a window's track (``rows`` of the map ``grid`` and per column the index ``picks``
    among them of the largest value) follows: None (noise, or the window's edge), "sinusoid", or
    "level", a level line whose window answers only its line. Its picks keep to ``model``, the
    sinusoid fitted to them (Hz per column), to their level or to a smooth path, and rise out of
    their columns, confirmed on ``raw``, the map before smoothing (judged in the core); "rough
    sinusoid" and "rough level" when on a few columns of the map itself they rise above their
    columns' background but not above their window rows."""
    # Every pick on the window's first or last row: the line lies outside the window and the
    # track only follows its edge.
    if picks.size > 0 and (np.all(picks == 0) or np.all(picks == rows.size - 1)):
        return None
    return _flux.track_feature(freq, grid, rows, picks, np.ascontiguousarray(model, dtype=np.float64),
                               None if raw is grid else raw)


class _Choice:
    """Best sinusoid and best line over the windows taken."""

    def __init__(self):
        self.min_loss_cos = NO_LOSS
        self.min_ratio = 1e9
        self.final_x_cos = self.final_y_cos = self.final_cos_pred = self.final_rows = -1
        self.min_loss_line = NO_LOSS
        self.final_x_line = self.final_line_pred = -1

    def take_line(self, loss_line, x2, pred_line):
        if loss_line < self.min_loss_line:
            self.min_loss_line = loss_line
            self.final_x_line = x2
            self.final_line_pred = pred_line

    def take_sinusoid(self, loss_cos, ratio, x2, y2, pred_cos, rows=-1):
        """Whether the window's sinusoid is the best so far (and now taken); ``rows`` are the
        window's."""
        if not loss_cos < self.min_loss_cos:
            return False
        self.min_loss_cos = loss_cos
        self.min_ratio = ratio
        self.final_x_cos = x2
        self.final_y_cos = y2
        self.final_cos_pred = pred_cos
        self.final_rows = rows
        return True

    def accepted(self):
        return self.is_line() or self.is_sinusoid()

    def is_line(self):
        return self.min_loss_line < 1e-05

    def is_sinusoid(self):
        return (self.min_loss_cos < 0.02 and self.min_ratio < 0.6) or self.min_loss_cos < 0.01


class _WindowSearch:
    """Best sinusoid and best line over the ten windows of one pass: ``best`` over the windows
    taken, ``lenient`` over those and the rough ones as well."""

    def __init__(self, volt, freq, subplot_height, y_positions, model_cos, model_line, first):
        self.volt, self.freq = volt, freq
        self.subplot_height, self.y_positions = subplot_height, y_positions
        self.model_cos, self.model_line = model_cos, model_line
        self.first = first
        self.freq_row = np.ascontiguousarray(freq, dtype=np.float64).ravel()
        self.span = float(freq.max() - freq.min())
        self.best, self.lenient = _Choice(), _Choice()

    def rough_won(self):
        """Whether a rough window fits better than every window taken."""
        return (self.lenient.min_loss_cos < self.best.min_loss_cos
                or self.lenient.min_loss_line < self.best.min_loss_line)

    def run(self, s, raw=None):
        """The ten windows of the map ``s``; ``raw`` is the map before smoothing (None: ``s``)."""
        grid = np.ascontiguousarray(s, dtype=np.float64)
        self.raw = grid if raw is None else np.ascontiguousarray(raw, dtype=np.float64)
        windows = []
        for y0 in self.y_positions:
            _core.cancel.check()
            try:
                windows.append(self.window_points(grid, y0))
            except Exception:
                break  # raised again, in its place, by the window itself
        # The sinusoid fits of every window, in GHz and in Hz, at once and all side by side.
        self.model_cos._fit_ahead([points for w in windows for points in w[3:]])
        for i, y0 in enumerate(self.y_positions):
            _core.cancel.check()
            self.window(grid, *(windows[i] if i < len(windows) else self.window_points(grid, y0)))
        return self

    def window_points(self, grid, y0):
        """``(rows, picks, y2, points_ghz, points_hz)``: the window's rows, its track (per column
        the index among the rows of the largest value), the track's frequencies and the track
        as (bias, frequency) points in GHz and in Hz."""
        rows, picks = _flux.window_track(self.freq_row, grid, y0, y0 + self.subplot_height)
        y2 = self.freq[rows][picks]
        x_axis = np.asarray(self.volt, dtype=np.float64)
        points_ghz = np.column_stack((x_axis, y2 / 1e9))
        points_hz = np.column_stack((x_axis, np.asarray(y2, dtype=np.float64)))
        return rows, picks, y2, points_ghz, points_hz

    def window(self, grid, rows, picks, y2, points_ghz, points_hz):
        x2 = self.volt
        loss_cos = self.model_cos.fit(points_ghz)
        self.model_cos.fit(points_hz)
        # A curve is only reported from a sinusoid fitted to the Hz points: when the best of
        # them did not fit, the loop would answer with coefficients fitted in GHz.
        hz_fitted = getattr(self.model_cos.best_model, "_fitted", False)
        pred_cos = self.model_cos(np.asarray(x2))
        loss_line = self.model_line.fit(points_ghz)
        self.model_line.fit(points_hz)
        pred_line = self.model_line(np.asarray(x2))
        ratio = loss_cos / loss_line
        if not self.first:
            print(BANNER)
            print(loss_cos, loss_line, ratio)

        # A track of noise maxima, of the window's edge, or of too few picks to tell a line from
        # anything, finds nothing; its fits still ran, as later failed fits fall back on their
        # coefficients. The track is judged against the sinusoid just fitted to it.
        found = track_found(self.freq_row, grid, rows, picks, pred_cos, self.raw)
        if not found:
            return
        kind = found if isinstance(found, str) else "sinusoid"
        for choice in (self.lenient,) if kind.startswith("rough") else (self.best, self.lenient):
            choice.take_line(loss_line, x2, pred_line)
            # A window taken on its level answers its line: its sinusoid did not keep to its picks.
            if not hz_fitted or kind.endswith("level"):
                continue
            if choice.take_sinusoid(loss_cos, ratio, x2, y2, pred_cos, rows) and choice is self.best and self.first:
                dis = _flux.relative_steps(np.asarray(y2, dtype=np.float64), self.span)
                print(int(np.sum(dis < 0.01)))
                print(dis)


def _sharpened(choice, raw, volt, freq_row, model_cos, model_line):
    """The smoothed pass's choice with its sinusoid fitted again to the map before smoothing:
    per column the largest value of ``raw`` among the window rows within the track tolerance of
    the smoothed sinusoid. Smoothing smears a steep track across the bias and draws its sinusoid
    in; the map itself holds the line where it is. The new sinusoid answers when it is taken as
    one, its picks keep to it and it to the smoothed sinusoid (as a window is taken on its own
    sinusoid), it fits its picks more closely than the smoothed one fitted its own, and the map
    itself stands higher along it than along the smoothed one."""
    if choice.is_line() or not choice.is_sinusoid():
        return choice
    rows = np.asarray(choice.final_rows)
    window = freq_row[rows]
    order = np.argsort(window, kind="stable")
    n, cols = rows.size, raw.shape[1]
    tolerance = int(_flux.track_tolerance(n))
    x, columns = np.asarray(volt, dtype=np.float64), np.arange(cols)

    def rows_at(curve):
        """Where a curve (Hz per column) lies in rows of the window in frequency order."""
        return np.interp(np.asarray(curve, dtype=np.float64), window[order], np.arange(n))

    def height(at):
        """Mean of the map itself along a curve at ``at`` (between two rows in proportion)."""
        below = np.clip(np.floor(at), 0, n - 1).astype(np.intp)
        above = np.minimum(below + 1, n - 1)
        share = np.clip(at - below, 0.0, 1.0)
        return np.mean((1 - share) * raw[rows[order[below]], columns] + share * raw[rows[order[above]], columns])

    smoothed_at = rows_at(choice.final_cos_pred)
    if not np.all(np.isfinite(smoothed_at)):
        return choice
    # Per column the window rows (in frequency order) within the tolerance of the sinusoid.
    near = np.clip(np.rint(smoothed_at)[:, None] + np.arange(-tolerance, tolerance + 1), 0, n - 1).astype(np.intp)
    picks = order[near[columns, np.argmax(raw[rows[order[near]], columns[:, None]], axis=1)]]
    y2 = freq_row[rows[picks]]
    points_ghz = np.column_stack((x, y2 / 1e9))
    loss_cos = model_cos.fit(points_ghz)
    model_cos.fit(np.column_stack((x, y2)))
    if not getattr(model_cos.best_model, "_fitted", False):
        return choice
    pred_cos = model_cos(x)
    if not np.all(np.isfinite(pred_cos)):
        return choice
    sharp = _Choice()
    sharp.take_line(choice.min_loss_line, choice.final_x_line, choice.final_line_pred)
    sharp.take_sinusoid(loss_cos, loss_cos / model_line.fit(points_ghz), choice.final_x_cos, y2, pred_cos, rows)
    keeps = min(_flux.track_model_share(freq_row, rows, picks, np.ascontiguousarray(pred_cos, dtype=np.float64)),
                np.mean(np.abs(rows_at(pred_cos) - smoothed_at) <= tolerance))
    taken = sharp.is_sinusoid() and keeps >= MODEL_SHARE_TAKEN and sharp.min_loss_cos < choice.min_loss_cos
    return sharp if taken and height(rows_at(pred_cos)) > height(smoothed_at) else choice


def _rough_or_smoothed(rough, smoothed):
    """The answer of a second pass: the smoothed map's, or the map's own with its rough windows."""
    if not rough.accepted():
        return smoothed
    if not smoothed.accepted():
        return rough
    closer = rough.is_sinusoid() and not smoothed.is_line() and rough.min_loss_cos < smoothed.min_loss_cos
    return rough if closer else smoothed


def _points(xs, ys):
    return [[x, y] for x, y in zip(np.asarray(xs).tolist(), np.asarray(ys, dtype=np.float64).tolist())]


class Spectrum2DPipeline(BaseAnalysis):
    """Spectroscopy-map task: per qubit a sinusoid with confidence and compress, or a line."""

    def __init__(self):
        pass

    def classify_curves(self, volt_list, freq_list, s_list):
        coslines_list, cosconfs_list, coscompress_list, lines_list, lineconfs_list = [], [], [], [], []
        answers = map_qubits(
            lambda i: self.classify_single_curves(volt_list[i], freq_list[i], s_list[i]),
            range(len(volt_list)))
        for coslines, cosconfs, coscompress, lines, lineconfs in answers:
            coslines_list.append(coslines)
            cosconfs_list.append(cosconfs)
            coscompress_list.append(coscompress)
            lines_list.append(lines)
            lineconfs_list.append(lineconfs)
        return coslines_list, cosconfs_list, coscompress_list, lines_list, lineconfs_list

    def classify_single_curves(self, volt, freq, s):
        """One map: ``(coslines, cosconfs, coscompress, lines, lineconfs)``."""
        model_cos = CosinRegressionLoop(init_freq_list=list(INIT_FREQ_LIST), loss="huber")
        model_line = PolynomialRegressionBasedOnPoly(degree=1)
        total_height = freq.max() - freq.min()
        subplot_height = int(total_height / 1.5)
        y_positions = np.linspace(freq.min(), freq.max() - subplot_height, WINDOWS)

        def search(grid, first, raw=None):
            return _WindowSearch(volt, freq, subplot_height, y_positions, model_cos, model_line,
                                 first).run(grid, raw)

        first = search(s, True)
        best = first.best
        if not best.accepted() or first.rough_won():
            # The smoothed map's tracks are confirmed on the map itself: smoothing spreads an
            # isolated outlier over its neighbours. Rough windows of the map itself answer only
            # when the smoothed map answers nothing, or a sinusoid closer to its picks than the
            # smoothed map's: smoothing smears a steep track.
            smoothed = search(gaussian_filter(s, 1), False, first.raw).best
            best = _rough_or_smoothed(first.lenient, smoothed)
            if best is smoothed:
                best = _sharpened(smoothed, first.raw, volt, first.freq_row, model_cos, model_line)

        conf_cos = _flux.loss_confidence(float(best.min_loss_cos))
        conf_line = _flux.loss_confidence(float(best.min_loss_line))
        coslines, cosconfs, coscompress, lines, lineconfs = [], [], [], [], []
        if best.is_line():
            lines.append(_points(best.final_x_line, best.final_line_pred))
            lineconfs.append(conf_line)
        elif best.is_sinusoid():
            steps = _flux.relative_steps(np.asarray(best.final_y_cos, dtype=np.float64), float(total_height))
            coscompress.append(_flux.track_compress(steps))
            coslines.append(_points(best.final_x_cos, best.final_cos_pred))
            cosconfs.append(conf_cos)
        return coslines, cosconfs, coscompress, lines, lineconfs

    def run(self, data, single=False, *args, **kwargs):
        volt_list, freq_list, s_list = self.preprocess(data)
        if single:
            return self.classify_single_curves(volt_list[0], freq_list[0], s_list[0])
        coslines_list, cosconfs_list, coscompress_list, lines_list, lineconfs_list = self.classify_curves(
            volt_list, freq_list, s_list
        )
        return {
            "params": coslines_list,
            "confs": cosconfs_list,
            "coscompress_list": coscompress_list,
            "lines_list": lines_list,
            "lineconfs_list": lineconfs_list,
        }

    run.__doc__ = run_doc(
        "The qubit line of every qubit's flux-swept spectroscopy map.",
        """
        0. ``s``, complex or real, shape (len(freq), len(volt)): the map, row i at
           ``freq[i]``, column j at ``volt[j]``; only its magnitude is used. A map
           of shape (len(volt), len(freq)) fails with "the map does not match its
           axis".
        1. ``volt``, shape (n_bias,): the bias axis.
        2. ``freq``, shape (n_freq,): the probe frequency in Hz.
        A record of another form fails the file.
        """,
        """
        ``{"params", "confs", "coscompress_list", "lines_list", "lineconfs_list"}``:
        per qubit, in file order, a list of at most one sinusoid of the bias
        (a list of points [bias, Hz], one per bias value: ``params[q][0][j]`` is
        [volt[j], Hz]), of its confidence and of its compress measure (0 to 1),
        a list of at most one flat line (points [bias, Hz]) and of its
        confidence. With `single`, the first qubit's five values.
        """)

    def preprocess(self, data: np.ndarray):
        image = data.item()["image"]
        volt_list, freq_list, s_list = [], [], []
        for name in image:
            record = image[name]
            volt, freq = refuse_text(record[1]), refuse_text(record[2])
            volt_list.append(volt)
            freq_list.append(freq)
            s_list.append(np.abs(refuse_text(record[0])))
        return volt_list, freq_list, s_list
