"""The pulse-calibration tasks written the NumPy/SciPy way, for bench/tasks.py and the pulse tests.

Each function analyses the "image" mapping of one file as the task does, with
scipy.ndimage.gaussian_filter, the SciPy reference of the kit's cosine fit
(basinhopping + least_squares) and NumPy's polyfit, roots and corrcoef.
"""

import numpy as np
from scipy.ndimage import gaussian_filter

from . import kit as ref


def _r2(y, y_fit, min_ss_tot):
    ss_tot = np.sum((y - np.mean(y)) ** 2)
    return 1 - np.sum((y - y_fit) ** 2) / ss_tot if ss_tot > min_ss_tot else 0.0


# ---- common peak --------------------------------------------------------------------------


def _fit_curve(x, y, sigma):
    y_filt = gaussian_filter(y, sigma) if sigma > 0 else y.copy()
    try:
        res = ref.fit_cos(x, y_filt)
        y_fit = ref.cos_model(x, res.x)
        return res.success, res.x, _r2(y, y_fit, 1e-12), y_filt
    except Exception:
        return None


def common_peak(x, curves, sigma=2, r2_threshold=0.5, weights=(2, 4, 4), k=4.0):
    fits = [_fit_curve(x, y, sigma) for y in curves]
    valid = [f for f in fits if f is not None and f[0] and f[2] >= r2_threshold]
    if len(valid) < 2:
        return [], [0.0]
    peak_pos = float(x[np.argmax(np.sum([f[3] for f in valid], axis=0))])
    freqs = [f[1][2] for f in valid if f[1][2] > 1e-8]
    if not freqs:
        return [], [0.0]
    f_max = max(freqs)
    factors = {}
    for i, f in enumerate(fits):
        if f is None or not (f[0] and f[2] >= r2_threshold):
            continue
        A, _, w, phi = f[1]
        if w <= 1e-8:
            return [], [0.0]
        offset = 0.0 if A >= 0 else np.pi
        kk = np.round(peak_pos * w - (offset - phi) / (2 * np.pi))
        dist = abs((kk + (offset - phi) / (2 * np.pi)) / w - peak_pos)
        if dist > 1 / (4 * f_max):
            return [], [0.0]
        factors[i] = 1 / (1 + k * dist * f_max)
    n = len(fits)
    w = np.asarray(weights, float) / np.sum(weights) if len(weights) == n else np.full(n, 1 / n)
    conf = sum((f[2] if f else 0.0) * w[i] * factors.get(i, 1.0) for i, f in enumerate(fits))
    return [peak_pos], [float(np.clip(conf, 0, 1))]


def common_peak_file(image, negate=False, scale=1.0):
    peaks, confs = [], []
    for waveforms, x in image.values():
        curves = -waveforms.astype(float) if negate else waveforms
        p, c = common_peak(x / scale, curves)
        peaks.append(p)
        confs.append(c)
    return {"params": peaks, "confs": confs}


# ---- first peak ---------------------------------------------------------------------------


def first_peak(x, amp, sigma=2, r2_threshold=0.5, cos_weight=0.6):
    smoothed = gaussian_filter(amp, sigma) if sigma > 0 else amp.copy()
    res = ref.fit_cos(x, smoothed)
    A, C, W, phi = res.x
    y_pred = ref.cos_model(x, res.x)
    r2 = _r2(amp, y_pred, 0.0)
    if W < 0:
        W, phi = -W, -phi
    if r2 < r2_threshold or abs(A) < 1e-8 or W <= 1e-10:
        return [], [0.0]
    period = 1 / W
    t0 = (-phi if A > 0 else -phi + np.pi) / (2 * np.pi * W)
    t0 = x[0] + (t0 - x[0]) % period
    if t0 > x[-1]:
        return [], [0.0]
    idx = int(np.argmin(np.abs(x - t0)))
    ratio = _baseline_ratio(y_pred, idx, A)
    penalty = 1.0
    if y_pred[1] <= y_pred[0]:
        penalty = float(np.clip((y_pred[idx] - y_pred[0]) / (2 * abs(A)), 0, 1))
    return [float(t0)], [float((cos_weight * r2 + (1 - cos_weight) * ratio) * penalty)]


