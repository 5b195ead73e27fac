"""The two flux-map classifications written the NumPy/SciPy way, for the task bench.

Straight Python over SciPy's curve_fit (one call per start frequency), numpy.polyfit,
scipy.ndimage.gaussian_filter and scipy.signal.find_peaks, with the same prints and the same
decisions as the package: this is what the task costs without the compiled core.
"""

import numpy as np
from scipy.ndimage import gaussian_filter
from scipy.optimize import curve_fit
from scipy.signal import find_peaks

START_FREQS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100]
BANNER = "===============min 曲线: 方差, cos line 拟合误差========================"


def sin_fit(x, A, freq, phi, offset):
    return A * np.sin(freq * x + phi) + offset


class SineLoop:
    """The model loop: one curve_fit per start frequency; failed fits keep their coefficients."""

    def __init__(self, trimmed):
        self.trimmed = trimmed
        self.coeffs = [[200, f + 1e-15, 0, 256] for f in START_FREQS]
        self.best = 0
        self.fitted = [False] * len(START_FREQS)

    def error(self, squared):
        if not self.trimmed:
            return np.sum(squared) / len(squared)
        kept = squared[squared != np.max(squared)]
        print("residuals  ", kept.tolist())
        return np.float64(np.sum(kept) / len(kept)) if len(kept) else np.float64(np.nan)

    def fit(self, x, y):
        best_loss, self.best = np.inf, 0
        for i, f in enumerate(START_FREQS):
            self.fitted[i] = False
            try:
                if self.trimmed:
                    print(np.max(y))
                self.coeffs[i], _ = curve_fit(sin_fit, x, y, p0=[np.max(y), f + 1e-15, 0, 323], maxfev=5000)
                self.fitted[i] = True
            except Exception:
                print("curve_fit failed, use default coeffs.")
            loss = self.error((y - sin_fit(x, *self.coeffs[i])) ** 2)
            if self.trimmed:
                print("-----")
                print("model.coeffs:", list(self.coeffs[i]))
                print("loss:", loss)
            if loss < best_loss:
                best_loss, self.best = loss, i
        return best_loss

    def __call__(self, x):
        return sin_fit(x, *self.coeffs[self.best])


def line_error(x, y, trimmed):
    params = np.polyfit(x, y, 1)
    squared = (y - (params[0] * x + params[1])) ** 2
    if not trimmed:
        return np.sum(squared) / len(squared), params
    kept = squared[squared != np.max(squared)]
    print("residuals  ", kept.tolist())
    return np.float64(np.sum(kept) / len(kept)), params


def flux_dips(x, amp):
    dy = np.gradient(amp)
    d2y = np.gradient(dy)
    sharpness = np.abs(d2y) / (1 + dy**2) ** 1.5
    peaks, _ = find_peaks(-amp, prominence=np.std(-amp) / 10)
    selected, confidences = [], []
    for idx in peaks:
        if idx < 5 or idx >= len(amp) - 5:
            continue
        left, right = slice(idx - 5, idx), slice(idx, idx + 5)
        left_slope = abs(np.polyfit(x[left], amp[left], 1)[0])
        right_slope = abs(np.polyfit(x[right], amp[right], 1)[0])
        ratio = np.ptp(amp[left]) / np.ptp(amp[right])
        terms = [1 / (1 + np.exp(-20 * (sharpness[idx] - 0.05))),
                 1 / (1 + np.exp(-1e8 * (left_slope - 1.5e-8))),
                 1 / (1 + np.exp(-1e8 * (right_slope - 1.5e-8))),
                 1 / (1 + np.exp(-10 * (ratio - 0.8)))]
        confidence = 0.2 * terms[0] + 0.2 * terms[1] + 0.2 * terms[2] + 0.4 * terms[3]
        print(*terms, confidence, ratio)
        selected.append(int(idx))
        confidences.append(float(confidence))
    return selected, confidences


def track_stands_out(window, picks):
    """Whether at least three picks, and at least half of them, rise more than 6 robust standard
    deviations above their column's median."""
    if window.shape[1] < 3:
        return False
    centre = np.median(window, axis=0)
    sigma = 1.4826 * np.median(np.abs(window - centre), axis=0)
    heights = window[picks, np.arange(window.shape[1])] - centre
    return 2 * np.count_nonzero(heights > 6.0 * sigma) >= window.shape[1]


