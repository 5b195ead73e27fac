"""Models, costs and start values of every fitter against the NumPy/SciPy reference."""

import numpy as np
import pytest

from tests.reference import kit as ref
from tessivar import _kit
from tessivar.task.delta import optimize as ka
from tessivar.task.rabi import optimize as kb
from tessivar.task.rb import optimize as kc

# The reference optimisers wander through overflowing trial vectors.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture(autouse=True)
def _seeded():
    _kit.seed(1234)


def decay_row(gauss, noise=0.0, seed=0):
    x = np.linspace(0, 50, 80)
    y = 0.8 * np.exp(-x * 0.05 - (0.001 * x ** 2 if gauss else 0)) + 0.1
    return x, y + np.random.default_rng(seed).normal(0, noise, x.size)


@pytest.mark.parametrize("call, expected", [
    (lambda: kb.Exp_Fit().func(0.0, [2, 0.5, 0.1]), 2.5),
    (lambda: kb.Exp_Fit().func(10.0, [2, 0.5, 0.1]), 2 * np.exp(-1) + 0.5),
    (lambda: kb.Exp_Fit("gauss").func(10.0, [1, 0, 0, 0.01]), np.exp(-1)),
    (lambda: kb.Exp_Fit("Gauss").func(10.0, [2, 0.5, 0.1]), 2 * np.exp(-1) + 0.5),
    (lambda: kb.T2_Fit().func_T2(4.0, [2, 0.5, 10, 5, 0.25, 0]), 2 * np.exp(-0.84) + 0.5),
    (lambda: kb.T2Envelope_Fit().func_T2Envelope(4.0, [2, 0.5, 10, 5]), 2 * np.exp(-0.84) + 0.5),
    (lambda: kb.Rabi_Fit().func_Rabi(5.0, [2, 0.5, 10, 0.1, 0]), 0.5 - 2 * np.exp(-0.5)),
    (lambda: kc.RB_Fit().func_rb(0.0, [0.5, 0.5, 0.9]), 1.0),
    (lambda: kc.RB_Fit().func_rb(10.0, [0.5, 0.5, 0.9]), 0.5 * 0.9 ** 10 + 0.5),
    (lambda: kc.RB_Fit(B=0.25).func_rb(0.0, [0.5, 0.7, 0.9]), 0.75),
    (lambda: kc.T1_Fit().func(3.0, [2, 3, 7]), 2 * np.exp(-1)),
    (lambda: kc.T1_Fit(b_lim=0.5).errT1_cf(3.0, 2, 3, 2), 2 * np.exp(-1) + 1),
    (lambda: ka.Cos_Fit().func(0.25, [2, 1, 1, 0]), 1.0),
])
def test_model_values(call, expected):
    value = call()
    assert np.ndim(value) == 0
    assert value == pytest.approx(expected, rel=1e-14, abs=1e-15)


def test_models_keep_the_shape_of_x_and_match_numpy():
    x = np.linspace(0, 9, 12).reshape(3, 4)
    p = [0.4, 0.5, 30.0, 0.2, 0.3]
    np.testing.assert_allclose(kb.Rabi_Fit().func_Rabi(x, p), ref.rabi_model(x, p), rtol=1e-14)
    p6 = [0.4, 0.5, 30.0, 7.0, 0.2, 0.3]
    np.testing.assert_allclose(kb.T2_Fit().func_T2(x, p6), ref.t2_model(x, p6), rtol=1e-14)


@pytest.mark.parametrize("call, message", [
    (lambda: kb.Exp_Fit().func(1.0, [1, 2]), "not enough values to unpack (expected 3, got 2)"),
    (lambda: kb.Exp_Fit("gauss").func(1.0, [1, 2, 3]), r"not enough values to unpack \(expected 4, got 3\)"),
    (lambda: ka.Cos_Fit().func(1.0, [1, 2, 3, 4, 5]), r"too many values to unpack \(expected 4\)"),
    (lambda: kc.T1_Fit().func(1.0, [1, 2]), "not enough values to unpack"),
    (lambda: kc.RB_Fit().func_rb(1.0, [1, 2, 3, 4]), "too many values to unpack"),
])
def test_models_reject_wrong_parameter_counts(call, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")
                       if "\\" not in message else message):
        call()


