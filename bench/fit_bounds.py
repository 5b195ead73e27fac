"""Where the time-domain fits' documented behaviour stops holding, measured on noise draws.

Prints one table per probe, each row a setting with the number of draws whose answer misses
the true value by more than the given share, the range of the answers and the median R²:

- t1fit against the signal's scale (x1 down to x0.001, the noise scaled with it);
- t1fit on rising recoveries (the ground-state population, a readout in mV), on slow falls
  with one late glitch and on noise-free slow recoveries; t2fit on the ground-state population
  of echoes;
- t2fit against the signal's scale, and on several ordinary echoes in µs and in ns;
- rabi on curves whose decay lies outside the T1 trials its search keeps (100 to 100,000);
- the spread of answers to one file analysed again and again with the search unseeded, as
  repeated posts to the service are (rabicospeak's first peak too).

Every noise draw and search seed is fixed, so two runs print the same tables. Prints only.

Usage (after `make install`): .venv/bin/python -m bench.fit_bounds [--draws 20]
"""

import argparse
import contextlib
import io

import numpy as np

from tessivar import _kit
from tessivar.task.rabi.pipeline import RabiFitPipeline
from tessivar.task.rabi_cos_peak import FirstPeakDetectPipeline
from tessivar.task.ramsy.pipeline import RamsyFitPipeline
from tessivar.task.t1 import t1fit
from tessivar.task.t1.pipeline import T1FitPipeline
from tessivar.task.t2.pipeline import T2FitPipeline


def fit(pipeline, x, amp, seed):
    """(params, R²) of one curve, the search seeded with ``seed``."""
    _kit.seed(seed)
    with contextlib.redirect_stdout(io.StringIO()):
        record = pipeline().run(np.array({"image": {"Q0": [x, amp]}}, dtype=object))
    return record["params_list"][0], record["r2_list"][0]


def draws(pipeline, x, curve, noise, index, truth, n, miss=0.25, scale=1.0):
    """(misses, lowest, highest, R² range of the misses) of parameter ``index`` over ``n``
    noise draws of ``curve`` scaled by ``scale`` (the noise with it)."""
    got, r2s = [], []
    for k in range(n):
        rng = np.random.default_rng(1000 + k)
        amp = scale * (curve + rng.normal(0, noise, x.size))
        params, r2 = fit(pipeline, x, amp, seed=k)
        got.append(params[index])
        r2s.append(r2)
    got, r2s = np.array(got), np.array(r2s)
    missed = ~(np.abs(got / truth - 1) <= miss)
    r2_missed = (r2s[missed].min(), r2s[missed].max()) if missed.any() else None
    return int(missed.sum()), got.min(), got.max(), r2_missed


def table(title, rows):
    print(f"\n{title}")
    print(f"{'setting':<46} {'misses':>8} {'lowest':>11} {'highest':>11}  R² of the misses")
    for label, n, (misses, lo, hi, r2) in rows:
        r2 = "" if r2 is None else f"{r2[0]:.3f} to {r2[1]:.3f}"
        print(f"{label:<46} {misses:>4}/{n:<3} {lo:>11.4g} {hi:>11.4g}  {r2}")


def t1_curve(x, t1):
    return 0.95 * np.exp(-x / t1) + 0.03


def t2_curve(x, t2, w, t1=60.0):
    return 0.45 * np.exp(-(x / t2) ** 2 - x / (2 * t1)) * np.cos(2 * np.pi * w * x) + 0.5


def rabi_curve(x, t1, w=0.004):
    return 0.45 * np.exp(-x / t1) * np.cos(2 * np.pi * w * x + np.pi) + 0.5


SCALES = (1.0, 0.1, 0.01, 0.003, 0.001, 0.0003)
# Ordinary echoes in µs: (T2, w in MHz, T1, scan length in T2, noise), 101 points each.
ECHOES = ((8.0, 0.5, 60.0, 2.5, 0.01), (15.0, 0.3, 80.0, 2.5, 0.01), (25.0, 0.2, 100.0, 2.5, 0.01),
          (40.0, 0.1, 150.0, 2.5, 0.01), (4.0, 1.0, 30.0, 2.5, 0.01), (30.0, 0.3, 200.0, 3.0, 0.01),
          (25.0, 0.2, 100.0, 2.5, 0.03))


def t1_scales(n):
    rows = []
    for name, x, t1 in (("README example, ns", np.linspace(0, 60000, 61), 15000.0),
                        ("T1 32.5 µs", np.linspace(0, 150, 61), 32.5),
                        ("T1 12 µs", np.linspace(0, 60, 61), 12.0)):
        for k in SCALES:
            rows.append((f"{name} x{k:g}", n,
                         draws(T1FitPipeline, x, t1_curve(x, t1), 0.01, 1, t1, n, miss=0.1, scale=k)))
    table("t1fit: T1 against the signal scale (misses: more than 10 % off)", rows)


