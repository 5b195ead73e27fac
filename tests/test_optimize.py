"""The core's optimisers against SciPy from the same start."""
import warnings

import numpy as np
import pytest
import scipy.optimize as so

from tessivar._core import optimize as co

X = np.linspace(0.0, 10.0, 100)
XC = np.linspace(0.0, 20.0, 200)
XS = np.linspace(0.0, 200.0, 60)


def noisy_curves():
    """A decay, a damped cosine and a sine with noise, from one seeded generator."""
    rng = np.random.default_rng(20240611)
    decay = 3.0 * np.exp(-X / 2.5) + 0.5 + 0.02 * rng.standard_normal(X.size)
    cos = 2.0 * np.exp(-XC / 8.0) * np.cos(2 * np.pi * 0.3 * XC + 0.4) + 0.1 + 0.02 * rng.standard_normal(XC.size)
    sine = 300 * np.sin(2 * np.pi * 0.013 * XS + 0.3) + 250 + 5 * rng.standard_normal(XS.size)
    return decay, cos, sine


Y_DECAY, Y_COS, YS = noisy_curves()
Y_OUTLIERS = Y_DECAY.copy()
Y_OUTLIERS[::13] += 1.5


def decay_res(p, y=Y_DECAY):
    return p[0] * np.exp(-X / p[1]) + p[2] - y


def cos_res(p):
    return p[0] * np.exp(-XC / p[1]) * np.cos(2 * np.pi * p[2] * XC + p[3]) + p[4] - Y_COS


def rosen_res(p):
    return np.array([10.0 * (p[1] - p[0] ** 2), 1.0 - p[0]])


def sumsq(res):
    return lambda p: np.sum(res(p) ** 2)


def ignores_last(p):
    return (p[0] - 1.0) ** 2 + (p[1] - 2.0) ** 2


def plateau(p):
    return np.floor(p[0] ** 2 + p[1] ** 2)


def nan_region(p):
    return np.nan if p[0] > 1 else p[0] ** 2 + p[1] ** 2


NM_CASES = {
    "rosenbrock": (so.rosen, [-1.2, 1.0]),
    "rosenbrock-4d-zero-start": (so.rosen, [0.0, 0.0, 0.0, 0.0]),
    "decay": (sumsq(decay_res), [1.0, 1.0, 0.0]),
    "damped-cosine": (sumsq(cos_res), [1.5, 5.0, 0.29, 0.0, 0.0]),
    "ignored-direction": (ignores_last, [0.0, 0.0, 0.0]),
    "ignored-direction-6": (lambda p: ignores_last(p) + (p[2] - 3) ** 2, [5.0, 1.0, 0.0, 0.0, 0.0, 0.0]),
    "plateau-ties": (plateau, [3.0, 2.0, 1.0]),
    "nan-region": (nan_region, [2.0, 1.0, 0.0]),
}


# Some simplices hold tied vertices ("ignored-direction*", "plateau-ties"): SciPy runs with
# NumPy's stable sort, the core's tie rule, so the paths agree through the ties too.
@pytest.mark.parametrize("case", NM_CASES)
def test_nelder_mead_follows_scipy_step_for_step(case, stable_ties):
    fun, x0 = NM_CASES[case]
    ref = so.minimize(fun, x0, method="Nelder-Mead")
    got = co.nelder_mead(fun, x0)
    np.testing.assert_array_equal(got.x, ref.x)
    np.testing.assert_array_equal(got.fun, ref.fun)
    assert (got.nfev, got.nit, got.status, got.success) == (ref.nfev, ref.nit, ref.status, ref.success)
    assert got.message == ref.message
    assert isinstance(got.x, np.ndarray) and got.x.dtype == np.float64


def test_simplex_sort_orders_ties_by_index():
    rng = np.random.default_rng(5)
    for n in range(2, 8):
        for _ in range(400):
            f = rng.integers(0, 3, size=n).astype(float)
            if rng.random() < 0.2:
                f[rng.integers(0, n)] = np.inf
            if rng.random() < 0.1:
                f[rng.integers(0, n)] = np.nan
            assert co.simplex_argsort(f) == list(np.argsort(f, kind="stable")), f


