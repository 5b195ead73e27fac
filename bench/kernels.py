"""Time the detector kernels against the NumPy/SciPy calls they stand for; prints reference/core ratios.

Run after `make test`: .venv/bin/python -m bench.kernels
"""

import timeit

import numpy as np
from scipy import ndimage, signal

from tessivar._core import arrays as ka
from tessivar._core import peaks as kp
from tessivar._core import signal as ks
from tessivar._core import smoothing as km


def ratio(label, ours, ref):
    number = max(1, int(0.02 / max(min(timeit.repeat(ref, number=1, repeat=3)), 1e-7)))
    t_ours = min(timeit.repeat(ours, number=number, repeat=5)) / number
    t_ref = min(timeit.repeat(ref, number=number, repeat=5)) / number
    print(f"{label:<34} core {t_ours * 1e6:9.1f} us   ref {t_ref * 1e6:9.1f} us   ratio {t_ref / t_ours:6.1f}x")


def dips(n, rng):
    x = np.linspace(-1, 1, n)
    return 1 - 0.5 * np.exp(-((x - 0.3) / 0.05) ** 2) + 0.02 * rng.standard_normal(n)


def rows(n, rng):
    y = dips(n, rng)
    # the tasks look for peaks on smoothed curves: a Gaussian (spectrum) or moving averages (dips)
    smooth = ndimage.gaussian_filter(y, 2)
    neg = -smooth
    prom = np.std(neg) / 10
    phase = np.angle(np.exp(1j * np.cumsum(0.3 * rng.standard_normal(n))))
    box = np.ones(3) / 3
    print(f"-- row of {n} samples")
    ratio("find_peaks(prominence)", lambda: kp.find_peaks(neg, prominence=prom),
          lambda: signal.find_peaks(neg, prominence=prom))
    ratio("find_peaks(prominence,width,rel)",
          lambda: kp.find_peaks(smooth, prominence=0.1, width=(0.1, None), rel_height=0.5),
          lambda: signal.find_peaks(smooth, prominence=0.1, width=(0.1, None), rel_height=0.5))
    ratio("find_peaks(prominence) raw noise", lambda: kp.find_peaks(-y, prominence=prom),
          lambda: signal.find_peaks(-y, prominence=prom))
    pk = signal.find_peaks(neg)[0]
    ratio("peak_widths", lambda: kp.peak_widths(neg, pk), lambda: signal.peak_widths(neg, pk))
    ratio("argrelmax(order 3)", lambda: kp.argrelmax(y, order=3), lambda: signal.argrelmax(y, order=3))
    ratio("gaussian_filter(sigma 2)", lambda: km.gaussian_filter(y, 2), lambda: ndimage.gaussian_filter(y, 2))
    ratio("pad reflect + convolve valid", lambda: km.convolve(km.pad(y, 1, "reflect"), box, "valid"),
          lambda: np.convolve(np.pad(y, 1, mode="reflect"), box, mode="valid"))
    ratio("unwrap", lambda: ka.unwrap(phase), lambda: np.unwrap(phase))
    ratio("nan_to_num", lambda: ka.nan_to_num(phase), lambda: np.nan_to_num(phase, nan=0.0, posinf=0.0, neginf=0.0))
    ratio("gradient", lambda: ka.gradient(y), lambda: np.gradient(y))
    ratio("percentile(95)", lambda: ka.percentile(y, 95), lambda: np.percentile(y, 95))
    ratio("corrcoef(x, y)[0, 1]", lambda: ka.corrcoef(y, phase), lambda: np.corrcoef(y, phase))


def maps(rng):
    m = rng.standard_normal((100, 400))
    phase = np.angle(np.exp(1j * np.cumsum(0.3 * rng.standard_normal((100, 400)), axis=1)))
    img = (rng.random((100, 400)) * 255).astype(np.uint8)
    print("-- map of 100 x 400")
    ratio("gaussian_filter(sigma 1)", lambda: km.gaussian_filter(m, 1), lambda: ndimage.gaussian_filter(m, 1))
    ratio("gaussian_filter(sigma 2) uint8", lambda: km.gaussian_filter(img, 2), lambda: ndimage.gaussian_filter(img, 2))
    ratio("unwrap (last axis)", lambda: ka.unwrap(phase), lambda: np.unwrap(phase))
    ratio("gradient (both axes)", lambda: ka.gradient(m), lambda: np.gradient(m))


def small(rng):
    print("-- small calls")
    p = rng.standard_normal(9)
    ratio("roots (degree 8)", lambda: ks.roots(p), lambda: np.roots(p))
    clouds = rng.standard_normal((2, 500))
    c = np.cov(clouds)
    ratio("cov (2 x 500)", lambda: ka.cov(clouds), lambda: np.cov(clouds))
    ratio("inv (2 x 2)", lambda: ka.inv(c), lambda: np.linalg.inv(c))
    ratio("round 4 places", lambda: ka.round_half_even(0.123456, 4), lambda: round(0.123456, 4))


def main():
    rng = np.random.default_rng(0)
    for n in (101, 1000, 10000):
        rows(n, rng)
    maps(rng)
    small(rng)


if __name__ == "__main__":
    main()
