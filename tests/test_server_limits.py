"""What hostile or careless clients cost the server: oversized bodies, silent and slow
connections, too many connections. A real server on a loopback port, with small limits."""
import json
import os
import re
import select
import signal
import socket
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import numpy as np
import pytest
from fastapi.testclient import TestClient

from brenmoor import create_app
from brenmoor.connections import SEND_WINDOWS_MAX, fd_connection_cap, protocol_factory
from brenmoor.limits import CLOSE_LINGER, DEFAULT_MAX_UPLOAD_BYTES, upload_limit_from_env
from conftest import RealServer, npy_bytes, package_env

TABLE = "tessivar_serving.api.router.ROUTERS"
LIMIT = 4096
HEAD_TIMEOUT = 2.0
BODY_TIMEOUT = 1.5
# Below the rate of the slow but steady body the tests send.
MIN_BODY_RATE = 100
MAX_CONNECTIONS = 8


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--max-upload-bytes", str(LIMIT), "--head-timeout", str(HEAD_TIMEOUT),
                    "--keep-alive-timeout", "1", "--max-connections", str(MAX_CONNECTIONS),
                    "--body-timeout", str(BODY_TIMEOUT), "--min-body-rate", str(MIN_BODY_RATE),
                    cwd=tmp_path_factory.mktemp("limits")) as running:
        yield running.base, running.log


def small_upload():
    x = np.linspace(0, 60000, 41)
    return npy_bytes({"image": {"q0": [x, 0.9 * np.exp(-x / 15000) + 0.05]}})


def in_process(route, content):
    """The entry the route gives for one file, computed here through the same loop."""
    import asyncio

    from conftest import Upload
    from tessivar import process_pipeline
    from tessivar.task.t1 import T1FitPipeline

    async def run(data):
        return T1FitPipeline().run(data, single=False)

    assert route == "t1fit"
    return asyncio.run(process_pipeline([Upload("a.npy", content)], run))[0]


def chunks(total, size=1000):
    """A well-formed multipart upload streamed without a declared length: the form parser
    keeps reading it, so only the size limit can stop it."""
    yield (b'--x\r\nContent-Disposition: form-data; name="files"; filename="a.npy"\r\n'
           b"Content-Type: application/octet-stream\r\n\r\n")
    for start in range(0, total, size):
        yield b"\0" * min(size, total - start)


def test_body_over_the_limit_gets_413_and_the_server_keeps_serving(server):
    base, log = server
    with httpx.Client(base_url=base, timeout=30) as client:
        declared = client.post("/orrel/t1fit", files=[("files", ("a.npy", bytes(LIMIT + 1)))])
        assert declared.status_code == 413 and declared.headers["connection"] == "close"
        length = int(declared.request.headers["content-length"])
        assert declared.json() == {
            "detail": f"request body of {length} bytes exceeds the upload limit of {LIMIT} bytes"}
        # a body without a declared length is cut off as it passes the limit
        streamed = client.post("/orrel/t1fit", content=chunks(20 * LIMIT),
                               headers={"content-type": "multipart/form-data; boundary=x"})
        assert streamed.status_code == 413
        assert streamed.json() == {"detail": f"request body exceeds the upload limit of {LIMIT} bytes"}
        # the client takes a new connection, and uploads within the limit keep
        # their answers
        answer = client.post("/orrel/t1fit", files=[("files", ("ok.npy", small_upload()))])
        assert answer.status_code == 200
        assert answer.json()["results"] == [in_process("t1fit", small_upload())]


def test_bombs_fail_their_file_and_the_request_goes_on(server):
    from test_decode import BOMBS

    base, _ = server
    names = ["nested shares 10**9 in npy", "memo LONG_BINPUT 2147483647"]
    files = [("files", (name, BOMBS[name])) for name in names]
    files.append(("files", ("ok.npy", small_upload())))
    start = time.monotonic()
    answer = httpx.post(f"{base}/orrel/t1fit", files=files, timeout=30)
    assert time.monotonic() - start < 5
    nested, memo, ok = answer.json()["results"]
    assert nested["status"] == memo["status"] == "failed"
    assert "exceeds the limit" in nested["error"] and "memo index" in memo["error"]
    assert ok == in_process("t1fit", small_upload())


def wait_closed(sock, within):
    """Seconds until the server closes ``sock`` (reading nothing), or fails after ``within``."""
    start = time.monotonic()
    sock.settimeout(within)
    data = sock.recv(4096)
    assert data == b"", data
    return time.monotonic() - start


