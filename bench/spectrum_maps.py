"""Acceptance of the spectroscopy-map classification: noise-only maps and maps of a sinusoidal
track, with the window gate (a track's picks follow a smooth path) and without it (every
window's fits taken as they come), and the time of a 1000 x 1000 map against a NumPy column
median of the same map.

A track is a sinusoid of the bias through the middle of the span (swing, period and phase drawn
per map) carrying a Lorentzian peak of the given half-width in rows; SNR is the peak height over
the robust standard deviation (1.4826 x MAD) of the noise. A map counts as *found* when a
sinusoid is reported within 2 % of the span (rms) of the true track, as *wrong* when another
sinusoid is reported. Track maps hold 201 frequencies x 201 bias values (a few cells repeat on
101 bias values); Rician and Student-t tracks carry 2-row peaks. Prints only; asserts nothing.

Usage: PYTHONPATH=python .venv/bin/python -m bench.spectrum_maps [--maps 40] [--noise-maps 80]
"""

import argparse
import contextlib
import io
import time

import numpy as np

from tessivar.task.spectrum_2d import pipeline

F0 = 4e9
NOISE_KINDS = ("gauss", "rician", "t1", "t2", "t3")
SPANS = (200e6, 1e9)
SIZES = ((201, 101), (401, 201))

# (noise, span, rows, bias values, half-width in rows, SNR, least share found)
TRACK_CELLS = [
    ("gauss", 1e9, 201, 201, 2, 2, 0.90),
    ("gauss", 1e9, 201, 201, 0.5, 4, 0.60),
    ("gauss", 200e6, 201, 201, 1, 3, 0.85),
    ("gauss", 200e6, 201, 201, 0.5, 6, 0.95),
    ("rician", 200e6, 201, 201, 2, 4, 0.90),
    ("t3", 200e6, 201, 201, 2, 4, 0.90),
    ("t3", 1e9, 201, 201, 2, 3, 0.85),
    # not in the acceptance: the other cells of the report, and smaller maps
    ("gauss", 1e9, 201, 201, 2, 1.5, None),
    ("gauss", 1e9, 201, 201, 6, 2, None),
    ("gauss", 1e9, 201, 201, 0.5, 3, None),
    ("gauss", 200e6, 201, 201, 1, 2, None),
    ("gauss", 1e9, 201, 101, 2, 2, None),
    ("t3", 1e9, 201, 101, 2, 3, None),
    ("rician", 200e6, 201, 201, 1, 4, None),
]


def robust_sigma(v):
    return 1.4826 * np.median(np.abs(v - np.median(v)))


def noise(rng, kind, shape):
    """Real noise of one kind; Rician noise is returned as its complex parts (the magnitude is
    taken after the signal is added)."""
    if kind == "gauss":
        return rng.normal(0, 1, shape)
    if kind == "rician":
        return rng.normal(0, 1, shape) + 1j * rng.normal(0, 1, shape)
    return rng.standard_t(int(kind[1:]), shape)


_SIGMA = {}


def noise_sigma(kind):
    """Robust standard deviation of the noise as it reaches the map (for Rician noise, of the
    magnitude of noise alone)."""
    if kind not in _SIGMA:
        sample = noise(np.random.default_rng(0), kind, 400_000)
        _SIGMA[kind] = robust_sigma(np.abs(sample) if kind == "rician" else sample)
    return _SIGMA[kind]


