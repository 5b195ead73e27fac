import contextlib
import io
import logging
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Annotated, List

import httpx
import pytest
from fastapi.testclient import TestClient

import brenmoor
from brenmoor import APIRouter, Query, UploadFile, create_app
from conftest import RealServer, free_port, npy_bytes, package_env
from tessivar_serving import run as launcher
from tessivar_serving.api import router as table
from tessivar_serving.api.qubit import orrelv2
from terminal import Terminal, end_session, session_processes, wait_until

DEFAULT_TABLE = "tessivar_serving.api.router.ROUTERS"


@pytest.fixture(scope="module")
def client():
    with TestClient(create_app(DEFAULT_TABLE)) as c:
        yield c


def test_router_table():
    assert list(table.ROUTERS) == ["/demo", "/orrel"]
    assert table.ROUTERS["/orrel"] is orrelv2.router is table.orrel_router
    assert table.TASKS_NAME == "tasks" and table.TAGS == ["defined_tasks"]


@pytest.mark.parametrize("path", ["/orrel/42", "/orrel/7", "/demo/7", "/demo/-3"])
def test_test_routes_answer_ok(client, path):
    answer = client.get(path)
    assert answer.status_code == 200 and answer.json() == "OK"


@pytest.mark.parametrize("path", ["/orrel/abc", "/demo/1.5"])
def test_test_routes_want_an_integer(client, path):
    assert client.get(path).status_code == 422


def test_test_route_log_line(client):
    lines = []

    class Collect(logging.Handler):
        def emit(self, record):
            lines.append(self.format(record))

    collect = Collect()
    collect.setFormatter(orrelv2.formatter)
    orrelv2.logger.addHandler(collect)
    try:
        client.get("/orrel/42")
    finally:
        orrelv2.logger.removeHandler(collect)
    [line] = lines
    assert line.endswith(
        " - tessivar_serving.api.qubit.orrelv2 - INFO - [test] - Called test function")
    assert not orrelv2.logger.propagate and orrelv2.logger.level == logging.INFO


def test_upload_and_query_binding():
    # The parameter forms every task route uses reach the route as declared.
    router = APIRouter()

    @router.post("/echo")
    async def echo(
        files: List[UploadFile],
        type: Annotated[str, Query(description="任务类型")] = "echo",
    ):
        return {"type": type, "results": [[f.filename, (await f.read()).decode()]
                                          for f in files]}

    with TestClient(create_app({"/x": router})) as c:
        files = [("files", ("b.npy", b"2")), ("files", ("a.npy", b"1"))]
        assert c.post("/x/echo", files=files).json() == {
            "type": "echo", "results": [["b.npy", "2"], ["a.npy", "1"]]}
        assert c.post("/x/echo?type=other", files=files[:1]).json()["type"] == "other"
        assert c.post("/x/echo").status_code == 422


def test_framework_names():
    for name in ("APIRouter", "UploadFile", "Query", "Path", "Depends"):
        assert hasattr(brenmoor, name)
    with pytest.raises(ValueError):
        brenmoor.load_table("ROUTERS")
    with pytest.raises(TypeError):
        create_app({"/x": object()})


# Launcher

TAIL = ["--host", "0.0.0.0", "--port", "9001", "-m", DEFAULT_TABLE]