def test_silent_and_slow_connections_are_closed_after_the_head_timeout(server):
    base, _ = server
    port = int(base.rsplit(":", 1)[1])
    silent = socket.create_connection(("127.0.0.1", port))
    slow = socket.create_connection(("127.0.0.1", port))
    slow.sendall(b"GET /orrel/1 HTTP/1.1\r\nhost: x\r\n")
    start = time.monotonic()
    for _ in range(int(HEAD_TIMEOUT / 0.25) + 8):  # a header line every 0.25 s
        time.sleep(0.25)
        try:
            slow.sendall(b"x-slow: 1\r\n")
        except OSError:
            break
    assert time.monotonic() - start < HEAD_TIMEOUT + 1.5
    assert wait_closed(silent, 5) < HEAD_TIMEOUT + 1
    silent.close()
    slow.close()


def test_idle_keep_alive_connection_is_closed(server):
    base, _ = server
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"GET /orrel/1 HTTP/1.1\r\nhost: x\r\n\r\n")
        sock.settimeout(5)
        answer = b""
        while not answer.endswith(b'"OK"'):
            answer += sock.recv(4096)
        assert answer.startswith(b"HTTP/1.1 200")
        assert wait_closed(sock, 5) < 1.9  # the keep-alive timeout, before the head timeout


def upload_request(body, length=None):
    """The head of a multipart POST to the T1 route declaring ``length`` body bytes."""
    return (f"POST /orrel/t1fit HTTP/1.1\r\nhost: x\r\n"
            f"content-type: multipart/form-data; boundary=x\r\n"
            f"content-length: {len(body) if length is None else length}\r\n\r\n").encode()


def multipart(content):
    return (b'--x\r\nContent-Disposition: form-data; name="files"; filename="a.npy"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n--x--\r\n")


def read_answer(sock, within=10):
    """One whole answer (its head and its declared body) read from ``sock``."""
    sock.settimeout(within)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")))
    body = bytearray(rest)
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        assert chunk, head
        body += chunk
    return head.decode("latin-1").lower(), bytes(body)


def test_a_silent_body_gets_408_and_a_slow_one_goes_on(server):
    base, log = server
    port = int(base.rsplit(":", 1)[1])
    before = log.read_text()
    body = multipart(small_upload())
    with socket.create_connection(("127.0.0.1", port)) as silent:
        silent.sendall(upload_request(body) + body[:100])
        start = time.monotonic()
        head, answer = read_answer(silent)
        assert head.startswith("http/1.1 408 ") and "connection: close" in head
        assert answer == b'{"detail":"request body timed out"}'
        wait_closed(silent, 5)
        assert BODY_TIMEOUT - 0.5 < time.monotonic() - start < BODY_TIMEOUT + 2
    # A body whose bytes keep coming above the rate floor is read however long it takes in all.
    with socket.create_connection(("127.0.0.1", port)) as slow:
        slow.sendall(upload_request(body))
        pieces = 8
        step = -(-len(body) // pieces)
        start = time.monotonic()
        for i in range(pieces):
            time.sleep(BODY_TIMEOUT / 6)
            slow.sendall(body[i * step:(i + 1) * step])
        assert time.monotonic() - start > BODY_TIMEOUT
        head, answer = read_answer(slow)
        assert head.startswith("http/1.1 200 ")
        assert json_results(answer) == [in_process("t1fit", small_upload())]
    added = log.read_text()[len(before):]
    assert "Traceback" not in added and "ERROR" not in added


def json_results(answer):
    import json

    return json.loads(answer)["results"]


def test_413_closes_the_connection_after_a_short_linger(server):
    base, _ = server
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(upload_request(b"", length=100 * LIMIT) + bytes(1000))
        head, _ = read_answer(sock)
        assert head.startswith("http/1.1 413 ") and "connection: close" in head
        # A client that goes on sending is cut off once the linger has passed.
        start = time.monotonic()
        closed = False
        while not closed and time.monotonic() - start < CLOSE_LINGER + 3:
            try:
                sock.sendall(bytes(1000))
                if select.select([sock], [], [], 0.05)[0]:
                    closed = sock.recv(4096) == b""
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        assert closed and time.monotonic() - start < CLOSE_LINGER + 1.5


def test_log_level_warning_leaves_out_the_results_lines(server, tmp_path):
    base, log = server
    files = [("files", ("ok.npy", small_upload()))]
    assert httpx.post(f"{base}/orrel/t1fit", files=files, timeout=30).status_code == 200
    assert "results:" in log.read_text()  # at the default level
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--log-level", "warning", cwd=tmp_path) as quiet:
        answer = httpx.post(f"{quiet.base}/orrel/t1fit", files=files, timeout=30)
        assert answer.json()["results"] == [in_process("t1fit", small_upload())]
        text = quiet.output()
    assert "results:" not in text and "INFO" not in text and "Processing file" not in text


# Stopping: a table whose route holds its request in a thread for as long as it is told.

def slow_server(tmp_path, *options):
    tests = str(Path(__file__).parent)
    return RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", "slow_routes.ROUTERS",
                      *options, cwd=tmp_path, env=package_env(PYTHONPATH=tests),
                      ready_path="/slow/0")


def refused_after(port, within):
    """Seconds until a new connection is refused. A connection accepted meanwhile must be
    answered or closed, never held."""
    start = time.monotonic()
    while time.monotonic() - start < within:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=within) as sock:
                sock.sendall(b"GET /slow/0 HTTP/1.1\r\nhost: x\r\n\r\n")
                sock.settimeout(5)
                sock.recv(4096)
        except ConnectionRefusedError:
            return time.monotonic() - start
        except ConnectionResetError:
            pass
        time.sleep(0.02)
    pytest.fail(f"new connections still accepted {within} s after the signal")