def one_map(rng, kind, span, n_freq, n_bias, half_width=None, snr=None):
    """``(s, volt, freq, track)``: a magnitude map over (frequency, bias) and its true track (None
    for noise alone)."""
    freq = np.linspace(F0, F0 + span, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    signal = np.zeros((n_freq, n_bias))
    track = None
    if snr is not None:
        swing = span * rng.uniform(0.1, 0.25)
        track = F0 + span / 2 + swing * np.sin(rng.uniform(3, 9) * volt + rng.uniform(0, 2 * np.pi))
        width = half_width * (freq[1] - freq[0])
        signal = snr * noise_sigma(kind) / (1 + ((freq[:, None] - track[None, :]) / width) ** 2)
    baseline = 0 if kind == "rician" else 10 * noise_sigma(kind)
    # The route takes the magnitude of the map: heavy-tailed noise below zero comes back above.
    s = np.abs(signal + baseline + noise(rng, kind, signal.shape))
    return s, volt, freq, track


def outcome(answer, track, span):
    coslines = answer[0]
    if not coslines:
        return None
    curve = np.array(coslines[0])[:, 1]
    if track is not None and np.sqrt(np.mean((curve - track) ** 2)) <= 0.02 * span:
        return "found"
    return "wrong"


@contextlib.contextmanager
def gate(on):
    kept = pipeline.track_found
    if not on:
        pipeline.track_found = lambda *args: True
    try:
        yield
    finally:
        pipeline.track_found = kept


def classify(maps, gated):
    """The outcome of every map, classified as one file of qubits."""
    with gate(gated), contextlib.redirect_stdout(io.StringIO()):
        answers = pipeline.Spectrum2DPipeline().classify_curves(
            [m[1] for m in maps], [m[2] for m in maps], [m[0] for m in maps])
    return answers


def shares(maps, span, gated):
    coslines, confs = classify(maps, gated)[:2]
    results = [outcome((c,), m[3], span) for c, m in zip(coslines, maps)]
    n = len(maps)
    found = sum(r == "found" for r in results) / n
    wrong = sum(r == "wrong" for r in results) / n
    top = max((c[0] for c in confs if c), default=float("nan"))
    return found, wrong, top


def noise_table(count, seed):
    print(f"Noise only, {count} maps per cell: share of maps given a sinusoid (accept <= 2.5 %)")
    print(f"{'noise':8} {'span':>8} {'map':>9} | {'gated':>7} {'max conf':>8} | {'ungated':>7} {'max conf':>8}")
    worst = 0.0
    for kind in NOISE_KINDS:
        for span in SPANS:
            for n_freq, n_bias in SIZES:
                rng = np.random.default_rng(seed)
                maps = [one_map(rng, kind, span, n_freq, n_bias) for _ in range(count)]
                g = shares(maps, span, True)
                u = shares(maps, span, False)
                worst = max(worst, g[1])
                print(f"{kind:8} {span / 1e6:6.0f}M {n_freq:4}x{n_bias:<4} | {g[1]:7.1%} {g[2]:8.3f} |"
                      f" {u[1]:7.1%} {u[2]:8.3f}")
    print(f"worst gated cell: {worst:.1%}")


def track_table(count, seed):
    print(f"\nTracks, {count} maps per cell: found / wrong sinusoid (accept wrong <= 5 %)")
    print(f"{'noise':8} {'span':>6} {'map':>9} {'hw':>4} {'SNR':>4} | {'gated':>13} | {'ungated':>13} | goal")
    for kind, span, n_freq, n_bias, half_width, snr, goal in TRACK_CELLS:
        rng = np.random.default_rng(seed)
        maps = [one_map(rng, kind, span, n_freq, n_bias, half_width, snr) for _ in range(count)]
        g = shares(maps, span, True)
        u = shares(maps, span, False)
        mark = "" if goal is None else f">= {goal:.0%} {'ok' if g[0] >= goal and g[1] <= 0.05 else 'MISSED'}"
        print(f"{kind:8} {span / 1e6:4.0f}M {n_freq:4}x{n_bias:<4} {half_width:4} {snr:4} | {g[0]:5.0%} / {g[1]:5.1%} |"
              f" {u[0]:5.0%} / {u[1]:5.1%} | {mark}")


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def timing(repeat, seed):
    print("\n1000 x 1000 map: classification time over a NumPy column median (accept <= 8)")
    rng = np.random.default_rng(seed)
    for label, kwargs in (("track", dict(half_width=2, snr=4)), ("noise", {})):
        s, volt, freq, _ = one_map(rng, "gauss", 1e9, 1000, 1000, **kwargs)
        median = best_time(lambda: np.median(s, axis=0), repeat)
        times = {}
        for gated in (True, False):
            def run():
                with gate(gated), contextlib.redirect_stdout(io.StringIO()):
                    pipeline.Spectrum2DPipeline().classify_single_curves(volt, freq, s)
            times[gated] = best_time(run, repeat)
        print(f"{label:6} median {median * 1e3:6.1f} ms | gated {times[True] * 1e3:6.1f} ms"
              f" ({times[True] / median:4.1f}x) | ungated {times[False] * 1e3:6.1f} ms"
              f" ({times[False] / median:4.1f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", type=int, default=40, help="maps per track cell")
    parser.add_argument("--noise-maps", type=int, default=80, help="maps per noise cell")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", choices=("noise", "tracks", "timing"))
    args = parser.parse_args()
    if args.only in (None, "noise"):
        noise_table(args.noise_maps, args.seed)
    if args.only in (None, "tracks"):
        track_table(args.maps, args.seed)
    if args.only in (None, "timing"):
        timing(args.repeat, args.seed)


if __name__ == "__main__":
    main()
