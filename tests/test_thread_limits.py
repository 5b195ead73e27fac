"""A server whose process cannot start threads for a while, as at its limit of threads.

The system's own refusal, on a real server (``thread_limit``): a large file that ends while no
thread can be started still gets one entry, its memory is given back, and the large files after
it are analysed once threads can be started again; an upload that cannot be stored for want of
a thread gets 503 with Retry-After, a file no thread (of the file pool or of the qubit pool)
could be started for fails alone with one entry, and once threads can be started each is
analysed.
"""
import os
import signal
import sys
import time
from pathlib import Path

import httpx
import numpy as np
import pytest

from conftest import RealServer, package_env
from heavy_files import rabi, spectroscopy_map
import thread_limit

MiB = 1 << 20
TABLE = "tessivar_serving.api.router.ROUTERS"
SERVE = [sys.executable, "-c", "import thread_limit; thread_limit.main()", "run"]

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="the limit of threads of a Linux process")


def limited_server(tmp_path, *options):
    env = package_env()
    env["PYTHONPATH"] = os.pathsep.join([str(Path(__file__).parent), env["PYTHONPATH"]])
    return RealServer(SERVE, "-m", TABLE, "--log-level", "warning", *options, cwd=tmp_path,
                      env=env, preexec_fn=thread_limit.demote)


class NoThreads:
    """While inside, the server's process can start no thread."""

    def __init__(self, server):
        self.pid = server.proc.pid

    def __enter__(self):
        if not thread_limit.binds(self.pid):
            pytest.skip("the limit of threads cannot bind the server's process")
        self._signal(signal.SIGUSR1, True)

    def __exit__(self, *exc):
        self._signal(signal.SIGUSR2, False)

    def _signal(self, sig, limited):
        os.kill(self.pid, sig)
        deadline = time.monotonic() + 10
        while thread_limit.threads_limited(self.pid) != limited:
            if time.monotonic() > deadline:
                pytest.skip("the server's limit of threads cannot be set")
            time.sleep(0.01)


def post(base, route, content):
    return httpx.post(f"{base}/orrel/{route}", files=[("files", ("f.npy", content))],
                      timeout=120)


def entries(response):
    assert response.status_code == 200, response.text
    return [entry["status"] if entry["status"] == "success" else entry["error"]
            for entry in response.json()["results"]]


def test_a_large_file_ending_while_no_thread_starts_leaks_nothing(tmp_path):
    # A 40 MB map under a budget of 300 MiB: without its memory given back, the fifth or so
    # after it waits for room until its time budget ends.
    large = spectroscopy_map(2000, 2500)
    with limited_server(tmp_path, "--max-process-bytes", str(300 * MiB),
                        "--max-file-seconds", "10") as server:
        # The threads a spooled upload and its analysis need, started beforehand; the heap's
        # trimming thread not yet.
        assert entries(post(server.base, "spectrum2d", spectroscopy_map(300, 600))) == ["success"]
        with NoThreads(server):
            ended = entries(post(server.base, "spectrum2d", large))
            time.sleep(1)
        after = [entries(post(server.base, "spectrum2d", large)) for _ in range(8)]
    assert (ended, after) == (["success"], [["success"]] * 8)


def test_uploads_while_no_thread_starts_are_refused_for_now_and_served_after(tmp_path):
    small = spectroscopy_map(100, 200)  # kept in memory as it arrives
    large = spectroscopy_map(300, 600)  # spooled to a file on a thread of its own
    qubits = rabi(np.random.default_rng(5))  # four qubits side by side on the qubit pool
    with limited_server(tmp_path) as server:
        with NoThreads(server):
            refused = post(server.base, "spectrum2d", large)
            alone = entries(post(server.base, "spectrum2d", small))
        served = [entries(post(server.base, "spectrum2d", c)) for c in (large, small)]
        with NoThreads(server):  # the file threads started, the qubit pool's not
            pooled = entries(post(server.base, "rabi", qubits))
        served.append(entries(post(server.base, "rabi", qubits)))
    assert refused.status_code == 503, refused.text
    assert int(refused.headers["retry-after"]) > 0
    assert "thread" in refused.json()["detail"]
    assert len(alone) == 1 and "no thread could be started for the analysis" in alone[0]
    assert len(pooled) == 1 and "no thread could be started for the qubits" in pooled[0]
    assert served == [["success"]] * 3
