"""Files that each fit the process's budget are answered however they come, on real servers.

Each file draws its peak once, before its work, and holds nothing while it waits: files that
come together wait their turn rather than fail; requests whose kept answers block each other's
next files go ahead the oldest first; a file larger than a client's share gets its turn among
clients that keep the budget busy; answers count until they have left, so that a client that
reads nothing holds little more than the budget; and waiting files cost the server nothing.
"""
import asyncio
import os
import socket
import sys
import threading
import time
from pathlib import Path

import httpx
import numpy as np
import pytest

from conftest import RealServer, Upload, package_env, task_file
from test_process_budget import (MiB, TABLE, charged, held_comes_to_nothing, reset_peak,
                                 run_loop, status_bytes, t1_file)
from test_service_responsive import rabi_file
from tessivar import _budget, _offload, pipeline
from tessivar.task.t1 import T1FitPipeline

T1 = _offload.estimated_as("t1fit")(lambda data: None)


def post(base, route, content, address="127.0.0.1", timeout=300):
    """The one entry's status or error (or the HTTP status) of a request of ``content``."""
    with httpx.Client(base_url=base, timeout=timeout,
                      transport=httpx.HTTPTransport(local_address=address)) as client:
        answer = client.post(f"/orrel/{route}", files=[("files", ("f.npy", content))])
    if answer.status_code != 200:
        return answer.status_code
    [entry] = answer.json()["results"]
    return entry.get("error", entry["status"])


def at_once(calls):
    """The values of ``calls`` (functions of nothing), each on a thread of its own, started
    together."""
    values = [None] * len(calls)

    def run(i):
        values[i] = calls[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return values


@pytest.mark.parametrize("copies, peaks", [(8, 2.2), (2, 1.4)])
def test_files_that_each_fit_are_all_answered_when_they_come_together(tmp_path, copies, peaks):
    # A budget of 2.2 files' peaks and eight files at once, each its own request; and two
    # requests of one file under 1.4 peaks. Drawn in steps, files admitted at the cheap step
    # waited for the next while holding the first, and the first in line failed (4 of 8; 1 of
    # 2 in every round).
    content = t1_file(1000)
    budget = int(peaks * charged(T1, content))
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    "--max-requests-per-client", "0", cwd=tmp_path) as server:
        entries = at_once([lambda: post(server.base, "t1fit", content)] * copies)
    assert entries == ["success"] * copies


def test_requests_waiting_on_each_others_answers_go_ahead_the_oldest_first(monkeypatch):
    # Two requests of two files each, under a budget of one file's peak and one kept answer:
    # once each request's first file has ended, its answer waits in it, and neither second
    # file fits beside both. The oldest request's goes ahead; its answer then leaves, and the
    # other's fits. A build that failed the first in line there lost one of the four.
    content = t1_file(600)
    peak = charged(T1, content)
    monkeypatch.setenv(_budget.PROCESS_BYTES_ENV, str(int(1.5 * peak)))

    @_offload.off_loop
    @_offload.estimated_as("t1fit")
    async def run(data):
        return T1FitPipeline().run(data, single=False)

    async def request(delay):
        await asyncio.sleep(delay)
        entries = await pipeline.process_pipeline(
            [Upload("a.npy", content), Upload("b.npy", content)], run)
        return [entry.get("error", entry["status"]) for entry in entries]

    async def both():
        return await asyncio.gather(request(0.0), request(0.05))

    assert run_loop(both()) == [["success"] * 2] * 2
    assert held_comes_to_nothing()


def test_files_over_their_clients_shares_get_their_turns_among_busy_clients(tmp_path):
    # Eight clients keep four requests each of a small T1 file in flight, more than the budget
    # holds at once, and two more clients each send a T1 file of 0.4 times the budget, past a
    # client's share of it (a quarter, as of the request places): each gets its turn once a
    # round of the other clients' files has ended, so it takes no longer than two of the
    # longest small requests meanwhile and a few times its own time alone. Ranked behind every
    # client within its share, and each behind the other, such files took some 65 s here
    # while no small request took over 12 s, at the edge of their time budget.
    small, large = t1_file(200), t1_file(1500)
    budget = int(2.5 * charged(T1, large))
    assert 32 * charged(T1, small) > budget

    def timed(address, content):
        start = time.monotonic()
        entry = post(server.base, "t1fit", content, address)
        return entry, start, time.monotonic() - start

    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    cwd=tmp_path) as server:
        entry, _, alone = timed("127.0.0.30", large)
        assert entry == "success"
        stop = threading.Event()
        smalls = []

        def busy(address):
            while not stop.is_set():
                smalls.append(timed(address, small))

        clients = [threading.Thread(target=busy, args=(f"127.0.0.{2 + i // 4}",))
                   for i in range(32)]
        for thread in clients:
            thread.start()
        try:
            time.sleep(3)  # the small files fill the budget, and wait
            begun = time.monotonic()
            larges = at_once([lambda address=address: timed(address, large)
                              for address in ("127.0.0.20", "127.0.0.21")])
        finally:
            stop.set()
            for thread in clients:
                thread.join()
    assert [entry for entry, _, _ in larges] == ["success"] * 2
    assert {entry for entry, _, _ in smalls} == {"success"}
    longest = max(seconds for _, start, seconds in smalls if start + seconds >= begun)
    bound = 2 * longest + 4 * alone
    assert max(seconds for _, _, seconds in larges) <= bound, (larges, longest, alone)