def session_ended(proc, within=3):
    """Whether every process of the server's session (its workers too) is gone."""
    import os

    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def test_keep_alive_counts_from_when_the_answer_has_left(tmp_path):
    # The client reads a large answer only after the keep-alive timeout has passed since the
    # server finished writing it: the connection stays open for its next request.
    with slow_server(tmp_path, "--keep-alive-timeout", "1", "--head-timeout", "4") as server, \
            socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", server.port))
        sock.sendall(b"GET /slow/big/32 HTTP/1.1\r\nhost: x\r\n\r\n")
        time.sleep(2)
        head, body = read_answer(sock)
        assert head.startswith("http/1.1 200 ") and len(body) == (32 << 20) + 2
        sock.sendall(b"GET /slow/0 HTTP/1.1\r\nhost: x\r\n\r\n")
        head, body = read_answer(sock)
        assert head.startswith("http/1.1 200 ") and body == b'"done"'


def test_a_small_request_beside_slow_ones_is_analysed_at_once_or_refused_at_once(tmp_path):
    # Fourteen requests whose files work until their 6 s budget ends (more than the threads a
    # process used to run files on): a small file beside them is analysed at once, not after
    # theirs; a request beyond the places of --max-requests gets 503 at once. Every request
    # comes from one address here: no share of its own.
    upload = [("files", ("a.npy", small_upload()))]
    with slow_server(tmp_path, "--max-requests", "15", "--max-requests-per-client", "0",
                     "--max-file-seconds", "6") as server, \
            ThreadPoolExecutor(16) as pool:
        start = time.monotonic()
        slow = [pool.submit(httpx.post, f"{server.base}/slow/analyse", files=upload, timeout=60)
                for _ in range(14)]
        time.sleep(1)
        quick = httpx.post(f"{server.base}/slow/quick", files=upload, timeout=60)
        quick_took = time.monotonic() - start - 1
        slow.append(pool.submit(httpx.post, f"{server.base}/slow/analyse", files=upload, timeout=60))
        time.sleep(0.5)
        asked = time.monotonic()
        refused = httpx.post(f"{server.base}/slow/quick", files=upload, timeout=60)
        refused_took = time.monotonic() - asked
        entries = [answer.result().json()[0] for answer in slow]
        slow_took = time.monotonic() - start
    assert quick.json() == [{"done": True, "status": "success"}]
    assert entries == [{"status": "failed", "error": "analysis of this file exceeded 6 s"}] * 15
    # The slow files ran their budget out meanwhile.
    assert quick_took < slow_took / 4, (quick_took, slow_took)
    assert refused.status_code == 503 and refused.headers["retry-after"] == "5"
    assert refused.json()["detail"].startswith("the server is analysing 15 requests")
    assert refused_took < slow_took / 4, (refused_took, slow_took)


