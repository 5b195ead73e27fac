"""The resonator-dip tasks written the NumPy/SciPy/pandas way, from their description.

The comparison of the dip rows of bench/tasks.py and the oracle of the dip tests. It
follows the same mended behaviour as the package: non-finite phase samples are filled from
their finite neighbours before unwrapping, an end run is trimmed only with at least one
equal step, and ``single`` analyses the first qubit.
"""

import math

import numpy as np
import pandas as pd
from scipy import signal
from scipy.signal import find_peaks


# ---- conditioning shared by both detectors ----


def remove_edges(x, y, z, threshold_ratio):
    n = len(x)
    if n == 0:
        return 0, x, y, z
    threshold_len = max(int(n * threshold_ratio), 1)
    flags = y[1:] == y[:-1]
    start_idx, end_idx = 0, n - 1
    if n > 1:
        not_flat = ~flags
        first_false = int(np.argmax(not_flat)) if not_flat.any() else n - 1
        if first_false >= threshold_len:
            start_idx = first_false + 1
        rev = not_flat[::-1]
        last_false = int(np.argmax(rev)) if rev.any() else n - 1
        if last_false >= threshold_len:
            end_idx = n - last_false - 2
    start_idx = max(0, min(start_idx, n - 1))
    end_idx = max(0, min(end_idx, n - 1))
    if start_idx <= end_idx:
        s = slice(start_idx, end_idx + 1)
        return start_idx, x[s], y[s], z[s]
    return 0, x, y, z


def normalize(y):
    y = np.asarray(y, dtype=float)
    return (y - np.min(y)) / (np.max(y) - np.min(y))


def curvature(v):
    dv = np.gradient(v)
    d2v = np.gradient(dv)
    return np.abs(d2v) / (1 + dv**2) ** 1.5


def lowpass(y, cutoff, pad_to=16):
    b, a = signal.butter(4, cutoff, btype="low", analog=False)
    if len(y) <= pad_to:
        padded = np.concatenate([y, np.full(pad_to - len(y), y[-1])])
        return signal.filtfilt(b, a, padded)[: len(y)]
    return signal.filtfilt(b, a, y)


def moving_average(y, window=3, passes=3):
    pad = window // 2
    for _ in range(passes):
        y = np.convolve(np.pad(y, pad, mode="reflect"), np.ones(window) / window, mode="valid")
    return y


def local_minima(arr):
    return [i for i in range(1, len(arr) - 1) if arr[i] < arr[i - 1] and arr[i] < arr[i + 1]]


def line_slope(x, y):
    return np.polyfit(x, y, 1)[0]


def degrees_of(slope):
    return np.degrees(np.arctan(slope))


def py_max(a, b):
    """Python's max of two: the first unless the second compares greater."""
    return b if b > a else a


def condition_phase(phi):
    phi = np.asarray(phi, dtype=float)
    finite = np.isfinite(phi)
    if not finite.any():
        raise ValueError("no finite phase sample")
    unwrapped = np.unwrap(phi[finite])
    pos = np.arange(phi.size)
    phi = np.interp(pos, pos[finite], unwrapped) if not finite.all() else unwrapped
    known = pos[finite]
    if known.size >= 2:  # the ends continue the line through their two nearest samples
        for near, far, ends in ((0, 1, pos < known[0]), (-1, -2, pos > known[-1])):
            slope = (unwrapped[far] - unwrapped[near]) / (known[far] - known[near])
            phi[ends] = unwrapped[near] + slope * (pos[ends] - known[near])
    if np.isnan(phi).any() or np.isinf(phi).any():
        phi = np.nan_to_num(phi, nan=0.0, posinf=0.0, neginf=0.0)
    return signal.detrend(phi)


# ---- single dip ----


