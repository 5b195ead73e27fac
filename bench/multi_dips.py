"""Where s21peakmulti finds its dips: the sampling (points per linewidth), the depth and the
loaded Q of the resonators, measured on noise draws.

Every sweep is a flat transmission line with four notch resonators, well apart, of one
linewidth (FWHM = f0 / Ql) and depth, |S21| and phase with Gaussian noise. A dip counts as
found when an answered frequency lies within one linewidth (at least two samples) of its
centre; an answer near no resonator counts as extra. Two layouts: 4,001 points over 400 MHz
(the linewidth set by Ql) and 201 to 4,001 points over 100 MHz (the README example's span,
the linewidth 2 MHz). Prints per setting the share of the resonators found and the extra dips
per sweep, then against the number of points, the sampling and the noise, sweep by sweep (the
sweeps that find none of their dips, the most extra dips in one sweep); then the README
example itself at several samplings. Prints only; asserts nothing.

Usage: PYTHONPATH=python .venv/bin/python -m bench.multi_dips [--draws 10]
"""

import argparse
import contextlib
import io

import numpy as np

from tessivar.task.s21peakmulti import MultiSharpPeakDetectPipeline


def sweep(rng, f, centres, width, depth, noise=0.005):
    s21 = np.ones(f.size, dtype=complex)
    for f0 in centres:
        s21 *= 1 - depth / (1 + 2j * (f - f0) / width)
    return f, np.abs(s21) + rng.normal(0, noise, f.size), np.angle(s21) + rng.normal(0, noise, f.size)


def answered(sweeps):
    image = {f"q{i}": list(s) for i, s in enumerate(sweeps)}
    with contextlib.redirect_stdout(io.StringIO()):
        return MultiSharpPeakDetectPipeline().run({"image": image})["freqs_list"]


def per_sweep(f, centres, width, depth, draws, noise=0.005):
    """(resonators found, extra dips) of each of ``draws`` noise draws."""
    rng = np.random.default_rng(5)
    sweeps = [sweep(rng, f, centres, width, depth, noise) for _ in range(draws)]
    near = max(width, 2 * (f[1] - f[0]))
    counts = []
    for freqs in answered(sweeps):
        freqs = np.asarray(freqs, dtype=float)
        counts.append((sum(bool(np.any(np.abs(freqs - c) <= near)) for c in centres),
                       sum(not np.any(np.abs(np.asarray(centres) - g) <= near) for g in freqs)))
    return np.array(counts).reshape(-1, 2)


def score(f, centres, width, depth, draws, noise=0.005):
    """(share of the resonators found, extra dips per sweep) over ``draws`` noise draws."""
    counts = per_sweep(f, centres, width, depth, draws, noise)
    return counts[:, 0].sum() / (draws * len(centres)), counts[:, 1].sum() / draws


def by_q(draws):
    f = np.linspace(6.0e9, 6.4e9, 4001)
    centres = (6.06e9, 6.15e9, 6.24e9, 6.33e9)
    step = f[1] - f[0]
    print("4,001 points over 400 MHz, four resonators: found share / extra dips per sweep")
    depths = (0.3, 0.6, 0.9)
    print(f"{'Ql':>8} {'points per FWHM':>16}" + "".join(f"{'depth ' + str(d):>18}" for d in depths))
    for ql in (100_000, 40_000, 20_000, 8_000, 5_000, 3_000, 1_500, 800):
        width = 6.2e9 / ql
        row = [score(f, centres, width, d, draws) for d in depths]
        print(f"{ql:>8} {width / step:>16.1f}" + "".join(f"{s:>11.2f} / {e:<4.1f}" for s, e in row))


def by_sampling(draws):
    centres = (6.02e9, 6.045e9, 6.07e9, 6.09e9)
    width = 2e6
    print("\n100 MHz, linewidth 2 MHz, four resonators: found share / extra dips per sweep")
    depths = (0.3, 0.6, 0.9)
    print(f"{'points':>8} {'points per FWHM':>16}" + "".join(f"{'depth ' + str(d):>18}" for d in depths))
    for n in (51, 101, 201, 301, 401, 601, 1001, 2001, 4001):
        f = np.linspace(6.0e9, 6.1e9, n)
        row = [score(f, centres, width, d, draws) for d in depths]
        print(f"{n:>8} {width / (f[1] - f[0]):>16.1f}" + "".join(f"{s:>11.2f} / {e:<4.1f}" for s, e in row))


