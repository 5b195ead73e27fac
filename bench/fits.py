"""Every kit fitter on the same synthetic rows, with the core and with the SciPy reference.

Prints, per fitter, the time of the core, the time of the reference, their ratio and the R^2
of both fits. Run after `make test`: .venv/bin/python -m bench.fits [--repeat N]
"""

import argparse
import time
import warnings

import numpy as np

from tessivar import _core, _kit
from tessivar.task.delta import optimize as ka
from tessivar.task.rabi import optimize as kb
from tessivar.task.rb import optimize as krb
from tessivar.task.t1 import optimize as kt1
from tessivar.task.t2 import optimize as kt2
from tests.reference import kit as ref


def rows(seed):
    rng = np.random.default_rng(seed)
    noise = lambda n, s=0.01: rng.normal(0, s, n)  # noqa: E731
    out = {}
    x = np.linspace(0, 60, 70)
    out["Exp"] = (x, ref.exp_model(x, [0.8, 0.1, 0.06]) + noise(70, 0.005))
    out["Exp gauss"] = (x, ref.exp_model(x, [0.8, 0.1, 0.05, 0.001]) + noise(70, 0.005))
    x = np.linspace(0, 1, 51)
    out["Cos"] = (x, ref.cos_model(x, [0.4, 0.5, 3.2, 0.3]) + noise(51, 0.02))
    x = np.linspace(0, 100, 60)
    out["T1"] = (x, 0.97 * np.exp(-x / 23) + noise(60))
    x = np.linspace(0, 20000, 81)
    out["T2"] = (x, ref.t2_model(x, [0.42, 0.5, 35000.0, 11000.0, 4.5e-4, 0.0]) + noise(81))
    out["T2Envelope"] = (x, ref.t2_envelope_model(x, [0.4, 0.5, 30000.0, 8000.0]) + noise(81, 0.005))
    x = np.linspace(0, 2000, 81)
    out["Rabi"] = (x, ref.rabi_model(x, [0.45, 0.5, 1500.0, 0.004, np.pi]) + noise(81, 0.02))
    x = np.arange(1, 400, 12.0)
    out["RB"] = (x, 0.47 * 0.988 ** x + 0.5 + noise(x.size, 0.004))
    return out


def core_fits():
    return {
        "Exp": lambda x, y: kb.Exp_Fit().fitExp(x, y)[:2],
        "Exp gauss": lambda x, y: kb.Exp_Fit("gauss").fitExp(x, y)[:2],
        "Cos": lambda x, y: ka.Cos_Fit().fitCos(x, y),
        "T1": lambda x, y: kt1.T1_Fit().fitT1(x, y)[:2],
        "T2": lambda x, y: kt2.T2_Fit(funcname="gauss", envelopemethod="hilbert").fitT2(x, y)[:2],
        "T2Envelope": lambda x, y: kt2.T2Envelope_Fit().fitT2Envelope(x, y),
        "Rabi": lambda x, y: kb.Rabi_Fit(envelopemethod="hilbert").fitRabi(x, y)[:2],
        "RB": lambda x, y: krb.RB_Fit().fitRB(x, y),
    }


def reference_fits():
    return {
        "Exp": lambda x, y: (ref.fit_exp(x, y, False, "B"), ref.exp_model),
        "Exp gauss": lambda x, y: (ref.fit_exp(x, y, True, "B"), ref.exp_model),
        "Cos": lambda x, y: (ref.fit_cos(x, y), ref.cos_model),
        "T1": lambda x, y: (ref.fit_t1(x, y), ref.t1_model),
        "T2": lambda x, y: (ref.fit_t2(x, y)[0], ref.t2_model),
        "T2Envelope": lambda x, y: (ref.fit_t2_envelope(x, y), ref.t2_envelope_model),
        "Rabi": lambda x, y: (ref.fit_rabi(x, y)[0], ref.rabi_model),
        "RB": lambda x, y: (ref.fit_rb(x, y), ref.rb_model),
    }


def timed(fn, x, y, repeat):
    best, out = np.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn(x, y)
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=3, help="core runs per fitter (best taken)")
    parser.add_argument("--only", nargs="*", help="fitters to run")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    _kit.seed(1)
    data = rows(0)
    core, reference = core_fits(), reference_fits()
    names = args.only or list(data)
    print(f"{'fitter':<11} {'core [ms]':>10} {'scipy [ms]':>11} {'ratio':>8} {'R2 core':>10} {'R2 scipy':>10}")
    for name in names:
        x, y = data[name]
        t_core, (res, func) = timed(core[name], x, y, args.repeat)
        t_ref, (rres, rfunc) = timed(reference[name], x, y, 1)
        r2_core = ref.r_squared(y, func(x, res.x))
        r2_ref = ref.r_squared(y, rfunc(x, rres.x))
        print(f"{name:<11} {t_core * 1e3:10.2f} {t_ref * 1e3:11.1f} {t_ref / t_core:7.0f}x "
              f"{r2_core:10.6f} {r2_ref:10.6f}")


if __name__ == "__main__":
    main()