def resident(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no resident size in /proc")


# The server with a limit on the size of the files it writes: spooling an upload past it fails
# as a full disk would (the interpreter ignores the signal the limit sends).
CAPPED_SPOOL = """import resource, sys
resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, 2 << 20))
from brenmoor.cli import main
sys.exit(main(sys.argv[1:]))
"""


def test_an_upload_the_server_has_no_room_to_spool_gets_507(tmp_path):
    with RealServer([sys.executable, "-c", CAPPED_SPOOL, "run"], "-m", TABLE,
                    cwd=tmp_path) as capped:
        small = httpx.post(f"{capped.base}/orrel/t1fit", timeout=60,
                           files=[("files", ("a.npy", small_upload()))])
        large = httpx.post(f"{capped.base}/orrel/t1fit", timeout=60,
                           files=[("files", ("b.npy", bytes(4 << 20)))])
        again = httpx.post(f"{capped.base}/orrel/t1fit", timeout=60,
                           files=[("files", ("a.npy", small_upload()))])
    assert small.status_code == 200 and again.json() == small.json()
    assert large.status_code == 507
    assert large.json() == {"detail": "no room on the server to store the upload: File too large"}


def test_answers_nobody_reads_are_cut_and_let_go_and_slow_readers_served(tmp_path):
    # Two clients ask for 48 MB answers and read nothing: each answer waits for its client
    # with the server holding it, until the send guard cuts the connection (20 kB behind the
    # floor, a second's worth). A client that takes its answer slowly but steadily gets all of
    # it.
    with slow_server(tmp_path, "--send-timeout", "1", "--min-send-rate", "20000") as server:
        httpx.get(f"{server.base}/slow/big/48", timeout=60)
        before = resident(server.proc.pid)
        silent = []
        for _ in range(2):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(b"GET /slow/big/48 HTTP/1.1\r\nhost: x\r\n\r\n")
            silent.append(sock)
        with socket.create_connection(("127.0.0.1", server.port)) as steady:
            steady.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            steady.sendall(b"GET /slow/big/6 HTTP/1.1\r\nhost: x\r\n\r\n")
            received = bytearray()
            while not received.endswith(b'"'):  # at most 64 KiB a turn, some 1 MB/s
                data = steady.recv(1 << 16)
                assert data, f"cut after {len(received)} bytes"
                received += data
                time.sleep(0.05)
            assert received.startswith(b"HTTP/1.1 200 ") and received.count(b"x") == 6 << 20
        deadline = time.monotonic() + 20
        while resident(server.proc.pid) > before + (32 << 20) and time.monotonic() < deadline:
            time.sleep(0.2)
        let_go = resident(server.proc.pid) - before
        for sock in silent:  # cut: what the system had buffered, then the end
            sock.settimeout(5)
            taken = 0
            try:
                while data := sock.recv(1 << 16):
                    taken += len(data)
            except ConnectionResetError:
                pass
            sock.close()
            assert taken < 48 << 20
        assert let_go < 32 << 20, let_go / 2**20
        cuts = re.findall(r"Closed the connection of 127\.0\.0\.1:\d+ \(GET /slow/big/48\): its "
                          r"client took \d+ bytes of the answer in [\d.]+ s, below 20000 bytes "
                          r"per second", server.output())
        assert len(cuts) == 2, server.output()
        assert httpx.get(f"{server.base}/slow/0", timeout=10).json() == "done"


# The send floor scaled down: the system tells of what a client on loopback reads in window
# steps of 30 to 100 kB, up to three seconds apart for a reader at 1.5 times this floor, while
# the floor's bytes of one send timeout are 30 kB (as 1,024 B/s over 30 s are).
SEND_FLOOR = 30000
PROXY_KEY = "k"


def proxy_to(tmp_path, target, *options):
    env = package_env(PROXY_API_KEY=PROXY_KEY, TARGET_URLS=json.dumps({"default": target}),
                      PROXY_CONFIG_FILE="")
    return RealServer([sys.executable, "-m", "tessivar_serving.proxy.proxy_server"], *options,
                      cwd=tmp_path, env=env, ready_path="/", ready_status=401)


def ask(port, path, receive_buffer=None):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET {path} HTTP/1.1\r\nhost: x\r\nauthorization: Bearer {PROXY_KEY}\r\n\r\n"
                 .encode())
    return sock


def cut(sock):
    """Whether the server has cut or closed the connection (Linux: the socket's TCP state)."""
    state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    return state != 1  # no longer established


def test_steady_readers_are_served_and_non_readers_cut_on_the_service_and_the_proxy(tmp_path):
    # On each, a client reads its 24 MB answer steadily a little above the floor, and two ask
    # for one and read nothing, one with a small receive buffer, one with the system's. The
    # proxy relays its answer in one piece, which leaves its request done while the answer
    # waits: past the head timeout there, the connection closes once its answer has left.
    send_timeout = 1.0
    guards = ("--send-timeout", str(send_timeout), "--min-send-rate", str(SEND_FLOOR))
    for place in ("service", "proxy"):
        (tmp_path / place).mkdir()
    with slow_server(tmp_path / "service", *guards) as service, \
            proxy_to(tmp_path / "proxy", service.base, *guards, "--head-timeout", "2",
                     "--keep-alive-timeout", "1") as proxy:
        ports = {"service": service.port, "proxy": proxy.port}
        steady = {name: ask(port, "/slow/big/24") for name, port in ports.items()}
        silent = {(name, buffer): ask(port, "/slow/big/24", buffer)
                  for name, port in ports.items() for buffer in (4096, None)}
        start, taken, began, cut_at = time.monotonic(), dict.fromkeys(steady, 0), {}, {}
        # Six seconds at least of steady reading, and until every non-reader is cut.
        while (elapsed := time.monotonic() - start) < 6 or (len(cut_at) < len(silent)
                                                           and elapsed < 30):
            for name, sock in steady.items():
                want = int(1.5 * SEND_FLOOR * elapsed) - taken[name]
                if want > 0:
                    sock.settimeout(5)
                    data = sock.recv(want)
                    assert data, f"{name}: steady reader cut after {taken[name]} bytes"
                    taken[name] += len(data)
            answered, _, _ = select.select(list(silent.values()), [], [], 0)
            for key, sock in silent.items():
                if sock in answered:
                    began.setdefault(key, elapsed)
                if key not in cut_at and cut(sock):
                    cut_at[key] = elapsed - began.get(key, 0)
            time.sleep(0.05)
        assert not any(cut(sock) for sock in steady.values())
        logs = {"service": service.output(), "proxy": proxy.output()}
    # From its first bytes, cut once the allowance has run out: the floor's bytes of one send
    # timeout with a small buffer; with a system buffer, the window it holds, at most
    # SEND_WINDOWS_MAX send timeouts' worth; the guard looks each quarter of the send timeout.
    # A stall of the server is not held against a client: while the servers build the 24 MB
    # answers, until the last one begins, their guards may lose that much time.
    poll = send_timeout / 4
    building = max(began.values(), default=0.0)
    for (name, buffer), sock in silent.items():
        allowance = send_timeout * (1 if buffer else SEND_WINDOWS_MAX)
        bound = allowance + poll + building + 0.5
        assert cut_at.get((name, buffer), 99) < bound, (name, buffer, cut_at, began)
        sock.close()
    for name, sock in steady.items():
        sock.close()
        warnings = re.findall(r"Closed the connection of 127\.0\.0\.1:\d+ \(GET /slow/big/24\): "
                              r"its client took \d+ bytes of the answer in [\d.]+ s, below "
                              f"{SEND_FLOOR} bytes per second", logs[name])
        assert len(warnings) == 2, logs[name]


