"""The answer each task route is charged for before its analysis, against what it writes.

For ordinary files of every route, what a file is charged for its answer (``tessivar._answer_size``:
the estimate before its analysis and what the analysis found) is never below the JSON entry and
log line the route really writes, and at most four times above them. Under the
default budgets, large ordinary files are admitted and the bombs that share one record among
thousands of qubits or carry millions of shots are refused; a request's answers are bounded by
the request's budget, file by file.
"""

import asyncio
import contextlib
import io
import json

import numpy as np
import pytest

from conftest import Upload, npy_bytes
from ordinary_files import (common, curves, decay, dips, drag, lines_map, lorentzians,
                            oscillation, power_map, ramsey, rb, shots, spectroscopy_map,
                            transmission_map)
from tessivar import _answer_size, _budget, _core, _offload
from tessivar._taskfile import TaskFileError, decode_task_file
from tessivar_serving.api.qubit import orrelv2

# route function, ordinary file (qubit records)
ORDINARY = [
    ("s21peak", dips(201, 3, (6.05e9,))),
    ("s21peakmulti", dips(401, 3, (6.03e9, 6.07e9))),
    ("s21vflux", transmission_map(41, 121, qubits=2)),
    ("singleshot", shots(2000, 2)),
    ("rabicos", curves(101, 3, oscillation)),
    ("spectrum", curves(500, 2, lorentzians)),
    ("rabi", curves(101, 3, oscillation)),
    ("ramsy", curves(101, 3, oscillation)),
    ("t1fit", curves(61, 20, decay)),
    ("t2fit", curves(101, 3, ramsey)),
    ("optpipulse", common(51, 3, 1)),
    ("delta", common(51, 3, -1)),
    ("spectrum2d", spectroscopy_map(61, 81, qubits=2)),
    ("powershift", power_map(21, 201, qubits=3)),
    ("drag", drag(41, 3)),
    ("rbfit", rb(3)),
]


def written(route, content, pipeline_log):
    """The route's entry for one file and the bytes of its JSON and its "results:" line."""
    pipeline_log.clear()
    with contextlib.redirect_stdout(io.StringIO()):
        answer = asyncio.run(getattr(orrelv2, route)([Upload("a.npy", content)], route))
    [entry] = answer["results"]
    body = json.dumps(entry, ensure_ascii=False, separators=(",", ":")).encode()
    [line] = [line.split("] - ", 1)[1] for line in pipeline_log if "] - results:" in line]
    return entry, len(body) + len(line.encode())


@pytest.mark.parametrize("route, image", ORDINARY, ids=[r for r, _ in ORDINARY])
def test_charge_covers_what_the_route_writes(route, image, pipeline_log, answer_charges):
    content = npy_bytes({"image": image})
    entry, measured = written(route, content, pipeline_log)
    assert entry["status"] == "success", entry
    text = answer_charges[0] / _answer_size.memory_per_text_byte(route)
    assert measured <= text <= 4 * measured, (measured, text)


def test_every_route_has_its_estimate():
    routes = {r.endpoint.__name__ for r in orrelv2.router.routes if "POST" in r.methods}
    assert routes == set(_answer_size.NUMBERS_PER_QUBIT) == {r for r, _ in ORDINARY}


def charged(route, content):
    """Decodes the upload as the route's file loop does, under the default budgets."""
    handler = _offload.estimated_as(route)(lambda data: None)
    return decode_task_file(content, answers=_offload.request_answers(handler).start_file())


@pytest.fixture
def default_budgets(monkeypatch):
    for name, _ in _budget.OPTIONS.values():
        monkeypatch.delenv(name, raising=False)


def test_large_ordinary_files_are_admitted(default_budgets):
    x = np.linspace(0, 6e4, 10)
    t1 = {f"Q{i}": [x, decay(x / 6e4)] for i in range(2500)}
    files = {"spectrum2d": spectroscopy_map(2000, 2000), "s21vflux": transmission_map(1500, 2000),
             "powershift": power_map(1500, 2000), "t1fit": t1}
    for route, image in files.items():
        charged(route, npy_bytes({"image": image}))