@pytest.mark.parametrize("args, rest", [
    ([], TAIL),
    (["--port", "8000"], ["--port", "8000", "--host", "0.0.0.0", "-m", DEFAULT_TABLE]),
    (["--module", "x.T"], ["--module", "x.T", "--host", "0.0.0.0", "--port", "9001"]),
    (["-m", "x.T", "--host", "::1"], ["-m", "x.T", "--host", "::1", "--port", "9001"]),
    # joined forms count as given, so no default follows and overrides them
    (["--port=8000"], ["--port=8000", "--host", "0.0.0.0", "-m", DEFAULT_TABLE]),
    (["--host=127.0.0.1"], ["--host=127.0.0.1", "--port", "9001", "-m", DEFAULT_TABLE]),
    (["--module=x.T"], ["--module=x.T", "--host", "0.0.0.0", "--port", "9001"]),
    (["-mx.T"], ["-mx.T", "--host", "0.0.0.0", "--port", "9001"]),
    (["-m=x.T"], ["-m=x.T", "--host", "0.0.0.0", "--port", "9001"]),
    (["--workers", "4"], ["--workers", "4", *TAIL]),
    # the server's limits pass through to brenmoor run
    (["--max-upload-bytes", "1000", "--head-timeout", "5"],
     ["--max-upload-bytes", "1000", "--head-timeout", "5", *TAIL]),
])
def test_launcher_command_line(args, rest):
    assert launcher.build_command("/bin/uv", args) == ["/bin/uv", "run", "brenmoor", "run", *rest]


def test_find_uv_order(tmp_path, monkeypatch):
    exe_dir, prefix, on_path = tmp_path / "bin", tmp_path / "prefix", tmp_path / "path"
    for d in (exe_dir, prefix, on_path):
        d.mkdir()
    (on_path / "uv").write_text("")
    monkeypatch.setattr(sys, "executable", str(exe_dir / "python"))
    monkeypatch.setattr(sys, "prefix", str(prefix))
    monkeypatch.setenv("PATH", str(on_path))
    os.chmod(on_path / "uv", 0o755)
    assert launcher.find_uv() == str(on_path / "uv")
    (prefix / "uv.dist" / "uv").mkdir(parents=True)  # a folder is skipped
    assert launcher.find_uv() == str(on_path / "uv")
    (exe_dir / "uv.dist").mkdir()
    (exe_dir / "uv.dist" / "uv").write_text("")
    assert launcher.find_uv() == str(exe_dir / "uv.dist" / "uv")
    monkeypatch.setenv("PATH", str(tmp_path / "none"))
    (exe_dir / "uv.dist" / "uv").unlink()
    with pytest.raises(RuntimeError, match="^uv executable not found! Packaged failed.$"):
        launcher.find_uv()


# Real server: launcher -> uv -> brenmoor -> uvicorn

def launcher_env(tmp_path):
    """Environment in which ``uv run brenmoor`` uses this interpreter's environment as
    it is: no sync, no resolution, no download."""
    bindir = os.path.dirname(sys.executable)
    extra = []
    if not os.path.exists(os.path.join(bindir, "brenmoor")):
        # Not installed (a development tree on PYTHONPATH): the script pip would write.
        shim = tmp_path / "bin"
        shim.mkdir()
        (shim / "brenmoor").write_text(
            f"#!{sys.executable}\nimport sys\nfrom brenmoor.cli import main\n"
            "if __name__ == '__main__':\n    sys.exit(main())\n")
        os.chmod(shim / "brenmoor", 0o755)
        extra.append(str(shim))
    env = dict(os.environ)
    env.update(
        PATH=os.pathsep.join([bindir, *extra, env.get("PATH", "")]),
        VIRTUAL_ENV=sys.prefix,
        UV_PROJECT_ENVIRONMENT=sys.prefix,
        UV_NO_SYNC="1",
        UV_OFFLINE="1",
        UV_PYTHON_DOWNLOADS="never",
    )
    return package_env(**env)


needs_uv = pytest.mark.skipif(
    shutil.which("uv", path=os.path.dirname(sys.executable)) is None
    and shutil.which("uv") is None, reason="uv is not installed")


