"""Large uploads on a real server: read in place from their spooled files, so that one the
pre-scan refuses costs neither its size in memory nor the event loop's turn, and a large
ordinary file is decoded and analysed under the default budgets."""
import io
import os
import sys
import threading
import time

import httpx
import numpy as np
import pytest

from conftest import RealServer, npy_bytes, task_file

MiB = 1 << 20


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no peak resident size in /proc")


def upload_while_polling(base, content):
    """Posts `content` as one t1fit file while polling the server; its answer, how long it took
    and the polls' latencies."""
    answer = {}

    def post():
        # A file object is sent in slices; this process's GIL stays free for the polls.
        start = time.monotonic()
        answer["response"] = httpx.post(f"{base}/orrel/t1fit", timeout=120,
                                        files=[("files", ("big.npy", io.BytesIO(content)))])
        answer["seconds"] = time.monotonic() - start

    poster = threading.Thread(target=post)
    poster.start()
    latencies = []
    with httpx.Client(base_url=base, timeout=60) as client:
        while poster.is_alive():
            start = time.monotonic()
            assert client.get("/orrel/1").status_code == 200
            latencies.append(time.monotonic() - start)
            time.sleep(0.02)
    poster.join()
    return answer["response"], answer["seconds"], latencies


def test_large_upload_refused_by_the_pre_scan_leaves_the_server_serving(tmp_path):
    # A module line of 64 MB: refused at its third byte.
    content = b"\x80\x02c" + b"m" * (64 * 10**6) + b"\nname\n."
    with RealServer([sys.executable, "-m", "brenmoor", "run"],
                    "-m", "tessivar_serving.api.router.ROUTERS", "--log-level", "warning",
                    cwd=tmp_path) as server:
        httpx.get(f"{server.base}/orrel/1")
        before = peak_rss(server.proc.pid)
        # Served all along: a loop held by the upload would make a poll wait for most of it
        # on every try (the milliseconds are bench/decode_bombs.py's figures), where a busy
        # machine's stall of a poll (the upload takes a fraction of a second) comes and goes.
        tries = []
        for _ in range(3):
            response, seconds, latencies = upload_while_polling(server.base, content)
            assert response.status_code == 200 and len(response.content) < 1000
            [entry] = response.json()["results"]
            assert entry == {"status": "failed", "error": "not a valid data pickle: global name "
                             "of more than 256 characters at byte 2"}
            tries.append((seconds, latencies))
            if latencies and max(latencies) < seconds / 4:
                break
        else:
            pytest.fail(f"a poll waited a quarter of the upload on every try: {tries}")
        growth = peak_rss(server.proc.pid) - before
    # Read in place: the upload's 64 MB never all in memory at once.
    assert growth < 16 * MiB, growth / MiB


def test_thousand_qubits_of_plain_float_lists_are_analysed(server):
    # A client that saves Python lists makes one object per number: 2 M of them here.
    base, _ = server
    x = np.linspace(0, 100e3, 1000)
    rng = np.random.default_rng(11)
    t1 = rng.uniform(1e4, 3e4, 1000)
    image = {f"Q{i}": [x.tolist(), (0.95 * np.exp(-x / t1[i]) + rng.normal(0, 0.01, x.size)).tolist()]
             for i in range(1000)}
    content = task_file(image)
    response = httpx.post(f"{base}/orrel/t1fit", files=[("files", ("lists.npy", content))],
                          timeout=300)

    assert response.status_code == 200
    [entry] = response.json()["results"]
    assert entry["status"] == "success", entry.get("error")
    assert len(entry["params_list"]) == 1000 and min(entry["r2_list"]) > 0.9
    fitted = np.array([p[1] for p in entry["params_list"]])
    assert np.allclose(fitted, t1, rtol=0.1)


