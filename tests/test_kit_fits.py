"""Fits of the kit: deterministic paths against the SciPy reference, randomised recoveries."""

import numpy as np
import pytest

from tests.reference import kit as ref
from tessivar import _core, _kit
from tessivar.task.delta import optimize as ka
from tessivar.task.rabi import optimize as kb
from tessivar.task.rb import optimize as krb
from tessivar.task.t1 import optimize as kt1
from tessivar.task.t2 import optimize as kt2

# The reference optimisers wander through overflowing trial vectors.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture(autouse=True)
def _seeded():
    _kit.seed(20261216)


def t1_row(seed, n=60, offset=0.0):
    x = np.linspace(0, 100, n)
    y = 0.97 * np.exp(-x / 23.0) + offset
    return x, y + np.random.default_rng(seed).normal(0, 0.01, n)


# Deterministic paths ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed, offset", [(0, 0.0), (1, 0.1), (2, 0.0)])
def test_fit_t1_defaults_is_the_first_local_minimum(seed, offset, stable_ties):
    # The ignored B makes tied vertices: the SciPy reference runs with the core's tie rule.
    x, y = t1_row(seed, offset=offset)
    res, func, zero = kt1.T1_Fit().fitT1(x, y)
    want = ref.fit_t1(x, y, niter=2)   # no hop can pass b_lim 0: the first minimum stands
    assert zero == 0 and isinstance(zero, int)
    np.testing.assert_allclose(res.x, want.x, rtol=1e-7)
    assert res.fun == pytest.approx(want.fun, rel=1e-9)
    np.testing.assert_allclose(func(x, res.x), ref.t1_model(x, want.x), rtol=1e-7)
    again = kt1.T1_Fit().fitT1(x, y)[0]
    np.testing.assert_array_equal(again.x, res.x)


def test_fit_t1_row_length_and_map_form():
    x, y = t1_row(3, n=13)
    res, func, _ = kt1.T1_Fit().fitT1(x, y)  # one sample more than the smoothing's padding fits
    assert np.isfinite(res.fun) and func(x, res.x).shape == (13,)
    with pytest.raises(ValueError, match="padlen, which is 12"):
        kt1.T1_Fit().fitT1(x[:12], y[:12])
    t = np.linspace(0, 100, 40)
    s = np.array([0.8 * np.exp(-t / T) for T in (10.0, 20.0, 30.0)])
    T1_lst, pcov = kt1.T1_Fit().fitT1(np.array([1.0, 2.0, 3.0]), t, s=s)
    assert len(T1_lst) == 3 and len(pcov) == 6
    assert all(isinstance(v, bool) for v in pcov[1::2])


def test_fit_t1_map_rows_match_reference(stable_ties):
    t = np.linspace(0, 100, 40)
    s = np.array([0.8 * np.exp(-t / T) for T in (10.0, 20.0, 30.0)])
    T1_lst, _ = kt1.T1_Fit().fitT1(np.array([1.0, 2.0, 3.0]), t, s=s)
    for i, T in enumerate((10.0, 20.0, 30.0)):
        want = ref.bh(ref.t1_cost, ref.guess_t1(t, s[i] / s[i].max()), 1, (t, s[i], 0.0),
                      ref.Bounds(xmin=[0.95, 0, 0], xmax=[1.1, 100000.0, 0.0]))
        assert T1_lst[i] == pytest.approx(want.x[1], rel=1e-7)


@pytest.mark.parametrize("seed, fixed_b", [(0, None), (1, None), (2, 0.5)])
def test_fit_rb_matches_least_squares(seed, fixed_b):
    x = np.arange(1, 400, 12.0)
    y = 0.47 * 0.988 ** x + 0.5 + np.random.default_rng(seed).normal(0, 0.004, x.size)
    out = krb.RB_Fit(B=fixed_b).fitRB(x, y)
    assert len(out) == 2
    res, func = out
    want = ref.fit_rb(x, y, fixed_b)
    free = [0, 1, 2] if fixed_b is None else [0, 2]   # a fixed offset makes x[1] meaningless
    np.testing.assert_allclose(res.x[free], want.x[free], rtol=1e-6)
    assert res.x[0] >= 0 and 0 <= res.x[2] <= 1.1
    np.testing.assert_allclose(func(x, res.x), ref.rb_model(x, want.x, fixed_b), rtol=1e-6)
    again = krb.RB_Fit(A=3).fitRB(x, y)[0] if fixed_b is None else None
    if again is not None:
        np.testing.assert_array_equal(again.x, res.x)


def test_fit_rb_falls_back_on_non_finite_start():
    x = np.r_[2000.0, np.arange(2001.0, 2030.0)]
    y = 0.5 * 0.5 ** (x - 2000) + 0.5
    res, _ = krb.RB_Fit().fitRB(x, y)
    want = ref.fit_rb(x, y)
    np.testing.assert_allclose(res.x, want.x, rtol=1e-5, atol=1e-8)


