"""One worker keeps answering while it analyses a slow file."""

import asyncio
import sys
import threading
import time
from pathlib import Path

import httpx
import numpy as np

from conftest import RealServer, Upload, npy_bytes, package_env, sample_image, task_file
from tessivar import process_pipeline
from tessivar.pipeline import off_loop


def rabi_file(qubits):
    rng = np.random.default_rng(3)
    x = np.linspace(0, 1000, 101)
    image = {}
    for i in range(qubits):
        y = 0.45 * np.exp(-x / 2000) * np.cos(2 * np.pi * rng.uniform(0.003, 0.006) * x + np.pi)
        image[f"Q{i}"] = [x, y + 0.5 + rng.normal(0, 0.01, x.size)]
    return task_file(image)


def wait_for(path, poster, timeout=60):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert poster.is_alive() and time.monotonic() < deadline, "the analysis never started"
        time.sleep(0.01)


def test_test_route_answers_during_a_slow_analysis(tmp_path):
    # The service's own routes, its Rabi analysis repeated until the test releases it: the
    # GET requests below all fall within the analysis, however fast the machine.
    tests = str(Path(__file__).parent)
    with RealServer([sys.executable, "-m", "brenmoor", "run"],
                    "-m", "held_rabi.ROUTERS", "--log-level", "warning", cwd=tmp_path,
                    env=package_env(TESSIVAR_THREADS="1", PYTHONPATH=tests)) as server:
        content = rabi_file(4)
        answer = {}

        def post():
            answer["response"] = httpx.post(
                f"{server.base}/orrel/rabi", files=[("files", ("slow.npy", content))], timeout=300)

        poster = threading.Thread(target=post)
        poster.start()
        latencies = []
        try:
            wait_for(tmp_path / "started", poster)
            with httpx.Client(base_url=server.base, timeout=60) as client:
                for _ in range(10):
                    start = time.monotonic()
                    response = client.get("/orrel/1")
                    latencies.append(time.monotonic() - start)
                    assert response.status_code == 200 and response.json() == "OK"
                    time.sleep(0.05)
            assert poster.is_alive()  # still analysing
        finally:
            (tmp_path / "release").touch()
            poster.join()

    entry = answer["response"].json()["results"][0]
    assert entry["status"] == "success" and len(entry["params_list"]) == 4
    # Served all along, not after the analysis: the goal is 100 ms, the bound generous.
    assert max(latencies) < 1.0, latencies


def test_marked_handlers_leave_the_loop_and_the_others_stay():
    threads = {}

    @off_loop
    async def computes(data):
        threads["computes"] = threading.current_thread()
        return {"n": 1}

    async def unmarked(data):
        threads["unmarked"] = threading.current_thread()
        return {"n": 3}

    async def awaits(data):
        # A future of the running loop: only the loop's own thread can await it.
        future = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(future.set_result, 2)
        threads["awaits"] = threading.current_thread()
        return {"n": await future}

    async def route():
        files = [Upload("a.npy", npy_bytes(sample_image()))]
        return [await process_pipeline(files, handler) for handler in (computes, awaits, unmarked)]

    assert asyncio.run(route()) == [[{"n": n, "status": "success"}] for n in (1, 2, 3)]
    assert threads["awaits"] is threads["unmarked"] is threading.main_thread()
    assert threads["computes"] is not threading.main_thread()


def test_a_marked_handler_that_suspends_fails_its_file():
    @off_loop
    async def suspends(data):
        await asyncio.sleep(0)
        return {"n": 1}

    files = [Upload("a.npy", npy_bytes(sample_image()))]
    entries = asyncio.run(process_pipeline(files, suspends))
    assert entries == [{"status": "failed", "error": "the handler suspended off the event loop"}]
