"""The request's byte budget against the files that really answer.

A file's share of the budget is its own: a file that times out or is cancelled while its value
is still being checked charges nothing, however late its work ends. And the budget holds on the
bytes actually written: an answer past it fails its file, whatever was estimated for it.
"""

import asyncio
import contextlib
import io
import json
import os
import pickle
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import Upload, npy_bytes
from ordinary_files import dense_dips, dips, lines_map, own_sweeps
from tessivar import _answer_size, _budget, _offload, _taskfile
from tessivar._taskfile import decode_task_file
from tessivar_serving.api.qubit import orrelv2


def rabicos_record(rng, n=101):
    x = np.linspace(0.0, 1.0, n)
    return [x, 0.45 * np.cos(2 * np.pi * 4 * x + np.pi) + 0.5 + rng.normal(0, 0.01, n)]


def run_route(route, contents):
    files = [Upload(f"f{i}.npy", content) for i, content in enumerate(contents)]
    with contextlib.redirect_stdout(io.StringIO()):
        return asyncio.run(getattr(orrelv2, route)(files, route))["results"]


def unpickled(content):
    """The value of an NPY upload as unpickled, before its check."""
    _, _, offset = _taskfile._read_npy_header(content)
    return _taskfile.load_pickle(content, offset).element


def decode_seconds(content):
    """Seconds to unpickle the upload and to check its value, each the least of three runs
    in this run of the tests."""
    unpickling, checking = [], []
    for _ in range(3):
        start = time.perf_counter()
        value = unpickled(content)
        unpickling.append(time.perf_counter() - start)
        start = time.perf_counter()
        _taskfile._check_value(value, max_bytes=1 << 62)
        checking.append(time.perf_counter() - start)
    return min(unpickling), min(checking)


def test_a_file_timed_out_while_checked_charges_nothing(monkeypatch):
    # A file of many qubits sharing one record takes most of its decoding to be checked and
    # estimated; the request's budget holds its estimate and 20 small answers. Its time budget
    # ends at points across that check: the 40 small files after it must all be answered.
    rng = np.random.default_rng(41)
    shared = [0.0, 0.0]
    big = npy_bytes({"image": {f"Q{i}": shared for i in range(300_000)}})
    small = npy_bytes({"image": {"Q0": rabicos_record(rng)}})
    answers = _offload.request_answers(orrelv2_handler("rabicos"))
    big_estimate, small_estimate = (answers.estimate(decode_task_file(c, max_bytes=1 << 62).item())
                                    for c in (big, small))
    monkeypatch.setenv(_budget.REQUEST_BYTES_ENV, str(big_estimate + 20 * small_estimate))
    unpickling, checking = decode_seconds(big)
    for share in (0.3, 0.6, 0.8, 0.9, 0.97):
        seconds = unpickling + share * checking
        monkeypatch.setenv(_budget.FILE_SECONDS_ENV, f"{seconds:.4f}")
        results = run_route("rabicos", [big] + [small] * 40)
        assert results[0]["status"] == "failed", results[0]
        refused = [r["error"] for r in results[1:] if r["status"] != "success"]
        assert not refused, (share, len(refused), refused[0])


def orrelv2_handler(route):
    return _offload.estimated_as(route)(lambda data: None)


def text_written(route, content, pipeline_log):
    """The route's entry for one file and the bytes of its JSON and its "results:" line."""
    pipeline_log.clear()
    [entry] = run_route(route, [content])
    [line] = [line.split("] - ", 1)[1] for line in pipeline_log if "] - results:" in line]
    body = json.dumps(entry, ensure_ascii=False, separators=(",", ":")).encode()
    return entry, len(body) + len(line.encode())


def noise_map(bias, freq):
    """A flux map of noise alone: a line at many of the dips of its rows."""
    rng = np.random.default_rng(45)
    return {"Q0": [np.linspace(5.9e9, 6.1e9, freq), np.linspace(-0.5, 0.5, bias),
                   rng.random((bias, freq))]}


@pytest.mark.parametrize("route, image", [
    ("s21peakmulti", dense_dips(2001, 3)),
    ("s21vflux", lines_map(41, 241)),
    ("s21vflux", noise_map(97, 321)),
], ids=["dip every 6 points", "line every 8 points", "noise map"])
def test_charges_cover_answers_of_many_features(route, image, pipeline_log, answer_charges):
    content = npy_bytes({"image": image})
    entry, measured = text_written(route, content, pipeline_log)
    assert entry["status"] == "success", entry
    found = entry["peaks"][0] if route == "s21peakmulti" else entry["lines_list"][0]
    assert len(found) > 10  # the file really makes many features
    # Charged as the analysis found them, not before: the estimate leaves them out.
    estimate = _answer_size.answer_text(route, decode_task_file(content).item())
    text = answer_charges[0] / _answer_size.memory_per_text_byte(route)
    assert estimate < measured <= text <= 4 * measured, (estimate, text)


def test_written_answers_are_held_to_the_request_budget(monkeypatch, pipeline_log):
    # Where the analysis charges nothing of what it finds, files of dense dips pass their
    # estimate many times over; what they write still counts against the request's budget.
    monkeypatch.setattr(_answer_size, "found", lambda numbers: None)
    content = npy_bytes({"image": dense_dips(2001, 20)})
    _, measured = text_written("s21peakmulti", content, pipeline_log)
    limit = int(2.5 * _answer_size.MEMORY_PER_TEXT_BYTE * measured)
    # Two such answers fit, the third does not; a small file after it still does.
    monkeypatch.setenv(_budget.REQUEST_BYTES_ENV, str(limit))
    small = npy_bytes({"image": dips(401, 1, (6.03e9,))})
    pipeline_log.clear()
    results = run_route("s21peakmulti", [content] * 3 + [small])
    assert [r["status"] for r in results] == ["success", "success", "failed", "success"]
    assert results[2]["error"].endswith(f"exceed the limit of {limit} bytes per request")
    # The refused answer is not logged either.
    assert len([line for line in pipeline_log if "] - results:" in line]) == 3