def test_costs():
    x, y = decay_row(False)
    e = kb.Exp_Fit()
    assert e.errExp([0.8, 0.1, 0.05], x, y) == pytest.approx(0, abs=1e-25)
    p = [0.7, 0.2, 0.04]
    assert e.errExp(p, x, y) == pytest.approx(ref.exp_cost(p, x, y), rel=1e-13)
    c = ka.Cos_Fit()
    pc = [0.3, 0.1, 0.02, 0.5]
    np.testing.assert_allclose(c.errCos(pc, x, y, "ls"), ref.cos_cost(pc, x, y, "ls"), rtol=1e-13)
    assert c.errCos(pc, x, y, "bh") == pytest.approx(ref.cos_cost(pc, x, y, "bh"), rel=1e-13)
    assert c.errCos(pc, x, y, "other") is None
    t1 = kc.T1_Fit()
    assert t1.errT1([0.9, 20, 0], x, y) == pytest.approx(ref.t1_cost([0.9, 20, 0], x, y), rel=1e-13)
    np.testing.assert_allclose(t1.errT1_ls([0.9, 20, 0], x, y), ref.t1_model(x, [0.9, 20, 0]) - y)
    rb = kc.RB_Fit()
    r = rb.err([0.9, 0.2, 0.97], x, y)
    np.testing.assert_allclose(r, ref.rb_err([0.9, 0.2, 0.97], x, y), rtol=1e-13)
    assert np.all(rb.err([0.8, 0.1, np.exp(-0.05)], x, y) == pytest.approx(0, abs=1e-15))


@pytest.mark.parametrize("module, revision", [(ka, "A"), (kb, "B"), (kc, "C")])
@pytest.mark.parametrize("gauss", [False, True])
def test_guess_exp(module, revision, gauss):
    x, y = decay_row(gauss, noise=0.005)
    got = module.Exp_Fit("gauss" if gauss else None).guessExp(x, y)
    assert isinstance(got, list) and len(got) == (4 if gauss else 3)
    np.testing.assert_allclose(got, ref.guess_exp(x, y, gauss, revision), rtol=1e-9)


def test_guess_exp_edges():
    flat = np.full(20, 0.3)
    x = np.arange(20.0)
    np.testing.assert_allclose(kb.Exp_Fit("gauss").guessExp(x, flat), [1.0, 0.3, 0, 0], atol=1e-12)
    np.testing.assert_allclose(kb.Exp_Fit().guessExp(x, flat), [1.0, 0.3, 0], atol=1e-12)
    with pytest.raises(TypeError):
        ka.Exp_Fit().guessExp(x, flat)
    # Only 2 samples above 5 % but 4 above 1 %: the relaxed mask fits those 4.
    y = np.r_[1.0, 0.5, 0.03, 0.02, np.zeros(16)]
    np.testing.assert_allclose(kb.Exp_Fit().guessExp(x, y), ref.guess_exp(x, y, False, "B"), rtol=1e-9)
    nan_row = np.r_[np.nan, np.ones(19)]
    got = kb.Exp_Fit().guessExp(x, nan_row)
    assert got[0] == 0.5 and np.isnan(got[1]) and got[2] == 0.001


def test_line_fits_on_a_non_finite_axis_fail_like_numpy():
    # NumPy's least-squares solver rejects a NaN position (it only turns NaN samples into NaN
    # coefficients), so the guarded guesses fall back and the unguarded one raises.
    x = np.linspace(0, 30, 40)
    x[3] = np.nan
    y = 0.9 * np.exp(-x / 10) + 0.05
    y[3] = 0.8
    got = kb.Exp_Fit().guessExp(x, y)
    assert got[0] == 0.5 and got[1] == pytest.approx(np.min(y)) and got[2] == 0.001
    assert got == pytest.approx(ref.guess_exp(x, y, False, "B"))
    assert kb.T1_Fit().guessT1(x, y) == ref.guess_t1(x, y, revision="B")
    with pytest.raises(ValueError, match="SVD did not converge"):
        kc.T1_Fit().guessT1(x, y)
    with pytest.raises(ValueError, match="SVD did not converge"):
        np.polyfit(x, y, 1)
    assert kc.RB_Fit().guess(x, y)[2] == 0.99


def test_guess_cos():
    x = np.arange(100.0)
    got = ka.Cos_Fit().guessCos(x, 3 + 2 * np.cos(2 * np.pi * 0.05 * x))
    assert got[3] == 0 and len(got) == 4
    np.testing.assert_allclose(got[:3], (2, 3, 0.05), rtol=1e-12)
    rng = np.random.default_rng(5)
    y = rng.normal(size=37)
    xs = np.sort(rng.uniform(0, 3, 37))
    np.testing.assert_allclose(ka.Cos_Fit().guessCos(list(xs), list(y)), ref.guess_cos(xs, y), rtol=1e-12)