@pytest.mark.parametrize("start", [[0.3, 0.5, 3.0, 0.0], [0.5, 0.4, 2.8, 1.0], [-0.4, 0.5, 3.3, -2.0]])
def test_cos_polish_matches_least_squares(start):
    x = np.linspace(0, 1, 61)
    y = 0.42 * np.cos(2 * np.pi * 3.1 * x + 0.4) + 0.5 + np.random.default_rng(4).normal(0, 0.02, 61)
    got = _core.kit.cos_polish(x, y, np.array(start, float))
    want = ref.polish_cos(x, y, start)
    np.testing.assert_allclose(got["x"], want.x, rtol=1e-6, atol=1e-9)
    assert got["success"] == want.success


# Error texts and edges -------------------------------------------------------------------------

def test_fit_errors_reach_the_caller():
    x = np.linspace(0, 5000, 40)
    y = 0.4 * np.cos(2 * np.pi * 0.001 * x) * np.exp(-x / 3000) + 0.5
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 4, got 3\)$"):
        kt2.T2_Fit(funcname=None).fitT2(x, y)
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 4, got 3\)$"):
        kt2.T2Envelope_Fit(funcname=None).fitT2Envelope(x, y)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        kb.Rabi_Fit(funcname="gauss").fitRabi(x, y)
    with pytest.raises(TypeError):
        ka.Cos_Fit().fitCos(np.r_[1.5e9, x[1:]], y)


@pytest.mark.parametrize("axis, refused", [
    (np.r_[1e9, np.linspace(0, 1, 40)[1:] + 1e9], False),   # x[0] / 1e9 == 1 passes
    (np.r_[5.0, np.full(39, 2e9)], False),                    # later values are not checked
    (np.r_[1.5e9, np.linspace(0, 1, 40)[1:]], True),
])
def test_fit_cos_range_check_looks_at_the_first_value(axis, refused):
    y = np.cos(2 * np.pi * 2 * np.linspace(0, 1, 40))
    if refused:
        with pytest.raises(TypeError, match="第一个值大于 1e9"):
            ka.Cos_Fit().fitCos(axis, y)
        return
    res, func = ka.Cos_Fit().fitCos(axis, y)
    assert res.x.shape == (4,) and func(axis, res.x).shape == (40,)


def test_oscillation_fits_return_the_caller_arrays_and_dense_axes():
    x = np.linspace(0, 2000, 30)
    y = 0.4 * np.exp(-x / 1500) * np.cos(2 * np.pi * 0.003 * x) + 0.5
    out = kb.Rabi_Fit(envelopemethod="hilbert").fitRabi(x, y)
    assert len(out) == 6 and out[2] is x and out[3] is y
    assert len(out[4]) == 60 and len(out[5]) == 60
    assert out[0].x.shape == (5,)
    res, func = kt2.T2Envelope_Fit().fitT2Envelope(x, 0.4 * np.exp(-(x / 900) ** 2) + 0.1)
    assert res.x.shape == (4,)
    # Built with its defaults the T2 fitter fits (its decay form defaults to "gauss").
    res = kt2.T2_Fit().fitT2(x, 0.4 * np.exp(-(x / 1500) ** 2) * np.cos(2 * np.pi * 0.002 * x) + 0.5)[0]
    assert res.x.shape == (6,) and np.all(np.isfinite(res.x))


# Randomised recoveries -------------------------------------------------------------------------

def rabi_case(seed):
    rng = np.random.default_rng(seed)
    A, B, T1, w = rng.uniform(0.3, 0.48), rng.uniform(0.45, 0.55), rng.uniform(800, 3000), rng.uniform(0.002, 0.005)
    x = np.linspace(0, 2000, 81)
    y = ref.rabi_model(x, [A, B, T1, w, np.pi]) + rng.normal(0, 0.01, x.size)
    return x, y, (A, B, T1, w)


@pytest.mark.parametrize("seed", range(4))
def test_rabi_recovers_parameters(seed):
    x, y, (A, B, T1, w) = rabi_case(seed)
    res, func, *_ = kb.Rabi_Fit(funcname=None, envelopemethod="hilbert").fitRabi(x, y)
    fit = func(x, res.x)
    r2 = ref.r_squared(y, fit)
    truth = ref.r_squared(y, ref.rabi_model(x, [A, B, T1, w, np.pi]))
    assert r2 >= truth - 1e-3
    assert res.x[3] == pytest.approx(w, rel=0.02)
    assert abs(res.x[0]) == pytest.approx(A, rel=0.1)
    if seed == 0:
        want, _, _ = ref.fit_rabi(x, y, niter=5, exp_niter=10)
        assert r2 >= ref.r_squared(y, ref.rabi_model(x, want.x)) - 1e-9