@needs_uv
@pytest.mark.parametrize("extra", [[], ["--workers", "2"]])
def test_launcher_serves_the_test_routes(tmp_path, extra):
    with RealServer([sys.executable, "-m", "tessivar_serving.run"], *extra, cwd=tmp_path,
                    env=launcher_env(tmp_path), ready_path="/orrel/7") as server:
        answers = [httpx.get(f"{server.base}{p}", timeout=2) for p in ("/orrel/7", "/demo/7")]
        assert [(a.status_code, a.json()) for a in answers] == [(200, "OK")] * 2
        # SIGTERM to the launcher alone stops the server behind it.
        returncode = server.stop()
        # uvicorn ends by the signal after a clean shutdown, its supervisor with 0
        assert returncode in (0, 128 + signal.SIGTERM)
        with pytest.raises(httpx.TransportError):
            httpx.get(f"{server.base}/demo/7", timeout=2)
        output, port = server.output(), server.port
    lines = output.splitlines()
    assert lines[0].startswith("Starting tessivar server with: ")
    assert lines[0].endswith(
        f"uv run brenmoor run --host 127.0.0.1 --port {port} {' '.join(extra)}"
        f"{' ' if extra else ''}-m {DEFAULT_TABLE}")
    assert lines[1] == f"Run folder: {tmp_path}"


@needs_uv
def test_launcher_ends_with_the_servers_failure(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "tessivar_serving.run", "--port", str(free_port()),
         "-m", "no_such_package.ROUTERS"],
        cwd=tmp_path, env=launcher_env(tmp_path), capture_output=True, text=True,
        timeout=60,
    )
    assert done.returncode != 0
    assert "No module named 'no_such_package'" in done.stderr


SLOW_OPTIONS = ("-m", "slow_routes.ROUTERS", "--graceful-timeout", "30")


def slow_env(tmp_path):
    env = launcher_env(tmp_path)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env["PYTHONPATH"]])
    return env


def slow_launcher(tmp_path, *options):
    """The launcher as ``make serve`` runs it, serving the slow test routes."""
    return RealServer([sys.executable, "-m", "tessivar_serving.run"], *SLOW_OPTIONS, *options,
                      cwd=tmp_path, env=slow_env(tmp_path), ready_path="/slow/0")


@contextlib.contextmanager
def launched(tmp_path, in_terminal, *options):
    """The launcher serving the slow test routes, and a press of Ctrl-C: typed in an interactive
    shell's terminal, or, without a terminal, SIGINT to the process group of a new session.
    Yields the server's address, the press and the session, in which the whole chain runs."""
    if not in_terminal:
        with slow_launcher(tmp_path, *options) as server:
            try:
                yield server.base, lambda: os.killpg(server.proc.pid, signal.SIGINT), server.proc.pid
            finally:
                end_session(server.proc.pid)
        return
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    with Terminal(tmp_path, slow_env(tmp_path)) as terminal:
        terminal.type(shlex.join([sys.executable, "-m", "tessivar_serving.run", "--host",
                                  "127.0.0.1", "--port", str(port), *SLOW_OPTIONS, *options]))
        wait_until(lambda: answers(f"{base}/slow/0"), 60, terminal.output)
        yield base, terminal.press_ctrl_c, terminal.shell.pid


def answers(url):
    try:
        return httpx.get(url, timeout=2).status_code == 200
    except httpx.TransportError:
        return False


@needs_uv
@pytest.mark.parametrize("in_terminal", [True, False], ids=["terminal", "no terminal"])
@pytest.mark.parametrize("presses, workers", [(1, 1), (2, 1), (1, 2)])
def test_ctrl_c_counts_each_press_once(tmp_path, in_terminal, presses, workers):
    # One press lets the running request finish and every process of the chain (launcher, uv,
    # server, workers) end after it; a second press ends them at once. In a terminal the key
    # reaches the terminal's foreground group, where the launcher runs; uv there drops a
    # SIGINT, taking the terminal to have sent it to the server too.
    with launched(tmp_path, in_terminal, "--workers", str(workers)) as (base, press, session), \
            ThreadPoolExecutor(1) as pool:
        running = pool.submit(httpx.get, f"{base}/slow/6", timeout=30)
        time.sleep(2)
        for _ in range(presses):
            press()
            time.sleep(1)
        if presses == 1:
            assert running.result().json() == "done"
            wait_until(lambda: not session_processes(session), 10, lambda: session_processes(session))
        else:
            with pytest.raises(httpx.TransportError):
                running.result()
            wait_until(lambda: not session_processes(session), 3, lambda: session_processes(session))


