"""Qubits of one file analysed side by side: what comes back is what the serial loop gives."""

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import Upload, flux_map, free_port, package_env, spectrum_map, task_file
from tessivar import _kit, _parallel, process_pipeline
from tessivar.task.delta import CommonValleyDetectPipeline
from tessivar.task.rabi import RabiFitPipeline
from tessivar.task.rabi_cos_peak import FirstPeakDetectPipeline
from tessivar.task.rb import RBFitPipeline
from tessivar.task.s21peak import SharpPeakDetectPipeline
from tessivar.task.s21vflux import CurveClassifyPipeline
from tessivar.task.spectrum_2d import Spectrum2DPipeline
from tessivar.task.t1 import T1FitPipeline
from tessivar.task.t2 import T2FitPipeline


def decay(rng, n=41):
    x = np.linspace(0, 40_000, n)
    return [x, 0.9 * np.exp(-x / rng.uniform(8e3, 2e4)) + 0.05 + rng.normal(0, 0.01, n)]


def oscillation(rng, n=61):
    x = np.linspace(0, 1000, n)
    y = 0.45 * np.exp(-x / 3000) * np.cos(2 * np.pi * rng.uniform(0.003, 0.006) * x + np.pi) + 0.5
    return [x, y + rng.normal(0, 0.01, n)]


def benchmarking(rng, n=20):
    x = np.arange(1, n + 1) * 10.0
    return [x, np.vstack([0.5 * 0.99 ** x + 0.5 + rng.normal(0, 0.005, n)] * 2)]


def sweep(rng, n=201):
    f = np.linspace(6.0e9, 6.1e9, n)
    amp = 1 - 0.8 / (1 + ((f - rng.uniform(6.03e9, 6.07e9)) / 2e6) ** 2)
    return [f, amp + rng.normal(0, 0.003, n), np.linspace(0, 3, n)]


def first_peak(rng, n=101):
    x = np.linspace(0.0, 2.0, n)
    return [x, 0.4 * np.cos(2 * np.pi * (x - rng.uniform(0.3, 0.7))) + 0.5 + rng.normal(0, 0.01, n)]


def valley(rng, n=61):
    x = np.linspace(0, 3, n)
    peak = rng.uniform(1.0, 2.0)
    rows = [0.4 * np.cos(2 * np.pi * f * (x - peak)) + 0.5 for f in (1.0, 1.5, 2.0)]
    return (-(np.array(rows) + rng.normal(0, 0.02, (3, n))), x * 1e6)


def transmission_map(rng):
    return flux_map(rng, kind=["sine", "line", "noise"][rng.integers(3)], n_bias=21, n_freq=61)[0]


def spectroscopy_map(rng):
    return spectrum_map(rng, kind=["sine", "line", "noise"][rng.integers(3)], n_freq=41,
                        n_bias=41)[0]


def more_dims(x, k):
    """An x of two or three dimensions: refused, naming its shape or dimensions."""
    return x.reshape(x.shape + (1,) * k)


def shorter(x, k):
    """An x one or two samples short: refused, naming the lengths."""
    return x[:-k]


SETTINGS = dict(algorithm="ampd", sigma=2, max_rise_points=10, height_threshold=0.2,
                min_prominence=0.2, min_denominator=0.3, min_peak_distance=0.05,
                cosine_weight=0.4, tolerance=0.05)

# task, the pipeline as its route builds and runs it, a qubit record, how to break its x
CASES = [
    ("t1fit", lambda d: T1FitPipeline().run(d, single=False), decay, more_dims),
    ("t2fit", lambda d: T2FitPipeline().run(d, single=False), oscillation, more_dims),
    ("rabi", lambda d: RabiFitPipeline().run(d, single=False), oscillation, more_dims),
    ("rbfit", lambda d: RBFitPipeline().run(d, single=False), benchmarking, more_dims),
    ("s21peak", lambda d: SharpPeakDetectPipeline().run(d, single=False), sweep, more_dims),
    ("rabicos", lambda d: FirstPeakDetectPipeline().run(d, single=False), first_peak, shorter),
    ("delta", lambda d: CommonValleyDetectPipeline(**SETTINGS).run(d), valley, None),
    ("s21vflux", lambda d: CurveClassifyPipeline().run(d, single=False), transmission_map, None),
    ("spectrum2d", lambda d: Spectrum2DPipeline().run(d, single=False), spectroscopy_map, None),
]
IDS = [c[0] for c in CASES]


def image(rng, make, qubits, broken=(), breaking=None):
    out = {}
    for i in range(qubits):
        record = make(rng)
        if i in broken:
            record = [breaking(record[0], 1 + broken.index(i))] + list(record[1:])
        out[f"Q{i}"] = record
    return out