def test_bombs_are_still_refused(default_budgets):
    x = np.linspace(-1, 1, 41)
    record = [x, np.vstack([np.cos(x), np.sin(x)])]
    cloud = np.zeros(10**7, np.complex64)
    bombs = {"drag": {f"Q{i}": record for i in range(5000)}, "singleshot": {"Q0": [cloud, cloud]}}
    for route, image in bombs.items():
        with pytest.raises(TaskFileError, match="bytes per file"):
            charged(route, npy_bytes({"image": image}))


def test_a_request_past_its_budget_fails_the_files_beyond_it(monkeypatch, pipeline_log):
    two, one = (npy_bytes({"image": drag(41, n)}) for n in (2, 1))
    per_qubit = _answer_size.answer_memory("drag", {"image": drag(41, 1)}) - \
        _answer_size.MEMORY_PER_TEXT_BYTE * _answer_size.TEXT_PER_FILE
    # Two files of two qubits fit, a third does not; the next file of one qubit still does,
    # and a file that fails after its decoding gives its share back.
    limit = int(5 * per_qubit + 4 * _answer_size.MEMORY_PER_TEXT_BYTE * _answer_size.TEXT_PER_FILE)
    monkeypatch.setenv(_budget.REQUEST_BYTES_ENV, str(limit))
    broken = npy_bytes({"image": {"Q0": (np.linspace(-1, 1, 41), np.zeros((2, 3)))}})
    files = [Upload(name, content) for name, content in
             [("a", two), ("broken", broken), ("b", two), ("c", two), ("d", one)]]
    with contextlib.redirect_stdout(io.StringIO()):
        results = asyncio.run(orrelv2.drag(files, "drag"))["results"]
    assert [r["status"] for r in results] == ["success", "failed", "success", "failed", "success"]
    assert results[3]["error"].endswith(f"exceed the limit of {limit} bytes per request")
    assert len(results[4]["x_pred_list"]) == 1


# The growth of a fresh process's peak memory over one route's decoding and analysis of an
# upload held in memory, with the estimate of its working memory and what its answer was
# charged as it was settled (the estimate and what the analysis found); freed blocks go back
# to the system at once, so the growth is the file's own.
ANALYSIS_GROWTH = """
import contextlib, io, sys
import numpy as np
from tessivar import _answer_size, _process_budget
from tessivar._taskfile import decode_task_file
from tessivar_serving.api.qubit import orrelv2
from conftest import Upload
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024
route, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as file:
    content = file.read()
value = decode_task_file(content, max_bytes=1 << 62).item()
working = _answer_size.working_memory(route, value)
del value
answer, settle = [], _process_budget.FileAnswer.settle
def recorded(share, nbytes):
    answer.append(share.charged)
    return settle(share, nbytes)
_process_budget.FileAnswer.settle = recorded
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak from here on
before = peak()
with contextlib.redirect_stdout(io.StringIO()):
    asyncio = __import__("asyncio")
    [entry] = asyncio.run(getattr(orrelv2, route)([Upload("a.npy", content)], route))["results"]
assert entry["status"] == "success", entry
print(peak() - before, working, answer[0])
"""

MAPS = [("s21vflux", lambda: transmission_map(351, 1404)),
        ("powershift", lambda: power_map(375, 1000)),
        ("spectrum2d", lambda: spectroscopy_map(500, 500))]


