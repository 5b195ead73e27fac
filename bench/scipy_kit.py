"""The time-domain fitters done the SciPy way, as the reference the benchmarks compare with.

Same algorithms and settings as the compiled kit (basin hopping with Nelder-Mead local
steps and a bounds accept test, bounded least squares for randomized benchmarking), written
directly on NumPy and SciPy. Each class exposes the kit's fit members and return tuples.
"""

import numpy as np
from scipy import optimize, signal
from scipy.interpolate import interp1d


class _Bounds:
    def __init__(self, xmin, xmax):
        self.xmin = np.array(xmin)
        self.xmax = np.array(xmax)

    def __call__(self, **kwargs):
        x = kwargs["x_new"]
        return bool(np.all(x <= self.xmax)) and bool(np.all(x >= self.xmin))


def _bh(cost, x0, niter, args, bounds=None):
    return optimize.basinhopping(
        cost, x0, niter=niter,
        minimizer_kwargs={"method": "Nelder-Mead", "args": args},
        accept_test=bounds,
    )


def _smooth(y, f0):
    b, a = signal.butter(3, f0)
    return signal.filtfilt(b, a, y)


def _fourier(x, y):
    y = signal.detrend(y, type="constant")
    sample = (np.max(x) - np.min(x)) / (len(x) - 1)
    yt = np.fft.rfft(y.astype(float))
    w = np.fft.rfftfreq(len(y), sample)
    return np.abs(w[np.argmax(np.abs(yt))])


def _envelope_hilbert(y):
    ym = signal.detrend(y, type="constant")
    yh = signal.hilbert(ym)
    return np.abs(ym + 1j * yh) + np.mean(y)


def _interpolate(x, y, num_points):
    x_new = np.linspace(x.min(), x.max(), len(x) * num_points)
    return x_new, interp1d(x, y, kind="cubic")(x_new)


def _guess_exp(x, y, gauss):
    ymin = np.min(y)
    y_offset = (y - ymin) + 1e-10
    y_norm = y_offset / np.max(y_offset)
    mask = y_norm > 0.05
    if np.sum(mask) < 3:
        mask = y_norm > 0.01
    try:
        log_y = np.log(np.clip(y_norm[mask], 1e-10, np.inf))
        a = np.polyfit(x[mask], log_y, 2 if gauss else 1)
        if gauss:
            return [np.maximum(np.exp(a[2]), 1e-10), ymin, -a[1], -a[0]]
        return [np.maximum(np.exp(a[1]), 1e-10), ymin, -a[0]]
    except Exception:
        return [0.5, ymin, 0.001, 0.001] if gauss else [0.5, ymin, 0.001]


def _exp_model(x, p, gauss):
    if gauss:
        A, B, T1, T2 = p
        return A * np.exp(-T2 * x**2 - x * T1) + B
    A, B, T1 = p
    return A * np.exp(-x * T1) + B


def _fit_exp(x, y, gauss):
    cost = lambda p, x, y: np.sum((_exp_model(x, p, gauss) - y) ** 2)
    return _bh(cost, _guess_exp(x, y, gauss), 500, (x, y))


def _guess_cos(x, y):
    y = np.asarray(y)
    cg = np.mean(y)
    return np.max(np.abs(y - cg)), cg, _fourier(np.asarray(x), y), 0


class Rabi_Fit:
    """Rabi (and Ramsey) fitter; parameters [A, B, T1, w, phi]."""

    def __init__(self, responsetime=100, T1=20000, phi=np.pi / 2, funcname=None,
                 envelopemethod=None):
        self.T1 = T1
        self.phi = phi
        self.funcname = funcname
        self.envelopemethod = envelopemethod

    @staticmethod
    def func_Rabi(x, paras):
        A, B, T1, w, phi = paras
        return A * np.exp(-x / T1) * np.cos(2 * np.pi * w * x + phi) + B

    def errRabi(self, paras, x, y):
        return np.sum((self.func_Rabi(x, paras) - y) ** 2)

    def fitRabi(self, x, y):
        x_interp, y_interp = _interpolate(x, y, 2)
        out = _envelope_hilbert(y_interp)
        res_exp = _fit_exp(x_interp[5:-5], out[5:-5], self.funcname == "gauss")
        A, B, rate = res_exp.x
        T1 = 1 / rate if self.T1 is None else self.T1
        _, _, w, _ = _guess_cos(x_interp, y_interp)
        amp = (np.max(y_interp) - np.min(y_interp)) / 2
        if not abs(A - amp) < 0.1 * amp:
            A = amp
        mean = np.mean(y_interp)
        if not abs(B - mean) < 0.1 * mean:
            B = mean
        bounds = _Bounds([0, -np.inf, 100, 0, 0], [np.inf, np.inf, 100000.0, 1.5 * w, 2 * np.pi])
        res = _bh(self.errRabi, [A, B, T1, w, self.phi], 30, (x_interp, y_interp), bounds)
        return res, self.func_Rabi, x, y, x_interp, y_interp


