"""A file's cancellation token stops the core's loops working for that file."""
import threading
import time

import pytest
import scipy.optimize as so

from tessivar import _core, _parallel

cancel = _core.cancel


def test_a_set_token_stops_an_optimiser_at_its_next_iteration():
    token = cancel.Token()
    calls = []

    def cost(p):
        calls.append(p)
        if len(calls) == 20:
            token.cancel()  # as the file loop does when the file's time runs out
        return so.rosen(p)

    with cancel.scope(token), pytest.raises(cancel.Cancelled, match="^analysis cancelled$"):
        _core.optimize.nelder_mead(cost, [-1.2, 1.0])
    assert 20 <= len(calls) < 30  # one iteration past, not the whole run of 159 evaluations
    assert cancel.current() is None
    # Outside any scope the same call runs to its end.
    assert _core.optimize.nelder_mead(so.rosen, [-1.2, 1.0]).success


def test_scopes_nest_and_current_hands_the_token_on():
    outer, inner = cancel.Token(), cancel.Token()
    with cancel.scope(outer):
        with cancel.scope(inner):
            inner.cancel()
            with pytest.raises(cancel.Cancelled):
                cancel.check()
        cancel.check()  # the outer token is not set
        assert not cancel.current().cancelled
        outer.cancel()
        assert cancel.current().cancelled  # the same flag, another handle
    cancel.check()


def test_qubits_on_the_pool_work_under_the_files_token(monkeypatch):
    monkeypatch.setenv("TESSIVAR_THREADS", "4")
    token = cancel.Token()

    def qubit(i):
        time.sleep(0.002)  # long enough for the pool
        current = cancel.current()
        return current is not None and not current.cancelled, threading.current_thread()

    with cancel.scope(token):
        found = _parallel.map_qubits(qubit, range(8))
        assert all(ok for ok, _ in found)
        assert {thread for _, thread in found} - {threading.current_thread()}  # the pool's
        token.cancel()
        with pytest.raises(cancel.Cancelled):
            _parallel.map_qubits(qubit, range(8))