@pytest.mark.parametrize("route, make", MAPS, ids=[r for r, _ in MAPS])
def test_working_memory_of_a_map_is_counted(route, make, tmp_path):
    import os
    import subprocess
    import sys

    image = make()
    path = tmp_path / "map.npy"
    path.write_bytes(npy_bytes({"image": image}))
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", TESSIVAR_THREADS="1",
               PYTHONPATH=os.path.dirname(__file__))
    run = subprocess.run([sys.executable, "-c", ANALYSIS_GROWTH, route, str(path)], env=env,
                         capture_output=True, text=True, check=True)
    growth, working, answer = map(int, run.stdout.split())
    map_bytes = next(iter(image.values()))[0 if route == "spectrum2d" else 2].nbytes
    # The decoded value (a copy of the upload's arrays) and the analysis's copies of the map.
    assert growth > 1.5 * map_bytes
    assert growth <= path.stat().st_size + working + answer, (growth, working, answer)


def analysis_growth(route, image, tmp_path, **env):
    """``(growth of the peak, charged bytes)`` of one route's call on a file of ``image``, in a
    process of its own with one qubit thread: the charge its upload (the decoded value's
    bytes), its working memory and its answer."""
    import os
    import subprocess
    import sys

    path = tmp_path / "file.npy"
    path.write_bytes(npy_bytes({"image": image}))
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", TESSIVAR_THREADS="1",
               PYTHONPATH=os.path.dirname(__file__), **env)
    run = subprocess.run([sys.executable, "-c", ANALYSIS_GROWTH, route, str(path)], env=env,
                         capture_output=True, text=True, check=True)
    growth, working, answer = map(int, run.stdout.split())
    return growth, path.stat().st_size + working + answer


# Rows of prime lengths (transformed by the chirp convolution), maps of real numbers.
WORKING_FILES = [
    ("rabicos", lambda: curves(10_007, 1, oscillation)),
    ("s21peakmulti", lambda: dips(100_003, 1, (6.03e9, 6.07e9))),
    ("spectrum", lambda: curves(30_011, 1, lorentzians)),
    ("drag", lambda: drag(20_011, 2)),
    ("spectrum2d", lambda: {name: [abs(record[0]), *record[1:]]
                            for name, record in spectroscopy_map(700, 900).items()}),
    ("powershift", lambda: {name: [record[0], record[1], abs(record[2])]
                            for name, record in power_map(300, 1000).items()}),
    # Answers of many numbers: fitted curves, DRAG fits beside their scans' lists, projected
    # shots, the lines found in a flux map.
    ("drag", lambda: drag(10_001, 20)),
    ("t1fit", lambda: curves(13, 300, decay, 6e4)),
    ("rbfit", lambda: rb(300)),
    ("singleshot", lambda: shots(20_000, 4)),
    ("s21vflux", lambda: lines_map(401, 241)),
]


@pytest.mark.parametrize("route, make", WORKING_FILES, ids=[r for r, _ in WORKING_FILES])
def test_charge_is_what_the_analysis_takes_within_three_times(route, make, tmp_path):
    growth, charged = analysis_growth(route, make(), tmp_path)
    assert growth <= charged <= 3 * growth, (growth, charged)


@pytest.mark.parametrize("route, densified", [("rabicos", 1), ("t2fit", 2)])
def test_working_memory_of_transforms_counts_against_the_file_budget(route, densified,
                                                                      monkeypatch):
    # A curve of a prime length goes through the chirp convolution: arrays of 2 to 4 times its
    # length. Its upload is small, its analysis's working memory is not.
    n = 100_003
    content = npy_bytes({"image": curves(n, 1, oscillation)})
    value = decode_task_file(content).item()
    working, answer = (_answer_size.working_memory(route, value),
                       _answer_size.answer_memory(route, value))
    assert working >= _core.signal.transform_bytes(densified * n) > 10 * len(content)
    # The working memory and the answer's record while the analysis runs, or the answer as it
    # is written: without the value they hold no file fits, with it the file fits.
    most = _budget.file_memory(0, working, answer)
    assert most >= working
    monkeypatch.setenv(_budget.FILE_BYTES_ENV, str(most))
    with pytest.raises(TaskFileError, match="working memory, about .* bytes per file"):
        charged(route, content)
    monkeypatch.setenv(_budget.FILE_BYTES_ENV, str(most + 4 * len(content)))
    charged(route, content)