def analyse(monkeypatch, threads, files, analysis):
    monkeypatch.setenv(_parallel.THREADS_ENV, str(threads))
    monkeypatch.setattr(_parallel, "SHORT_QUBIT", 0.0)  # the pool even for these small files

    async def route():
        async def run(data):
            return analysis(data)

        return await process_pipeline(files, run)

    return asyncio.run(route())


@pytest.mark.parametrize("task, analysis, make, breaking", CASES, ids=IDS)
def test_seeded_file_gives_the_serial_answer_and_first_failing_qubit(
        monkeypatch, capsys, task, analysis, make, breaking):
    rng = np.random.default_rng(17)
    files = [Upload("good.npy", task_file(image(rng, make, 6)))]
    if breaking is not None:
        # Qubits 2 and 4 fail with different messages: the file's entry carries qubit 2's.
        files.append(Upload("bad.npy", task_file(image(rng, make, 6, (2, 4), breaking))))
    answers, printed = [], []
    for threads in (1, 4):
        _kit.seed(99)
        answers.append(analyse(monkeypatch, threads, files, analysis))
        printed.append(capsys.readouterr().out)
    serial, parallel = answers
    assert serial[0]["status"] == "success"
    if breaking is not None:
        error = serial[1]["error"]
        assert serial[1]["status"] == "failed" and error
        assert not any(text in error for text in ("3 dimensions", ", 1, 1)", "(99,)"))
    assert parallel == serial
    assert printed[1] == printed[0]


def test_lines_and_error_come_in_qubit_order(monkeypatch, capsys):
    def qubit(i):
        print(f"start {i}")
        # Uneven work, so that later qubits finish first on the pool.
        np.linalg.svd(np.ones((40 * (8 - i), 40)))
        print(f"end {i}", end="|")
        if i in (3, 6):
            raise ValueError(f"qubit {i}")
        return i * i

    monkeypatch.setattr(_parallel, "SHORT_QUBIT", 0.0)
    outputs = []
    for threads in (1, 8):
        monkeypatch.setenv(_parallel.THREADS_ENV, str(threads))
        assert _parallel.map_qubits(qubit, range(3)) == [0, 1, 4]
        with pytest.raises(ValueError, match="qubit 3"):
            _parallel.map_qubits(qubit, range(8))
        outputs.append(capsys.readouterr().out)
    assert outputs[0] == outputs[1]
    assert outputs[0].endswith("start 3\nend 3|")


