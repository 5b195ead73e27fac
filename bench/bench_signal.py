"""Time the signal kernels against the NumPy/SciPy calls they replace; prints SciPy/core ratios.

Run after `make test`: .venv/bin/python -m bench.bench_signal
"""

import timeit

import numpy as np
import scipy.signal as ss
from scipy.interpolate import interp1d

from tessivar._core import signal as ks


def ratio(label, ours, ref, number=200):
    t_ours = min(timeit.repeat(ours, number=number, repeat=5)) / number
    t_ref = min(timeit.repeat(ref, number=number, repeat=5)) / number
    print(f"{label:<28} core {t_ours * 1e6:9.1f} us   scipy {t_ref * 1e6:9.1f} us   ratio {t_ref / t_ours:6.1f}x")


def main():
    rng = np.random.default_rng(0)
    for n in (50, 200, 1000):
        x = np.linspace(0, 40e-6, n)
        y = np.exp(-x / 12e-6) * np.cos(2 * np.pi * 2e5 * x) + 0.02 * rng.standard_normal(n)
        b, a = ss.butter(3, 0.1)
        xn = np.linspace(x.min(), x.max(), 2 * n)
        print(f"-- row of {n} samples")
        ratio("butter(3, 0.1)", lambda: ks.butter_lowpass(3, 0.1), lambda: ss.butter(3, 0.1))
        ratio("filtfilt", lambda: ks.filtfilt(b, a, y), lambda: ss.filtfilt(b, a, y))
        ratio("rfft", lambda: ks.rfft(y), lambda: np.fft.rfft(y))
        ratio("hilbert", lambda: ks.hilbert(y), lambda: ss.hilbert(y))
        ratio("detrend linear", lambda: ks.detrend(y, "linear"), lambda: ss.detrend(y, type="linear"))
        ratio("interp1d cubic (2n points)", lambda: ks.CubicInterpolator(x, y)(xn),
              lambda: interp1d(x, y, kind="cubic")(xn))
        ratio("polyfit deg 2", lambda: ks.polyfit(x, y, 2), lambda: np.polyfit(x, y, 2))
        ratio("std", lambda: ks.std(y), lambda: np.std(y))
    # Lengths with a large prime factor go through Bluestein's algorithm.
    for n in (20011, 2 * 20011, 1 << 15):
        y = rng.standard_normal(n)
        print(f"-- row of {n} samples")
        ratio("rfft", lambda: ks.rfft(y), lambda: np.fft.rfft(y), number=20)
        ratio("hilbert", lambda: ks.hilbert(y), lambda: ss.hilbert(y), number=20)


if __name__ == "__main__":
    main()
