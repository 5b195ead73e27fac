"""NumPy/SciPy reference of the fitting kit, written from its description.

Used as the oracle of the kit tests and as the comparison of bench/fits.py. It
follows the same mended behaviour as the kit: the Hilbert envelope is the
modulus of the analytic signal plus the mean.
"""

import numpy as np
from scipy import interpolate as sp_interpolate
from scipy import signal
from scipy.optimize import basinhopping, least_squares


class Bounds:
    def __init__(self, xmax, xmin):
        self.xmax = np.array(xmax)
        self.xmin = np.array(xmin)

    def __call__(self, **kwargs):
        x = kwargs["x_new"]
        return bool(np.all(x <= self.xmax)) and bool(np.all(x >= self.xmin))


def bh(cost, p0, niter, args, bounds=None, rng=None):
    kw = {"method": "Nelder-Mead", "args": args}
    return basinhopping(cost, p0, niter=niter, minimizer_kwargs=kw, accept_test=bounds, rng=rng)


# Conditioning ---------------------------------------------------------------------------------

def space(y):
    ymean, ymax, ymin = np.mean(y), np.max(y), np.min(y)
    d = y[np.abs(y - ymean) > 0.05 * (ymax - ymin)]
    return len(d) + int(len(y) * 0.1) if 0.9 * len(y) > len(d) else len(y)


def smooth(y, f0=0.1):
    b, a = signal.butter(3, f0)
    return signal.filtfilt(b, a, y)


def fourier(x, y):
    y = signal.detrend(y, type="constant")
    n = len(y)
    sample = (np.max(x) - np.min(x)) / (len(x) - 1)
    ynew = np.concatenate([y * signal.get_window("boxcar", n), np.zeros(0)])
    w = np.fft.rfftfreq(len(ynew), sample)
    yt = np.fft.rfft(ynew)
    return np.abs(w[np.argmax(np.abs(yt))]), w, yt


def envelope(y, rc=100):
    out = np.zeros(len(y))
    out[0] = abs(y[0])
    for j in range(1, len(y)):
        out[j] = abs(y[j]) if abs(y[j]) > out[j - 1] else out[j - 1] * rc / (rc + 1)
    return out


def envelope_hilbert(y):
    ym = signal.detrend(y, type="constant")
    return np.abs(signal.hilbert(ym)) + np.mean(y)


def densify(x, y, num_points=2):
    x_new = np.linspace(x.min(), x.max(), len(x) * num_points)
    return x_new, sp_interpolate.interp1d(x, y, kind="cubic")(x_new)


# Decay -----------------------------------------------------------------------------------------

def exp_model(x, p):
    if len(p) == 4:
        return p[0] * np.exp(-p[3] * x ** 2 - x * p[2]) + p[1]
    A, B, T1 = p
    return A * np.exp(-x * T1) + B


def exp_cost(p, x, y):
    return np.sum((exp_model(x, p) - y) ** 2)


def guess_exp(x, y, gauss, revision):
    ymin = np.min(y)
    deg = 2 if gauss else 1
    if revision != "B":
        yp = y - ymin
        mask = yp > 0.05 * np.max(yp)
        a = np.polyfit(x[mask], np.log(yp[mask]), deg)
        return [np.exp(a[-1]), ymin, -a[-2], -a[0]] if gauss else [np.exp(a[1]), ymin, -a[0]]
    yo = (y - ymin) + 1e-10
    yn = yo / np.max(yo)
    mask = yn > 0.05
    if np.sum(mask) < 3:
        mask = yn > 0.01
    try:
        log_y = np.log(np.clip(yn[mask], 1e-10, np.inf))
        a = np.polyfit(x[mask], log_y, deg)
        amp = np.maximum(np.exp(a[-1]), 1e-10)
        return [amp, ymin, -a[1], -a[0]] if gauss else [amp, ymin, -a[0]]
    except Exception:
        return [0.5, ymin, 0.001, 0.001] if gauss else [0.5, ymin, 0.001]


def fit_exp(x, y, gauss, revision, niter=500):
    return bh(exp_cost, guess_exp(x, y, gauss, revision), niter, (x, y))


# Cosine ----------------------------------------------------------------------------------------