# A recovery as clients send it: the ground-state population, a readout in mV.
RECOVERIES = (("1 - P1", lambda p: 1 - p), ("3.1 - 1.7 P1", lambda p: 3.1 - 1.7 * p),
              ("0.001 (1 - P1)", lambda p: 0.001 * (1 - p)), ("P1 (a fall)", lambda p: p))


def shot_draws(x, t1, form, n, shots=1000):
    """``draws`` of t1fit on the excited-state population of a decay measured with ``shots``
    shots per point, sent in ``form``; misses are answers more than 10 % off."""
    got, r2s = [], []
    for k in range(n):
        rng = np.random.default_rng(1000 + k)
        p1 = rng.binomial(shots, 0.95 * np.exp(-x / t1) + 0.02) / shots
        params, r2 = fit(T1FitPipeline, x, form(p1), seed=k)
        got.append(params[1])
        r2s.append(r2)
    got, r2s = np.array(got), np.array(r2s)
    missed = ~(np.abs(got / t1 - 1) <= 0.1)
    r2_missed = (r2s[missed].min(), r2s[missed].max()) if missed.any() else None
    return int(missed.sum()), got.min(), got.max(), r2_missed


def t1_recoveries(n):
    rows = []
    for points, t1 in ((61, 12.0), (21, 12.0), (301, 12.0), (61, 28.0), (61, 3.0), (61, 150.0)):
        x = np.linspace(0, 150, points)  # µs
        for label, form in RECOVERIES:
            rows.append((f"T1 {t1:g} µs, {points} points, {label}", n,
                         shot_draws(x, t1, form, n)))
    table("t1fit: rising recoveries, 0-150 µs, 1000 shots a point (misses: more than 10 % off)",
          rows)


