"""The memory of the files a process analyses at once, against the process's one budget.

On a real server, concurrent uploads that each unpickle a hundred megabytes stay within the
budget together, and resident memory falls back to its rest after them. Through the file loop,
draws are served in the order they came: a large file gets its turn within a stream of small
ones, the small ones behind it are answered, a waiting file's time budget ends its wait, and a
file that can never fit fails alone at once.
"""
import asyncio
import contextlib
import gc
import io
import json
import sys
import threading
import time

import httpx
import numpy as np
import pytest

from conftest import RealServer, Upload, npy_bytes
from heavy_files import encoded_texts
from tessivar import _budget, _offload, _process_budget, pipeline

MiB = 1 << 20
TABLE = "tessivar_serving.api.router.ROUTERS"


def status_bytes(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    pytest.skip(f"no {key} in /proc")


def post_at_once(base, contents):
    """The entries of one request per content, all sent at once."""
    entries = [None] * len(contents)

    def post(i):
        response = httpx.post(f"{base}/orrel/t1fit", timeout=120,
                              files=[("files", (f"f{i}.npy", contents[i]))])
        entries[i] = response.json()["results"] if response.status_code == 200 else response.text

    threads = [threading.Thread(target=post, args=(i,)) for i in range(len(contents))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return entries


def reset_peak(pid):
    """Starts the process's peak resident size afresh from its present size."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pytest.skip("the peak resident size cannot be reset")


def resident_within(pid, nbytes, seconds):
    """Whether the process's resident size comes within ``nbytes`` in ``seconds``."""
    deadline = time.monotonic() + seconds
    while status_bytes(pid, "VmRSS") > nbytes:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="resident memory from /proc")
def test_concurrent_heavy_uploads_stay_within_the_process_budget_and_memory_falls_back(tmp_path):
    # Eight uploads of 100 kB encoded 1000 times: 100 MB unpickled each. Drawn from the budget
    # before they are unpickled, one at a time fits; each gets the entry it gets alone. Without
    # the budget the server grew by most of 8 x 100 MB, and kept it.
    budget = 128 * MiB
    content = encoded_texts(100_000, 1000)
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    cwd=tmp_path) as server:
        pid = server.proc.pid
        [alone] = post_at_once(server.base, [content])
        assert alone == [{"status": "failed", "error": "refused value of type bytes"}]
        time.sleep(0.5)
        rest = status_bytes(pid, "VmRSS")
        reset_peak(pid)
        assert post_at_once(server.base, [content] * 8) == [alone] * 8
        growth = status_bytes(pid, "VmHWM") - rest
        # The heap is trimmed as each file ends, on a thread of its own: within moments.
        fell_back = resident_within(pid, 2 * rest, 10)
        settled = status_bytes(pid, "VmRSS")
    assert growth <= budget, growth / MiB
    assert fell_back, (settled / MiB, rest / MiB)


def charged(handler, content):
    """The most a file of this content draws from the process's budget as the loop decodes it
    and writes its answer."""
    share = _offload.request_answers(handler).start_file()
    with contextlib.suppress(ValueError):
        _offload.decode(content, share)
    share.give_back()
    return share.memory.most


def holding(seconds):
    """A handler whose analysis holds the file's memory ``seconds``, on a file thread."""
    @_offload.off_loop
    async def run(data):
        time.sleep(seconds)
        return {"qubits": len(data.item()["image"])}

    return run


def held_comes_to_nothing(seconds=10):
    """Whether the files come to hold nothing within ``seconds``: a large file's memory is
    given back once the heap is trimmed after it, on a thread of its own."""
    deadline = time.monotonic() + seconds
    while _process_budget.held():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def float_file(n):
    return npy_bytes({"image": {"Q0": np.linspace(0.0, 1.0, n)}})


async def request(handler, contents, delay=0.0):
    """(seconds from the request's start to its answer, its entries)."""
    await asyncio.sleep(delay)
    start = time.monotonic()
    entries = await pipeline.process_pipeline([Upload(f"f{i}.npy", c) for i, c in enumerate(contents)],
                                              handler)
    return time.monotonic() - start, [e.get("error", e["status"]) for e in entries]


def run_loop(coroutine):
    with contextlib.redirect_stdout(io.StringIO()):
        pipeline.logger.disabled = True
        try:
            return asyncio.run(coroutine)
        finally:
            pipeline.logger.disabled = False