def cos_model(x, p):
    A, C, W, phi = p
    return A * np.cos(2 * np.pi * W * x + phi) + C


def cos_cost(p, x, y, kind):
    r = cos_model(x, p) - y
    return np.sum(r ** 2) if kind == "bh" else r


def guess_cos(x, y):
    x, y = np.array(x), np.array(y)
    Cg = np.mean(y)
    return np.max(np.abs(y - Cg)), Cg, fourier(x, y)[0], 0


def polish_cos(x, y, p0):
    return least_squares(cos_cost, p0, args=(x, y, "ls"))


def fit_cos(x, y, phi=None, niter=80):
    Ag, Cg, Wg, phig = guess_cos(x, y)
    if phi is not None:
        phig = phi
    bounds = Bounds(xmin=[-np.inf, -np.inf, 0, -np.pi], xmax=[np.inf, np.inf, 1.5 * Wg, np.pi])
    res = bh(cos_cost, (Ag, Cg, Wg, phig), niter, (x, y, "bh"), bounds)
    return polish_cos(x, y, res.x)


# T1 --------------------------------------------------------------------------------------------

def t1_model(x, p, b_lim=0.0):
    A, T1, B = p
    return A * np.exp(-x / T1) + B * b_lim


def t1_cost(p, x, y, b_lim=0.0):
    return np.sum((t1_model(x, p, b_lim) - y) ** 2)


def guess_t1(x, y, T1_limt=100000.0, revision="C"):
    if revision == "B":
        y_max = np.max(y)
        yn = y / y_max
        yo = yn - np.min(yn) + 1e-10
        y_log = np.log(np.clip(smooth(yo, 0.25), 1e-10, np.inf))
        try:
            a = np.polyfit(x, y_log, 1)
            return [np.exp(a[1]), np.minimum(np.abs(1 / a[0]), 0.99 * T1_limt), np.min(y) / y_max]
        except Exception:
            idx = np.argmin(np.abs(yn - 0.5))
            return [1.0, x[idx] if idx < len(x) else 0.1 * x[-1], 0.0]
    A = np.max(y)
    y = smooth(y / A, 0.25)
    B = np.min(y)
    y = y - np.min(y)
    if revision == "C":
        y = np.clip(y, 1e-10, np.inf)
    with np.errstate(divide="ignore"):
        a = np.polyfit(x, np.log(y), 1)
        inv = np.abs(1 / a[0])
    T1 = inv if inv < T1_limt else 0.99 * T1_limt
    return [A, T1, B]


def fit_t1(x, y, T1_limt=100000.0, b_lim=0.0, niter=50, revision="C"):
    p0 = guess_t1(x, y, T1_limt, revision)
    bounds = Bounds(xmin=[0.95, 0, 0], xmax=[1.1, T1_limt, b_lim])
    return bh(t1_cost, p0, niter, (x, y, b_lim), bounds)


# T2, T2 envelope, Rabi -------------------------------------------------------------------------

def t2_model(x, p):
    A, B, T1, T2, w, phi = p
    return A * np.exp(-(x / T2) ** 2 - (x / T1) / 2) * np.cos(2 * np.pi * w * x + phi) + B


def t2_cost(p, x, y):
    return np.sum((t2_model(x, p) - y) ** 2)


def guess_t2(x, y_new, y, T1=35000, revision="B", niter=500):
    A, B, r1, r2 = fit_exp(x[5:-5], y_new[5:-5], True, revision, niter).x
    T1s = 1 / r1 / 2 if T1 is None else T1
    return A, B, T1s, np.sqrt(np.abs(1 / r2)), guess_cos(x, y)[2], 0


def fit_t2(x, y, T1=35000, phi=0, hilbert=True, niter=50, exp_niter=500):
    xi, yi = densify(x, y)
    d = space(y)
    out = envelope_hilbert(yi) if hilbert else envelope(yi)
    A, B, T1s, T2s, w, _ = guess_t2(xi, out, yi, T1, niter=exp_niter)
    if T2s > 0.8 * xi[d - 1]:
        T2s = 0.37 * xi[d - 1]
    amp = (np.max(yi) - np.min(yi)) / 2
    if not abs(A - amp) < 0.1 * amp:
        A = amp
    bounds = Bounds(xmin=[0, -np.inf, 0, 0, 0, -np.pi],
                    xmax=[np.inf, np.inf, 100000, 100000, 1.5 * w, np.pi])
    res = bh(t2_cost, (A, B, T1s, T2s, w, phi), niter, (xi, yi), bounds)
    return res, xi, yi


