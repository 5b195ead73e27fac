"""curve_fit of the core against scipy.optimize.curve_fit: the Levenberg-Marquardt fits and the
bounded robust fits of the flux-curve models, their covariance, warnings and refusals."""
import warnings

import numpy as np
import pytest
import scipy.optimize as so

from tessivar._core import optimize as co

def sin_fit(x, A, freq, phi, offset):
    return A * np.sin(freq * x + phi) + offset


def decay(x, a, t, b):
    return a * np.exp(-x / t) + b


def noisy_sines():
    """A clean-ish sine and one with outliers for the robust loss, from one seeded generator."""
    rng = np.random.default_rng(7)
    xs = np.linspace(0.0, 200.0, 60)
    ys = 300 * np.sin(0.08 * xs + 0.3) + 250 + 5 * rng.standard_normal(xs.size)
    xh = rng.uniform(0, 100, 80)
    yh = 20 * np.sin(0.1 * xh + 0.5) + 50 + rng.standard_normal(xh.size)
    yh[::7] += 30
    return xs, ys, xh, yh


XS, YS, XH, YH = noisy_sines()
XD = np.linspace(0, 10, 40)
YD = 3 * np.exp(-XD / 2.0) + 0.5 + 0.01 * np.cos(7 * XD)
FLUX_BOUNDS = ([0.0, 0.001, -np.pi, -2000], [2048, 1, np.pi, 2000])

# The Levenberg-Marquardt start is one from which SciPy stops at the same step for the same
# reason with ftol and xtol halved or doubled: the stop (nfev, ier) is then far from its
# thresholds, and a last bit of another libm's sin cannot move it.
CASES = {
    "sine-lm-python": (sin_fit, XS, YS, [300, 0.08, 0, 323], dict(method="lm", maxfev=5000)),
    "sine-lm-native": (co.sine, XS, YS, [300, 0.08, 0, 323], dict(method="lm", maxfev=5000)),
    "decay-default-method": (decay, XD, YD, [1.0, 1.0, 0.0], {}),
    "sine-huber-bounded": (co.sine, XH, YH, [25, 0.1, 0, 40],
                           dict(bounds=FLUX_BOUNDS, loss="huber", f_scale=1.0, maxfev=1000)),
    "decay-at-a-bound": (decay, XD, YD, [1.0, 1.0, 0.7], dict(bounds=([0, 0, 0.6], [10, 10, 5]))),
    "decay-trf-unbounded": (decay, XD, YD, [1.0, 1.0, 0.0], dict(method="trf")),
}


@pytest.mark.parametrize("case", CASES)
def test_curve_fit_matches_scipy(case):
    f, x, y, p0, kwargs = CASES[case]
    ref = so.curve_fit(sin_fit if f is co.sine else f, x, y, p0, full_output=True, **kwargs)
    got = co.curve_fit(f, x, y, p0, full_output=True, **kwargs)
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-7, atol=1e-10)
    np.testing.assert_allclose(got[1], ref[1], rtol=1e-5, atol=1e-12)
    # the residuals cancel the data: judged on the data's scale, to the precision a stop within
    # xtol (1.5e-8) of the optimum promises, which last bits of the model move within
    np.testing.assert_allclose(got[2]["fvec"], ref[2]["fvec"], rtol=1e-6, atol=1e-8 * np.abs(y).max())
    assert (got[2]["nfev"], got[3], got[4]) == (ref[2]["nfev"], ref[3], ref[4])


@pytest.mark.parametrize("kwargs", [dict(method="lm"), dict(method="trf"), dict(bounds=([0, 0], [10, 10]))])
def test_covariance_not_estimable_warns_and_is_infinite(kwargs):
    line = lambda x, a, b: a * x + b  # noqa: E731
    with pytest.warns(co.OptimizeWarning, match="Covariance of the parameters could not be estimated"):
        popt, pcov = co.curve_fit(line, [0.0, 1.0], [1.0, 3.0], [1.0, 0.5], **kwargs)
    np.testing.assert_allclose(popt, [2.0, 1.0], rtol=1e-6)
    assert np.all(np.isinf(pcov)) and pcov.shape == (2, 2)


REFUSALS = {
    "three-points-lm": (([0.0, 1.0, 2.0], [256.0, 300.0, 100.0], [300, 0.02, 0, 323]), dict(method="lm", maxfev=5000)),
    "one-point-lm": (([0.0], [1.0], [300, 0.02, 0, 323]), dict(method="lm")),
    "nan-in-y": ((XS, np.where(XS > 100, np.nan, YS), [300, 0.08, 0, 323]), dict(method="lm")),
    "inf-in-x": ((np.where(XS > 100, np.inf, XS), YS, [300, 0.08, 0, 323]), dict(method="lm")),
    "empty": (([], [], [300, 0.08, 0, 323]), dict(method="lm")),
    "lm-cap": ((XS, YS, [YS.max(), 0.08, 0, 323]), dict(method="lm", maxfev=10)),
    "lm-with-bounds": ((XS, YS, [YS.max(), 0.08, 0, 323]), dict(method="lm", bounds=FLUX_BOUNDS)),
    "start-outside-bounds": ((XH, YH, [200, 5, 0, 256]), dict(bounds=FLUX_BOUNDS, loss="huber", maxfev=1000)),
    "trf-cap": ((XH, YH, [25, 0.1, 0, 40]), dict(bounds=FLUX_BOUNDS, loss="huber", maxfev=3)),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_are_scipys(case):
    args, kwargs = REFUSALS[case]
    with pytest.raises(Exception) as ref:
        so.curve_fit(sin_fit, *args, **kwargs)
    with pytest.raises(Exception) as got:
        co.curve_fit(co.sine, *args, **kwargs)
    assert type(got.value) is type(ref.value)
    assert str(got.value) == str(ref.value)


def test_native_model_evaluates_like_numpy():
    np.testing.assert_allclose(co.sine(XS, 2.0, 0.1, 0.3, 5.0), sin_fit(XS, 2.0, 0.1, 0.3, 5.0), rtol=1e-14)
    np.testing.assert_array_equal(co.sine(XS, A=2.0, freq=0.1, phi=0.3, offset=5.0),
                                  co.sine(XS, 2.0, 0.1, 0.3, 5.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            co.curve_fit(co.sine, XS, YS, [1.0, 2.0, 3.0])


@pytest.mark.parametrize("method", ["lm", "trf"])
def test_parameter_without_effect_gives_scipys_covariance(method):
    # lm: R has an exactly zero diagonal, so no covariance (inf, warning); trf: the pseudo-inverse
    # drops the null direction and reports zeros for it, silently.
    x = np.linspace(0, 3, 8)
    y = 2 * x + 1 + 0.1 * np.cos(5 * x)
    f = lambda x, a, b, c: a * x + b + 0 * c  # noqa: E731
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ref = so.curve_fit(f, x, y, [1.0, 1.0, 1.0], method=method)
        n_ref = len(seen)
        got = co.curve_fit(f, x, y, [1.0, 1.0, 1.0], method=method)
        n_got = len(seen) - n_ref
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-9)
    np.testing.assert_allclose(got[1], ref[1], rtol=1e-6, atol=1e-12)
    assert n_got == n_ref == (1 if method == "lm" else 0)
