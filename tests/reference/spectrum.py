"""The spectroscopy and single-shot analyses written the NumPy/SciPy way, as the oracle of the
tests and the reference of the task bench: peak finders, width-based confidence, the whole
per-curve detection and the separation score."""

import numpy as np
from scipy.ndimage import gaussian_filter
from scipy.signal import find_peaks
from scipy.stats import norm


def ampd(data):
    data = np.asarray(data)
    count = data.shape[0]
    row_sums = []
    for k in range(1, count // 2 + 1):
        mid = data[k:count - k]
        row_sums.append(-np.count_nonzero((mid > data[:count - 2 * k]) & (mid > data[2 * k:])))
    if not row_sums:
        return np.array([])
    scale = int(np.argmin(row_sums)) + 1
    p_data = np.zeros(count, dtype=np.int32)
    for k in range(1, scale + 1):
        mid = data[k:count - k]
        p_data[k:count - k] += (mid > data[:count - 2 * k]) & (mid > data[2 * k:])
    return np.where(p_data == scale)[0]


def marcos_duarte(x, mph=None, mpd=1, threshold=0, edge="rising", kpsh=False, valley=False):
    x = np.atleast_1d(x).astype("float64")
    if x.size < 3:
        return np.array([], dtype=int)
    if valley:
        x = -x
    dx = x[1:] - x[:-1]
    indnan = np.where(np.isnan(x))[0]
    if indnan.size:
        x[indnan] = np.inf
        dx[np.where(np.isnan(dx))[0]] = np.inf
    ine, ire, ife = np.array([[], [], []], dtype=int)
    if not edge:
        ine = np.where((np.hstack((dx, 0)) < 0) & (np.hstack((0, dx)) > 0))[0]
    else:
        if edge.lower() in ["rising", "both"]:
            ire = np.where((np.hstack((dx, 0)) <= 0) & (np.hstack((0, dx)) > 0))[0]
        if edge.lower() in ["falling", "both"]:
            ife = np.where((np.hstack((dx, 0)) < 0) & (np.hstack((0, dx)) >= 0))[0]
    ind = np.unique(np.hstack((ine, ire, ife)))
    if ind.size and indnan.size:
        ind = ind[np.isin(ind, np.unique(np.hstack((indnan, indnan - 1, indnan + 1))), invert=True)]
    if ind.size and ind[0] == 0:
        ind = ind[1:]
    if ind.size and ind[-1] == x.size - 1:
        ind = ind[:-1]
    if ind.size and mph is not None:
        ind = ind[x[ind] >= mph]
    if ind.size and threshold > 0:
        dx = np.min(np.vstack([x[ind] - x[ind - 1], x[ind] - x[ind + 1]]), axis=0)
        ind = np.delete(ind, np.where(dx < threshold)[0])
    if ind.size and mpd > 1:
        ind = ind[np.argsort(x[ind], kind="stable")][::-1]
        idel = np.zeros(ind.size, dtype=bool)
        for i in range(ind.size):
            if not idel[i]:
                idel = idel | (ind >= ind[i] - mpd) & (ind <= ind[i] + mpd) & (
                    x[ind[i]] > x[ind] if kpsh else True)
                idel[i] = 0
        ind = np.sort(ind[~idel])
    return ind


def _noise(amp, peaks):
    n = len(amp)
    region = np.zeros(n, dtype=bool)
    for p in peaks:
        region[max(0, p - 5):min(n, p + 5)] = True
    noise = amp[~region]
    if noise.size == 0:
        noise = np.array([0.0])
    noise = noise[noise <= np.percentile(noise, 95)]
    q1, q3 = np.percentile(noise, [25, 75])
    iqr = q3 - q1
    return np.mean(noise), iqr / 1.5 if iqr > 0 else 1


def _walks(x, amp, p, noise_mean):
    n = len(amp)
    a = amp[p]
    left = right = p
    while left > 0 and amp[left] >= 0.5 * a:
        left -= 1
    while right < n - 1 and amp[right] >= 0.5 * a:
        right += 1
    half = x[right] - x[left]
    left = right = p
    while left > 0 and amp[left] >= noise_mean:
        left -= 1
    if left > 0 and amp[left] < noise_mean:
        left += 1
    while right < n - 1 and amp[right] >= noise_mean:
        right += 1
    if right < n - 1 and amp[right] < noise_mean:
        right -= 1
    return half, abs(x[right] - x[left])


def _snr_level(snr):
    if snr <= 0:
        return 0.1
    if snr < 1:
        return 0.3
    if snr < 2:
        return 0.5
    if snr < 3:
        return 0.8
    return 1.0


def width_confidence(x, amp, peak_indices):
    if len(peak_indices) == 0:
        return [], []
    noise_mean, noise_std = _noise(amp, peak_indices)
    widths, cut_widths, heights, snrs, levels, height_levels = [], [], [], [], [], []
    for p in peak_indices:
        half, cut = _walks(x, amp, p, noise_mean)
        widths.append(half)
        cut_widths.append(cut)
        h = amp[p] - noise_mean
        snr = h / noise_std if noise_std != 0 else 0
        heights.append(h)
        snrs.append(snr)
        levels.append(_snr_level(snr))
        height_levels.append(max(0, h))
    lo, hi = min(widths), max(widths)
    ws = [0.5] * len(widths) if lo == hi else [(w - lo) / (hi - lo) for w in widths]
    top = max(height_levels)
    hs = [0.0] * len(widths) if top == 0 else [h / top for h in height_levels]
    c = []
    for w, h, s, snr in zip(ws, hs, levels, snrs):
        v = 0.3 * w + 0.2 * h + 0.5 * s
        if s < 0.5:
            v *= 0.8
        v = max(0.0, min(1.0, v))
        if snr < 3:
            v = max(0.0, v * (0.4 if snr < 1 else 0.55 if snr < 2 else 0.7))
        c.append(v)
    k = len(c)
    if k > 1:
        mh, mw = max(heights), max(widths)
        for i in range(k):
            if heights[i] == mh or widths[i] == mw:
                continue
            hr = heights[i] / mh if mh > 0 else 0
            wr = widths[i] / mw if mw > 0 else 0
            c[i] = max(0.0, c[i] * (1 - 0.5 * (1 - (hr + wr) / 2)))
    if k >= 2:
        for i in range(k):
            if heights[i] > 0:
                n = sum(1 for j in range(k) if j != i and abs(heights[j] - heights[i]) <= 0.3 * heights[i])
                if n >= 1:
                    c[i] = max(0.0, c[i] * (1 - min(0.15 * n, 1)))
    if k >= 4:
        for i in range(k):
            if heights[i] > 0:
                n = sum(1 for j in range(k) if j != i and heights[j] >= 0.8 * heights[i])
                if n >= 1:
                    c[i] = max(0.0, c[i] * (1 - min(0.1 * n, 1)))
    if k >= 2:
        order = sorted(range(k), key=lambda i: heights[i], reverse=True)
        h1, h2 = heights[order[0]], heights[order[1]]
        reward = 1.0
        if h2 <= 0:
            reward = 1.3
        else:
            ratio = h1 / h2
            if ratio > 3.0:
                reward = 1.05 + min(0.1 * (ratio - 3.0) / 2.0, 0.45)
            elif ratio < 2.0:
                base = 0.5 + (ratio - 1.0) * 0.5
                third = 1.0
                if k >= 3 and heights[order[2]] >= 0.75 * h2:
                    third = max(0.0, min(1.0, 1.7 - heights[order[2]] / h2))
                c = [max(0.0, v * (base * third)) for v in c]
        if reward > 1.0:
            c[order[0]] = min(1.0, c[order[0]] * reward)
        mx = max(heights)
        if mx > 0:
            c = [max(0.0, min(1.0, v * (0.3 + 0.7 * (h / mx)))) for v, h in zip(c, heights)]
    return c, cut_widths


def detect(x, amp, algorithm="scipy", sigma=2, **kw):
    work = gaussian_filter(amp, sigma=sigma) if sigma > 0 else amp.copy()
    if algorithm == "scipy":
        peaks, _ = find_peaks(work, prominence=kw.get("prominence", 0.1),
                              width=kw.get("width", (0.1, None)), rel_height=kw.get("rel_height", 0.5))
    elif algorithm == "ampd":
        peaks = ampd(work)
    else:
        names = ("mph", "mpd", "threshold", "edge", "kpsh", "valley")
        peaks = marcos_duarte(work, **{k: kw[k] for k in names if k in kw})
    positions = [float(x[p]) for p in peaks]
    conf, widths = width_confidence(x, work, peaks)
    kept = [(p, float(c), float(w)) for p, c, w in zip(positions, conf, widths) if c >= 0.1]
    return [k[0] for k in kept], [k[1] for k in kept], [k[2] for k in kept]


def separation_score(s0, s1):
    cov0 = np.cov(np.vstack((np.real(s0), np.imag(s0))))
    cov1 = np.cov(np.vstack((np.real(s1), np.imag(s1))))
    mean0 = np.array([np.mean(np.real(s0)), np.mean(np.imag(s0))])
    mean1 = np.array([np.mean(np.real(s1)), np.mean(np.imag(s1))])
    inverse = np.linalg.inv((cov0 + cov1) / 2)
    delta = mean1 - mean0
    d = np.sqrt(delta.T @ inverse @ delta)
    return min(max((1 - np.exp(-d / 5)).item(), 0), 1)


def threshold_info(s0, s1, points=201):
    """The threshold discriminator the NumPy way (the layout of the package's routine)."""
    s0, s1 = np.asarray(s0, dtype=complex), np.asarray(s1, dtype=complex)
    c0, c1 = s0.mean(), s1.mean()
    phi = np.angle(c1 - c0)
    u0, u1 = s0 * np.exp(-1j * phi), s1 * np.exp(-1j * phi)
    fits = []
    for u in (u0, u1):
        c = np.cov(u.real, u.imag, ddof=0)
        lo, hi = np.linalg.eigvalsh(c)
        angle = 0.5 * np.arctan2(2 * c[0, 1], c[0, 0] - c[1, 1])
        fits.append((u.real.mean(), u.imag.mean(), np.sqrt(hi), np.sqrt(max(lo, 0)),
                     u.real.std(), u.imag.std(), angle))
    (m0, _, _, _, s0_, _, _), (m1, _, _, _, s1_, _, _) = fits
    candidates = [(m0 + m1) / 2]
    a = 1 / s0_**2 - 1 / s1_**2
    b = 2 * (m1 / s1_**2 - m0 / s0_**2)
    c = m0**2 / s0_**2 - m1**2 / s1_**2 + 2 * np.log(s0_ / s1_)
    candidates += [r.real for r in np.roots([a, b, c]) if abs(r.imag) < 1e-12]
    fid = lambda t: 0.5 * (norm.cdf(t, m0, s0_) + norm.sf(t, m1, s1_))  # noqa: E731
    inside = [t for t in candidates if min(m0, m1) <= t <= max(m0, m1)] or candidates[:1]
    thr = max(inside, key=fid)
    x = np.linspace(min(u0.real.min(), u1.real.min()), max(u0.real.max(), u1.real.max()), points)
    a0 = np.searchsorted(np.sort(u0.real), x, side="right") / u0.size
    a1 = np.searchsorted(np.sort(u1.real), x, side="right") / u1.size
    return {
        "threshold": thr, "phi": phi, "signal": [u0.real, u1.real], "idle": [u0.imag, u1.imag],
        "center": np.array([c0, c1]),
        "params": np.array([[f[0] for f in fits] + [f[2] for f in fits] + [f[4] for f in fits] + [fits[0][6]],
                            [f[1] for f in fits] + [f[3] for f in fits] + [f[5] for f in fits] + [fits[1][6]]]),
        "std": np.array([[fits[0][4], fits[1][4]], [fits[0][5], fits[1][5]]]),
        "cdf": np.array([x, a0, a1, (1 + a0 - a1) / 2]), "fidelity": fid(thr),
    }


def singleshot_record(image):
    """The single-shot task's record of one file, the NumPy/SciPy way."""
    keys = ["sep_score", "threshold", "phi", "signal", "idle", "params", "std", "cdf"]
    record = {f"{key}_list": [] for key in keys}
    for s0, s1 in (image[name][:2] for name in image):
        info = threshold_info(s0, s1)
        values = {"sep_score": separation_score(s0, s1), "threshold": float(info["threshold"]),
                  "phi": float(info["phi"])}
        for key in ("signal", "idle", "params", "std", "cdf"):
            values[key] = [v.tolist() for v in info[key]]
        for key in keys:
            record[f"{key}_list"].append(values[key])
    return record


def spectrum_record(image, algorithm="ampd", sigma=1, **kw):
    """The spectrum task's record of one file, the NumPy/SciPy way."""
    record = {"peaks_list": [], "confidences_list": [], "mean_cut_widths_list": []}
    for name in image:
        x, amp = image[name][:2]
        for key, values in zip(record, detect(x, amp, algorithm, sigma, **kw)):
            record[key].append(values)
    return record
