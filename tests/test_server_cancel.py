"""A stopping server cancels the files it is analysing: every route at once, heavy files of each
under way when SIGTERM arrives with a short graceful timeout; and a file past its time budget
stops spending processor time."""
import asyncio
import re
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import httpx
import numpy as np
import pytest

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


def test_sigterm_answers_every_routes_heavy_files_cancelled_within_a_second(tmp_path):
    rng = np.random.default_rng(3)
    uploads = {route: make(rng) for route, make in HEAVY.items()}
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--graceful-timeout", str(GRACEFUL),
                    # the copies of a heavy file may well answer more than a request may
                    "--max-request-bytes", str(1 << 36), cwd=tmp_path) as server, \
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
        late = {}
        for route, future in answers.items():
            response, at = future.result()
            assert response.status_code == 200, (route, response.text[:200])
            entries = response.json()["results"]
            statuses = [e if e.get("status") == "failed" else "success" for e in entries]
            # Files done before the timeout may have succeeded; every other one is cancelled.
            assert CANCELLED in statuses and statuses[statuses.index(CANCELLED):] == \
                [CANCELLED] * (len(statuses) - statuses.index(CANCELLED)), (route, statuses)
            late[route] = at - signalled - GRACEFUL
        assert max(late.values()) < 1.0, late
        server.proc.wait(timeout=10)


def test_a_file_past_its_budget_stops_spending_processor_time(monkeypatch):
    monkeypatch.setenv("TESSIVAR_MAX_FILE_SECONDS", "0.3")
    content = HEAVY["rabi"](np.random.default_rng(4))

    @off_loop
    async def run(data):
        return RabiFitPipeline().run(data, single=False)

    start = time.monotonic()
    (entry,) = asyncio.run(process_pipeline([Upload("rabi.npy", content)], run))
    assert entry == {"status": "failed", "error": "analysis of this file exceeded 0.3 s"}
    assert time.monotonic() - start < 1
    time.sleep(1.0)  # the file's thread has seen its token by now
    used = time.process_time()
    time.sleep(0.5)
    assert time.process_time() - used < 0.05  # nothing of this process computes any more
