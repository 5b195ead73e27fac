"""The supervisor of several workers: its stop and its replacement of a dead worker exclude
each other; a worker slow to start or stopped for a while is not taken for dead; a stop loses
no request in flight."""
import json
import os
import signal
import socket
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest
import uvicorn
from uvicorn.supervisors import multiprocess

from brenmoor import shutdown
from brenmoor.shutdown import Supervisor
from conftest import RealServer, package_env
from test_server_limits import read_answer, sockets_of


async def app(scope, receive, send):
    if scope["type"] == "http":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"OK"})


def test_a_worker_started_in_place_of_a_dead_one_as_the_stop_begins_is_told_to_stop(monkeypatch):
    # The stop signal comes just as the health check has started a worker in place of a dead one,
    # before the supervisor's list holds it: that worker is told to stop all the same, rather
    # than run until it is killed at the stop's deadline.
    config = uvicorn.Config("test_supervisor_stop:app", host="127.0.0.1", port=0, workers=1,
                            log_level="warning")
    sock = config.bind_socket()
    handlers = {sig: signal.getsignal(sig) for sig in multiprocess.SIGNALS}
    supervisor = None
    try:
        supervisor = Supervisor(config, [sock], graceful_timeout=5)
        supervisor.init_processes()
        [dead] = supervisor.processes
        dead.kill()
        dead.join()
        start = multiprocess.Process.start

        def started_as_the_stop_comes(process):
            start(process)
            supervisor._stop(signal.SIGTERM, None)

        monkeypatch.setattr(multiprocess.Process, "start", started_as_the_stop_comes)
        supervisor.keep_subprocess_alive()
        [replacement] = supervisor.processes
        assert replacement is not dead
        replacement.process.join(20)
        assert not replacement.process.is_alive()
    finally:
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
        for process in supervisor.processes if supervisor else ():
            process.kill()
            process.join()
        sock.close()


def test_a_silent_worker_is_replaced_until_the_stop_begins(monkeypatch):
    # Two workers, silence taken for death after three seconds here (one second let a worker
    # merely starved on a busy machine pass for dead): a worker stopped past it is killed and
    # replaced; once the stop has begun, a silent worker is left to end its requests.
    monkeypatch.setattr(shutdown, "WORKER_SILENCE", 3.0)
    config = uvicorn.Config("test_supervisor_stop:app", host="127.0.0.1", port=0, workers=2,
                            log_level="warning")
    sock = config.bind_socket()
    handlers = {sig: signal.getsignal(sig) for sig in multiprocess.SIGNALS}
    supervisor = None
    stopped = []

    def checks_until(done, within):
        deadline = time.monotonic() + within
        while not done() and time.monotonic() < deadline:
            supervisor.keep_subprocess_alive()
            time.sleep(0.1)

    try:
        supervisor = Supervisor(config, [sock], graceful_timeout=5)
        supervisor.init_processes()
        first, second = supervisor.processes
        began = time.monotonic()
        checks_until(lambda: min(supervisor.heard.get(p, 0) for p in (first, second)) > began, 30)
        stopped.append(first.pid)
        os.kill(first.pid, signal.SIGSTOP)
        checks_until(lambda: first not in supervisor.processes, 15)
        assert first not in supervisor.processes and second in supervisor.processes
        assert first.process.exitcode == -signal.SIGKILL
        supervisor.should_exit.set()
        stopped.append(second.pid)
        os.kill(second.pid, signal.SIGSTOP)
        checks_until(lambda: False, 4)
        assert second in supervisor.processes and second.process.is_alive()
    finally:
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
        for process in supervisor.processes if supervisor else ():
            process.kill()
            process.join()
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        sock.close()


# The server's command line, run as a script: once the file slow_start is in the working
# directory, the interpreter of each new worker takes 6 s to start (as on a loaded machine),
# noting its process in the file starts.
SLOW_START = """import os, sys, time
if __name__ != "__main__" and os.path.exists("slow_start"):
    with open("starts", "a") as starts:
        starts.write(f"{os.getpid()}\\n")
    time.sleep(6)
from brenmoor.cli import main
if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
"""


def served(tmp_path, *options, command=(sys.executable, "-m", "brenmoor")):
    tests = str(Path(__file__).parent)
    return RealServer([*command, "run"], "-m", "slow_routes.ROUTERS", "--workers", "4", *options,
                      cwd=tmp_path, env=package_env(PYTHONPATH=tests), ready_path="/slow/0")


def workers(server):
    # A worker started in place of a dead one is the child of the supervisor's health thread.
    children = [int(pid) for task in Path(f"/proc/{server.proc.pid}/task").iterdir()
                for pid in (task / "children").read_text().split()]
    return sorted(pid for pid in children
                  if b"spawn_main" in Path(f"/proc/{pid}/cmdline").read_bytes())


def busiest(server):
    return max(workers(server), key=sockets_of)


def started(folder):
    starts = folder / "starts"
    return [int(pid) for pid in starts.read_text().split()] if starts.exists() else []


