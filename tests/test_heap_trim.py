"""The heap's trim on a real server: large files one after another reuse the memory the heap
keeps rather than fault it in afresh each time, and the memory of a burst of large uploads is
given back once they have ended."""
import sys
import threading
import time

import httpx
import pytest

from conftest import RealServer
from heavy_files import encoded_texts, spectroscopy_map

MiB = 1 << 20
TABLE = "tessivar_serving.api.router.ROUTERS"

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="page faults and resident memory from /proc")


def minor_faults(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[7])


def resident(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no VmRSS in /proc")


def test_large_files_reuse_the_heap_and_a_burst_is_given_back(tmp_path):
    # A 16 MB map, whose analysis holds tens of megabytes of blocks the heap keeps; uploads of
    # 100 MB unpickled.
    content, burst = spectroscopy_map(), encoded_texts(100_000, 1000)

    def post(route, data):
        response = httpx.post(f"{server.base}/orrel/{route}", timeout=120,
                              files=[("files", ("f.npy", data))])
        return [entry["status"] for entry in response.json()["results"]]

    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", cwd=tmp_path) as server:
        pid = server.proc.pid
        assert post("spectrum2d", content) == ["success"]
        rest = resident(pid)
        # The first map after a trim faults its working memory in; trimmed after each, every
        # one of the next eight did so again (7.8 times the first's faults in all).
        before = minor_faults(pid)
        assert post("spectrum2d", content) == ["success"]
        first = minor_faults(pid) - before
        assert [post("spectrum2d", content) for _ in range(8)] == [["success"]] * 8
        eight = minor_faults(pid) - before - first

        outcomes = []
        posts = [threading.Thread(target=lambda: outcomes.append(post("t1fit", burst)))
                 for _ in range(4)]
        for thread in posts:
            thread.start()
        for thread in posts:
            thread.join()
        deadline = time.monotonic() + 10
        while resident(pid) > rest + 64 * MiB and time.monotonic() < deadline:
            time.sleep(0.05)
        after = resident(pid)
    assert eight < 3 * first, (eight, first)
    assert outcomes == [["failed"]] * 4  # refused once unpickled, its memory freed
    assert after <= rest + 64 * MiB, ((after - rest) / MiB)
