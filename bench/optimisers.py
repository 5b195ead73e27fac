"""Time the core's optimisers against SciPy on the same problems and print SciPy/core ratios.

    .venv/bin/python -m bench.optimisers

Each engine runs the same problem from the same start with SciPy (NumPy costs) and with the
core (native costs, no Python in the loop). Ratios above 1 mean the core is faster.
"""
import time
import warnings

import numpy as np
import scipy.optimize as so

from tessivar._core import optimize as co

RNG = np.random.default_rng(0)
X = np.linspace(0.0, 10.0, 100)
Y = 3.0 * np.exp(-X / 2.5) + 0.5 + 0.02 * RNG.standard_normal(X.size)
XC = np.linspace(0.0, 20.0, 200)
YC = 2.0 * np.exp(-XC / 8.0) * np.cos(2 * np.pi * 0.3 * XC + 0.4) + 0.1 + 0.02 * RNG.standard_normal(XC.size)


def decay_res(p):
    return p[0] * np.exp(-X / p[1]) + p[2] - Y


def decay_cost(p):
    return np.sum((p[0] * np.exp(-X / p[1]) + p[2] - Y) ** 2)


def cos_res(p):
    return p[0] * np.exp(-XC / p[1]) * np.cos(2 * np.pi * p[2] * XC + p[3]) + p[4] - YC


def best_time(fn, repeat, number=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def report(name, t_scipy, t_core):
    print(f"{name:<46s} scipy {t_scipy * 1e3:9.3f} ms   core {t_core * 1e3:8.3f} ms   "
          f"ratio {t_scipy / t_core:8.1f}x")


def main():
    decay = co.exp_decay(X, Y)
    cosine = co.damped_cosine(XC, YC)
    x0 = [1.0, 1.0, 0.0]
    c0 = [1.5, 5.0, 0.29, 0.0, 0.0]
    bounds = ([0.0, 0.5, -np.inf], [np.inf, 2.0, np.inf])
    warnings.simplefilter("ignore")

    report("basinhopping + Nelder-Mead, decay, niter 50",
           best_time(lambda: so.basinhopping(decay_cost, x0, niter=50,
                                             minimizer_kwargs={"method": "Nelder-Mead"}), 3),
           best_time(lambda: co.basinhopping(decay, x0, niter=50), 5, 10))
    report("Nelder-Mead, decay",
           best_time(lambda: so.minimize(decay_cost, x0, method="Nelder-Mead"), 5),
           best_time(lambda: co.nelder_mead(decay, x0), 5, 50))
    report("least_squares trf, decay",
           best_time(lambda: so.least_squares(decay_res, x0), 5, 5),
           best_time(lambda: co.least_squares(decay, x0), 5, 50))
    report("least_squares trf, decay hitting a bound",
           best_time(lambda: so.least_squares(decay_res, x0, bounds=bounds, ftol=1e-10, xtol=1e-10), 5, 5),
           best_time(lambda: co.least_squares(decay, x0, lb=bounds[0], ub=bounds[1],
                                              ftol=1e-10, xtol=1e-10), 5, 50))
    report("least_squares trf huber, damped cosine",
           best_time(lambda: so.least_squares(cos_res, c0, loss="huber"), 5, 5),
           best_time(lambda: co.least_squares(cosine, c0, loss="huber"), 5, 50))
    report("curve_fit lm (leastsq), damped cosine",
           best_time(lambda: so.leastsq(cos_res, c0, full_output=True), 5, 5),
           best_time(lambda: co.levenberg_marquardt(cosine, c0), 5, 50))
    report("least_squares trf, decay, Python residuals",
           best_time(lambda: so.least_squares(decay_res, x0), 5, 5),
           best_time(lambda: co.least_squares(decay_res, x0), 5, 5))


if __name__ == "__main__":
    main()
