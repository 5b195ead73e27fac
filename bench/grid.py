"""Grid sinusoid scan: the core's one-call scan against NumPy lstsq per grid frequency.

    .venv/bin/python -m bench.grid
"""

import time

import numpy as np

from tessivar.fit import CosinRegressionGrid

NUMPY_SUBSET = 2000  # above this the NumPy scan is timed on a subset and extrapolated


def numpy_scan(x, y, grid):
    best = (np.inf, None)
    for w in grid:
        design = np.column_stack([np.cos(w * x), np.sin(w * x), np.ones_like(x)])
        beta, res, _, _ = np.linalg.lstsq(design, y, rcond=None)
        rss = res[0] if res.size else np.sum((y - design @ beta) ** 2)
        if rss < best[0]:
            best = (rss, w)
    return best


def best_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    x = np.linspace(0, 10, 100)
    y = np.sin(10 * x) + 0.1 * rng.standard_normal(x.size)
    print(f"{len(x)} points, angular frequencies 0.03 .. 12.57")
    print(f"{'n_grid':>8} {'core scan':>12} {'NumPy lstsq':>14} {'ratio':>8}")
    for n_grid in (100, 100_000):
        model = CosinRegressionGrid(freq_min=0.03, freq_max=12.57, n_grid=n_grid)
        t_core = best_time(lambda: model.fit(x, y), repeat=5 if n_grid > 1000 else 50)

        grid = np.linspace(0.03, 12.57, n_grid)
        note = ""
        if n_grid > NUMPY_SUBSET:
            subset = grid[:: n_grid // NUMPY_SUBSET][:NUMPY_SUBSET]
            t_numpy = best_time(lambda: numpy_scan(x, y, subset), repeat=1) * n_grid / len(subset)
            note = f"  (NumPy timed on {len(subset)} grid points, extrapolated)"
        else:
            t_numpy = best_time(lambda: numpy_scan(x, y, grid), repeat=5)
            rss, w = numpy_scan(x, y, grid)
            assert w == model.coeffs[1], "the two scans chose different frequencies"
        print(f"{n_grid:>8} {t_core * 1e3:>10.2f}ms {t_numpy * 1e3:>12.1f}ms {t_numpy / t_core:>7.1f}x{note}")


if __name__ == "__main__":
    main()