def _baseline_ratio(y, idx, A):
    top = max(y[idx], np.max(y)) if A < 0 else y[idx]
    left = right = top
    i = idx - 1
    while i > 0 and y[i] <= y[i + 1]:
        left, i = min(left, y[i]), i - 1
    if i > 0 and y[i] > y[i + 1]:
        left = min(left, y[i])
    i = idx + 1
    while i < len(y) - 1 and y[i] <= y[i - 1]:
        right, i = min(right, y[i]), i + 1
    if i < len(y) - 1 and y[i] > y[i - 1]:
        right = min(right, y[i])
    den = top - min(left, right)
    return float(np.clip((top - max(left, right)) / den, 0, 1)) if den > 1e-8 else 0.0


def first_peak_file(image):
    out = {"peaks": [], "confs": []}
    for x, amp in image.values():
        p, c = first_peak(np.asarray(x, float), np.asarray(amp, float))
        out["peaks"].append(p)
        out["confs"].append(c)
    return out


# ---- DRAG ---------------------------------------------------------------------------------


def _poly_confidence(y, y_pred):
    errors = np.abs(y_pred - y)
    span = np.max(y) - np.min(y)
    close = np.sum(errors <= 0.05 * span) / len(y_pred)
    density = np.exp(-50 * np.mean((errors / span) ** 2))
    outlier = np.exp(-15 * (np.max(errors) / span if np.max(errors) > 0 else 0))
    rc = np.corrcoef(np.sort(y), np.sort(y_pred))[0, 1]
    rank = 0.0 if np.isnan(rc) else (rc + 1) / 2
    return np.round(np.clip(0.5 * close + 0.2 * density + 0.2 * rank + 0.1 * outlier, 0, 1), 4)


def _angle(xs, ys):
    scale = lambda a: (a - a.min()) / (a.max() - a.min()) if a.max() != a.min() else 0 * a  # noqa
    return np.degrees(np.arctan(np.polyfit(scale(xs), scale(ys), 1)[0]))


def drag(x, y0, y1):
    grid = np.linspace(np.min(x), np.max(x), 1000)
    fits = []
    for y in (y0, y1):
        p = np.polyfit(x, y, 8)
        print("params:  ", p)  # the task prints every fit's coefficients
        _poly_confidence(y, np.polyval(p, x))
        fits.append((p, np.polyval(p, grid)))
    points, confs = [], []
    for r in np.roots(fits[0][0] - fits[1][0]):
        if r.imag != 0 or not (x.min() <= r.real <= x.max()):
            continue
        xi = r.real
        points.append([float(xi), float(np.polyval(fits[0][0], xi))])
        confs.append(crossing_confidence(x, y0, y1, xi))
    return grid, fits, points, confs


def crossing_confidence(x, y0, y1, xi):
    """How close the two curves cross at ``xi`` to the ideal -45° and +45°, judged on the half
    of the samples around the nearest one."""
    n = len(x)
    c = int(np.argmin(np.abs(x - xi)))
    half, size = n // 4, n // 2
    lo, hi = max(0, c - half), min(n, c + half)
    if c - lo < half:
        hi = min(n, lo + size)
    elif hi - c < half:
        lo = max(0, hi - size)
    a0, a1 = _angle(x[lo:hi], y0[lo:hi]), _angle(x[lo:hi], y1[lo:hi])
    return float(np.exp(-(a0 + 45) ** 2 / 200) * np.exp(-(a1 - 45) ** 2 / 200))


def drag_file(image):
    out = {"x_pred_list": [], "intersections_list": [], "intersections_confs_list": []}
    for i, (x, Y) in enumerate(image.values()):
        print(f"==============={i}=================")
        grid, _, points, confs = drag(np.asarray(x, float), np.asarray(Y[0], float),
                                      np.asarray(Y[1], float))
        out["x_pred_list"].append(grid.tolist())
        out["intersections_list"].append(points)
        out["intersections_confs_list"].append(confs)
    return out