def test_requests_sent_while_the_server_is_stopped_are_answered(tmp_path):
    # While the server is stopped past its keep-alive, head and body timeouts, clients send a
    # request on an idle kept-alive connection, the end of a head begun before, the rest of a
    # body begun before. Resumed, its timers come due before it reads what came meanwhile;
    # every request is answered all the same.
    upload = small_upload()
    body = (b'--x\r\nContent-Disposition: form-data; name="files"; filename="a.npy"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + upload + b"\r\n--x--\r\n")
    post = (b"POST /slow/quick HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
            b"boundary=x\r\ncontent-length: %d\r\n\r\n" % len(body))
    get = b"GET /slow/0 HTTP/1.1\r\nhost: x\r\n\r\n"
    with slow_server(tmp_path, "--keep-alive-timeout", "0.5", "--head-timeout", "1",
                     "--body-timeout", "1") as server:
        idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(4)]
        for sock in idle:
            sock.sendall(get)
            assert read_answer(sock)[1] == b'"done"'
        begun = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(2)]
        begun[0].sendall(get[:20])
        begun[1].sendall(post + body[:100])
        time.sleep(0.2)
        server.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(1.5)
            for sock in idle:
                sock.sendall(get)
            begun[0].sendall(get[20:])
            begun[1].sendall(body[100:])
            time.sleep(1)
        finally:
            server.proc.send_signal(signal.SIGCONT)
        answers = [read_answer(sock) for sock in idle + begun]
    assert [body for _, body in answers] == [b'"done"'] * 5 + [b'[{"done":true,"status":"success"}]']


def test_an_answer_of_many_small_pieces_is_sent_in_full_slices(tmp_path):
    # 40,000 small records are written as some 520,000 pieces. Handed to the connection one
    # at a time, each with a turn of the event loop after it, they took eight times as long as
    # writing them; joined into slices, the whole answer takes less than writing it here.
    from brenmoor.routing import written_json
    from slow_routes import records

    value = records(40_000)
    start = time.perf_counter()
    pieces = written_json(value)
    walk = time.perf_counter() - start
    with slow_server(tmp_path) as server:
        start = time.perf_counter()
        answer = httpx.get(f"{server.base}/slow/records/40000", timeout=300)
        took = time.perf_counter() - start
    assert answer.content == b"".join(pieces)
    assert took < 3 * walk, (took, walk)


@pytest.mark.parametrize("workers", [1, 4])
def test_sigterm_refuses_new_connections_and_ends_running_requests_in_time(tmp_path, workers):
    graceful = 2.0
    with slow_server(tmp_path, "--workers", str(workers), "--graceful-timeout", str(graceful)) \
            as server, ThreadPoolExecutor(3) as pool:
        short = pool.submit(httpx.get, f"{server.base}/slow/1", timeout=30)
        analysed = pool.submit(httpx.post, f"{server.base}/slow/analyse", timeout=30,
                               files=[("files", ("a.npy", small_upload()))])
        stuck = pool.submit(httpx.get, f"{server.base}/slow/600", timeout=30)
        time.sleep(0.5)
        server.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        # Refused within a couple of seconds, not held: a supervisor on a loaded machine can
        # take a second to act on the signal.
        assert refused_after(server.port, 3) < 2
        assert short.result().json() == "done"  # finished within the graceful timeout
        # the file still analysed when the graceful timeout passed was cancelled, and answered
        assert analysed.result().json() == [{"status": "failed", "error": "analysis cancelled"}]
        assert graceful - 0.5 < time.monotonic() - signalled < graceful + 1
        server.proc.wait(timeout=graceful + 10)
        assert time.monotonic() - signalled < graceful + 2
        try:  # nothing could stop it: cut off (503), or cut by the exit
            assert stuck.result().status_code == 503
        except httpx.TransportError:
            pass
        assert session_ended(server.proc)