@needs_uv
@pytest.mark.parametrize("workers", [1, 2])
def test_the_server_ends_with_its_uv(tmp_path, workers):
    # uv killed, as nothing can catch: the server it started stops as on SIGTERM (its running
    # request answered) and frees its port within its graceful timeout and the exit's grace.
    graceful = 4
    with slow_launcher(tmp_path, "--workers", str(workers), "--graceful-timeout", str(graceful)) \
            as server, ThreadPoolExecutor(1) as pool:
        try:
            running = pool.submit(httpx.get, f"{server.base}/slow/2", timeout=30)
            time.sleep(0.5)
            uv = int(Path(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children")
                     .read_text().split()[0])
            assert Path(f"/proc/{uv}/cmdline").read_bytes().split(b"\0")[1:4] == \
                [b"run", b"brenmoor", b"run"]
            os.kill(uv, signal.SIGKILL)
            killed = time.monotonic()
            assert running.result().json() == "done"
            server.proc.wait(timeout=graceful + 2)
            assert not session_processes(server.proc.pid)
            took = time.monotonic() - killed
            with socket.socket() as sock:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind(("127.0.0.1", server.port))
        finally:
            end_session(server.proc.pid)
    assert took < graceful + 2


@needs_uv
def test_the_server_ends_with_its_launcher(tmp_path):
    # The server's chain runs in a process group of its own: a SIGKILL to the launcher's group
    # does not reach it, and it ends all the same, as on SIGTERM.
    with slow_launcher(tmp_path) as server:
        chain = int(Path(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children")
                    .read_text().split()[0])
        try:
            os.killpg(server.proc.pid, signal.SIGKILL)
            server.proc.wait(timeout=10)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    os.killpg(chain, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                pytest.fail("the server outlived its launcher")
        finally:
            try:
                os.killpg(chain, signal.SIGKILL)
            except ProcessLookupError:
                pass


# Task routes: whatever routes the task router holds follow one form.

TASK_ROUTES = [r for r in orrelv2.router.routes if "POST" in r.methods]


# The path of each task route function: the path's last segment, but for rabicos.
ROUTE_PATHS = {name: f"/{name}" for name in (
    "s21peak", "s21peakmulti", "s21vflux", "singleshot", "spectrum", "rabi", "ramsy", "t1fit",
    "t2fit", "rbfit", "optpipulse", "delta", "spectrum2d", "powershift", "drag")}
ROUTE_PATHS["rabicos"] = "/rabicospeak"


def route_type(route):
    return route.endpoint.__name__


@pytest.mark.parametrize("route", TASK_ROUTES, ids=route_type)
def test_task_route_form(route):
    name = route_type(route)
    assert getattr(orrelv2, name) is route.endpoint
    assert route.path == ROUTE_PATHS[name]
    lines = route.endpoint.__doc__.split("\n")
    assert len(lines) == 10 and lines[0] == "" and lines[1].startswith("    ")
    assert lines[2:] == [
        "    ", "    Args:", "        files: 上传的.npy文件列表",
        f'        type: 任务类型，默认为"{name}"', "        ", "    Returns:",
        "        dict: 包含检测结果的字典", "    "]


@pytest.mark.parametrize("route", TASK_ROUTES, ids=route_type)
def test_task_route_answers_one_entry_per_file(client, route, pipeline_log):
    name = route_type(route)
    files = [("files", ("bad.npy", b"not a task file")),
             ("files", ("a.npy", npy_bytes({"image": {}})))]
    answer = client.post(f"/orrel{route.path}", files=files)
    assert answer.status_code == 200
    body = answer.json()
    assert list(body) == ["type", "results"] and body["type"] == name
    assert body["results"][0]["status"] == "failed" and len(body["results"]) == 2
    assert client.post(f"/orrel{route.path}?type=x", files=files[:1]).json()["type"] == "x"
    # the loop names the route function as its caller
    assert any(line.endswith(f"Called by function: {name}") for line in pipeline_log)
