"""Qubits of one file analysed side by side: what comes back is what the serial loop gives."""

import asyncio

import numpy as np
import pytest

from conftest import Upload, task_file
from tessivar import _kit, _parallel, process_pipeline
from tessivar.task.rabi import RabiFitPipeline
from tessivar.task.rb import RBFitPipeline
from tessivar.task.s21peak import SharpPeakDetectPipeline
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


# pipeline and the maker of one qubit's record
CASES = [
    (T1FitPipeline, decay),
    (T2FitPipeline, oscillation),
    (RabiFitPipeline, oscillation),
    (RBFitPipeline, benchmarking),
    (SharpPeakDetectPipeline, sweep),
]
IDS = [c[0].__name__ for c in CASES]


def image(rng, make, qubits, broken=()):
    out = {}
    for i in range(qubits):
        record = make(rng)
        if i in broken:
            # An x of two or three dimensions: refused, naming its shape or dimensions
            x = record[0]
            record = [x.reshape(x.shape + (1,) * (1 + broken.index(i)))] + list(record[1:])
        out[f"Q{i}"] = record
    return out


def analyse(monkeypatch, threads, files, pipeline):
    monkeypatch.setenv(_parallel.THREADS_ENV, str(threads))

    async def route():
        async def run(data):
            return pipeline().run(data, single=False)

        return await process_pipeline(files, run)

    return asyncio.run(route())


@pytest.mark.parametrize("pipeline, make", CASES, ids=IDS)
def test_seeded_file_gives_the_serial_answer_and_first_failing_qubit(monkeypatch, pipeline, make):
    rng = np.random.default_rng(17)
    good = task_file(image(rng, make, 6))
    # Qubits 2 and 4 fail with different messages: the file's entry carries qubit 2's.
    bad = task_file(image(rng, make, 6, broken=(2, 4)))
    files = [Upload("good.npy", good), Upload("bad.npy", bad)]
    answers = []
    for threads in (1, 4):
        _kit.seed(99)
        answers.append(analyse(monkeypatch, threads, files, pipeline))
    serial, parallel = answers
    assert serial[0]["status"] == "success"
    assert serial[1]["status"] == "failed" and serial[1]["error"]
    assert "3 dimensions" not in serial[1]["error"] and ", 1, 1)" not in serial[1]["error"]
    assert parallel == serial


def test_lines_and_error_come_in_qubit_order(monkeypatch, capsys):
    def qubit(i):
        print(f"start {i}")
        # Uneven work, so that later qubits finish first on the pool.
        np.linalg.svd(np.ones((40 * (8 - i), 40)))
        print(f"end {i}", end="|")
        if i in (3, 6):
            raise ValueError(f"qubit {i}")
        return i * i

    outputs = []
    for threads in (1, 8):
        monkeypatch.setenv(_parallel.THREADS_ENV, str(threads))
        assert _parallel.map_qubits(qubit, range(3)) == [0, 1, 4]
        with pytest.raises(ValueError, match="qubit 3"):
            _parallel.map_qubits(qubit, range(8))
        outputs.append(capsys.readouterr().out)
    assert outputs[0] == outputs[1]
    assert outputs[0].endswith("start 3\nend 3|")


@pytest.mark.parametrize("value, count", [("3", 3), (" 1 ", 1), ("0", None), ("many", None), ("-2", None)])
def test_thread_count_setting(monkeypatch, value, count):
    monkeypatch.setenv(_parallel.THREADS_ENV, value)
    if count is None:
        with pytest.raises(ValueError, match="TESSIVAR_THREADS"):
            _parallel.thread_count()
    else:
        assert _parallel.thread_count() == count
    monkeypatch.delenv(_parallel.THREADS_ENV)
    assert _parallel.thread_count() >= 1