@pytest.mark.parametrize("options", [{"maxfev": 17}, {"maxiter": 9}, {"xatol": 1e-8, "fatol": 1e-8}])
def test_nelder_mead_caps_and_tolerances(options):
    ref = so.minimize(so.rosen, [-1.2, 1.0], method="Nelder-Mead", options=options)
    got = co.nelder_mead(so.rosen, [-1.2, 1.0], **options)
    np.testing.assert_array_equal(got.x, ref.x)
    assert (got.nfev, got.nit, got.status, got.message) == (ref.nfev, ref.nit, ref.status, ref.message)


def test_native_problems_match_their_numpy_forms():
    ref = so.minimize(so.rosen, [-1.2, 1.0, 0.5], method="Nelder-Mead")
    got = co.nelder_mead(co.rosenbrock(3), [-1.2, 1.0, 0.5])
    np.testing.assert_array_equal(got.x, ref.x)
    problem = co.exp_decay(X, Y_DECAY)
    ref = so.minimize(sumsq(decay_res), [1.0, 1.0, 0.0], method="Nelder-Mead")
    got = co.nelder_mead(problem, [1.0, 1.0, 0.0])
    np.testing.assert_allclose(got.x, ref.x, rtol=1e-6)
    np.testing.assert_allclose(problem.residuals([1.0, 2.0, 0.3]), decay_res([1.0, 2.0, 0.3]), rtol=1e-14)


# "decay-hits-bound" stops at the same step by the same test with each tolerance halved or
# doubled: last bits of the model or of the linear algebra cannot move its stop.
LS_CASES = {
    "rosenbrock": (rosen_res, [-1.2, 1.0], {}),
    "rosenbrock-bounded": (rosen_res, [2.0, 2.0], {"bounds": ([-np.inf, 1.5], [np.inf, np.inf])}),
    "decay": (decay_res, [1.0, 1.0, 0.0], {}),
    "decay-hits-bound": (decay_res, [1.0, 1.0, 0.0], {"bounds": ([0, 0.5, -np.inf], [np.inf, 2.0, np.inf]),
                                                      "ftol": 1e-10, "xtol": 1e-10, "gtol": 1e-10}),
    "damped-cosine": (cos_res, [1.5, 5.0, 0.29, 0.0, 0.0], {}),
    "huber": (lambda p: decay_res(p, Y_OUTLIERS), [1.0, 1.0, 0.0], {"loss": "huber"}),
    "huber-bounded-fscale": (lambda p: decay_res(p, Y_OUTLIERS), [1.0, 1.0, 0.0],
                             {"loss": "huber", "f_scale": 0.1, "bounds": ([0, 0.5, -1], [5, 2.0, 1]),
                              "max_nfev": 1000}),
    "cap": (decay_res, [1.0, 1.0, 0.0], {"max_nfev": 4}),
}


# Forward differences amplify last-bit differences of the linear algebra (LAPACK against Eigen) by
# about 1/sqrt(eps); where a run ends right at a tolerance the two may name different tests.
BORDERLINE = {"huber-bounded-fscale", "sine-maxfev-5000"}


def _core_ls_kwargs(kwargs):
    kwargs = dict(kwargs)
    bounds = kwargs.pop("bounds", None)
    if bounds is not None:
        kwargs["lb"], kwargs["ub"] = list(bounds[0]), list(bounds[1])
    return kwargs


