"""The power-shift dip search written the NumPy/SciPy way, row by row.

The reference for the core's row loop: the bench times it against the installed package and
the tests compare the two on synthetic maps. Returns the accepted dips as (rows, columns,
confidences) before the segment walks, which both sides share.
"""

import numpy as np
from scipy.signal import butter, detrend, filtfilt, find_peaks

B, A = butter(4, 0.5, btype="low", analog=False)


def trim(x, y, z):
    n = len(x)
    if n <= 1:
        return 0, x, y, z
    y_same = np.diff(y) == 0
    first_false = int(np.argmax(~y_same)) if (~y_same).any() else len(y_same)
    rev = y_same[::-1]
    last_false_from_end = int(np.argmax(~rev)) if (~rev).any() else len(rev)
    start = 0 if first_false == 0 else first_false + 1
    end = n - 1 if last_false_from_end == 0 else n - last_false_from_end - 2
    start = max(0, min(start, n - 1))
    end = max(start, min(end, n - 1))
    return start, x[start:end + 1], y[start:end + 1], z[start:end + 1]


def smooth(y):
    if len(y) < 16:
        ext = np.concatenate([y, np.full(16 - len(y), y[-1])])
        return filtfilt(B, A, ext)[: len(y)]
    return filtfilt(B, A, y)


def normalize(y):
    return (y - np.min(y)) / (np.max(y) - np.min(y))


def walk(y, idx, left_sign, right_sign):
    left = 0.0
    for l in range(idx, 0, -1):
        step = left_sign * (y[l - 1] - y[l])
        if not step >= 0:
            break
        left += step
    right = 0.0
    for r in range(idx, len(y) - 1):
        step = right_sign * (y[r + 1] - y[r])
        if not step >= 0:
            break
        right += step
    return left, right


def slope_score(x_cut, phi_cut):
    try:
        slope = np.polyfit(x_cut, phi_cut, 1)[0]
    except np.linalg.LinAlgError:
        return 0.0
    angle = np.degrees(np.arctan(slope))
    if angle >= 0:
        return np.exp(-((angle - 90) ** 2) / (2 * 50**2))
    if angle < 0:
        return np.exp(-((angle + 90) ** 2) / (2 * 50**2))
    return 0.0


def phase_height(phi, idx, phi_cut):
    if np.all(phi_cut[:-1] > phi_cut[1:]):
        return sum(walk(phi, idx, 1, -1))
    if np.all(phi_cut[:-1] < phi_cut[1:]):
        return sum(walk(phi, idx, -1, 1))
    left, right = phi[idx - 1] - phi[idx], phi[idx + 1] - phi[idx]
    if left >= 0 and right >= 0:
        lw, rw = walk(phi, idx, 1, 1)
        return max(lw, rw)
    if left <= 0 and right <= 0:
        lw, rw = walk(phi, idx, -1, -1)
        return max(lw, rw)
    return 0.0


def dip_rows(freq, magnitude, phase):
    """magnitude, phase: F x P. Returns (rows, columns, confidences)."""
    rows, columns, confs = [], [], []
    if phase.shape[1] == 0:
        return rows, columns, confs
    phy = np.unwrap(phase, axis=-1)
    if not np.isfinite(phy).all():
        phy = np.nan_to_num(phy, nan=0.0, posinf=0.0, neginf=0.0)
    phy = detrend(phy, axis=-1, type="linear")
    for j in range(phase.shape[1]):
        offset, f, a, p = trim(freq, magnitude[:, j], phy[:, j])
        amp = smooth(a)
        if len(amp) < 3:
            continue
        peaks, _ = find_peaks(-amp, prominence=np.std(-amp) / 10)
        z = np.abs((amp - np.mean(amp)) / np.std(amp))
        passing = [i for i in peaks if z[i] >= 1]
        if not passing:
            continue
        idx = int(passing[0])
        amp_height = max(walk(amp, idx, 1, 1))
        start, end = max(0, idx - 1), min(len(amp) - 1, idx + 1)
        phi_cut, x_cut = normalize(p[start:end + 1]), normalize(f[start:end + 1])
        score = slope_score(x_cut, phi_cut)
        phy_ratio = phase_height(p, idx, phi_cut) / (np.max(p) - np.min(p))
        amp_ratio = amp_height / (np.max(amp) - np.min(amp))
        if not (phy_ratio > 0.5 and amp_ratio > 0.5 and np.max(amp) - np.min(amp) > 10):
            continue
        conf = (1 / (1 + np.exp(-10 * (phy_ratio - 0.3)))) * (1 / (1 + np.exp(-10 * (amp_ratio - 0.3)))) * score
        rows.append(j)
        columns.append(idx + offset)
        confs.append(conf)
    return rows, columns, confs