class T2_Fit:
    """T2 fitter with the "gauss" decay; parameters [A, B, T1, T2, w, phi]."""

    def __init__(self, responsetime=100, T1=35000, phi=0, funcname=None, envelopemethod=None):
        self.T1 = T1
        self.phi = phi
        self.funcname = funcname
        self.envelopemethod = envelopemethod

    @staticmethod
    def func_T2(x, para):
        A, B, T1, T2, w, phi = para
        return A * np.exp(-((x / T2) ** 2) - (x / T1) / 2) * np.cos(2 * np.pi * w * x + phi) + B

    def errT2(self, para, x, y):
        return np.sum((self.func_T2(x, para) - y) ** 2)

    def fitT2(self, x, y):
        x_interp, y_interp = _interpolate(x, y, 2)
        ymean, ymax, ymin = np.mean(y), np.max(y), np.min(y)
        strong = np.sum(np.abs(y - ymean) > 0.05 * (ymax - ymin))
        d = strong + int(0.1 * len(y)) if 0.9 * len(y) > strong else len(y)
        out = _envelope_hilbert(y_interp)
        A, B, lin, quad = _fit_exp(x_interp[5:-5], out[5:-5], self.funcname == "gauss").x
        T1 = 1 / lin / 2 if self.T1 is None else self.T1
        T2 = np.sqrt(np.abs(1 / quad))
        _, _, w, _ = _guess_cos(x_interp, y_interp)
        ref = x_interp[d - 1]
        if T2 > 0.8 * ref:
            T2 = 0.37 * ref
        amp = (np.max(y_interp) - np.min(y_interp)) / 2
        if not abs(A - amp) < 0.1 * amp:
            A = amp
        bounds = _Bounds([0, -np.inf, 0, 0, 0, -np.pi],
                         [np.inf, np.inf, 100000, 100000, 1.5 * w, np.pi])
        res = _bh(self.errT2, [A, B, T1, T2, w, self.phi], 50, (x_interp, y_interp), bounds)
        return res, self.func_T2, x, y, x_interp, y_interp


class T1_Fit:
    """T1 fitter; parameters [A, T1, B], the offset scaled by b_lim."""

    def __init__(self, T1_limt=100000.0, b_lim=0.0):
        self.T1_limt = T1_limt
        self.b_lim = b_lim

    def func(self, x, paras):
        A, T1, B = paras
        return A * np.exp(-x / T1) + B * self.b_lim

    def errT1(self, paras, x, y):
        return np.sum((self.func(x, paras) - y) ** 2)

    def guessT1(self, x, y):
        A = np.max(y)
        y = _smooth(y / A, 0.25)
        B = np.min(y)
        y = np.clip(y - np.min(y), 1e-10, np.inf)
        a = np.polyfit(x, np.log(y), 1)
        T1 = abs(1 / a[0]) if abs(1 / a[0]) < self.T1_limt else 0.99 * self.T1_limt
        return [A, T1, B]

    def fitT1(self, x, y, s=None):
        bounds = _Bounds([0.95, 0, 0], [1.1, self.T1_limt, self.b_lim])
        res = _bh(self.errT1, self.guessT1(x, y), 50, (x, y), bounds)
        return res, self.func, 0


class RB_Fit:
    """Randomized-benchmarking fitter; parameters [A, B, p]."""

    def __init__(self, A=None, B=None):
        self.A = A
        self.B = B

    def func_rb(self, x, paras):
        A, B, p = paras
        if self.B is not None:
            B = self.B
        return A * p**x + B

    def err(self, paras, x, y):
        return self.func_rb(x, paras) - y

    def guess(self, x, y):
        B = np.min(y) if self.B is None else self.B
        y_shift = np.clip(y - B, 1e-10, None)
        mask = y_shift > 0.05 * np.max(y_shift)
        if np.sum(mask) < 5:
            mask = np.ones_like(y, dtype=bool)
        try:
            a = np.polyfit(x[mask], np.log(y_shift[mask]), 1)
            p = np.clip(np.exp(a[0]), 1e-06, 1.05)
        except Exception:
            p = 0.99
        return np.max(y_shift) / p ** np.min(x), B, p

    def fitRB(self, x, y):
        p0 = self.guess(x, y)
        if not np.all(np.isfinite(self.err(p0, x, y))):
            p0 = [0.5, np.mean(y), 0.98]
        res = optimize.least_squares(self.err, p0, args=(x, y),
                                     bounds=([0, -np.inf, 0], [np.inf, np.inf, 1.1]),
                                     ftol=1e-10, xtol=1e-10)
        return res, self.func_rb
