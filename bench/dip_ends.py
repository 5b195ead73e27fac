"""How often one missing phase sample at an end of a delayed resonator sweep changes the dip
answer, for the single-dip and the multi-dip pipeline.

Every sweep is a notch resonator (one to three dips at random places, random widths and depths)
seen through a cable delay of 5 to 60 phase turns over the span, with Gaussian noise. The answer
with a NaN at the first (or last) phase sample is compared with the answer of the whole sweep;
beside it, the same comparison when the hole takes its neighbour's value (the end filling of the
previous build). An answer counts as changed when its dip indices differ or a confidence moves by
more than 0.05. Then how near an end of the sweep a dip can lie and still be answered. Prints
only; asserts nothing.

Usage: PYTHONPATH=python .venv/bin/python -m bench.dip_ends [--sweeps 200]
"""

import argparse
import contextlib
import io

import numpy as np

from tessivar.task.s21peak import SharpPeakDetectPipeline
from tessivar.task.s21peakmulti import MultiSharpPeakDetectPipeline


def delayed_sweep(rng, n=401):
    f = np.linspace(6.0e9, 6.1e9, n)
    s21 = np.ones(n, dtype=complex)
    for _ in range(rng.integers(1, 4)):
        f0 = rng.uniform(6.01e9, 6.09e9)
        s21 *= 1 - rng.uniform(0.5, 0.95) / (1 + 2j * (f - f0) / rng.uniform(0.5e6, 4e6))
    turns = rng.uniform(5, 60)
    s21 *= np.exp(-2j * np.pi * turns * (f - f[0]) / (f[-1] - f[0]) + 1j * rng.uniform(0, 2 * np.pi))
    amp = np.abs(s21) + rng.normal(0, 0.005, n)
    phi = np.angle(s21) + rng.normal(0, 0.005, n)
    return f, amp, phi


def answers(pipeline, sweeps):
    image = {f"q{i}": list(sweep) for i, sweep in enumerate(sweeps)}
    with contextlib.redirect_stdout(io.StringIO()):
        result = pipeline().run({"image": image})
    return list(zip(result["peaks"], result["confs"]))


def changed(a, b):
    (pa, ca), (pb, cb) = a, b
    return pa != pb or any(abs(x - y) > 0.05 for x, y in zip(ca, cb))


def holed(sweeps, at, fill):
    out = []
    for f, amp, phi in sweeps:
        phi = phi.copy()
        phi[at] = phi[1 if at == 0 else -2] if fill else np.nan
        out.append((f, amp, phi))
    return out


def dips_near_an_end(draws):
    """How close to an end of the sweep a resonator can lie and still be answered: one dip
    (depth 0.9, its linewidth 2 to 16 points wide, 201 points, noise 0.005) centred k points
    from the first or the last sample (k 100: the middle), found when an answer lies within 2
    points of it."""
    f = np.linspace(6.0e9, 6.1e9, 201)
    step = f[1] - f[0]
    ks = (0, 1, 2, 3, 4, 5, 6, 8, 10, 100)
    print(f"\nOne dip k points from an end of a 201-point sweep: sweeps of {draws} answering it")
    print(f"{'pipeline':8} {'FWHM':>4} {'end':6} |" + "".join(f"{'k ' + str(k):>7}" for k in ks))
    for name, pipeline in (("single", SharpPeakDetectPipeline), ("multi", MultiSharpPeakDetectPipeline)):
        for width, end in ((w, e) for w in (2, 3, 4, 8, 16) for e in ("first", "last")):
            row = []
            for k in ks:
                rng = np.random.default_rng(11 + k)
                centre = f[k] if end == "first" else f[-1 - k]
                sweeps = []
                for _ in range(draws):
                    s21 = 1 - 0.9 / (1 + 2j * (f - centre) / (width * step))
                    sweeps.append((f, np.abs(s21) + rng.normal(0, 0.005, f.size),
                                   np.angle(s21) + rng.normal(0, 0.005, f.size)))
                image = {f"q{i}": list(s) for i, s in enumerate(sweeps)}
                with contextlib.redirect_stdout(io.StringIO()):
                    freqs = pipeline().run({"image": image})["freqs_list"]
                row.append(sum(any(abs(g - centre) <= 2 * step for g in q) for q in freqs))
            print(f"{name:8} {width:>4} {end:6} |" + "".join(f"{r:>7}" for r in row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sweeps", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    sweeps = [delayed_sweep(rng) for _ in range(args.sweeps)]
    print(f"{args.sweeps} delayed sweeps: answers changed by one NaN phase sample (accept <= 1 %)")
    print(f"{'pipeline':8} {'hole':6} | {'now':>6} | {'end = neighbour':>15}")
    for name, pipeline in (("single", SharpPeakDetectPipeline), ("multi", MultiSharpPeakDetectPipeline)):
        whole = answers(pipeline, sweeps)
        for at, label in ((0, "first"), (-1, "last")):
            now = answers(pipeline, holed(sweeps, at, False))
            before = answers(pipeline, holed(sweeps, at, True))
            share_now = sum(map(changed, whole, now)) / len(sweeps)
            share_before = sum(map(changed, whole, before)) / len(sweeps)
            print(f"{name:8} {label:6} | {share_now:6.1%} | {share_before:15.1%}")
    dips_near_an_end(20)


if __name__ == "__main__":
    main()