def by_points_and_sampling(draws, depth):
    print(f"\nFour resonators of depth {depth} over sweeps of n points, each FWHM so many points "
          "wide: found share / extra dips per sweep")
    samplings = (1, 2, 3, 4, 6, 8, 12, 16, 32)
    print(f"{'points':>8}" + "".join(f"{str(p) + ' per FWHM':>16}" for p in samplings))
    for n in (101, 201, 401, 1001, 2001, 4001):
        f = np.linspace(6.0e9, 6.1e9, n)
        centres = 6.0e9 + np.array([0.2, 0.4, 0.6, 0.8]) * 1e8
        row = [score(f, centres, p * (f[1] - f[0]), depth, draws) for p in samplings]
        print(f"{n:>8}" + "".join(f"{s:>9.2f} / {e:<4.1f}" for s, e in row))


def worst_sweeps(draws, depth):
    """What a mean hides: per sweep, the fewest resonators found and the most extra dips."""
    print(f"\nThe same sweeps (depth {depth}), sweep by sweep: sweeps that find none of their four "
          "dips / the most extra dips in one sweep / sweeps with more than one extra dip")
    samplings = (2, 3, 4, 6, 8, 16)
    print(f"{'points':>8}" + "".join(f"{str(p) + ' per FWHM':>16}" for p in samplings))
    for n in (101, 201, 401, 1001, 2001):
        f = np.linspace(6.0e9, 6.1e9, n)
        centres = 6.0e9 + np.array([0.2, 0.4, 0.6, 0.8]) * 1e8
        cells = []
        for p in samplings:
            counts = per_sweep(f, centres, p * (f[1] - f[0]), depth, draws)
            cells.append(f"{int(np.sum(counts[:, 0] == 0)):>4} / {counts[:, 1].max():>3} / "
                         f"{int(np.sum(counts[:, 1] > 1)):<3}")
        print(f"{n:>8}" + "".join(f"{c:>16}" for c in cells))


def by_noise(draws):
    print("\nFour resonators of depth 0.9, each FWHM 4 points wide, against the noise: found share "
          "/ extra dips per sweep")
    noises = (0.0, 0.001, 0.005, 0.02)
    print(f"{'points':>8}" + "".join(f"{'noise ' + str(s):>16}" for s in noises))
    for n in (201, 401, 1001, 2001):
        f = np.linspace(6.0e9, 6.1e9, n)
        centres = 6.0e9 + np.array([0.2, 0.4, 0.6, 0.8]) * 1e8
        row = [score(f, centres, 4 * (f[1] - f[0]), 0.9, draws, noise) for noise in noises]
        print(f"{n:>8}" + "".join(f"{s:>9.2f} / {e:<4.1f}" for s, e in row))


def readme_example(draws):
    print("\nThe README example (one dip, depth 0.9, 2 MHz, noise 0.005) at several samplings:")
    print(f"{'points':>8} {'points per FWHM':>16} {'found':>6} {'extra per sweep':>16}")
    for n in (101, 201, 401, 801, 2001):
        f = np.linspace(6.0e9, 6.1e9, n)
        found, extra = score(f, (6.05e9,), 2e6, 0.9, draws)
        print(f"{n:>8} {2e6 / (f[1] - f[0]):>16.1f} {found:>6.2f} {extra:>16.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=10, help="noise draws per setting")
    args = parser.parse_args()
    by_q(args.draws)
    by_sampling(args.draws)
    for depth in (0.3, 0.6, 0.9):
        by_points_and_sampling(args.draws, depth)
    for depth in (0.6, 0.9):
        worst_sweeps(args.draws, depth)
    by_noise(args.draws)
    readme_example(args.draws)


if __name__ == "__main__":
    main()