def test_a_request_begun_when_the_server_stops_is_served(tmp_path):
    # Its head half sent as the signal comes, the rest after: answered, then closed.
    request = b"GET /slow/0.5 HTTP/1.1\r\nhost: x\r\n\r\n"
    with slow_server(tmp_path) as server, \
            socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(request[:12])
        time.sleep(0.3)
        server.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        sock.sendall(request[12:])
        head, answer = read_answer(sock)
        server.proc.wait(timeout=10)
    assert head.startswith("http/1.1 200 ") and "connection: close" in head, head
    assert answer == b'"done"'


def test_a_body_still_arriving_when_the_stop_cuts_requests_off_gets_503(tmp_path):
    graceful = 1.0
    body = multipart(bytes(400_000))
    request = (b"POST /slow/analyse HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
               b"boundary=x\r\ncontent-length: %d\r\n\r\n" % len(body))
    with slow_server(tmp_path, "--graceful-timeout", str(graceful)) as server, \
            socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(request + body[:1000])
        time.sleep(0.3)
        server.proc.send_signal(signal.SIGTERM)
        sent = 1000
        while sent < len(body) and not select.select([sock], [], [], 0)[0]:
            sock.sendall(body[sent:sent + 2000])  # 10 KB/s: past the graceful timeout
            sent += 2000
            time.sleep(0.2)
        head, answer = read_answer(sock)
        server.proc.wait(timeout=10)
        output = server.output()
    assert head.startswith("http/1.1 503 ") and "connection: close" in head, head
    assert json.loads(answer) == {"detail": "the server stopped before this request was done"}
    assert "Traceback" not in output


def sockets_of(pid):
    count = 0
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            count += os.readlink(fd).startswith("socket:")
        except OSError:
            pass
    return count


def test_workers_are_stopped_with_the_server_though_one_is_slow_to_answer(tmp_path):
    # The supervisor checks its workers' health one after another, each check waiting for the
    # worker's answer. A worker that cannot answer (stopped here for a second) must not delay
    # the stop of the others: they are told at once, end their running requests within their
    # own bound, and need not be killed.
    graceful = 2.0
    with slow_server(tmp_path, "--workers", "4", "--graceful-timeout", str(graceful)) as server, \
            ThreadPoolExecutor(2) as pool:
        running = [pool.submit(httpx.get, f"{server.base}/slow/600", timeout=30) for _ in range(2)]
        time.sleep(1)
        children = Path(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children").read_text()
        workers = [int(pid) for pid in children.split()
                   if b"spawn_main" in Path(f"/proc/{pid}/cmdline").read_bytes()]
        assert len(workers) == 4
        idle = min(workers, key=sockets_of)
        os.kill(idle, signal.SIGSTOP)
        try:
            time.sleep(0.8)  # the supervisor's next health check waits for it
            server.proc.send_signal(signal.SIGTERM)
            signalled = time.monotonic()
            time.sleep(1)
        finally:
            os.kill(idle, signal.SIGCONT)
        server.proc.wait(timeout=graceful + 10)
        took = time.monotonic() - signalled
        for answer in running:
            try:
                answer.result()
            except httpx.TransportError:
                pass
        output = server.output()
    assert "still running after the graceful timeout: killed" not in output, output[-2000:]
    assert took < graceful + 2, took


@pytest.mark.parametrize("workers", [1, 4])
def test_second_sigint_exits_at_once(tmp_path, workers):
    with slow_server(tmp_path, "--workers", str(workers), "--graceful-timeout", "60") \
            as server, ThreadPoolExecutor(1) as pool:
        running = pool.submit(httpx.get, f"{server.base}/slow/600", timeout=30)
        time.sleep(0.5)
        server.proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        server.proc.send_signal(signal.SIGINT)
        server.proc.wait(timeout=3)
        assert session_ended(server.proc)
        with pytest.raises(httpx.TransportError):
            running.result()


def test_connection_limit_answers_503_without_tracebacks(server):
    base, log = server
    port = int(base.rsplit(":", 1)[1])
    before = log.read_text()
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(MAX_CONNECTIONS)]
    try:
        time.sleep(0.2)
        for _ in range(30):
            with socket.create_connection(("127.0.0.1", port)) as extra:
                extra.settimeout(5)
                answer = extra.recv(4096)
                assert answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
                # The client is told when to try again, as at the request limit.
                assert b"retry-after: 5" in answer.partition(b"\r\n\r\n")[0].lower().split(b"\r\n")
    finally:
        for sock in held:
            sock.close()
    time.sleep(0.3)
    assert httpx.get(f"{base}/orrel/1", timeout=10).json() == "OK"
    added = log.read_text()[len(before):]
    assert added.count("Connection limit of 8 open connections reached") == 1
    assert "Traceback" not in added and "ERROR" not in added


