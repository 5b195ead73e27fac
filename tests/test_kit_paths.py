"""The vectorised (AVX2) and the scalar paths of the core agree: the kit's within stated
tolerances, the loops with an AVX2 variant (gradient, nan_to_num, Gaussian filters, AMPD, the
sinusoid fits' Levenberg-Marquardt steps and residual loops, the window track) bit for bit.

The scalar paths run in a child interpreter started with TESSIVAR_SCALAR=1 (the loops' default
variants alone with TESSIVAR_SCALAR=loops, the exponentials and sines they meet unchanged); this
process takes the vectorised paths where the processor has AVX2 (elsewhere both sides are scalar).
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import package_env
from tessivar import _core

# exp is within 2 ulp and cos within a few ulp of the C library on the vectorised path, so model
# values agree to 1e-14; sums of squares of nearly cancelling residuals to 1e-9. After an ulp of
# difference the optimisers may take other steps, but seeded fits land on the same minimum to 1e-5.
TOLERANCE = {"models": 1e-14, "costs": 1e-9, "fits": 1e-5}


def compute():
    """Model values, costs and seeded fits of the kit, by kind."""
    from tessivar import _kit
    from tessivar.task.rabi import optimize as kb
    from tessivar.task.t1 import optimize as kc

    x = np.linspace(0, 100, 81)
    rng = np.random.default_rng(7)
    decay = 0.9 * np.exp(-x / 23.0) + 0.05 + rng.normal(0, 0.01, x.size)
    wave = 0.4 * np.exp(-x / 300) * np.cos(2 * np.pi * 0.05 * x + 0.3) + 0.5 + rng.normal(0, 0.01, x.size)
    rabi, t2 = [0.4, 0.5, 300.0, 0.05, 0.3], [0.4, 0.5, 3e4, 80.0, 0.05, 0.3]
    models = np.concatenate([
        kb.Exp_Fit("gauss").func(x, [0.9, 0.05, 0.04, 1e-4]), kb.Rabi_Fit().func_Rabi(x, rabi),
        kb.T2_Fit().func_T2(x, t2), kc.T1_Fit().func(x, [0.9, 23.0, 0.05])])
    costs = [kb.Exp_Fit().errExp([0.9, 0.05, 0.043], x, decay), kb.Rabi_Fit().errRabi(rabi, x, wave),
             kb.T2_Fit().errT2(t2, x, wave), kc.T1_Fit().errT1([0.9, 23.0, 0.05], x, decay)]
    _kit.seed(3)
    fits = np.concatenate([
        kc.T1_Fit().fitT1(x, decay)[0].x,
        kb.Rabi_Fit(funcname=None, envelopemethod="hilbert").fitRabi(x, wave)[0].x,
        kb.Cos_Fit().fitCos(x, wave)[0].x])
    return {"models": models.tolist(), "costs": [float(c) for c in costs], "fits": fits.tolist()}


def loop_outputs():
    """Outputs of every loop with an AVX2 variant, on lengths that leave remainders."""
    from tessivar import _core

    rng = np.random.default_rng(11)
    grid = rng.standard_normal((67, 53))
    coords = np.cumsum(rng.uniform(0.5, 1.5, 67))
    holes = rng.standard_normal(1001)
    holes[rng.integers(0, holes.size, 60)] = [np.nan, np.inf, -np.inf] * 20
    series = np.sin(np.linspace(0, 90, 5003)) + rng.normal(0, 0.3, 5003)
    outputs = [
        *_core.arrays.gradient(grid, 1.5, 0.25),
        *_core.arrays.gradient(grid, coords, 0.25),
        _core.arrays.nan_to_num(holes, 0.5, 7.0, -7.0),
        _core.smoothing.gaussian_filter1d(grid, 2.5, 0, 4.0, None),
        _core.smoothing.gaussian_filter1d(grid, 2.5, 1, 4.0, None),
        _core.spectrum.ampd(series),
        *sine_fits(rng),
        *_core.flux.window_track(np.linspace(4e9, 5e9, 67), with_ties_and_nans(grid), 4.1e9, 4.9e9),
    ]
    return [np.asarray(a, dtype=float).ravel().tolist() for a in outputs]


def sine_fits(rng):
    """Sinusoid fits (levenberg_marquardt4's steps over the phase, residual and difference
    loops) from starts near and far, on point counts that leave remainders."""
    fits = []
    for n in (83, 402):
        x = np.linspace(-0.5, 0.5, n)
        y = 2e7 * np.sin(6 * x + 0.3) + 6e9 + rng.normal(0, 1e6, n)
        ok, coeffs = _core.flux.fit_sine_starts(x, y, np.array([1.0, 6.5, 9.0]),
                                                np.tile([200.0, 1.0, 0.0, 256.0], (3, 1)))
        fits += [ok, coeffs]
    return fits


def with_ties_and_nans(grid):
    """The grid with tied rows and NaNs (a first one in a column wins and stays)."""
    s = grid.copy()
    s[20] = s[19]
    s[5, 3], s[30:40, 7], s[66, 52] = np.nan, np.nan, np.nan
    return s


def run_scalar(code, setting="1"):
    done = subprocess.run([sys.executable, "-c", code], cwd=Path(__file__).parent,
                          env=package_env(TESSIVAR_SCALAR=setting), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def scalar_results():
    return json.loads(run_scalar("import json, test_kit_paths as t; print(json.dumps(t.compute()))"))


def test_scalar_switch_takes_effect():
    code = "from tessivar import _core; print(_core.kit.vectorised(), _core.dispatch())"
    assert run_scalar(code).strip() == "False {'exp': 'default', 'loops': 'default'}"
    # The loops' setting leaves the exponentials and the kit's paths as the processor has them.
    code = "import json; from tessivar import _core; print(json.dumps([_core.kit.vectorised(), _core.dispatch()]))"
    vectorised, choices = json.loads(run_scalar(code, "0"))
    assert json.loads(run_scalar(code, "loops")) == [vectorised, {**choices, "loops": "default"}]


def loops_alone():
    """The TESSIVAR_SCALAR of a child taking the loops' default variants and the exponentials
    this process takes (the default ones too under the dispatch lane's TESSIVAR_SCALAR=1)."""
    return "1" if _core.dispatch()["exp"] == "default" else "loops"


def test_loops_agree_bit_for_bit():
    scalar = json.loads(run_scalar("import json, test_kit_paths as t; print(json.dumps(t.loop_outputs()))",
                                   loops_alone()))
    for vector, default in zip(loop_outputs(), scalar, strict=True):
        np.testing.assert_array_equal(vector, default)


@pytest.mark.parametrize("kind", TOLERANCE)
def test_paths_agree(kind, scalar_results):
    np.testing.assert_allclose(compute()[kind], scalar_results[kind], rtol=TOLERANCE[kind], atol=0)
