"""What hostile or careless clients cost the server: oversized bodies, silent and slow
connections, too many connections. A real server on a loopback port, with small limits."""
import socket
import sys
import time

import httpx
import numpy as np
import pytest
from fastapi.testclient import TestClient

from brenmoor import create_app
from brenmoor.connections import fd_connection_cap, protocol_factory
from brenmoor.limits import DEFAULT_MAX_UPLOAD_BYTES, upload_limit_from_env
from conftest import RealServer, npy_bytes

TABLE = "tessivar_serving.api.router.ROUTERS"
LIMIT = 4096
HEAD_TIMEOUT = 2.0
MAX_CONNECTIONS = 8


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", TABLE,
                    "--max-upload-bytes", str(LIMIT), "--head-timeout", str(HEAD_TIMEOUT),
                    "--keep-alive-timeout", "1", "--max-connections", str(MAX_CONNECTIONS),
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
        assert declared.status_code == 413
        length = int(declared.request.headers["content-length"])
        assert declared.json() == {
            "detail": f"request body of {length} bytes exceeds the upload limit of {LIMIT} bytes"}
        # a body without a declared length is cut off as it passes the limit
        streamed = client.post("/orrel/t1fit", content=chunks(20 * LIMIT),
                               headers={"content-type": "multipart/form-data; boundary=x"})
        assert streamed.status_code == 413
        assert streamed.json() == {"detail": f"request body exceeds the upload limit of {LIMIT} bytes"}
        # the same keep-alive connection still serves, and uploads within the limit keep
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
                assert extra.recv(4096).startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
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
    assert protocol_factory(3.0, 7).keywords == {"head_timeout": 3.0, "max_connections": 7}


@pytest.mark.parametrize("options, env, message", [
    (["--max-upload-bytes", "1GB"], None, "--max-upload-bytes: byte count must be a whole number"),
    (["--head-timeout", "0"], None, "--head-timeout: must be positive"),
    (["--max-connections", "-3"], None, "--max-connections: must be positive"),
    ([], "-5", "TESSIVAR_MAX_UPLOAD_BYTES must be a whole number of bytes, got '-5'"),
])
def test_invalid_limits_stop_the_server_before_it_starts(options, env, message, monkeypatch, capsys):
    from brenmoor.cli import main

    if env is not None:
        monkeypatch.setenv("TESSIVAR_MAX_UPLOAD_BYTES", env)
    with pytest.raises(SystemExit) as stopped:
        main(["run", "-m", TABLE, *options])
    assert stopped.value.code == 2 and message in capsys.readouterr().err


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