@pytest.mark.parametrize("module, revision", [(kb, "B"), (kc, "C")])
def test_guess_t1(module, revision):
    x = np.linspace(0, 100, 60)
    y = 0.95 * np.exp(-x / 22) + 0.05 + np.random.default_rng(7).normal(0, 0.01, 60)
    np.testing.assert_allclose(module.T1_Fit().guessT1(x, y), ref.guess_t1(x, y, 100000.0, revision),
                               rtol=1e-9)


def test_guess_t1_edges():
    x = np.linspace(0, 10, 30)
    np.testing.assert_allclose(kc.T1_Fit().guessT1(x, np.full(30, 0.7)), [0.7, 99000.0, 1.0], rtol=1e-9)
    got = kc.T1_Fit(T1_limt=5000.0).guessT1(x, np.full(30, 0.7))
    assert got[1] == pytest.approx(4950.0)
    with pytest.raises(ValueError, match="padlen, which is 12"):
        kc.T1_Fit().guessT1(x[:12], np.ones(12))
    # Revision B falls back to the half-height time when the line fit fails (x too short).
    y = np.linspace(1, 0, 20)
    assert kb.T1_Fit().guessT1(np.arange(15.0), y) == ref.guess_t1(np.arange(15.0), y, revision="B")
    assert kb.T1_Fit().guessT1(np.arange(5.0), y) == [1.0, 0.1 * 4.0, 0.0]


def test_guess_rb():
    x = np.arange(1, 300, 10.0)
    y = 0.45 * 0.985 ** x + 0.5 + np.random.default_rng(9).normal(0, 0.003, x.size)
    np.testing.assert_allclose(kc.RB_Fit().guess(x, y), ref.guess_rb(x, y), rtol=1e-9)
    np.testing.assert_allclose(kc.RB_Fit(B=0.4).guess(x, y), ref.guess_rb(x, y, 0.4), rtol=1e-9)
    flat = kc.RB_Fit().guess(x, np.full(x.size, 0.6))
    np.testing.assert_allclose(flat, (1e-10, 0.6, 1.0), rtol=1e-9)
    rising = kc.RB_Fit().guess(np.arange(10.0), 0.1 * 1.3 ** np.arange(10.0))
    assert rising[2] == 1.05
    falling = kc.RB_Fit().guess(0.5 * np.arange(6.0), 1e20 * 1e-7 ** (0.5 * np.arange(6.0)))
    assert falling[2] == 1e-06


def test_oscillation_guesses_follow_the_envelope_decay_fit():
    # A clean envelope: the decay fit's minimum is well defined, so a few reference hops reach it.
    x = np.linspace(0, 2000, 120)
    env = 0.4 * np.exp(-x / 900) + 0.5
    y = 0.4 * np.exp(-x / 900) * np.cos(2 * np.pi * 0.004 * x) + 0.5
    rabi = kb.Rabi_Fit(T1=None)
    got = rabi.guessRabi(x, env, y)
    want = ref.guess_rabi(x, env, y, T1=None, niter=3)
    assert got[4] == 0 and len(got) == 5
    np.testing.assert_allclose(got[:4], want[:4], rtol=1e-3)
    assert kb.Rabi_Fit().guessRabi(x, env, y)[2] == 20000

    genv = 0.4 * np.exp(-(x / 1500) ** 2 - x / 4000 / 2) + 0.5
    gy = 0.4 * np.exp(-(x / 1500) ** 2 - x / 4000 / 2) * np.cos(2 * np.pi * 0.004 * x) + 0.5
    got = kb.T2_Fit(T1=None).guessT2(x, genv, gy)
    want = ref.guess_t2(x, genv, gy, T1=None, niter=3)
    assert got[5] == 0 and len(got) == 6
    np.testing.assert_allclose(got[:5], want[:5], rtol=1e-3)
    got = kb.T2Envelope_Fit().guessT2Envelope(x, genv)
    np.testing.assert_allclose(got, ref.guess_t2_envelope(x, genv, niter=3), rtol=1e-3)


def test_guess_t1_revision_a_takes_the_log_of_zero_like_numpy():
    # The minimum sample gives ln 0 = -inf; NumPy's line fit then yields NaN and the start T1 is capped.
    x = np.linspace(0, 100, 60)
    y = 0.97 * np.exp(-x / 23)
    got = ka.T1_Fit().guessT1(x, y)
    want = ref.guess_t1(x, y, revision="A")
    np.testing.assert_allclose(got, want, rtol=1e-12)
    assert got[1] == 99000.0
