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

    def accept(x_new):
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

    res = co.basinhopping(bowl, [3.0, -2.0], niter=60, accept_test=lambda x_new: True, seed=5)
    assert res.fun == pytest.approx(0.0, abs=1e-7)
    np.testing.assert_allclose(res.x, [0.0, 0.0], atol=1e-3)