def test_file_name_escape_sequences_are_escaped_in_the_log(server):
    base, log = server
    name = "evil\x1b[2J\x1b[31mred\x9b.npy"
    answer = httpx.post(f"{base}/orrel/t1fit", files=[("files", (name, small_upload()))])
    assert answer.json()["results"][0]["status"] == "success"
    text = log.read_text()
    assert "Processing file: evil\\x1b[2J\\x1b[31mred\\x9b.npy" in text
    assert "\x1b" not in text and "\x9b" not in text


# In process: the limit's sources and the connection cap's ceiling.

def test_upload_limit_from_the_environment(monkeypatch):
    monkeypatch.delenv("TESSIVAR_MAX_UPLOAD_BYTES", raising=False)
    assert upload_limit_from_env() == DEFAULT_MAX_UPLOAD_BYTES == 1 << 30
    monkeypatch.setenv("TESSIVAR_MAX_UPLOAD_BYTES", "1000")
    with TestClient(create_app(TABLE)) as client:
        files = [("files", ("a.npy", small_upload()))]
        assert client.post("/orrel/t1fit", files=files).status_code == 413
    # an explicit limit wins over the environment
    with TestClient(create_app(TABLE, max_upload_bytes=10_000)) as client:
        assert client.post("/orrel/t1fit", files=files).status_code == 200
    for bad in ("-1", "1GB", "1.5"):
        monkeypatch.setenv("TESSIVAR_MAX_UPLOAD_BYTES", bad)
        with pytest.raises(ValueError, match="TESSIVAR_MAX_UPLOAD_BYTES"):
            create_app(TABLE)


def test_connection_cap_stays_below_the_descriptor_limit():
    import resource

    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    cap = fd_connection_cap()
    assert 0 < cap < soft
    assert protocol_factory().keywords["max_connections"] == cap
    assert protocol_factory(max_connections=cap + 10**6).keywords["max_connections"] == cap
    assert protocol_factory(3.0, 7, 4.0, 512.0, 5.0, 256.0).keywords == {
        "head_timeout": 3.0, "max_connections": 7, "body_timeout": 4.0, "min_body_rate": 512.0,
        "send_timeout": 5.0, "min_send_rate": 256.0}


@pytest.mark.parametrize("options, env, message", [
    (["--max-upload-bytes", "1GB"], None, "--max-upload-bytes: byte count must be a whole number"),
    (["--head-timeout", "0"], None, "--head-timeout: must be a positive number of seconds, got '0'"),
    (["--max-connections", "-3"], None, "--max-connections: must be positive"),
    (["--body-timeout", "0"], None, "--body-timeout: must be a positive number of seconds, got '0'"),
    (["--graceful-timeout", "-1"], None,
     "--graceful-timeout: must be a positive number of seconds, got '-1'"),
    # A deadline that never fires is no deadline.
    (["--head-timeout", "inf"], None, "--head-timeout: must be a positive number of seconds, got 'inf'"),
    (["--body-timeout", "1e309"], None,
     "--body-timeout: must be a positive number of seconds, got '1e309'"),
    (["--graceful-timeout", "inf"], None,
     "--graceful-timeout: must be a positive number of seconds, got 'inf'"),
    (["--keep-alive-timeout", "nan"], None,
     "--keep-alive-timeout: must be a positive number of seconds, got 'nan'"),
    (["--keep-alive-timeout", "10"], None, "--keep-alive-timeout must be below --head-timeout"),
    (["--head-timeout", "4"], None, "--keep-alive-timeout must be below --head-timeout"),
    (["--min-body-rate", "-1"], None, "--min-body-rate: must be a finite number of bytes per second"),
    # The analysis's budgets are judged by the analysis's own reader, with its messages.
    (["--max-file-seconds", "0"], None,
     "TESSIVAR_MAX_FILE_SECONDS must be a positive number of seconds, got '0'"),
    (["--max-file-seconds", "inf"], None,
     "TESSIVAR_MAX_FILE_SECONDS must be a positive number of seconds, got 'inf'"),
    (["--max-file-seconds", "1e309"], None,
     "TESSIVAR_MAX_FILE_SECONDS must be a positive number of seconds, got '1e309'"),
    (["--max-file-bytes", "1GB"], None,
     "TESSIVAR_MAX_FILE_BYTES must be a positive whole number of bytes, got '1GB'"),
    (["--max-request-bytes", "0"], None,
     "TESSIVAR_MAX_REQUEST_BYTES must be a positive whole number of bytes, got '0'"),
    (["--max-process-bytes", "half"], None,
     "TESSIVAR_MAX_PROCESS_BYTES must be a positive whole number of bytes, got 'half'"),
    (["--max-requests", "0"], None, "TESSIVAR_MAX_REQUESTS must be a positive whole number, got '0'"),
    (["--max-requests-per-client", "-1"], None,
     "TESSIVAR_MAX_REQUESTS_PER_CLIENT must be a whole number (0 for no share), got '-1'"),
    (["--max-request-seconds", "inf"], None,
     "TESSIVAR_MAX_REQUEST_SECONDS must be a positive number of seconds, got 'inf'"),
    ([], ("TESSIVAR_MAX_FILE_SECONDS", "nan"),
     "TESSIVAR_MAX_FILE_SECONDS must be a positive number of seconds, got 'nan'"),
    ([], ("TESSIVAR_MAX_UPLOAD_BYTES", "-5"),
     "TESSIVAR_MAX_UPLOAD_BYTES must be a whole number of bytes, got '-5'"),
])
def test_invalid_limits_stop_the_server_before_it_starts(options, env, message, monkeypatch, capsys):
    from brenmoor.cli import main
    from tessivar import _admission, _budget

    # The launcher puts the options in the environment: restored after the test.
    for name, _ in (*_budget.OPTIONS.values(), *_admission.OPTIONS.values()):
        monkeypatch.setenv(name, "")
    if env is not None:
        monkeypatch.setenv(*env)
    with pytest.raises(SystemExit) as stopped:
        main(["run", "-m", TABLE, *options])
    assert stopped.value.code == 2 and message in capsys.readouterr().err


