"""The qubit pool shared between files, and each file's time budget of its own work.

Qubits that sleep hold a pool thread as the core's work does (without the GIL), so the timings
below are those of the pool's turns; every bound comes from this run's own measurements.
"""

import asyncio
import threading
import time

import pytest

from conftest import Upload, npy_bytes, sample_image
from tessivar import _core, _parallel, process_pipeline
from tessivar.pipeline import off_loop

QUBIT = 0.005


@pytest.fixture
def two_threads(monkeypatch):
    monkeypatch.setenv(_parallel.THREADS_ENV, "2")
    monkeypatch.setattr(_parallel, "SHORT_QUBIT", 0.0)


def sleeping(seconds, qubits):
    start = time.perf_counter()
    _parallel.map_qubits(time.sleep, [seconds] * qubits)
    return time.perf_counter() - start


class Hogs:
    """Callers that keep the pool busy with calls of ``qubits`` qubits until they leave."""

    def __init__(self, count, qubits):
        self.token = _core.cancel.Token()
        self.threads = [threading.Thread(target=self.call, args=(qubits,)) for _ in range(count)]

    def call(self, qubits):
        with _core.cancel.scope(self.token):
            try:
                while True:
                    sleeping(QUBIT, qubits)
            except _core.cancel.Cancelled:
                pass

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(0.1)
        return self

    def __exit__(self, *exc):
        self.token.cancel()
        for t in self.threads:
            t.join()


def test_a_large_call_keeps_its_share_beside_a_stream_of_small_calls(two_threads):
    # Four callers keep making calls of 6 qubits, each new one starting as an old one ends: the
    # large call gets a fifth of the pool, as they do, rather than wait until they stop.
    alone = sleeping(QUBIT, 100)
    clients = 4
    fair = (clients + 1) * alone
    took = []
    with Hogs(clients, 6):
        large = threading.Thread(target=lambda: took.append(sleeping(QUBIT, 100)))
        large.start()
        large.join(4 * fair)
        finished = bool(took)
    large.join()
    assert finished and took[0] < 2 * fair, (took, fair)


def test_a_small_call_gets_its_share_beside_large_calls(two_threads):
    # The other side: beside four callers of 100 qubits a call of 6 waits for no more than its
    # fair part of the pool, whoever came first.
    alone = sleeping(QUBIT, 6)
    with Hogs(4, 100):
        took = sleeping(QUBIT, 6)
    fair = QUBIT + 5 * QUBIT * 5 / 2
    assert took < 3 * max(fair, alone), (took, fair, alone)


def run_files(handler):
    async def route():
        return [await process_pipeline([Upload("a.npy", npy_bytes(sample_image()))], handler)]

    return asyncio.run(route())


def test_a_file_budget_counts_its_own_work_not_its_wait_for_the_pool(two_threads, monkeypatch):
    # A file of 40 qubits of 20 ms takes 0.4 s alone on two threads; beside three callers that
    # keep the pool busy it takes four times that, past its budget of 1.2 s, and succeeds: its
    # budget is of its own work. A file whose own work passes the budget still fails at it,
    # promptly, and no qubit of it runs after.
    ran = []

    def qubit(seconds):
        time.sleep(seconds)
        ran.append(time.monotonic())
        return seconds

    def timed_file(seconds, qubits):
        @off_loop
        async def handler(data):
            return {"n": len(_parallel.map_qubits(qubit, [seconds] * qubits))}

        start = time.monotonic()
        [[entry]] = run_files(handler)
        return entry, time.monotonic() - start

    entry, alone = timed_file(0.02, 40)
    assert entry == {"n": 40, "status": "success"}
    budget = max(1.2, 2 * alone)
    monkeypatch.setenv("TESSIVAR_MAX_FILE_SECONDS", f"{budget:g}")
    with Hogs(3, 20):
        entry, beside = timed_file(0.02, 40)
    assert entry == {"n": 40, "status": "success"}
    assert beside > budget, (beside, budget, alone)  # else the test proves nothing

    ran.clear()
    entry, took = timed_file(0.02, 10_000)
    ended = time.monotonic()
    time.sleep(0.3)
    assert entry == {"status": "failed", "error": f"analysis of this file exceeded {budget:g} s"}
    assert budget <= took < budget + 1.0, took
    assert not [t for t in ran if t > ended + 0.1]  # its qubits stopped with it


def test_a_file_no_thread_can_be_started_for_fails_alone(monkeypatch):
    # Two requests at once on a new file pool whose second thread cannot start: the file that
    # needed it fails with an entry that says so, the other succeeds, and the work of the failed
    # file never runs later on a thread that frees up.
    monkeypatch.setenv("TESSIVAR_MAX_REQUESTS", "7")  # a pool of 14 file threads of its own
    start_thread = threading.Thread.start
    started = []

    def start(thread):
        if thread.name.startswith("tessivar-file"):
            started.append(thread.name)
            if len(started) > 1:
                raise RuntimeError("can't start new thread")
        return start_thread(thread)

    monkeypatch.setattr(threading.Thread, "start", start)
    calls, holding = [], threading.Event()

    @off_loop
    async def handler(data):
        calls.append(threading.current_thread().name)
        holding.wait(5)  # the first file holds its thread while the second one asks for one
        return {"n": 1}

    async def route():
        first = asyncio.ensure_future(process_pipeline([Upload("a.npy", npy_bytes(sample_image()))],
                                                       handler))
        while not calls:
            await asyncio.sleep(0.01)
        second = await process_pipeline([Upload("b.npy", npy_bytes(sample_image()))], handler)
        holding.set()
        return [await first, second]

    entries = asyncio.run(route())
    time.sleep(0.2)
    assert entries == [[{"n": 1, "status": "success"}],
                       [{"status": "failed", "error": "no thread could be started for the analysis "
                                                      "of this file (can't start new thread)"}]]
    assert len(calls) == 1