def t2_envelope_model(x, p):
    A, B, T1, T2 = p
    return A * np.exp(-(x / T2) ** 2 - (x / T1) / 2) + B


def t2_envelope_cost(p, x, y):
    return np.sum((t2_envelope_model(x, p) - y) ** 2)


def guess_t2_envelope(x, y, revision="B", niter=500):
    A, B, r1, r2 = fit_exp(x, y, True, revision, niter).x
    return A, B, 1 / r1 / 2, np.sqrt(np.abs(1 / r2))


def fit_t2_envelope(x, y, niter=80, revision="B", exp_niter=500):
    bounds = Bounds(xmin=[0, -np.inf, 0, 0], xmax=[np.inf, np.inf, 100000, 100000])
    return bh(t2_envelope_cost, guess_t2_envelope(x, y, revision, exp_niter), niter, (x, y), bounds)


def rabi_model(x, p):
    A, B, T1, w, phi = p
    return A * np.exp(-x / T1) * np.cos(2 * np.pi * w * x + phi) + B


def rabi_cost(p, x, y):
    return np.sum((rabi_model(x, p) - y) ** 2)


def guess_rabi(x, y_new, y, T1=20000, revision="B", niter=500):
    A, B, rate = fit_exp(x[5:-5], y_new[5:-5], False, revision, niter).x
    return A, B, 1 / rate if T1 is None else T1, guess_cos(x, y)[2], 0


def fit_rabi(x, y, T1=20000, phi=np.pi / 2, hilbert=True, niter=30, exp_niter=500):
    xi, yi = densify(x, y)
    out = envelope_hilbert(yi) if hilbert else envelope(yi)
    A, B, T1s, w, _ = guess_rabi(xi, out, yi, T1, niter=exp_niter)
    amp = (np.max(yi) - np.min(yi)) / 2
    if not abs(A - amp) < 0.1 * amp:
        A = amp
    if not abs(B - np.mean(yi)) < 0.1 * np.mean(yi):
        B = np.mean(yi)
    bounds = Bounds(xmin=[0, -np.inf, 100, 0, 0], xmax=[np.inf, np.inf, 100000.0, 1.5 * w, 2 * np.pi])
    res = bh(rabi_cost, (A, B, T1s, w, phi), niter, (xi, yi), bounds)
    return res, xi, yi


# Randomized benchmarking -----------------------------------------------------------------------

def rb_model(x, p, B_fixed=None):
    A, B, p_ = p
    if B_fixed is not None:
        B = B_fixed
    return A * p_ ** x + B


def rb_err(p, x, y, B_fixed=None):
    return rb_model(x, p, B_fixed) - y


def guess_rb(x, y, B_fixed=None):
    B = np.min(y) if B_fixed is None else B_fixed
    ys = np.clip(y - B, 1e-10, None)
    mask = ys > 0.05 * np.max(ys)
    if np.sum(mask) < 5:
        mask = np.ones_like(y, dtype=bool)
    try:
        a = np.polyfit(x[mask], np.log(ys[mask]), 1)
        p = np.clip(np.exp(-(-a[0])), 1e-06, 1.05)
    except Exception:
        p = 0.99
    return np.max(ys) / p ** np.min(x), B, p


def fit_rb(x, y, B_fixed=None):
    p0 = guess_rb(x, y, B_fixed)
    if not np.all(np.isfinite(rb_err(p0, x, y, B_fixed))):
        p0 = [0.5, np.mean(y), 0.98]
    return least_squares(rb_err, p0, args=(x, y, B_fixed), bounds=([0, -np.inf, 0], [np.inf, np.inf, 1.1]),
                         ftol=1e-10, xtol=1e-10)


def r_squared(y, fit):
    ss_tot = np.sum((y - np.mean(y)) ** 2)
    return 0.0 if ss_tot <= 0 else 1 - np.sum((y - fit) ** 2) / ss_tot
