"""Stopping the real analysis of every route midway: a heavy file of the route is analysed on
a thread under its own token, once to its end, then again with the token set from another
thread once a third of that whole run's work is done: that analysis must end in Cancelled
(never a result), having done less than a quarter of the whole run's work after the cancel.

Work is this process's processor time, which a loaded machine or the scalar paths stretch
for both runs alike, where the seconds between them would not; how many milliseconds a cancel
takes to stop each route is bench/cancel_routes.py's figure."""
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

# Share of a whole run's work a cancelled run may do after its cancel. One that is never seen
# does two thirds more.
WORK_AFTER_CANCEL = 0.25

CASES = [(path[1:], getattr(orrelv2, pipeline), build, call)
         for _, path, pipeline, _, build, call in ROUTES]


def analysing(token, pipeline, data):
    """Starts ``pipeline(data)`` on a thread under ``token``; returns the thread and what it
    leaves when it ends: "value" (the result or the raised exception), "work" (this process's
    processor time at that moment) and "at" (the moment)."""
    outcome = {}

    def work():
        try:
            with cancel.scope(token):
                outcome["value"] = pipeline(data)
        except BaseException as exc:  # Cancelled is a BaseException
            outcome["value"] = exc
        outcome["work"] = time.process_time()
        outcome["at"] = time.monotonic()

    thread = threading.Thread(target=work)
    thread.start()
    return thread, outcome


def cancelled_after(thread, token, work):
    """Sets ``token`` once this process has done ``work`` more processor seconds (or the
    thread has ended); returns the processor time at the cancel."""
    start = time.process_time()
    while thread.is_alive() and time.process_time() - start < work:
        time.sleep(0.001)
    token.cancel()
    return time.process_time()


@pytest.mark.parametrize("route, pipeline, build, call", CASES, ids=[c[0] for c in CASES])
def test_cancelling_a_routes_heavy_file_stops_it_within_a_quarter_of_its_work(
        route, pipeline, build, call, capsys):
    data = decode_task_file(HEAVY[route](np.random.default_rng(5)))

    def analyse(d):
        return pipeline(**build).run(d, **call)

    started = time.process_time()
    thread, free = analysing(cancel.Token(), analyse, data)
    thread.join()
    assert type(free["value"]) is dict, free["value"]
    whole = free["work"] - started
    token = cancel.Token()
    thread, outcome = analysing(token, analyse, data)
    cancelled = cancelled_after(thread, token, whole / 3)
    thread.join(600)
    value = outcome["value"]
    assert isinstance(value, cancel.Cancelled), f"{route}: {type(value).__name__}, not Cancelled"
    assert str(value) == "analysis cancelled"
    after = outcome["work"] - cancelled
    assert after < WORK_AFTER_CANCEL * whole, (
        f"{route} worked {after:.3f} processor seconds after its cancel, of {whole:.3f} in all")


def test_a_large_answer_cancelled_while_packed_is_answered_cancelled_at_once(monkeypatch):
    # The singleshot route's answer to its heavy file is ~92 MB of text, packed after the
    # analysis: a stopping server cancels the file while it is packed, a quarter of the way
    # into the walk that writes its texts (timed on a first walk of the same record), and
    # the walk stops at its next check.
    from conftest import Upload
    from tessivar import _offload

    monkeypatch.setattr(_offload, "_stopping", False)  # this process goes on serving
    packing, walk, cancelled = threading.Event(), [], []
    real_walk = _offload._walked

    def walked(record, printable):
        start = time.process_time()
        real_walk(record, printable)  # timed, its texts dropped
        walk.append(time.process_time() - start)
        packing.set()
        return real_walk(record, printable)

    monkeypatch.setattr(_offload, "_walked", walked)

    def stop_while_packed():
        if packing.wait(600) and walk:
            start = time.process_time()
            while time.process_time() - start < walk[0] / 4:
                time.sleep(0.001)
            cancelled.append(time.process_time())
            _offload.cancel_running()

    stopper = threading.Thread(target=stop_while_packed)
    stopper.start()
    upload = Upload("s.npy", HEAVY["singleshot"](np.random.default_rng(5)))
    try:
        answer = asyncio.run(orrelv2.singleshot([upload]))
        answered = time.process_time()
    finally:
        packing.set()
        stopper.join()
    assert answer["results"] == [{"status": "failed", "error": "analysis cancelled"}]
    after = answered - cancelled[0]
    assert after < walk[0] / 4, f"{after:.3f} processor seconds after the cancel, of a {walk[0]:.3f} s walk"