def test_a_large_file_gets_its_turn_within_a_stream_of_small_ones(monkeypatch):
    # The budget holds three small files at once or the large one alone. Six clients send small
    # files one after another, so that some are always being analysed: a large file arriving
    # among them waits for those before it, not for the stream to end, and the small ones that
    # came after it wait for it; every file is answered within its time budget.
    hold = holding(0.02)
    small, large = float_file(20_000), float_file(80_000)
    small_bytes, large_bytes = charged(hold, small), charged(hold, large)
    assert 3 * small_bytes < large_bytes
    monkeypatch.setenv(_budget.PROCESS_BYTES_ENV, str(large_bytes + small_bytes // 2))
    alone, _ = run_loop(request(hold, [small]))
    stream_seconds = 30 * alone
    monkeypatch.setenv(_budget.FILE_SECONDS_ENV, str(stream_seconds / 3))

    async def client(deadline):
        answers = []
        while time.monotonic() < deadline:
            answers += (await request(hold, [small]))[1]
        return answers

    async def stream():
        deadline = time.monotonic() + stream_seconds
        return await asyncio.gather(request(hold, [large], stream_seconds / 10),
                                    *(client(deadline) for _ in range(6)))

    (_, large_entries), *smalls = run_loop(stream())
    assert large_entries == ["success"]
    assert {entry for entries in smalls for entry in entries} == {"success"}
    assert _process_budget.held() == 0


def test_files_that_cannot_fit_fail_alone_and_a_wait_ends_with_the_time_budget(monkeypatch):
    hold = holding(0.0)
    small, large = float_file(20_000), float_file(80_000)
    small_bytes, large_bytes = charged(hold, small), charged(hold, large)

    # A file larger than the whole budget fails at once; the file after it is analysed.
    monkeypatch.setenv(_budget.PROCESS_BYTES_ENV, str(large_bytes - 1))
    _, entries = run_loop(request(hold, [large, small]))
    assert entries == [f"memory of this file, about {large_bytes} bytes, exceeds the limit of "
                       f"{large_bytes - 1} bytes per process", "success"]

    # While another holds most of the budget, the large file waits until its time budget ends
    # it; the small one after it fits beside and is analysed. The large file's work stopped
    # with its wait: it draws nothing once the budget is free.
    monkeypatch.setenv(_budget.PROCESS_BYTES_ENV, str(large_bytes + small_bytes))
    alone, _ = run_loop(request(hold, [small]))
    seconds = round(max(0.3, 20 * alone), 2)
    monkeypatch.setenv(_budget.FILE_SECONDS_ENV, str(seconds))
    other = _process_budget.RequestAnswers().start_file()
    other.unpickling(large_bytes)
    _, entries = run_loop(request(hold, [large, small]))
    assert entries == [f"analysis of this file exceeded {seconds:g} s", "success"]
    other.give_back()
    assert held_comes_to_nothing()


def test_many_files_dropped_unended_are_closed_at_the_next_draw(monkeypatch):
    # Files whose holders were freed without ending them (a request of a thousand files, say)
    # are closed at the next draw, one after another: more of them than Python's recursion
    # limit failed that draw, and every later one, with RecursionError.
    monkeypatch.setenv(_budget.PROCESS_BYTES_ENV, str(1 << 30))
    files = [_process_budget.RequestAnswers().start_file()
             for _ in range(3 * sys.getrecursionlimit())]
    for each in files:
        each.unpickling(10)
    del files, each
    gc.collect()  # a request and its files refer to each other
    share = _process_budget.RequestAnswers().start_file()
    share.unpickling(10)
    assert _process_budget.held() == 10
    share.give_back()
    assert _process_budget.held() == 0


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="resident memory from /proc")
def test_answers_waiting_in_their_request_count_against_the_process_budget(tmp_path):
    # Four requests at once of 16 single-shot files whose answers are some 4.5 MB each: the
    # answers written wait in their requests, and the files after them draw beside them.
    # Without them counted, the process grew by 969 MiB under a budget of 256 MiB.
    budget = 256 * MiB
    rng = np.random.default_rng(9)
    shots = rng.normal(0, 1, 50_000) + 1j * rng.normal(0, 1, 50_000)
    content = npy_bytes({"image": {"Q0": [shots, shots + 3]}})
    files = [("files", (f"s{i}.npy", content)) for i in range(16)]
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    cwd=tmp_path) as server:
        pid = server.proc.pid
        [alone] = httpx.post(f"{server.base}/orrel/singleshot", timeout=120,
                             files=files[:1]).json()["results"]
        assert alone["status"] == "success"
        assert len(json.dumps(alone)) > 4_000_000
        time.sleep(0.5)
        rest = status_bytes(pid, "VmRSS")
        reset_peak(pid)
        entries = []

        def post():
            response = httpx.post(f"{server.base}/orrel/singleshot", timeout=300, files=files)
            entries.extend(response.json()["results"])

        threads = [threading.Thread(target=post) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        growth = status_bytes(pid, "VmHWM") - rest
    # Every answer is made: the answers of the four requests together pass the budget (their
    # JSON alone is 288 MB), the requests waiting on each other's answers go ahead the oldest
    # first, rather than fail. A build that failed the first in line of such files answered 19
    # to 25 of the 64, growing by 1.06 to 1.12 times the budget; this one by 1.39 to 1.50.
    assert [e["status"] for e in entries] == ["success"] * 64, {e.get("error") for e in entries}
    assert growth <= 1.75 * budget, growth / MiB


def test_heavy_honest_files_are_admitted_at_the_default_budgets(tmp_path):
    # Files the analysis fits at default settings, which charges of 1.5 to 1.8 times what they
    # hold refused: a single-shot file of 1 qubit of 1.2 M shots (38 MB) and of 128 qubits of
    # 10,000 shots (41 MB), and a benchmarking file of 12,000 qubits of 10 points.
    rng = np.random.default_rng(4)

    def shots(n, qubits):
        image = {}
        for i in range(qubits):
            cloud = rng.normal(0, 1, n) + 1j * rng.normal(0, 1, n)
            image[f"Q{i}"] = [cloud, cloud + 3]
        return npy_bytes({"image": image})

    x = np.array([1, 5, 10, 20, 50, 100, 150, 200, 300, 400.0])
    rb = npy_bytes({"image": {f"Q{i}": [x, (0.45 * 0.99**x + 0.5
                                            + rng.normal(0, 0.005, x.size))[None, :]]
                              for i in range(12_000)}})
    files = [("singleshot", shots(1_200_000, 1)), ("singleshot", shots(10_000, 128)),
             ("rbfit", rb)]
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", cwd=tmp_path) as server:
        for route, content in files:
            response = httpx.post(f"{server.base}/orrel/{route}", timeout=300,
                                  files=[("files", ("f.npy", content))])
            [entry] = response.json()["results"]
            assert entry["status"] == "success", (route, entry.get("error"))


def grown_by(server, route, content, small):
    """(the one entry, the growth of the server's peak resident memory) of a request of
    ``content``, after a request of ``small`` (what the route's first call makes for the
    process is no request's)."""
    def post(data):
        response = httpx.post(f"{server.base}/orrel/{route}", timeout=120,
                              files=[("files", ("f.npy", data))])
        [entry] = response.json()["results"]
        return entry

    assert post(small)["status"] == "success"
    time.sleep(0.5)
    rest = status_bytes(server.proc.pid, "VmRSS")
    reset_peak(server.proc.pid)
    entry = post(content)
    return entry, status_bytes(server.proc.pid, "VmHWM") - rest


def power_map(power, freq):
    rng = np.random.default_rng(11)
    f = np.linspace(6.0e9, 6.01e9, freq)
    dip = 100 * (1 - 0.9 / (1 + 2j * (f - f[freq // 2]) / (4 * (f[1] - f[0]))))
    s = np.tile(dip, (power, 1)) + rng.normal(0, 1, (power, freq))
    return npy_bytes({"image": {"Q0": [f, np.linspace(0.01, 1.0, power), s]}})


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="resident memory from /proc")
def test_a_large_upload_grows_the_process_by_no_more_than_its_charge(tmp_path):
    # A 32 MB map, spooled to disk and read through a mapping, under a budget just above what
    # it is charged: its analysis is admitted and the process stays within the budget. While
    # the mapping's pages stayed through the analysis, beside the value decoded from them, the
    # process grew by 1.15 times the budget.
    content = power_map(1000, 2000)
    charge = charged(_offload.estimated_as("powershift")(lambda data: None), content)
    budget = int(1.02 * charge)
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    cwd=tmp_path) as server:
        entry, growth = grown_by(server, "powershift", content, power_map(21, 201))
    assert entry["status"] == "success", entry.get("error")
    assert growth <= budget, (growth / MiB, budget / MiB)


def t1_file(qubits):
    rng = np.random.default_rng(12)
    x = np.linspace(0, 6e4, 13)
    return npy_bytes({"image": {f"Q{i}": [x, 0.9 * np.exp(-x / rng.uniform(8e3, 2e4))
                                          + rng.normal(0, 0.01, 13)] for i in range(qubits)}})


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="resident memory from /proc")
def test_a_file_that_fits_is_admitted_at_a_budget_just_above_its_peak(tmp_path):
    # T1 fits of 1,200 qubits of 13 points, whose answer is most of what they hold: charged
    # 1.42 to 1.47 times the growth of the process's peak, they were refused at a budget of
    # 1.34 times it. The peak is the same run's, at the default budget.
    content, small = t1_file(1200), t1_file(2)
    for name in ("roomy", "tight"):
        (tmp_path / name).mkdir()
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", cwd=tmp_path / "roomy") as server:
        alone, peak = grown_by(server, "t1fit", content, small)
    assert alone["status"] == "success", alone.get("error")
    budget = int(1.34 * peak)
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    cwd=tmp_path / "tight") as server:
        entry, growth = grown_by(server, "t1fit", content, small)
    assert entry["status"] == "success", (entry.get("error"), peak / MiB)
    assert growth <= budget, (growth / MiB, budget / MiB)


def test_an_error_without_a_message_is_named_by_its_type():
    # An allocation that fails in the analysis raises a MemoryError without a message: its
    # entry's error was empty.
    @_offload.off_loop
    async def run(data):
        raise MemoryError

    _, entries = run_loop(request(run, [float_file(10)]))
    assert entries == ["MemoryError"]
