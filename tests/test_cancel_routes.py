"""Stopping the real analysis of every route midway: a heavy file of the route is analysed on
a thread under its own token, once to its end, then again with the token set from another
thread a third of the way through: that analysis must end in Cancelled (never a result)
within 100 ms of the cancel."""
import asyncio
import threading
import time

import numpy as np
import pytest

from heavy_files import HEAVY
from tessivar import _core
from tessivar._taskfile import decode_task_file
from tessivar_serving.api.qubit import orrelv2
from test_task_routes import ROUTES

cancel = _core.cancel

STOPPED_WITHIN = 0.1

CASES = [(path[1:], getattr(orrelv2, pipeline), build, call)
         for _, path, pipeline, _, build, call in ROUTES]


def analysed_until(token, pipeline, data):
    """Runs ``pipeline(data)`` on a thread under ``token``; returns a function that waits for
    it and gives ``(result or raised exception, the moment it ended)``."""
    outcome = {}

    def work():
        try:
            with cancel.scope(token):
                outcome["value"] = pipeline(data)
        except BaseException as exc:  # Cancelled is a BaseException
            outcome["value"] = exc
        outcome["at"] = time.monotonic()

    thread = threading.Thread(target=work)
    thread.start()

    def ended(timeout=60):
        thread.join(timeout)
        return outcome.get("value"), outcome.get("at")

    return ended


@pytest.mark.parametrize("route, pipeline, build, call", CASES, ids=[c[0] for c in CASES])
def test_cancelling_a_routes_heavy_file_stops_it_within_100_ms(route, pipeline, build, call,
                                                                capsys):
    data = decode_task_file(HEAVY[route](np.random.default_rng(5)))

    def analyse(d):
        return pipeline(**build).run(d, **call)

    started = time.monotonic()
    value, at = analysed_until(cancel.Token(), analyse, data)()
    assert type(value) is dict, value
    free = at - started
    token = cancel.Token()
    started = time.monotonic()
    ended = analysed_until(token, analyse, data)
    time.sleep(free / 3)
    token.cancel()
    cancelled = time.monotonic()
    value, at = ended()
    assert isinstance(value, cancel.Cancelled), (
        f"{route}: {type(value).__name__} after {at - started:.2f} s of {free:.2f}, not Cancelled")
    assert str(value) == "analysis cancelled"
    assert at - cancelled < STOPPED_WITHIN, f"{route} stopped {at - cancelled:.3f} s after its cancel"


def test_a_large_answer_cancelled_while_packed_is_answered_cancelled_at_once(monkeypatch):
    # The singleshot route's answer to its heavy file is ~92 MB of text, packed in ~0.4 s after
    # the analysis: a stopping server cancels the file while it is packed, and the walk that
    # writes its texts stops at its next check.
    from conftest import Upload
    from tessivar import _offload

    monkeypatch.setattr(_offload, "_stopping", False)  # this process goes on serving
    packing, cancelled = threading.Event(), []
    real_walk = _offload._walked

    def walked(record, printable):
        packing.set()
        return real_walk(record, printable)

    monkeypatch.setattr(_offload, "_walked", walked)

    def stop_while_packed():
        if packing.wait(60):
            time.sleep(0.05)  # well into the walk
            cancelled.append(time.monotonic())
            _offload.cancel_running()

    stopper = threading.Thread(target=stop_while_packed)
    stopper.start()
    upload = Upload("s.npy", HEAVY["singleshot"](np.random.default_rng(5)))
    try:
        answer = asyncio.run(orrelv2.singleshot([upload]))
        answered = time.monotonic()
    finally:
        packing.set()
        stopper.join()
    assert answer["results"] == [{"status": "failed", "error": "analysis cancelled"}]
    assert answered - cancelled[0] < STOPPED_WITHIN, f"answered {answered - cancelled[0]:.3f} s after"