def t1_glitches(n):
    """Slow falls (T1 2 to 10 times the scan) at 1000 shots a point with one late upward glitch
    (a sample in the last tenth raised by 0.3 or 0.6): how many the rise check sends down the
    rising path, and how many answers miss T1 by more than 25 % or by ten times."""
    print("\nt1fit: slow falls on 0-150 µs, 1000 shots a point, one late upward glitch")
    print(f"{'setting':<40} {'rising':>8} {'25 % off':>9} {'10x off':>8}")
    totals = np.zeros(3, dtype=int)
    for points in (21, 61, 101, 301):
        x = np.linspace(0, 150, points)
        for ratio in (2, 5, 10):
            for glitch in (0.3, 0.6):
                t1 = ratio * 150.0
                rng = np.random.default_rng(points * 100 + ratio * 10 + int(glitch * 10))
                rising = off = far = 0
                for k in range(n):
                    y = rng.binomial(1000, 0.95 * np.exp(-x / t1) + 0.02) / 1000
                    y[rng.integers(points - max(2, points // 10), points)] += glitch
                    rising += t1fit.rises(x, y)
                    got = fit(T1FitPipeline, x, y, seed=k)[0][1] / t1
                    off += not abs(got - 1) <= 0.25
                    far += not 0.1 < got < 10
                totals += (rising, off, far)
                print(f"{points:>4} points, T1 {ratio} x scan, glitch {glitch:<11g} {rising:>4}/{n:<3} "
                      f"{off:>5}/{n:<3} {far:>4}/{n:<3}")
    print(f"{'all':<40} {totals[0]:>8} {totals[1]:>9} {totals[2]:>8}")


def t1_slow_recoveries():
    """Noise-free recoveries 1 - P1 whose T1 is five times the scan: the answered T1 over the
    true one, by scan length and number of points (the search seeded 0)."""
    print("\nt1fit: noise-free slow recoveries 1 - (0.95 exp(-x/T1) + 0.03), T1 five times the "
          "scan: answered T1 / true T1")
    spans = (1.0, 20.0, 100.0, 60000.0)
    print(f"{'points':>8}" + "".join(f"{'scan ' + format(s, 'g'):>13}" for s in spans))
    for points in (21, 61, 101, 301):
        row = []
        for span in spans:
            x = np.linspace(0, span, points)
            t1 = 5 * span
            row.append(fit(T1FitPipeline, x, 1 - (0.95 * np.exp(-x / t1) + 0.03), seed=0)[0][1] / t1)
        print(f"{points:>8}" + "".join(f"{r:>13.3f}" for r in row))


def t2_recoveries(n):
    x = np.linspace(0, 20, 101)
    rows, below = [], []
    for t2, w in ((4.0, 0.5), (8.0, 0.5), (15.0, 0.5), (8.0, 0.0), (15.0, 0.0)):
        curve = 1 - t2_curve(x, t2, w)
        rows.append((f"1 - P1, T2 {t2:g} µs, w {w:g}", n, draws(T2FitPipeline, x, curve, 0.01, 3,
                                                                   t2, n)))
    table("t2fit: the ground-state population of echoes (misses: more than 25 % off)", rows)


def t2_scales(n):
    x = np.linspace(0, 20, 101)
    rows = [(f"README example x{k:g}", n,
             draws(T2FitPipeline, x, t2_curve(x, 8.0, 0.5), 0.01, 3, 8.0, n, scale=k))
            for k in SCALES]
    table("t2fit: T2 against the signal scale (misses: more than 25 % off)", rows)


def t2_window(n):
    """The README example (T1 30 µs, a 20 µs scan) over noise draws: T1 beside T2."""
    x = np.linspace(0, 20, 101)
    answers = np.array([fit(T2FitPipeline, x, t2_curve(x, 8.0, 0.5, 30.0) + np.random.default_rng(
        1000 + k).normal(0, 0.01, x.size), seed=k)[0] for k in range(n)])
    print(f"\nt2fit: the README example (T1 30, T2 8) over {n} noise draws: T1 from "
          f"{answers[:, 2].min():.4g} to {answers[:, 2].max():.4g}, T2 from "
          f"{answers[:, 3].min():.4g} to {answers[:, 3].max():.4g}")


def t2_echoes(n):
    rows = []
    for t2, w, t1, span, noise in ECHOES:
        x = np.linspace(0, span * t2, 101)
        curve = t2_curve(x, t2, w, t1)
        label = f"T2 {t2:g} µs, w {w:g}, {span:g} T2, noise {noise:g}"
        rows.append((f"{label}, µs", n, draws(T2FitPipeline, x, curve, noise, 3, t2, n)))
        rows.append((f"{label}, ns", n, draws(T2FitPipeline, x * 1000, curve, noise, 3, t2 * 1000, n)))
    # Scans as long as the README example's (20 µs), shorter than the longer echoes' T2.
    x = np.linspace(0, 20, 101)
    for t2, w, t1, _, noise in ECHOES[1:4]:
        curve = t2_curve(x, t2, w, t1)
        rows.append((f"T2 {t2:g} µs on 0-20 µs, µs", n, draws(T2FitPipeline, x, curve, noise, 3, t2, n)))
        rows.append((f"T2 {t2:g} µs on 0-20 µs, ns", n,
                     draws(T2FitPipeline, x * 1000, curve, noise, 3, t2 * 1000, n)))
    table("t2fit: T2 of ordinary echoes in µs and in ns (misses: more than 25 % off)", rows)


def rabi_window(n):
    x = np.linspace(0, 1000, 101)
    settings = (("none (no decay)", np.inf), ("50 ns", 50.0), ("2000 ns", 2000.0))
    routes = (("rabi", RabiFitPipeline), ("ramsy", RamsyFitPipeline))
    rows = [(f"{route}, T1 {label}", n, draws(pipeline, x, rabi_curve(x, t1), 0.01, 2, t1, n))
            for route, pipeline in routes for label, t1 in settings]
    table("rabi, ramsy: answered T1 where the decay lies outside the trials kept "
          "(misses: 25 % off)", rows)
    # How many answers the screen of the search's trials (T1 of 100 to 100,000) leaves outside.
    for route, pipeline in routes:
        for label, t1 in settings[:2]:
            outside = sum(not 100 <= fit(pipeline, x, rabi_curve(x, t1) + np.random.default_rng(
                1000 + k).normal(0, 0.01, x.size), seed=k)[0][2] <= 100_000 for k in range(n))
            print(f"{route}, T1 {label}: {outside}/{n} answers with T1 outside 100 .. 100,000")


def repeats(n):
    """One noise draw per route, analysed ``n`` times with the search seeded differently."""
    rng = np.random.default_rng(7)
    x_ns = np.linspace(0, 1000, 101)
    x_us = np.linspace(0, 20, 101)
    x_t1 = np.linspace(0, 60000, 61)
    cases = [
        ("rabi", RabiFitPipeline, x_ns, rabi_curve(x_ns, 2000.0), ("T1", 2), ("w", 3)),
        ("ramsy", RamsyFitPipeline, x_ns, rabi_curve(x_ns, 2000.0), ("T1", 2), ("w", 3)),
        ("t1fit", T1FitPipeline, x_t1, t1_curve(x_t1, 15000.0), ("T1", 1), ("A", 0)),
        ("t2fit", T2FitPipeline, x_us, t2_curve(x_us, 8.0, 0.5, 30.0), ("T1", 2), ("T2", 3)),
    ]
    files = [(name, pipeline, x, curve + rng.normal(0, 0.01, x.size), n, *params)
             for name, pipeline, x, curve, *params in cases]
    # The README's t2fit example as its block writes it (a noise draw of its own), over ten
    # times the seeds: its rare far answers show.
    readme = t2_curve(x_us, 8.0, 0.5, 30.0) + np.random.default_rng(1).normal(0, 0.01, x_us.size)
    files.append(("t2fit, README example", T2FitPipeline, x_us, readme, 10 * n, ("T1", 2),
                  ("T2", 3)))
    print("\nOne file analysed again and again, the search seeded 0 .. seeds-1: the largest "
          "difference between answers, relative to their median, and the answers within 2 % "
          "of it")
    print(f"{'route':<22} {'parameter':<10} {'lowest':>12} {'highest':>12} {'relative spread':>16}"
          f" {'within 2 %':>12}")
    for name, pipeline, x, amp, seeds, *params in files:
        answers = np.array([fit(pipeline, x, amp, seed)[0] for seed in range(seeds)])
        for label, index in params:
            column = answers[:, index]
            median = np.median(column)
            spread = (column.max() - column.min()) / abs(median)
            near = int(np.sum(np.abs(column / median - 1) <= 0.02))
            print(f"{name:<22} {label:<10} {column.min():>12.6g} {column.max():>12.6g} "
                  f"{spread:>16.2e} {near:>6}/{seeds:<5}")
        if pipeline is not T2FitPipeline:
            continue
        # Where the T2 answers beyond 2 % of the median lie.
        t2 = answers[:, 3]
        off = np.abs(t2 / np.median(t2) - 1)
        print(f"{'':<22} T2 median {np.median(t2):.4g}, within 2 %: {t2[off <= 0.02].min():.4g} to "
              f"{t2[off <= 0.02].max():.4g}; 2 to 10 % off: {int(np.sum((off > 0.02) & (off <= 0.1)))}"
              + (f" ({t2[(off > 0.02) & (off <= 0.1)].min():.4g} to "
                 f"{t2[(off > 0.02) & (off <= 0.1)].max():.4g})"
                 if np.any((off > 0.02) & (off <= 0.1)) else "")
              + f"; further: {int(np.sum(off > 0.1))}"
              + (f" ({t2[off > 0.1].min():.4g} to {t2[off > 0.1].max():.4g})"
                 if np.any(off > 0.1) else ""))


def peak_repeats(n):
    """rabicospeak's first peak, one file analysed ``n`` times with the search seeded
    differently: the README's example, and an oscillation of four periods over the scan as
    the service's ordinary files hold (1001 points)."""
    x_readme = np.linspace(0.0, 2.0, 101)
    readme = (0.4 * np.exp(-x_readme / 6) * np.cos(2 * np.pi * 0.8 * (x_readme - 0.4)) + 0.5
              + np.random.default_rng(1).normal(0, 0.01, x_readme.size))
    x_four = np.linspace(0.0, 1.0, 1001)
    four = (0.45 * np.exp(-x_four / 2) * np.cos(2 * np.pi * 4 * x_four + np.pi) + 0.5
            + np.random.default_rng(7).normal(0, 0.01, x_four.size))
    print("\nrabicospeak, one file analysed again and again, the search seeded 0 .. seeds-1: "
          "the largest difference between answers, absolute and relative to their median")
    print(f"{'file':<22} {'answer':<10} {'median':>12} {'absolute':>12} {'relative':>12}")
    for name, x, amp in (("README example", x_readme, readme), ("4 periods", x_four, four)):
        answers = []
        for seed in range(n):
            _kit.seed(seed)
            with contextlib.redirect_stdout(io.StringIO()):
                record = FirstPeakDetectPipeline().run(
                    np.array({"image": {"Q0": [x, amp]}}, dtype=object))
            answers.append((record["peaks"][0][0], record["confs"][0][0]))
        for label, column in zip(("peak", "confidence"), np.array(answers).T):
            spread = column.max() - column.min()
            median = np.median(column)
            print(f"{name:<22} {label:<10} {median:>12.6g} {spread:>12.2e} "
                  f"{spread / abs(median):>12.2e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=20, help="noise draws per setting")
    args = parser.parse_args()
    t1_scales(args.draws)
    t1_recoveries(args.draws)
    t1_glitches(args.draws)
    t1_slow_recoveries()
    t2_recoveries(args.draws)
    t2_scales(args.draws)
    t2_window(args.draws)
    t2_echoes(args.draws)
    rabi_window(args.draws)
    repeats(args.draws)
    peak_repeats(args.draws)


if __name__ == "__main__":
    main()
