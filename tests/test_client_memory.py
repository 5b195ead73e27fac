"""No client holds the process's memory: on a real server at its default budget, under an
address-space limit, one client keeps its share of the request places busy with files of
thousands of qubits sharing one record, and another client's small files are answered as on an
idle server."""
import signal
import sys
import threading
import time

import httpx
import numpy as np
import pytest

from conftest import RealServer, task_file

HOG, OTHER = "127.0.0.2", "127.0.0.1"
TABLE = "tessivar_serving.api.router.ROUTERS"
ADDRESS_SPACE = 12 << 30


def shared_rabi(qubits):
    """A Rabi file of ``qubits`` qubits all holding one 61-point record (some 40 kB)."""
    x = np.linspace(0, 1000, 61)
    record = [x, 0.45 * np.cos(2 * np.pi * 0.004 * x + np.pi) + 0.5
              + np.random.default_rng(5).normal(0, 0.01, 61)]
    return task_file({f"q{i}": record for i in range(qubits)})


def small_t1():
    x = np.linspace(0, 60000, 61)
    return task_file({"q0": [x, 0.9 * np.exp(-x / 15000) + 0.05]})


def client(server, address):
    return httpx.Client(base_url=server.base, timeout=120,
                        transport=httpx.HTTPTransport(local_address=address))


def post_small(other):
    """(seconds, status of the one entry or the HTTP status) of one small T1 file."""
    start = time.monotonic()
    answer = other.post("/orrel/t1fit", files=[("files", ("t1.npy", small_t1()))])
    seconds = time.monotonic() - start
    if answer.status_code != 200:
        return seconds, answer.status_code
    return seconds, answer.json()["results"][0]["status"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="prlimit")
def test_a_client_filling_its_share_leaves_small_files_answered_at_once(tmp_path):
    rabi = shared_rabi(4000)
    assert len(rabi) < 50_000
    with RealServer(["prlimit", f"--as={ADDRESS_SPACE}", sys.executable, "-m", "brenmoor",
                     "run"], "-m", TABLE, "--log-level", "warning", cwd=tmp_path) as server:
        with client(server, OTHER) as other:
            alone = [post_small(other) for _ in range(3)]
        assert {status for _, status in alone} == {"success"}
        idle = max(seconds for seconds, _ in alone)
        stop = threading.Event()

        def hog():
            # One of the client's 16 places: a request sent again as soon as it is answered.
            with client(server, HOG) as own:
                while not stop.is_set():
                    try:
                        own.post("/orrel/rabi", files=[("files", ("r.npy", rabi))])
                    except httpx.TransportError:
                        return  # the server stopped

        hogs = [threading.Thread(target=hog) for _ in range(16)]
        for thread in hogs:
            thread.start()
        try:
            time.sleep(5)  # the client's files are under way
            # A small file a second, each sent whether or not those before were answered.
            answers = [None] * 30
            with client(server, OTHER) as other:
                def send(i):
                    answers[i] = post_small(other)

                posts = []
                for i in range(len(answers)):
                    posts.append(threading.Thread(target=send, args=(i,)))
                    posts[-1].start()
                    time.sleep(1.0)
                for thread in posts:
                    thread.join(timeout=180)
        finally:
            # The client's files of thousands of qubits would run on for a minute: the server
            # is ended at once, which ends their requests too.
            stop.set()
            server.stop(signal.SIGKILL)
            for thread in hogs:
                thread.join(timeout=180)
    bound = max(5.0, 10 * idle)
    prompt = [seconds for seconds, status in answers if status == "success" and seconds < bound]
    assert len(prompt) >= 28, (idle, answers)