def held_files(pid):
    """Deleted files the process still maps, and its open descriptors."""
    with open(f"/proc/{pid}/maps") as maps:
        mapped = {line.split(None, 5)[-1] for line in maps if line.rstrip().endswith("(deleted)")}
    return len(mapped), len(os.listdir(f"/proc/{pid}/fd"))


def test_large_uploads_let_go_of_their_spooled_files_however_they_end(tmp_path):
    # Uploads over a megabyte are spooled to a file, deleted at once, and mapped for reading:
    # the file's descriptor and disk space stay held as long as the mapping, whether the file
    # is analysed, refused by the pre-scan, fails in its analysis or runs past its time budget.
    x = np.linspace(0, 60000, 41)
    ends = {
        "analysed": npy_bytes({"image": {"q0": [x, np.exp(-x / 15000)]}, "pad": np.zeros(1 << 18)}),
        "refused": b"\x80\x02c" + b"m" * (8 << 20) + b"\nname\n.",
        "failed": npy_bytes({"image": {"q0": [np.zeros(1 << 20), np.zeros(5)]}}),
        "cancelled": npy_bytes({"image": {"q0": [np.arange(3e6).tolist(), [0.5] * 5]}}),
    }
    with RealServer([sys.executable, "-m", "brenmoor", "run"],
                    "-m", "tessivar_serving.api.router.ROUTERS", "--log-level", "warning",
                    "--max-file-seconds", "0.05", cwd=tmp_path) as server:
        httpx.get(f"{server.base}/orrel/1")
        before = held_files(server.proc.pid)
        errors = []
        for _ in range(4):
            for name, content in ends.items():
                answer = httpx.post(f"{server.base}/orrel/t1fit", timeout=120,
                                    files=[("files", (f"{name}.npy", content))])
                [entry] = answer.json()["results"]
                errors.append((name, entry.get("error", "")))
        # Each as meant, but that a loaded machine may take the quick ones past the budget too.
        assert all(any(said in error for said in {
            "analysed": ("",), "refused": ("global name of more than 256",),
            "failed": ("padlen", "exceeded"), "cancelled": ("exceeded 0.05 s",)}[name])
            for name, error in errors), errors
        # The work of a file past its budget ends on its own; a connection of the first request
        # may still have been open before.
        deadline = time.monotonic() + 10
        while (held := held_files(server.proc.pid)) > before and time.monotonic() < deadline:
            time.sleep(0.1)
    assert held[0] <= before[0] and held[1] <= before[1], (
        f"(mapped deleted files, descriptors): {before} before, {held} after")


def test_pre_scan_refuses_bombs_of_integer_lines_text_and_stack_on_a_real_server(server):
    # Keys of one hash written in hex (a 1.2 MB file froze a one-worker server for 30 s), a text
    # of a million wide characters, ten million empty lists on the unpickler's stack: each fails
    # its own file before it is unpickled, and the ordinary file beside them keeps its answer.
    from test_decode import line_keys

    base, _ = server
    x = np.linspace(0, 60000, 41)
    ordinary = task_file({"q0": [x, 0.9 * np.exp(-x / 15000) + 0.05]})
    files = {
        "hex.npy": line_keys([k * (2**61 - 1) for k in range(48_000)], hex),
        "text.npy": task_file({"q0": ["量" * 10**6]}),
        "lists.npy": b"\x80\x04" + b"]" * 10**7 + b".",
        "ok.npy": ordinary,
    }
    response = httpx.post(f"{base}/orrel/t1fit", timeout=300,
                          files=[("files", (name, io.BytesIO(content))) for name, content in files.items()])
    assert response.status_code == 200
    hex_keys, text, lists, ok = response.json()["results"]
    assert hex_keys["status"] == "failed"
    assert hex_keys["error"].endswith("(read as a pickle: integer line not in decimal at byte 5)")
    assert text["status"] == "failed" and "text of more than 65536 bytes" in text["error"]
    assert lists["status"] == "failed"
    assert "pickle stack of more than 262144 items at byte 262146" in lists["error"]
    assert ok["status"] == "success"
