"""Step-size adaptation and acceptance bookkeeping of the core's basin hopping, observed through
the accept test on a flat cost: Nelder-Mead returns its start unchanged there, so every candidate
the test sees is the incumbent plus one random displacement."""
import numpy as np
import pytest

from tessivar._core import optimize as co


def flat(p):
    return 0.0


def hops(accept_all, niter=160, seed=11):
    seen = []

    def accept(x_new, **_):
        seen.append(np.array(x_new))
        return accept_all

    res = co.basinhopping(flat, [0.0, 0.0], niter=niter, accept_test=accept, seed=seed)
    return res, np.array(seen)


@pytest.mark.parametrize("accept_all", [True, False])
def test_step_size_rescales_every_interval_from_the_acceptance_rate(accept_all):
    res, seen = hops(accept_all)
    assert len(seen) == 160 and res.nit == 160
    previous = np.vstack([[0.0, 0.0], seen[:-1]]) if accept_all else np.zeros_like(seen)
    step = np.max(np.abs(seen - previous), axis=1)
    # The rate is checked before the displacement of steps 50, 100, 150: all accepted -> /0.9,
    # none accepted -> *0.9.
    factor = 1 / 0.9 if accept_all else 0.9
    for k, (lo, hi) in enumerate([(0, 49), (49, 99), (99, 149), (149, 160)]):
        bound = 0.5 * factor**k
        assert np.all(step[lo:hi] <= bound * (1 + 1e-12))
        if accept_all and k:
            assert np.any(step[lo:hi] > 0.5 * factor ** (k - 1))  # the wider step is used


def test_rejected_hops_leave_the_first_minimum_as_result():
    res, seen = hops(False)
    np.testing.assert_array_equal(res.x, [0.0, 0.0])
    assert res.fun == 0.0 and res.success


def test_lowest_minimum_is_kept_not_the_last_accepted():
    # Every hop is accepted by the test; Metropolis at T=1 also takes uphill moves, yet the result
    # is the lowest minimum met.
    def bowl(p):
        return float(np.sum(np.asarray(p) ** 2))

    res = co.basinhopping(bowl, [3.0, -2.0], niter=60, accept_test=lambda x_new, **_: True, seed=5)
    assert res.fun == pytest.approx(0.0, abs=1e-7)
    np.testing.assert_allclose(res.x, [0.0, 0.0], atol=1e-3)


def rastrigin(p):
    return 10 * p.size + np.sum(p**2 - 10 * np.cos(2 * np.pi * p))


def test_accept_test_gets_scipys_keywords_for_candidate_and_incumbent():
    calls = []

    def accept(f_new, x_new, f_old, x_old):  # SciPy's signature, no **kwargs
        calls.append((f_new, x_new.copy(), f_old, x_old.copy()))
        return bool(np.all(np.abs(x_new) <= 1.5))

    co.basinhopping(rastrigin, [2.2, -1.7], niter=30, accept_test=accept, seed=2)
    assert len(calls) == 30
    first = co.nelder_mead(rastrigin, [2.2, -1.7])
    np.testing.assert_array_equal(calls[0][3], first.x)
    for k, (f_new, x_new, f_old, x_old) in enumerate(calls):
        assert f_new == rastrigin(x_new) and f_old == rastrigin(x_old)
        if k:  # the incumbent is the previous one or the previous candidate
            prev = calls[k - 1]
            assert np.array_equal(x_old, prev[3]) or np.array_equal(x_old, prev[1])
            if not np.all(np.abs(prev[1]) <= 1.5):
                np.testing.assert_array_equal(x_old, prev[3])  # a rejected candidate never becomes it