def test_dripping_bodies_are_closed_and_the_server_serves_again(tmp_path):
    # Each body brings a byte well within the silence timeout, far below the rate floor (the
    # default, 1 KiB/s over each body timeout): they fill the connection cap until the floor
    # closes them with 408, one body timeout after they started.
    cap, timeout = 4, 1.0
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--body-timeout", str(timeout), "--max-connections", str(cap),
                    cwd=tmp_path) as running:
        drips = [socket.create_connection(("127.0.0.1", running.port)) for _ in range(cap)]
        try:
            body = multipart(bytes(10_000))
            start = time.monotonic()
            for sock in drips:
                sock.sendall(upload_request(body) + body[:150])
            with socket.create_connection(("127.0.0.1", running.port)) as extra:
                extra.settimeout(5)
                assert extra.recv(4096).startswith(b"HTTP/1.1 503 ")
            answers = []
            dripping = list(drips)
            while dripping and time.monotonic() - start < timeout + 3:
                time.sleep(0.25)
                closed, _, _ = select.select(dripping, [], [], 0)
                for sock in closed:
                    dripping.remove(sock)
                    answers.append(read_answer(sock)[0])
                for sock in dripping:
                    sock.sendall(b"\0")
            assert not dripping and time.monotonic() - start < timeout + 3
            assert all(head.startswith("http/1.1 408 ") and "connection: close" in head
                       for head in answers), answers
        finally:
            for sock in drips:
                sock.close()
        assert httpx.get(f"{running.base}/orrel/1", timeout=10).json() == "OK"
        assert "Traceback" not in running.log.read_text()


def test_failed_accepts_are_logged_once_per_burst(caplog):
    import asyncio

    from brenmoor import connections

    loop = asyncio.new_event_loop()
    try:
        seen = []
        loop.set_exception_handler(lambda loop, context: seen.append(context["message"]))
        connections._guard_accept_errors(loop)
        connections._guard_accept_errors(loop)  # once per loop
        with caplog.at_level("ERROR", logger="uvicorn.error"):
            for _ in range(100):
                loop.call_exception_handler({"message": "socket.accept() out of system resource",
                                             "exception": OSError(24, "Too many open files")})
            loop.call_exception_handler({"message": "something else"})
    finally:
        loop.close()
    assert [r.getMessage() for r in caplog.records] == [
        "Out of file descriptors: new connections wait ([Errno 24] Too many open files)"]
    assert seen == ["something else"]  # other reports reach the handler set before


FAULTS_OF_A_SECOND_ANSWER = """
import resource, sys
from brenmoor.memory import keep_freed_memory
kept = keep_freed_memory() if sys.argv[1] == "kept" else None
def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for i in range(2):
    before = faults()
    answer = bytearray(8 << 20)
    taken = faults() - before
    del answer
print(kept, taken)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's heap settings")
def test_server_heap_keeps_freed_answers_for_reuse():
    import subprocess

    def second_answer(mode):
        out = subprocess.run([sys.executable, "-c", FAULTS_OF_A_SECOND_ANSWER, mode],
                             capture_output=True, text=True, check=True).stdout.split()
        return out[0], int(out[1])

    kept, faults = second_answer("kept")
    assert kept == "True" and faults < 100
    # Without the settings the freed 8 MB go back to the system and come back page by page.
    assert second_answer("default")[1] > 1000