@pytest.mark.parametrize("case", LS_CASES)
def test_least_squares_matches_scipy(case):
    fun, x0, kwargs = LS_CASES[case]
    ref = so.least_squares(fun, x0, **kwargs)
    got = co.least_squares(fun, x0, **_core_ls_kwargs(kwargs))
    np.testing.assert_allclose(got.x, ref.x, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(got.fun, ref.fun, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(got.cost, ref.cost, rtol=1e-7, atol=1e-15)
    np.testing.assert_allclose(got.jac, ref.jac, rtol=1e-5, atol=1e-7)
    assert (got.nfev, got.njev, got.success) == (ref.nfev, ref.njev, ref.success)
    if case in BORDERLINE:
        assert got.status in (1, 2, 3, 4) and ref.status in (1, 2, 3, 4)
    else:
        assert (got.status, got.message) == (ref.status, ref.message)


@pytest.mark.parametrize("make", [
    lambda f: so.least_squares(f, [1.0, 0.0, 0.0]),
    lambda f: co.least_squares(f, [1.0, 0.0, 0.0]),
])
def test_least_squares_refuses_non_finite_start(make):
    with np.errstate(divide="ignore", invalid="ignore"), \
            pytest.raises(ValueError, match="Residuals are not finite in the initial point."):
        make(decay_res)


def test_least_squares_refuses_start_outside_bounds():
    with pytest.raises(ValueError, match="Initial guess is outside of provided bounds"):
        co.least_squares(decay_res, [1.0, 1.0, 0.0], lb=[0, 2, 0], ub=[5, 3, 1])



LM_CASES = {
    "rosenbrock": (rosen_res, [-1.2, 1.0], {}),
    "decay": (decay_res, [1.0, 1.0, 0.0], {}),
    "damped-cosine": (cos_res, [1.5, 5.0, 0.29, 0.0, 0.0], {}),
    "sine-maxfev-5000": (lambda p: p[0] * np.sin(2 * np.pi * p[1] * XS + p[2]) + p[3] - YS,
                         [YS.max(), 0.012, 0.0, 323.0], {"maxfev": 5000}),
    "cap": (decay_res, [1.0, 1.0, 0.0], {"maxfev": 10}),
}


@pytest.mark.parametrize("case", LM_CASES)
def test_levenberg_marquardt_matches_leastsq(case):
    fun, x0, kwargs = LM_CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        popt, _, info, msg, ier = so.leastsq(fun, x0, full_output=True, **kwargs)
    got = co.levenberg_marquardt(fun, x0, **kwargs)
    np.testing.assert_allclose(got.x, popt, rtol=1e-7, atol=1e-9)
    assert got.nfev == info["nfev"]
    assert got.success == (ier in (1, 2, 3, 4))
    if case not in BORDERLINE:
        assert (got.status, got.message) == (ier, msg)


def test_levenberg_marquardt_refusals():
    for lm in (lambda f, x0: so.leastsq(f, x0), co.levenberg_marquardt):
        with pytest.raises(TypeError, match="Improper input: func input vector length N=3 must not exceed"):
            lm(lambda p: np.zeros(2), [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="infs or NaNs"):
        co.levenberg_marquardt(decay_res, [np.nan, 1.0, 0.0])


def rastrigin(p):
    return 10 * p.size + np.sum(p**2 - 10 * np.cos(2 * np.pi * p))


def test_basinhopping_reaches_the_global_minimum_as_often_as_scipy():
    x0 = [2.2, -1.7]
    seeds = range(12)
    ref_hits = sum(
        so.basinhopping(rastrigin, x0, niter=40, minimizer_kwargs={"method": "Nelder-Mead"}, rng=s).fun < 1e-6
        for s in seeds)
    got_hits = sum(co.basinhopping(rastrigin, x0, niter=40, seed=s).fun < 1e-6 for s in seeds)
    assert got_hits >= ref_hits


def test_basinhopping_result_and_accept_test():
    seen = []

    def accept(**kwargs):
        x_new = kwargs["x_new"]
        seen.append(x_new)
        return bool(np.all(np.abs(x_new) <= 1.5))

    res = co.basinhopping(rastrigin, [2.2, -1.7], niter=20, accept_test=accept, seed=1)
    assert len(seen) == 20 and all(isinstance(x, np.ndarray) for x in seen)
    assert res.nit == 20 and res.success
    assert res.message == "requested number of basinhopping iterations completed successfully"
    first = co.nelder_mead(rastrigin, [2.2, -1.7])
    rejected = co.basinhopping(rastrigin, [2.2, -1.7], niter=20, accept_test=lambda x_new, **_: False, seed=1)
    skipped = co.basinhopping(rastrigin, [2.2, -1.7], niter=20, accept_test=lambda x_new, **_: False, skip_hops=True)
    np.testing.assert_array_equal(rejected.x, first.x)
    np.testing.assert_array_equal(skipped.x, first.x)
    assert skipped.nfev == first.nfev


def test_native_basinhopping_finds_the_decay():
    res = co.basinhopping(co.exp_decay(X, Y_DECAY), [1.0, 1.0, 0.0], niter=50, seed=3)
    ref = so.least_squares(decay_res, [1.0, 1.0, 0.0])
    np.testing.assert_allclose(res.x, ref.x, rtol=1e-3)


def test_errors_in_python_costs_propagate():
    def boom(p):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        co.nelder_mead(boom, [1.0])