def test_a_worker_slow_to_start_is_started_once(tmp_path):
    (tmp_path / "serve.py").write_text(SLOW_START)
    with served(tmp_path, command=(sys.executable, str(tmp_path / "serve.py"))) as server:
        first = workers(server)
        assert len(first) == 4
        (tmp_path / "slow_start").touch()
        os.kill(first[0], signal.SIGKILL)
        deadline = time.monotonic() + 40
        while len(starts := started(tmp_path)) < 2 and not (
                starts and f"Started server process [{starts[0]}]" in server.output()):
            assert time.monotonic() < deadline, server.output()[-3000:]
            time.sleep(0.1)
        time.sleep(2)  # the health checks go on meanwhile
        starts = started(tmp_path)
        now = workers(server)
        answer = httpx.get(f"{server.base}/slow/0", timeout=10)
    assert len(starts) == 1, starts
    assert sorted(now) == sorted(first[1:] + starts)
    assert answer.json() == "done"


def test_a_busy_worker_stopped_for_a_while_keeps_its_requests(tmp_path):
    with served(tmp_path) as server, ThreadPoolExecutor(12) as pool:
        running = [pool.submit(httpx.get, f"{server.base}/slow/8", timeout=60) for _ in range(12)]
        time.sleep(1)
        before = workers(server)
        busy = busiest(server)
        os.kill(busy, signal.SIGSTOP)
        try:
            time.sleep(3)
        finally:
            os.kill(busy, signal.SIGCONT)
        answers = [answer.result().json() for answer in running]
        after = workers(server)
    assert answers == ["done"] * 12
    assert after == before


STOPPED = {"detail": "the server stopped before this request was done"}


def answered(body):
    """Whether ``body`` is the slow route's answer, or the 503 of a request its stopping server
    cut off."""
    try:
        return json.loads(body) in ("done", STOPPED)
    except ValueError:
        return False


def send_slow_requests(server, count, seconds):
    request = b"GET /slow/%g HTTP/1.1\r\nhost: x\r\n\r\n" % seconds
    sent = []
    for _ in range(count):
        sent.append(socket.create_connection(("127.0.0.1", server.port)))
        sent[-1].sendall(request)
    return sent


def answers_to(sent):
    answers = []
    for sock in sent:
        with sock:
            try:
                answers.append(read_answer(sock, within=60)[1])
            except (OSError, AssertionError) as exc:
                answers.append(repr(exc))
    return answers


@pytest.mark.parametrize("graceful, before, after", [(None, 0.8, 0.5), (2.0, 1.5, 1.5)],
                         ids=["graceful timeout ample", "worker stopped past the graceful timeout"])
def test_no_request_in_flight_is_lost_to_sigterm(tmp_path, graceful, before, after):
    # Five stops of a server with 45 requests in flight (sent whole before the signal), each
    # taking a second and a half; one busy worker is stopped for a while around the signal, as
    # a loaded machine may, so that it takes the signal late and misses the supervisor's health
    # checks. Its bound runs from when it took the signal: every request gets its answer, or,
    # cut off at the end of that worker's graceful timeout, a 503 that says so; and the
    # supervisor ends within its outer bound.
    options = () if graceful is None else ("--graceful-timeout", str(graceful))
    bound = (graceful or shutdown.DEFAULT_GRACEFUL_TIMEOUT) + shutdown.EXIT_GRACE \
        + shutdown.LATE_GRACE
    lost, took = [], []
    for run in range(5):
        with served(tmp_path, *options) as server:
            sent = send_slow_requests(server, 45, 1.5)
            time.sleep(0.3)
            busy = busiest(server)
            os.kill(busy, signal.SIGSTOP)
            try:
                time.sleep(before)
                server.proc.send_signal(signal.SIGTERM)
                signalled = time.monotonic()
                time.sleep(after)
            finally:
                os.kill(busy, signal.SIGCONT)
            answers = answers_to(sent)
            server.proc.wait(timeout=bound + 10)
            took.append(time.monotonic() - signalled)
        lost.append([answer for answer in answers if not answered(answer)])
    assert lost == [[]] * 5, lost
    assert max(took) < bound, took


def test_requests_waiting_to_be_accepted_at_sigterm_are_answered(tmp_path):
    # Every worker stopped while the requests come (as on a loaded machine), so that they wait
    # in the listening socket's queue at the signal: each worker, as it stops, accepts what
    # waits there rather than close the socket on it.
    for run in range(3):
        with served(tmp_path) as server:
            stopped = workers(server)
            for pid in stopped:
                os.kill(pid, signal.SIGSTOP)
            try:
                sent = send_slow_requests(server, 20, 0.5)
                time.sleep(0.2)
                server.proc.send_signal(signal.SIGTERM)
                time.sleep(0.3)
            finally:
                for pid in stopped:
                    os.kill(pid, signal.SIGCONT)
            answers = answers_to(sent)
            server.proc.wait(timeout=30)
        assert answers == [b'"done"'] * 20, (run, answers[:2])