class SingleDip:
    def __init__(self, x, amp, phi):
        x, amp, phi = np.array(x), np.array(amp), np.array(phi)
        self.offset, self.x, self.amp, self.phi = remove_edges(x, amp, phi, 0.1)
        self.amp_norm = normalize(self.amp)
        self.phi_norm = normalize(self.phi)
        self.x_norm = normalize(self.x)
        self.amp_smooth = self.smooth(self.amp, self.amp_norm, 0.1, 0.08, 13)
        self.phi_smooth = self.smooth(self.phi, self.phi_norm, 0.2, 0.18000000000000002, 10)
        a, p = self.amp, self.phi
        self.amp_smooth_norm = (self.amp_smooth - np.min(a)) / (np.max(a) - np.min(a))
        self.phi_smooth_norm = (self.phi_smooth - np.min(p)) / (np.max(p) - np.min(p))

    def sharp_count(self, v):
        sharp = curvature(v)
        peaks, _ = find_peaks(-v, prominence=np.std(-v) / 10)
        return int(np.sum(sharp[peaks] > 0.0001))

    def smooth(self, y, stats, high, depth, centre):
        m = len(stats)
        if m < 50:
            high, depth = 0.4, 0.38
        ratio = self.sharp_count(stats) / len(self.x)
        c1 = high - depth / (1 + np.exp(35 * ((1 - ratio) - 0.75)))
        y1 = moving_average(lowpass(y, c1))
        c2 = high - depth / (1 + np.exp(-(self.sharp_count(y1) - centre)))
        return moving_average(lowpass(y, c2))

    def detect(self, min_sharpness=1e-05):
        n = len(self.x)
        an, asn, P, xn = self.amp_norm, self.amp_smooth_norm, self.phi_smooth_norm, self.x_norm
        sharpness = curvature(an)
        peak_indices, _ = find_peaks(-an, prominence=np.std(-an) / 10)
        ios = max(int(0.15 * n), 5)
        rec = {k: [] for k in ("selected", "confidences", "freq", "yvalue", "peakindex")}
        for idx in peak_indices:
            if not sharpness[idx] > min_sharpness:
                continue
            slope_norm = 0
            tl, tr = max(0, idx - 1), min(n - 1, idx + 1)
            pl, pr = tl, tr
            falling = P[tl] > P[tr]
            for l in range(idx, 0, -1):
                d = P[l - 1] - P[l]
                if (falling and d >= 0) or (not falling and d <= 0):
                    pl = l - 1
                else:
                    break
            for r in range(idx, n - 1):
                d = P[r + 1] - P[r]
                if (falling and d <= 0) or (not falling and d >= 0):
                    pr = r + 1
                else:
                    break
            if pr - pl + 1 >= 2:
                angle = degrees_of(line_slope(xn[pl:pr + 1], P[pl:pr + 1]))
                if angle > 0:
                    slope_norm = np.exp(-((angle - 90) ** 2) / (2 * 20**2))
                if angle < 0:
                    slope_norm = np.exp(-((angle + 90) ** 2) / (2 * 20**2))
            ts, te = max(0, idx - ios), min(len(self.amp_smooth), idx + ios + 1)
            mins = local_minima(self.amp_smooth[ts:te])
            if not mins:
                continue
            min_dis = 1e100
            for index in mins:
                if abs(ts + index - idx) < min_dis:
                    min_dis = abs(ts + index - idx)
                    left = right = ts + index
            left_sum = right_sum = 0
            fit_left_x, fit_left_y, fit_right_x, fit_right_y = [], [], [], []
            left_height = right_height = left_height_ori = right_height_ori = 0
            amp_height = np.max(asn) - np.min(asn)
            amp_height_ori = np.max(an) - np.min(an)
            if amp_height_ori > amp_height:
                smooth_ratio = amp_height / amp_height_ori
            else:
                smooth_ratio = amp_height_ori / amp_height
            left_index, right_index = 1e100, -1
            for l in range(left, 0, -1):
                d = asn[l - 1] - asn[l]
                if d >= 0:
                    left_height += d
                    left_sum += 1
                    left_index = l - 1
                else:
                    break
            for r in range(right, n - 1):
                d = asn[r + 1] - asn[r]
                if d >= 0:
                    right_height += d
                    right_index = r + 1
                    right_sum += 1
                else:
                    break
            if left_index < idx:
                for l in range(idx, left_index - 1, -1):
                    fit_left_x.append(xn[l])
                    fit_left_y.append(an[l])
                    left_height_ori = an[l] - an[idx]
            if right_index > idx:
                for r in range(idx, right_index + 1):
                    fit_right_x.append(xn[r])
                    fit_right_y.append(an[r])
                    right_height_ori = an[r] - an[idx]
            k, threshold = 10, 0.3
            L = left_height / amp_height_ori
            R = right_height / amp_height_ori
            LO = left_height_ori / amp_height_ori
            RO = right_height_ori / amp_height_ori
            if left_height < left_height_ori:
                l_abs = left_height / left_height_ori
            else:
                l_abs = left_height_ori / left_height
            if right_height < right_height_ori:
                r_abs = right_height / right_height_ori
            else:
                r_abs = right_height_ori / right_height

            def c(v):
                return 1 / (1 + np.exp(-k * (v - threshold)))

            lhc, rhc, lhoc, rhoc = c(L), c(R), c(LO), c(RO)
            left_sum_ratio, right_sum_ratio = left_sum / n, right_sum / n
            amp_condition = l_abs > 0.4 or r_abs > 0.4
            amp_condition2 = l_abs > 0.35 or r_abs > 0.35
            sides = bool(fit_left_x) and bool(fit_right_x)
            condition1 = sides and (
                ((L > 0.5 or LO > 0.5) and (R >= 0.05 or RO >= 0.05))
                or ((R > 0.5 or RO > 0.5) and (L >= 0.05 or LO >= 0.05))
                or ((L > 0.9 or LO > 0.9) and (R >= 0 or RO >= 0))
                or ((R > 0.9 or RO > 0.9) and (L >= 0 or LO >= 0))
            ) and smooth_ratio > 0.45 and amp_condition
            condition2 = sides and slope_norm >= 0.9 and (
                ((L >= 0.1 or LO >= 0.1) and (R >= 0 or RO >= 0))
                or ((R >= 0.1 or RO >= 0.1) and (L >= 0 or LO >= 0))
            ) and smooth_ratio > 0.35 and amp_condition2
            if not (condition1 or condition2):
                continue
            fl = self.fit_len(fit_left_x, left_sum_ratio)
            fr = self.fit_len(fit_right_x, right_sum_ratio)
            ang_l = degrees_of(line_slope(fit_left_x[:fl], fit_left_y[:fl]))
            ang_r = degrees_of(line_slope(fit_right_x[:fr], fit_right_y[:fr]))
            conf_right = 1 / (1 + np.exp(-0.2 * (ang_r - 20)))
            conf_left = 1 / (1 + np.exp(-0.2 * (-ang_l - 20)))
            sharpness_norm = (conf_left + conf_right) / 2
            height_norm = (py_max(lhc, lhoc) + py_max(rhc, rhoc)) / 2
            rec["freq"].append(self.x[idx])
            rec["selected"].append(idx + self.offset)
            rec["confidences"].append(sharpness_norm * slope_norm * height_norm)
            rec["peakindex"].append(left)
            rec["yvalue"].append(self.amp[idx])
        return self.select(rec)

    @staticmethod
    def fit_len(fx, sum_ratio):
        n = len(fx)
        if n <= 5:
            return n
        if sum_ratio >= 0.4:
            l1, l2 = max(math.ceil(n / 8), 5), max(math.ceil(n / 4), 5)
        else:
            l1, l2 = max(math.ceil(n / 2), 2), max(math.ceil(n / 4), 2)
        return l1 if fx[l1 - 1] > fx[l2 - 1] else l2

    def select(self, rec):
        keep = {k: [] for k in rec}
        if rec["selected"]:
            thred = int(0.01 * len(self.x_norm))
            for i in range(len(rec["selected"])):
                if i == 0 or abs(rec["selected"][i] - keep["selected"][-1]) >= thred:
                    for k in rec:
                        keep[k].append(rec[k][i])
        df = pd.DataFrame(keep)
        if len(df):
            df = df.loc[df.groupby("peakindex")["yvalue"].idxmin()].reset_index(drop=True)
            df = df.loc[[df["confidences"].idxmax()]]
        return (df["selected"].tolist(), df["confidences"].tolist(), df["freq"].tolist())