@pytest.fixture
def quick_turns():
    """Threads take turns far more often than every 5 ms: a print interrupted between its
    writes meets whatever the other threads change meanwhile."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def test_printing_pools_beside_printing_threads(monkeypatch, capsys, quick_turns):
    # Two callers run the pool over printing qubits while this thread prints: nothing may
    # crash, and each caller's lines come in qubit order, as one by one.
    monkeypatch.setenv(_parallel.THREADS_ENV, "2")
    monkeypatch.setattr(_parallel, "SHORT_QUBIT", 0.0)

    def qubit(caller, i):
        for k in range(3):
            print(f"{caller} {i} {k}\n", end="")  # one write: lines of all threads stay whole
            time.sleep(0.0002)
        return i

    problems, rounds, stop = [], {}, time.monotonic() + 1.5

    def call(caller):
        rounds[caller] = 0
        try:
            while time.monotonic() < stop:
                assert _parallel.map_qubits(qubit, [caller] * 3, range(3)) == [0, 1, 2]
                rounds[caller] += 1
        except BaseException as exc:  # noqa: BLE001 - reported below
            problems.append(exc)

    callers = [threading.Thread(target=call, args=(c,)) for c in range(2)]
    for t in callers:
        t.start()
    while any(t.is_alive() for t in callers):
        print("main\n", end="")
    for t in callers:
        t.join()
    assert problems == []
    printed = capsys.readouterr().out.splitlines()
    for c in range(2):
        mine = [line for line in printed if line.startswith(f"{c} ")]
        assert mine == [f"{c} {i} {k}" for i in range(3) for k in range(3)] * rounds[c]


@pytest.mark.parametrize("value, count", [
    ("3", 3), (" 1 ", 1), ("+2", 2), ("0", None), ("many", None), ("-2", None), ("4x", None),
    ("1_0", None), ("2.0", None), ("99999999999999999999999", None)])
def test_thread_count_setting(monkeypatch, value, count):
    monkeypatch.setenv(_parallel.THREADS_ENV, value)
    if count is None:
        message = f"TESSIVAR_THREADS must be a positive whole number, got '{value}'"
        with pytest.raises(ValueError) as refused:
            _parallel.thread_count()
        assert str(refused.value) == message
        reported = []
        _parallel.check_thread_setting(reported.append)
        assert reported == [message]
    else:
        assert _parallel.thread_count() == count
    monkeypatch.delenv(_parallel.THREADS_ENV)
    assert _parallel.thread_count() >= 1


def test_short_qubits_stay_on_the_calling_thread(monkeypatch):
    def no_pool(size):
        raise AssertionError("pool used")

    monkeypatch.setenv(_parallel.THREADS_ENV, "4")
    monkeypatch.setattr(_parallel, "_executor", no_pool)
    assert _parallel.map_qubits(lambda a, b: a * b, range(5), range(5)) == [0, 1, 4, 9, 16]


def test_an_unusable_thread_setting_stops_the_server_as_it_starts(tmp_path):
    started = subprocess.run(
        [sys.executable, "-m", "brenmoor", "run", "-m", "tessivar_serving.api.router.ROUTERS",
         "--host", "127.0.0.1", "--port", str(free_port())],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
        env=package_env(TESSIVAR_THREADS="4x"))
    assert started.returncode == 2
    assert started.stderr.strip().endswith(
        "error: TESSIVAR_THREADS must be a positive whole number, got '4x'")


def slow_square(i):
    time.sleep(0.01)  # long enough for the pool
    return i * i


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork of a process with threads
def test_a_child_forked_while_the_pool_locks_are_held_runs_its_own_pool(monkeypatch):
    monkeypatch.setenv(_parallel.THREADS_ENV, "4")
    assert _parallel.map_qubits(slow_square, range(4)) == [0, 1, 4, 9]
    held, release = threading.Event(), threading.Event()

    def hold():
        with _parallel._lock, _parallel._output_lock:
            held.set()
            release.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    pid = os.fork()
    if pid == 0:  # the child: whatever happens, it ends here
        code = 3
        try:
            signal.alarm(30)  # a lock no thread of the child will release: end it instead
            code = 0 if _parallel.map_qubits(slow_square, range(6)) == [0, 1, 4, 9, 16, 25] else 1
        finally:
            os._exit(code)
    release.set()
    holder.join()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


# A file cancelled while its qubits print on the pool, the caller's standard output redirected
# the while: the pool must not return before every qubit it started has stopped, and the layer
# it put over the redirected stream must outlive any print still inside it. Rounds for a few
# seconds (the old pool crashed within about one) in a child interpreter, so that a crash fails
# the test rather than the test run.
PRINTING_CANCEL = r"""
import contextlib, io, sys, time
from tessivar import _core, _parallel

_parallel.SHORT_QUBIT = 0.0
sys.setswitchinterval(1e-6)

def qubit(i):
    for line in range(400):
        print(f"qubit {i} line {line}")
        if line % 20 == 0:
            _core.cancel.check()
        if i == 3 and line == 40:
            _core.cancel.current().cancel()
    return i

rounds, stop = 0, time.monotonic() + SECONDS
while time.monotonic() < stop:
    token = _core.cancel.Token()
    try:
        with contextlib.redirect_stdout(io.StringIO()), _core.cancel.scope(token):
            _parallel.map_qubits(qubit, range(8))
    except _core.cancel.Cancelled:
        rounds += 1
print("cancelled rounds:", rounds)
"""


def test_a_file_cancelled_while_its_qubits_print_under_a_redirection_does_not_crash(tmp_path):
    child = subprocess.run(
        [sys.executable, "-c", PRINTING_CANCEL.replace("SECONDS", "6")],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env=package_env(TESSIVAR_THREADS="4"))
    assert child.returncode == 0 and child.stdout.startswith("cancelled rounds:"), (
        f"exit {child.returncode}:\n{child.stderr[-3000:]}")


def test_a_call_of_few_qubits_runs_beside_a_long_one_at_once(monkeypatch):
    # The qubits of concurrent files share the pool: the few qubits of one file started while
    # another's many wait for it run at once, not after those (sleeping holds no GIL, as the
    # core's work does not).
    monkeypatch.setenv(_parallel.THREADS_ENV, "2")
    monkeypatch.setattr(_parallel, "SHORT_QUBIT", 0.0)
    took = {}

    def timed(name, seconds):
        start = time.perf_counter()
        assert _parallel.map_qubits(time.sleep, seconds) == [None] * len(seconds)
        took[name] = time.perf_counter() - start

    long_call = threading.Thread(target=timed, args=("long", [0.01] * 300))
    long_call.start()
    time.sleep(0.2)
    timed("short", [0.01] * 3)
    long_call.join()
    assert took["short"] < took["long"] / 5, took