def t2_case(seed):
    rng = np.random.default_rng(seed)
    A, B, T2, w = rng.uniform(0.3, 0.48), rng.uniform(0.45, 0.55), rng.uniform(8000, 14000), rng.uniform(3e-4, 6e-4)
    x = np.linspace(0, 20000, 81)
    y = ref.t2_model(x, [A, B, 35000.0, T2, w, 0.0]) + rng.normal(0, 0.01, x.size)
    return x, y, (A, B, T2, w)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_t2_recovers_parameters(seed):
    x, y, (A, B, T2, w) = t2_case(seed)
    res, func, *_ = kt2.T2_Fit(funcname="gauss", envelopemethod="hilbert").fitT2(x, y)
    r2 = ref.r_squared(y, func(x, res.x))
    truth = ref.r_squared(y, ref.t2_model(x, [A, B, 35000.0, T2, w, 0.0]))
    assert r2 >= truth - 5e-3
    assert res.x[4] == pytest.approx(w, rel=0.03)
    assert res.x[3] == pytest.approx(T2, rel=0.1)
    if seed == 1:
        want, _, _ = ref.fit_t2(x, y, niter=5, exp_niter=10)
        assert r2 >= ref.r_squared(y, ref.t2_model(x, want.x)) - 1e-9


@pytest.mark.parametrize("seed", range(4))
def test_cos_recovers_parameters(seed):
    rng = np.random.default_rng(seed)
    A, C, W, phi = rng.uniform(0.2, 0.5), rng.uniform(0.3, 0.7), rng.uniform(1.5, 4.0), rng.uniform(-2, 2)
    x = np.linspace(0, 1, 51)
    y = ref.cos_model(x, [A, C, W, phi]) + rng.normal(0, 0.02, x.size)
    res, func = ka.Cos_Fit().fitCos(x, y)
    assert bool(res.success)
    r2 = ref.r_squared(y, func(x, res.x))
    assert r2 >= ref.r_squared(y, ref.cos_model(x, [A, C, W, phi])) - 1e-9
    assert res.x[2] == pytest.approx(W, rel=0.03)
    if seed < 2:
        want = ref.fit_cos(x, y, niter=10)
        assert r2 >= ref.r_squared(y, ref.cos_model(x, want.x)) - 1e-9


@pytest.mark.parametrize("gauss", [False, True])
def test_exp_recovers_parameters(gauss):
    rng = np.random.default_rng(11)
    x = np.linspace(0, 60, 70)
    p = [0.8, 0.1, 0.05, 0.001] if gauss else [0.8, 0.1, 0.06]
    y = ref.exp_model(x, p) + rng.normal(0, 0.005, x.size)
    res, func = kb.Exp_Fit("gauss" if gauss else None).fitExp(x, y)
    assert len(res.x) == len(p)
    np.testing.assert_allclose(res.x[:3], p[:3], rtol=0.1, atol=0.01)
    want = ref.fit_exp(x, y, gauss, "B", niter=10)
    assert ref.r_squared(y, func(x, res.x)) >= ref.r_squared(y, ref.exp_model(x, want.x)) - 1e-9


def test_t2_envelope_recovers_parameters():
    rng = np.random.default_rng(12)
    x = np.linspace(0, 20000, 80)
    p = [0.4, 0.5, 30000.0, 8000.0]
    y = ref.t2_envelope_model(x, p) + rng.normal(0, 0.005, x.size)
    res, func = kt2.T2Envelope_Fit().fitT2Envelope(x, y)
    assert res.x[3] == pytest.approx(8000.0, rel=0.1)
    want = ref.fit_t2_envelope(x, y, niter=5, exp_niter=10)
    assert ref.r_squared(y, func(x, res.x)) >= ref.r_squared(y, ref.t2_envelope_model(x, want.x)) - 1e-9


def test_unseeded_hops_may_differ_but_seeded_ones_repeat():
    x, y, _ = rabi_case(7)
    fitter = kb.Rabi_Fit(envelopemethod="hilbert")
    _kit.seed(5)
    a = fitter.fitRabi(x, y)[0].x
    _kit.seed(5)
    b = fitter.fitRabi(x, y)[0].x
    np.testing.assert_array_equal(a, b)


def test_fits_run_outside_the_gil():
    # With a switch interval far beyond the fit's duration the GIL changes hands only where a
    # thread gives it up: the main thread runs again before the fit thread has finished only
    # if the core releases the GIL while it computes.
    import sys
    import threading

    x, y, (A, B, T1, w) = rabi_case(0)
    fitter = kb.Rabi_Fit(envelopemethod="hilbert")
    out = {}
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=lambda: out.setdefault("fit", fitter.fitRabi(x, y)))
        worker.start()
        finished_first = "fit" in out
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert not finished_first
    assert out["fit"][0].x[3] == pytest.approx(w, rel=0.02)