def classify_flux_map(volt, freq, s):
    loop = SineLoop(trimmed=True)
    height = (np.max(volt) - np.min(volt)) / 3
    starts = np.linspace(np.min(volt), np.max(volt) - height, 10)
    best = {"loss": 1e10, "x": [-1], "y": [-1]}

    def run_pass(grid, accepts):
        for y0 in starts:
            mask = (volt >= y0) & (volt <= y0 + height)
            y = volt[mask][np.argmin(grid[:, mask], axis=1)].astype(float)
            loss_cos = loop.fit(freq, y)
            curve = loop(freq)
            loss_line, _ = line_error(freq, y, True)
            rest = y[y != np.max(y)] / 1e9
            variance2 = np.var(rest) if rest.size else 0
            print(BANNER)
            print(variance2, loss_cos / 1e9, loss_line / 1e9, loss_cos / loss_line)
            lc, ratio = loss_cos / 1e9, loss_cos / loss_line
            m = lc if accepts(ratio, lc, variance2) else 1e10
            print("cos loss:", m)
            if m < best["loss"]:
                best.update(loss=m, x=freq, y=curve)

    thred = lambda v: 0.1 if v < 1e-06 else 0.25  # noqa: E731
    run_pass(s, lambda r, lc, v: ((r < thred(v) and lc < 500) or (r < 0.15 and lc < 1000)) and v > 1e-10)
    if len(best["y"]) == 1:
        run_pass(gaussian_filter(s, 1), lambda r, lc, v: r < 0.3 and lc < 300 and v > 5e-07)
    k = len(freq) // 2
    row = gaussian_filter(s, 2)[k]
    selected, confidences = flux_dips(volt, row)
    answer = {"coscurves": [], "cosconfs": [], "lines": [], "lineconfs": []}
    candidates = list(zip(selected, confidences))
    if len(best["y"]) > 1:
        hi = np.argmin(np.abs(volt - np.max(best["y"])))
        lo = np.argmin(np.abs(volt - np.min(best["y"])))
        conf, candidates = -1, []
        print(best["x"][k], best["y"][k])
        for idx, c in zip(selected, confidences):
            if lo - 10 <= idx <= hi + 10:
                conf = c if c == c else conf
            else:
                candidates.append((idx, c))
        if conf != -1:
            answer["coscurves"].append([[a, b] for a, b in zip(best["x"].tolist(), best["y"].tolist())])
            answer["cosconfs"].append(conf)
    for idx, c in candidates:
        if c > 0.5:
            answer["lines"].append([[a, volt[idx].item()] for a in freq.tolist()])
            answer["lineconfs"].append(c)
    return answer


def confidence(loss):
    return 1 - 1 / (1 + np.exp(-200 * (loss - 0.009)))


def classify_spectrum_map(volt, freq, s):
    loop = SineLoop(trimmed=False)
    total = np.max(freq) - np.min(freq)
    height = int(total / 1.5)
    starts = np.linspace(np.min(freq), np.max(freq) - height, 10)

    def run_pass(grid, first):
        b = {"cos": 1e10, "ratio": 1e9, "line": 1e10}
        for y0 in starts:
            rows = (freq >= y0) & (freq <= y0 + height)
            picks = np.argmax(grid[rows], axis=0)
            y2 = freq[rows][picks]
            loss_cos = loop.fit(volt, y2 / 1e9)
            loop.fit(volt, y2)
            hz_fitted = loop.fitted[loop.best]
            pred_cos = loop(volt)
            loss_line, _ = line_error(volt, y2 / 1e9, False)
            _, params = line_error(volt, y2, False)
            pred_line = params[0] * volt + params[1]
            ratio = loss_cos / loss_line
            if not first:
                print(BANNER)
                print(loss_cos, loss_line, ratio)
            if np.all(picks == 0) or np.all(picks == rows.sum() - 1):
                continue
            if not track_stands_out(grid[rows], picks):
                continue
            if loss_line < b["line"]:
                b.update(line=loss_line, line_pred=pred_line)
            if hz_fitted and loss_cos < b["cos"]:
                b.update(cos=loss_cos, ratio=ratio, y=y2, cos_pred=pred_cos)
                if first:
                    dis = np.abs(np.diff(y2)) / total
                    print(np.sum(dis < 0.01))
                    print(dis)
        return b

    is_line = lambda b: b["line"] < 1e-05  # noqa: E731
    is_cos = lambda b: (b["cos"] < 0.02 and b["ratio"] < 0.6) or b["cos"] < 0.01  # noqa: E731
    b = run_pass(s, True)
    if not (is_line(b) or is_cos(b)):
        b = run_pass(gaussian_filter(s, 1), False)
    points = lambda ys: [[a, c] for a, c in zip(volt.tolist(), np.asarray(ys, float).tolist())]  # noqa: E731
    if is_line(b):
        return [], [], [], [points(b["line_pred"])], [confidence(b["line"])]
    if is_cos(b):
        dis = np.abs(np.diff(b["y"])) / total
        run = best_run = 0
        for i in range(1, len(dis)):
            run = run + 1 if dis[i] < 0.01 and dis[i - 1] < 0.01 else 0
            best_run = max(best_run, run)
        return [points(b["cos_pred"])], [confidence(b["cos"])], [best_run / len(dis)], [], []
    return [], [], [], [], []