def drag_upload(qubits):
    """A DRAG file of ``qubits`` qubits sharing one record: a small upload, a large answer."""
    x = np.linspace(-1.0, 1.0, 201)
    record = (x, np.array([0.6 - 0.8 * (x - 0.23), 0.6 + 0.5 * (x - 0.23)]))
    return task_file({f"q{i}": record for i in range(qubits)})


def unread_request(port, content, address):
    """A socket that posts ``content`` to the DRAG route from ``address``, with a small receive
    buffer, and reads nothing."""
    body = (b'--x\r\nContent-Disposition: form-data; name="files"; filename="d.npy"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n--x--\r\n")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"POST /orrel/drag HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                 b"boundary=x\r\ncontent-length: %d\r\n\r\n" % len(body) + body)
    return sock


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="resident memory from /proc")
def test_answers_count_until_they_have_left(tmp_path):
    # Three clients that read nothing each fill their sixteen request places with a DRAG file
    # whose answer is some 15 MB, under a budget of twice the file's peak: the answers wait to
    # be sent, and count until they have left (here, until the send floor cuts their
    # connections), so that later files wait rather than make more answers nobody reads, and
    # the process grows by less than the budget (here 0.6-0.75 of it). Counted only until
    # made, the answers grew it by 1.1-1.15 times the budget within 15 s. Another client is
    # answered all the same.
    content = drag_upload(250)
    budget = int(2 * charged(_offload.estimated_as("drag")(lambda data: None), content))
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    "--send-timeout", "20", cwd=tmp_path) as server:
        pid = server.proc.pid
        assert post(server.base, "drag", content) == "success"
        small = drag_upload(2)
        assert post(server.base, "drag", small) == "success"
        time.sleep(0.5)
        rest = status_bytes(pid, "VmRSS")
        reset_peak(pid)
        port = int(server.base.rsplit(":", 1)[1])
        socks = [unread_request(port, content, f"127.0.0.{2 + i // 16}") for i in range(48)]
        other = []
        try:
            time.sleep(2)
            asking = threading.Thread(target=lambda: other.append(post(server.base, "drag",
                                                                       small)))
            asking.start()
            time.sleep(15)  # the answers nobody reads, made as fast as they may be, not yet cut
            growth = status_bytes(pid, "VmHWM") - rest
            asking.join()
        finally:
            for sock in socks:
                sock.close()
    assert other == ["success"]
    assert growth <= budget, (growth / MiB, budget / MiB)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="processor time from /proc")
def test_waiting_files_cost_the_server_nothing(tmp_path):
    # One Rabi file holds the budget (its analysis sleeps until released), and sixty others
    # wait for memory. Polled every 20 ms, they cost half a processor.
    content = rabi_file(200)
    budget = int(1.5 * charged(_offload.estimated_as("rabi")(lambda data: None), content))
    tests = str(Path(__file__).parent)
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", "slept_rabi.ROUTERS",
                    "--log-level", "warning", "--max-process-bytes", str(budget),
                    "--max-requests", "128", "--max-requests-per-client", "0",
                    cwd=tmp_path, env=package_env(PYTHONPATH=tests)) as server:
        first = threading.Thread(target=post, args=(server.base, "rabi", content))
        first.start()
        while not (tmp_path / "started").exists():
            time.sleep(0.05)
        waiting = [threading.Thread(target=post, args=(server.base, "rabi", content))
                   for _ in range(60)]
        for thread in waiting:
            thread.start()
        time.sleep(3)  # all sent and waiting
        before, start = cpu_seconds(server.proc.pid), time.monotonic()
        time.sleep(3)
        used = (cpu_seconds(server.proc.pid) - before) / (time.monotonic() - start)
        (tmp_path / "release").touch()
        first.join()
        for thread in waiting:
            thread.join()
    assert used <= 0.05, used