def test_the_check_of_a_shared_record_stops_soon_after_its_token():
    # The qubits of one mapping share a record: the check walks the mapping and estimates
    # the answer qubit by qubit. Cancelled halfway through that, it stops within 5 % of the
    # check's time (measured in this run), not at its end.
    from tessivar._core import cancel

    shared = [0.0, 0.0]
    big = npy_bytes({"image": {f"Q{i}": shared for i in range(300_000)}})
    _, checking = decode_seconds(big)
    value, token = unpickled(big), cancel.Token()
    share = _offload.request_answers(orrelv2_handler("rabicos")).start_file()
    started, outcome = threading.Event(), {}

    def check():
        try:
            with cancel.scope(token):
                started.set()
                _taskfile._check_value(value, max_bytes=1 << 62, answers=share)
        except cancel.Cancelled:
            outcome["stopped"] = time.perf_counter()

    worker = threading.Thread(target=check)
    worker.start()
    started.wait()
    time.sleep(0.5 * checking)
    cancelled = time.perf_counter()
    token.cancel()
    worker.join()
    assert "stopped" in outcome, "the check ran to its end"
    assert outcome["stopped"] - cancelled <= max(0.05 * checking, 0.01), \
        (outcome["stopped"] - cancelled, checking)


def test_a_file_of_many_qubits_sharing_dense_dips_fails_within_its_budget(monkeypatch):
    # 800 qubits share a sweep of 20,001 points with a dip every 6: a 2 MB upload whose answer
    # would be some 200 MB of text; it fails as its dips pass the default budgets.
    content = npy_bytes({"image": dense_dips(20_001, 800)})
    assert len(content) < 3e6
    for name, _ in _budget.OPTIONS.values():
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(_budget.FILE_SECONDS_ENV, "20")  # what an analysis of it would take
    [entry] = run_route("s21peakmulti", [content])
    assert entry["status"] == "failed" and entry["error"].endswith("bytes per file"), entry


def test_found_features_are_charged_as_each_qubit_finds_them(monkeypatch):
    # Under a file budget of 48 MiB: 250 sweeps of 2001 points with three dips each, every
    # qubit with arrays of its own, take some 12 MB and answer a few dips each; charging every
    # sweep the dips it could hold refused them ("about 1.5e8 bytes"). 300 qubits of a dip every 6 points
    # make 57 MB of dips: that file fails as its qubits pass the budget, by one qubit's dips
    # at most, and the request goes on.
    limit = 48 << 20
    monkeypatch.setenv(_budget.FILE_BYTES_ENV, str(limit))
    monkeypatch.delenv(_budget.REQUEST_BYTES_ENV, raising=False)
    [one] = run_route("s21peakmulti", [npy_bytes({"image": dense_dips(2001, 1)})])
    per_qubit = (_answer_size.FOUND_MEMORY_PER_TEXT_BYTE * _answer_size.TEXT_PER_NUMBER
                 * _answer_size.DIP_NUMBERS * len(one["peaks"][0]))
    honest, dense = npy_bytes({"image": own_sweeps(2001, 250)}), npy_bytes(
        {"image": dense_dips(2001, 300)})
    results = run_route("s21peakmulti", [honest, dense, honest])
    assert [r["status"] for r in results] == ["success", "failed", "success"], results[1]
    assert len(results[0]["peaks"]) == 250 and min(map(len, results[0]["peaks"])) >= 3
    total = int(re.search(r"about (\d+) bytes", results[1]["error"])[1])
    assert results[1]["error"].endswith(f"exceeds the limit of {limit} bytes per file")
    assert limit < total <= limit + per_qubit


# The growth of a process's peak memory, under a server's heap settings, over one request of
# the given uploads to a route; the bytes of the uploads are held before it starts.
REQUEST_GROWTH = """
import asyncio, contextlib, io, pickle, sys
from brenmoor.memory import keep_freed_memory
from tessivar_serving.api.qubit import orrelv2
from conftest import Upload
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024
keep_freed_memory()
route, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as file:
    contents = pickle.load(file)
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak from here on
before = peak()
files = [Upload(f"f{i}.npy", content) for i, content in enumerate(contents)]
with contextlib.redirect_stdout(io.StringIO()):
    results = asyncio.run(getattr(orrelv2, route)(files, route))["results"]
print(peak() - before, *[entry["status"] for entry in results])
"""


def test_files_of_dense_dips_grow_the_process_by_their_request_budget_at_most(tmp_path):
    # Four 2 MB uploads of 800 qubits sharing a sweep of a dip every 6 points, under a request
    # budget of 256 MiB: each file fails as its dips pass the budget, and what it made goes
    # with it before the next starts.
    budget = 256 << 20
    content = npy_bytes({"image": dense_dips(20_001, 800)})
    path = tmp_path / "uploads.pickle"
    path.write_bytes(pickle.dumps([content] * 4))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__),
               **{_budget.REQUEST_BYTES_ENV: str(budget), _budget.FILE_SECONDS_ENV: "60"})
    env.pop(_budget.FILE_BYTES_ENV, None)
    run = subprocess.run([sys.executable, "-c", REQUEST_GROWTH, "s21peakmulti", str(path)],
                         env=env, capture_output=True, text=True, check=True)
    growth, *statuses = run.stdout.split()
    assert statuses == ["failed"] * 4
    assert int(growth) < 600e6, int(growth) / 2**20
