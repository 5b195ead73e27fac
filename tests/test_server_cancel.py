"""A stopping server cancels the files it is analysing: every route at once (singleshot, whose
answers are large, in-process only), heavy files of each under way when SIGTERM arrives with a
short graceful timeout; and a file past its time budget stops spending processor time."""
import asyncio
import re
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import httpx
import numpy as np
import pytest

from brenmoor.shutdown import CANCEL_GRACE
from conftest import RealServer, Upload
from heavy_files import HEAVY
from tessivar import process_pipeline
from tessivar.task.rabi import RabiFitPipeline
from tessivar.pipeline import off_loop

TABLE = "tessivar_serving.api.router.ROUTERS"
GRACEFUL = 0.2
CANCELLED = {"status": "failed", "error": "analysis cancelled"}


def timed_post(base, route, files):
    parts = [("files", (name, content, "application/octet-stream")) for name, content in files]
    response = httpx.post(f"{base}/orrel/{route}", files=parts, timeout=60)
    return response, time.monotonic()


def wait_for_lines(server, pattern, count, within=60):
    deadline = time.monotonic() + within
    while len(re.findall(pattern, server.output())) < count:
        assert time.monotonic() < deadline, f"{count} lines {pattern!r} not logged in {within} s"
        time.sleep(0.05)


def copies(size):
    """Heavy files per request: more of the smaller, quicker ones."""
    return 2 if size > 16 << 20 else 8 if size > 2 << 20 else 10


def status(entry):
    if entry.get("status") != "failed":
        return "success"
    if entry == CANCELLED:
        return "cancelled"
    return "refused" if entry["error"].endswith("bytes per request") else entry["error"]


def test_sigterm_answers_every_routes_heavy_files_cancelled_within_a_second(tmp_path):
    rng = np.random.default_rng(3)
    # Not singleshot: a heavy file of it done before the timeout answers some 90 MB (two
    # numbers a shot), more than the stop's second may send beside the other answers; its
    # cancellation, packing included, is in test_cancel_routes.
    uploads = {route: make(rng) for route, make in HEAVY.items() if route != "singleshot"}
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--graceful-timeout", str(GRACEFUL), cwd=tmp_path) as server, \
            ThreadPoolExecutor(len(uploads)) as pool:
        # Several heavy files per request (more of the small, quick ones): those after a
        # cancelled one start after the timeout, and must not run on until the request is cut
        # off.
        answers = {route: pool.submit(timed_post, server.base, route,
                                      [(f"{route}-{i}.npy", content)
                                       for i in range(copies(len(content)))])
                   # the largest uploads first, so that the quick files start last
                   for route, content in sorted(uploads.items(), key=lambda u: -len(u[1]))}
        wait_for_lines(server, r"Processing file: \S+-0\.npy", len(uploads))
        server.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        late, cancelled = {}, set()
        for route, future in answers.items():
            response, at = future.result()
            assert response.status_code == 200, (route, response.text[:200])
            statuses = [status(e) for e in response.json()["results"]]
            # Files done before the timeout may have succeeded (and a copy past the request's
            # byte budget is refused at once); no file succeeds after a cancelled one.
            assert set(statuses) <= {"success", "cancelled", "refused"}, (route, statuses)
            if "cancelled" in statuses:
                cancelled.add(route)
                assert "success" not in statuses[statuses.index("cancelled"):], (route, statuses)
            late[route] = at - signalled - GRACEFUL
        # Answered before the server cuts off what still runs.
        assert max(late.values()) < CANCEL_GRACE, late
        # The quickest routes may finish every copy before the timeout on an idle machine;
        # nearly all of them were still analysing when it passed.
        assert len(cancelled) >= len(uploads) - 3, sorted(set(uploads) - cancelled)
        server.proc.wait(timeout=10)


def test_a_file_past_its_budget_stops_spending_processor_time(monkeypatch):
    content = HEAVY["rabi"](np.random.default_rng(4))

    @off_loop
    async def run(data):
        return RabiFitPipeline().run(data, single=False)

    def answered():
        start = time.monotonic()
        (entry,) = asyncio.run(process_pipeline([Upload("rabi.npy", content)], run))
        return entry, time.monotonic() - start

    # The file's run time without a budget, as this machine runs it now (the shorter of two).
    runs = [answered() for _ in range(2)]
    assert all(entry["status"] == "success" for entry, _ in runs)
    free = min(seconds for _, seconds in runs)
    budget = float(f"{free / 4:.2g}")
    monkeypatch.setenv("TESSIVAR_MAX_FILE_SECONDS", str(budget))
    entry, seconds = answered()
    assert entry == {"status": "failed", "error": f"analysis of this file exceeded {budget:g} s"}
    # Answered at its budget, not at the file's own end (the file loop waits for its thread).
    assert seconds < (budget + free) / 2, (seconds, budget, free)
    used = time.process_time()
    time.sleep(free)  # as long again as the whole file would have run
    assert time.process_time() - used < free / 10  # nothing of this process computes any more