# ---- multiple dips ----


class MultiDip:
    def __init__(self, x, amp, phi):
        x, amp, phi = np.array(x), np.array(amp), np.array(phi)
        self.offest, self.x, self.amp, self.phi = remove_edges(x, amp, phi, 0.01)
        self.x_norm = normalize(self.x)
        self.amp_norm = normalize(self.amp)
        self.phi_norm = normalize(self.phi)
        self.amp_smooth = self.smooth(self.amp, self.amp_norm)
        self.phi_smooth = self.smooth(self.phi, self.phi_norm)
        self.amp_smooth_norm = normalize(self.amp_smooth)
        self.phi_smooth_norm = normalize(self.phi_smooth)

    def smooth(self, y, stats):
        sharp = curvature(stats)
        peaks, _ = find_peaks(stats, prominence=np.std(stats) / 10)
        r = np.sum(sharp[peaks] > 0.0001) / len(self.x)
        c = 0.4 - 0.38 * (1 / (1 + np.exp(60 * ((1 - r) - 0.8))))
        return lowpass(y, c)

    def detect(self, min_sharpness=0.0001):
        n = len(self.x)
        xn, an, pn, psn = self.x_norm, self.amp_norm, self.phi_norm, self.phi_smooth_norm
        sm = self.amp_smooth
        sharpness = curvature(self.amp_smooth_norm)
        peak_indices, _ = find_peaks(-an, prominence=np.std(an) / 10)
        smooth_range, raw_range = np.max(sm) - np.min(sm), np.max(self.amp) - np.min(self.amp)
        range_ratio = smooth_range / raw_range if raw_range > smooth_range else raw_range / smooth_range
        cols = ("selected", "confidences", "freq", "yvalue", "phy_left", "phy_right",
                "phislope", "peakindex")
        rec = {k: [] for k in cols}
        for idx in peak_indices:
            if not sharpness[idx] > min_sharpness:
                continue
            best, left_idx, right_idx, max_deg = -1, -1, -1, -1
            for start in range(max(0, idx - 3), min(n - 1, idx + 3) + 1):
                end = min(n - 1, start + 2)
                if end - start < 2:
                    continue
                deg = degrees_of(line_slope(xn[start:end], pn[start:end]))
                score = 1 / (1 + np.exp(-2 * (abs(deg) - 87.5)))
                if score > best:
                    best, left_idx, right_idx, max_deg = score, start, end - 1, deg
            if left_idx >= 0 and right_idx >= left_idx:
                deg = degrees_of(line_slope(xn[left_idx:right_idx + 1], psn[left_idx:right_idx + 1]))
                if abs(deg - max_deg) > 10:
                    best = -1
            ts, te = max(0, idx - 5), min(n, idx + 6)
            mins = local_minima(sm[ts:te])
            if not mins:
                continue
            m = ts + mins[-1]
            left_sum = 0
            for l in range(m, 0, -1):
                if sm[l - 1] - sm[l] >= 0:
                    left_sum += 1
                else:
                    break
            right_sum = 0
            for r in range(m, n - 1):
                if sm[r + 1] - sm[r] >= 0:
                    right_sum += 1
                else:
                    break
            kl = min(left_sum + 1, idx)
            kr = min(right_sum + 1, n - 1 - idx)
            if not (kl > 0 and kr > 0 and best > 0.1 and range_ratio >= 0.4):
                continue
            fl = math.ceil(kl / 2) if kl > 5 else kl
            fr = math.ceil(kr / 2) if kr > 5 else kr
            if fl < 2 or fr < 2:
                continue
            ang_l = degrees_of(line_slope(xn[idx - fl + 1:idx + 1][::-1], an[idx - fl + 1:idx + 1][::-1]))
            ang_r = degrees_of(line_slope(xn[idx:idx + fr], an[idx:idx + fr]))
            conf_right = 1 / (1 + np.exp(-0.2 * (ang_r - 35)))
            conf_left = 1 / (1 + np.exp(-0.2 * (-ang_l - 35)))
            sharpness_norm = py_max(conf_left, conf_right)
            for k, v in zip(cols, (idx + self.offest, sharpness_norm * best, self.x[idx],
                                   self.amp[idx], left_idx, right_idx, best, m)):
                rec[k].append(v)
        df = pd.DataFrame(rec)
        df = df.loc[df.groupby(["phy_left", "phy_right"])["yvalue"].idxmin()].reset_index(drop=True)
        df = df.loc[df.groupby("peakindex")["yvalue"].idxmin()]
        return (df["selected"].tolist(), df["confidences"].tolist(), df["freq"].tolist())


# ---- pipelines ----


def run(data, detector, single=False):
    if isinstance(data, np.ndarray):
        data = data.item()
    image = data["image"]
    out = {"peaks": [], "confs": [], "freqs_list": []}
    for name in image.keys():
        record = image[name]
        peaks, confs, freqs = detector(record[0], record[1], condition_phase(record[2])).detect()
        out["peaks"].append(np.array(peaks).tolist())
        out["confs"].append(confs)
        out["freqs_list"].append(freqs)
        if single:
            return {"peaks": out["peaks"][0], "confs": confs, "freqs": freqs}
    return out


def run_single(data, single=False):
    return run(data, SingleDip, single)


def run_multi(data, single=False):
    return run(data, MultiDip, single)
