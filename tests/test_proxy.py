"""The forwarding proxy: settings, key check, target choice, relaying and upload capture.

The proxy application runs under uvicorn in a thread of the test process (so a test can
set its settings), in front of real loopback upstream servers: an echo application under
uvicorn (HTTP/1.1), the same application under hypercorn over TLS (HTTP/2), and a target
that accepts connections and never answers. Its connection guards are tested on the proxy
program itself, started as a process.
"""

import asyncio
import gzip
import json
import logging
import os
import re
import runpy
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import numpy as np
import pytest
import trustme
import uvicorn
from hypercorn.asyncio import serve
from hypercorn.config import Config

from conftest import RealServer, package_env, task_file
from brenmoor.connections import (DEFAULT_MIN_BODY_RATE, DEFAULT_MIN_SEND_RATE,
                                  DEFAULT_SEND_TIMEOUT, GuardedH11Protocol, accept_batch,
                                  fd_connection_cap)
from tessivar_serving.proxy import proxy_server as proxy
from tessivar_serving.proxy.proxy_server import ConfigError, Settings, read_settings

KEY = "s3cret-key"
AUTH = {"Authorization": f"Bearer {KEY}"}
LOGGER = proxy.logger.name


# ---------------------------------------------------------------------------- upstreams

class Echo:
    """Upstream application: answers with what it received, or with a special answer for
    the last path segments gzip, missing, redirect and cookies. Records every path seen, and
    the client address (the connection) of each request."""

    def __init__(self):
        self.seen = []
        self.clients = []

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return
        body, more = b"", True
        while more:
            message = await receive()
            body += message.get("body", b"")
            more = message.get("more_body", False)
        self.seen.append(scope["raw_path"])
        self.clients.append(tuple(scope["client"]))
        status, headers, payload = self.answer(scope, body)
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": payload})

    @staticmethod
    def answer(scope, body):
        last = scope["path"].rsplit("/", 1)[-1]
        if last == "gzip":
            return 200, [(b"content-encoding", b"gzip"), (b"content-type", b"text/plain")], \
                gzip.compress(b"plain text " * 200)
        if last == "missing":
            return 404, [(b"x-upstream", b"here"), (b"content-type", b"application/json")], \
                b'{"detail": "nothing here"}'
        if last == "redirect":
            return 302, [(b"location", b"/elsewhere")], b""
        if last == "cookies":
            return 200, [(b"set-cookie", b"a=1; Path=/"), (b"set-cookie", b"b=2; Path=/"),
                         (b"connection", b"x-hop-only"), (b"x-hop-only", b"1"),
                         (b"keep-alive", b"timeout=5"), (b"proxy-authenticate", b"Basic")], b"ok"
        echo = {
            "method": scope["method"], "raw_path": scope["raw_path"].decode("latin-1"),
            "query": scope["query_string"].decode("latin-1"),
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in scope["headers"]],
            "body": body.decode("latin-1"), "http_version": scope["http_version"],
        }
        return 200, [(b"content-type", b"application/json")], json.dumps(echo).encode()


def _bound_socket():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


class UvicornThread:
    def __init__(self, app, lifespan="off", **options):
        self.sock = _bound_socket()
        self.port = self.sock.getsockname()[1]
        config = uvicorn.Config(app, log_level="warning", lifespan=lifespan, **options)
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run,
                                       kwargs={"sockets": [self.sock]}, daemon=True)

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + 10
        while not self.server.started:
            assert self.thread.is_alive() and time.monotonic() < deadline, "server did not start"
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.server.should_exit = True
        self.thread.join(10)
        self.sock.close()


class HypercornThread:
    """The app over TLS with ALPN offering h2, as an HTTP/2 upstream."""

    def __init__(self, app, pem_path):
        sock = _bound_socket()
        self.port = sock.getsockname()[1]
        self.config = Config()
        self.config.bind = [f"fd://{sock.detach()}"]
        self.config.certfile = self.config.keyfile = str(pem_path)
        self.config.loglevel = "WARNING"
        self.app = app
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        self.loop = asyncio.new_event_loop()
        self.stop = asyncio.Event()
        self.loop.call_soon(self.ready.set)
        self.loop.run_until_complete(serve(self.app, self.config, shutdown_trigger=self.stop.wait,
                                           mode="asgi"))
        self.loop.close()

    def __enter__(self):
        self.thread.start()
        assert self.ready.wait(10)
        return self

    def __exit__(self, *exc):
        self.loop.call_soon_threadsafe(self.stop.set)
        self.thread.join(10)


def _still_open(sock):
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


class SilentTarget:
    """A target that accepts connections, reads nothing and never answers; keeps every
    accepted socket, so a test can see which ones the proxy has closed."""

    def __init__(self):
        self.listener = _bound_socket()
        self.listener.listen(256)
        self.base = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return

    def wait_accepted(self, count, within=10):
        deadline = time.monotonic() + within
        while len(self.accepted) < count:
            assert time.monotonic() < deadline, f"{len(self.accepted)} of {count} connections"
            time.sleep(0.02)

    def open_count(self):
        """Accepted connections the proxy has not closed (what it sent is read and dropped)."""
        return sum(map(_still_open, self.accepted))

    def close(self):
        self.listener.close()
        for sock in self.accepted:
            sock.close()


@pytest.fixture(scope="module")
def silent():
    target = SilentTarget()
    yield target
    target.close()


@pytest.fixture(scope="module")
def echo():
    app = Echo()
    with UvicornThread(app) as server:
        yield app, f"http://127.0.0.1:{server.port}"


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    ca = trustme.CA()
    pem = tmp_path_factory.mktemp("tls") / "server.pem"
    ca.issue_cert("127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(pem))
    client = ssl.create_default_context()
    ca.configure_trust(client)
    return pem, client


@pytest.fixture(scope="module")
def echo_h2(tls):
    pem, _ = tls
    app = Echo()
    with HypercornThread(app, pem) as server:
        yield app, f"https://127.0.0.1:{server.port}"


@pytest.fixture(scope="module")
def proxy_base():
    with UvicornThread(proxy.app, lifespan="on", proxy_headers=False) as server:  # as main runs it
        yield f"http://127.0.0.1:{server.port}"


@pytest.fixture
def configure(monkeypatch, tmp_path):
    """Set the proxy's settings for one test; captures land under the test's folder."""
    monkeypatch.chdir(tmp_path)

    def apply(targets, key=KEY, save=True, file_keys=None):
        monkeypatch.setattr(proxy, "TARGET_URLS", targets)
        monkeypatch.setattr(proxy, "API_KEY", key)
        monkeypatch.setattr(proxy, "SAVE_FILES", save)
        monkeypatch.setattr(proxy, "TARGET_FILE_KEYS", file_keys)

    return apply


def raw_request(base, target, headers=AUTH):
    """Send a request line as written, since HTTP clients normalise "." and ".." away."""
    host, port = base.removeprefix("http://").split(":")
    lines = [f"GET {target} HTTP/1.1", f"Host: {host}", "Connection: close",
             *(f"{k}: {v}" for k, v in headers.items())]
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


# ---------------------------------------------------------------------------- settings

FILE = {"TARGET_URLS": {"orrel": "http://file"}, "API_KEY": "file-key", "SAVE_FILES": False,
        "TARGET_FILE_KEYS": {"orrel": "uploads"}}
ENV = {"TARGET_URLS": '{"orrel": "http://env"}', "PROXY_API_KEY": "env-key",
       "SAVE_FILES": "on", "TARGET_FILE_KEYS": '{"orrel": "env-field"}'}

SETTINGS = [
    ("nothing", None, {}, Settings(None, None, True, None)),
    ("file only", FILE, {}, Settings({"orrel": "http://file"}, "file-key", False,
                                     {"orrel": "uploads"})),
    ("env only", None, ENV, Settings({"orrel": "http://env"}, "env-key", True,
                                     {"orrel": "env-field"})),
    # tables from the file first; key and capture switch from the environment first
    ("both", FILE, ENV, Settings({"orrel": "http://file"}, "env-key", True, {"orrel": "uploads"})),
    ("empty env is unset", FILE, {k: "" for k in ENV}, read_settings(FILE, {})),
    ("empty file table wins", {"TARGET_URLS": {}}, ENV, Settings({}, "env-key", True,
                                                                 {"orrel": "env-field"})),
    ("null file table wins", {"TARGET_URLS": None}, ENV, Settings(None, "env-key", True,
                                                                  {"orrel": "env-field"})),
    ("false-like file is no file", {}, {"TARGET_URLS": '{"a": "b"}'},
     Settings({"a": "b"}, None, True, None)),
    ("empty key", {"API_KEY": ""}, {}, Settings(None, "", True, None)),
    ("env false is off", None, {"SAVE_FILES": "False"}, Settings(None, None, False, None)),
    ("env 0 is off", None, {"SAVE_FILES": " 0 "}, Settings(None, None, False, None)),
    ("env yes is on", {"SAVE_FILES": False}, {"SAVE_FILES": "YES"},
     Settings(None, None, True, None)),
    ("file null is on", {"SAVE_FILES": None}, {}, Settings(None, None, True, None)),
    ("file 0 is off", {"SAVE_FILES": 0}, {}, Settings(None, None, False, None)),
    ("file 'off' is off", {"SAVE_FILES": "off"}, {}, Settings(None, None, False, None)),
    ("body limit from the environment", {"PROXY_MAX_UPLOAD_BYTES": 5},
     {"PROXY_MAX_UPLOAD_BYTES": " 1048576 "}, Settings(None, None, True, None, 1 << 20)),
    ("body limit from the file", {"PROXY_MAX_UPLOAD_BYTES": 5}, {},
     Settings(None, None, True, None, 5)),
    ("store limit from the environment", {"PROXY_MAX_CAPTURE_BYTES": 5},
     {"PROXY_MAX_CAPTURE_BYTES": "7"}, Settings(None, None, True, None, max_capture_bytes=7)),
    ("store limit from the file", {"PROXY_MAX_CAPTURE_BYTES": "0"}, {},
     Settings(None, None, True, None, max_capture_bytes=0)),
]


@pytest.mark.parametrize("file, env, expected", [c[1:] for c in SETTINGS],
                         ids=[c[0] for c in SETTINGS])
def test_settings_precedence(file, env, expected):
    assert read_settings(file, env) == expected


START_UP_ERRORS = [
    ("env table not JSON", None, {"TARGET_URLS": "orrel=http://x"}, "TARGET_URLS is not valid"),
    ("table is a list", {"TARGET_URLS": ["http://x"]}, {}, "TARGET_URLS must be"),
    ("table value not text", {"TARGET_URLS": {"orrel": 9001}}, {}, "TARGET_URLS must be"),
    ("env table is text", None, {"TARGET_URLS": '"http://x"'}, "TARGET_URLS must be"),
    ("file-key table is a list", {"TARGET_FILE_KEYS": ["files"]}, {}, "TARGET_FILE_KEYS must"),
    ("key not text", {"API_KEY": 12345}, {}, "API_KEY must be a string"),
    ("env switch unknown", None, {"SAVE_FILES": "maybe"}, "SAVE_FILES must be"),
    ("file switch unknown", {"SAVE_FILES": 2}, {}, "SAVE_FILES must be"),
    ("file switch a list", {"SAVE_FILES": [1]}, {}, "SAVE_FILES must be"),
    ("file holds a list", [1], {}, "must hold a JSON object"),
    ("body limit not a count", None, {"PROXY_MAX_UPLOAD_BYTES": "1GB"}, "PROXY_MAX_UPLOAD_BYTES"),
    ("body limit negative", {"PROXY_MAX_UPLOAD_BYTES": -1}, {}, "PROXY_MAX_UPLOAD_BYTES"),
    ("body limit a fraction", {"PROXY_MAX_UPLOAD_BYTES": 1.5}, {}, "PROXY_MAX_UPLOAD_BYTES"),
    ("store limit not a count", None, {"PROXY_MAX_CAPTURE_BYTES": "10G"}, "PROXY_MAX_CAPTURE_BYTES"),
]


@pytest.mark.parametrize("file, env, message", [c[1:] for c in START_UP_ERRORS],
                         ids=[c[0] for c in START_UP_ERRORS])
def test_settings_the_proxy_cannot_run_with(file, env, message):
    with pytest.raises(ConfigError, match=message) as error:
        read_settings(file, env)
    assert "12345" not in str(error.value)  # a key is never echoed


def test_config_file_path_and_loading(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert proxy.config_file_path({}) == "./config/proxy_config.json"
    assert proxy.config_file_path({"PROXY_CONFIG_FILE": ""}) == ""
    assert proxy.load_config_from_file("") is None
    assert proxy.load_config_from_file(str(tmp_path / "absent.json")) is None
    good = tmp_path / "good.json"
    good.write_text(json.dumps(FILE))
    assert proxy.load_config_from_file(str(good)) == FILE
    assert caplog.messages == []

    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    assert proxy.load_config_from_file(str(bad)) is None
    assert proxy.load_config_from_file(str(tmp_path)) is None  # a folder
    assert len(caplog.records) == 2 and {r.levelname for r in caplog.records} == {"WARNING"}
    assert caplog.messages[0].startswith(f"Failed to load config from {bad}: ")


def _load_module(env, cwd):
    code = "import tessivar_serving.proxy.proxy_server as p; print(p.TARGET_URLS, p.SAVE_FILES)"
    env = {k: v for k, v in package_env().items()
           if k not in ("PROXY_CONFIG_FILE", "PROXY_API_KEY", "TARGET_URLS", "SAVE_FILES",
                        "TARGET_FILE_KEYS")} | env
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=60)


def test_start_up_reads_the_file_and_stops_on_a_bad_setting(tmp_path):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "proxy_config.json").write_text(
        json.dumps({"TARGET_URLS": {"orrel": "http://x"}, "SAVE_FILES": "no"}))
    started = _load_module({}, tmp_path)
    assert started.returncode == 0, started.stderr
    assert started.stdout.strip() == "{'orrel': 'http://x'} False"

    stopped = _load_module({"SAVE_FILES": "perhaps"}, tmp_path)
    assert stopped.returncode != 0
    assert "ConfigError: SAVE_FILES must be" in stopped.stderr


NO_KEY = ("no key (PROXY_API_KEY, or API_KEY in the configuration file): every request is "
          "answered 401")
NO_TARGETS = ("no targets (TARGET_URLS in the configuration file or the environment): every keyed "
              "request is answered 404")


@pytest.mark.parametrize("env, warning, keyed", [
    ({}, f"{NO_KEY}; {NO_TARGETS}; no configuration file at ./config/proxy_config.json", 401),
    ({"PROXY_API_KEY": KEY, "PROXY_CONFIG_FILE": "absent.json"},
     f"{NO_TARGETS}; no configuration file at absent.json", 404),
    ({"PROXY_API_KEY": KEY, "PROXY_CONFIG_FILE": "", "TARGET_URLS": "{}"}, NO_TARGETS, 404),
    ({"TARGET_URLS": '{"default": "http://127.0.0.1:9"}', "PROXY_CONFIG_FILE": ""}, NO_KEY, 401),
    ({"PROXY_API_KEY": KEY, "TARGET_URLS": '{"other": "http://127.0.0.1:9"}'}, None, 404),
], ids=["nothing", "no-file", "empty-table", "no-key", "complete"])
def test_program_start_names_what_is_missing_and_fails_closed(tmp_path, env, warning, keyed):
    env = {k: v for k, v in package_env().items() if not k.startswith("PROXY_")
           and k not in ("TARGET_URLS", "SAVE_FILES", "TARGET_FILE_KEYS")} | env
    with RealServer([sys.executable, "-m", "tessivar_serving.proxy.proxy_server"], cwd=tmp_path,
                    env=env, ready_path="/", ready_status=401) as server:
        answer = httpx.get(f"{server.base}/orrel/1", headers=AUTH)
        output = server.output()
    assert answer.status_code == keyed
    if keyed == 404:
        assert answer.json() == {"detail": "No target for this path"}
    warnings = [line for line in output.splitlines() if line.startswith("WARNING:")]
    assert warnings == ([] if warning is None else
                        [f"WARNING:__main__:Proxy settings missing: {warning}"])


def test_main_serves_on_port_9801_behind_the_connection_guards(monkeypatch):
    calls = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: calls.append((app, kw)))
    monkeypatch.setattr(sys, "argv", ["proxy_server.py"])
    namespace = runpy.run_path(proxy.__file__, run_name="__main__")
    [(app, kwargs)] = calls
    assert app is namespace["app"]
    http = kwargs.pop("http")
    assert http.func is GuardedH11Protocol
    assert http.keywords == {"head_timeout": 10.0, "body_timeout": 30.0,
                             "min_body_rate": DEFAULT_MIN_BODY_RATE,
                             "send_timeout": DEFAULT_SEND_TIMEOUT,
                             "min_send_rate": DEFAULT_MIN_SEND_RATE,
                             "max_connections": fd_connection_cap()}
    assert kwargs == {"host": "0.0.0.0", "port": 9801, "timeout_keep_alive": 5.0,
                      "backlog": accept_batch(), "proxy_headers": False}
    assert namespace["logger"].name == "__main__"


@pytest.mark.parametrize("argv, said", [
    (["--host", "127.0.0.2", "--port", "8123", "--max-connections", "7"], None),
    (["--help"], "--max-connections"),
    (["--keep-alive-timeout", "20"], "--keep-alive-timeout must be below --head-timeout"),
    (["--head-timeout", "inf"], "--head-timeout: must be a positive number of seconds, got 'inf'"),
    (["--body-timeout", "inf"], "--body-timeout: must be a positive number of seconds, got 'inf'"),
    (["--port", "x"], "invalid int value"),
])
def test_command_line(monkeypatch, capsys, argv, said):
    calls = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: calls.append(kw))
    if said is not None:  # nothing is served
        with pytest.raises(SystemExit):
            proxy.main(argv)
        assert calls == [] and said in "".join(capsys.readouterr())
        return
    proxy.main(argv)
    [kwargs] = calls
    assert kwargs["host"] == "127.0.0.2" and kwargs["port"] == 8123
    assert kwargs["http"].keywords["max_connections"] == 7


# ---------------------------------------------------------------------------- forwarding

@pytest.mark.parametrize("key, header", [
    (KEY, None),
    (KEY, f"bearer {KEY}"),
    (KEY, f"Bearer  {KEY}"),
    (KEY, f"Bearer {KEY[:-1]}"),
    (KEY, f"Basic {KEY}"),
    (None, "Bearer None"),
    ("", "Bearer"),
])
def test_requests_without_the_key_are_refused(echo, proxy_base, configure, caplog, key, header):
    app, base = echo
    configure({"default": base}, key=key)
    caplog.set_level(logging.INFO, logger=LOGGER)
    seen = len(app.seen)
    headers = {} if header is None else {"Authorization": header}
    files = [("files", ("a.npy", b"data"))]
    response = httpx.post(f"{proxy_base}/orrel/t1fit", headers=headers, files=files)
    assert response.status_code == 401 and response.json() == {"detail": "Unauthorized"}
    assert len(app.seen) == seen and caplog.messages == []
    assert not Path("tmp").exists()


@pytest.mark.parametrize("page", ["docs", "redoc", "openapi.json", "docs/oauth2-redirect"])
def test_no_documentation_pages_answer_without_the_key(echo, proxy_base, configure, page):
    configure({"default": echo[1]})
    assert httpx.get(f"{proxy_base}/{page}").status_code == 401
    forwarded = httpx.get(f"{proxy_base}/{page}", headers=AUTH).json()
    assert forwarded["raw_path"] == f"/{page}"


TARGETS = {"orrel": "/a", "orrel/t1fit": "/b", "default": "/c"}


@pytest.mark.parametrize("table, path, upstream_path", [
    (TARGETS, "/orrel/t1fit", "/a/orrel/t1fit"),
    (TARGETS, "/orrel", "/a/orrel"),
    (TARGETS, "/orrelv2/x", "/c/orrelv2/x"),  # prefixes match whole segments
    (TARGETS, "/demo/1", "/c/demo/1"),
    (TARGETS, "/", "/c/"),
    (TARGETS, "/default/x", "/c/default/x"),
    ({"orrel/t1fit": "/b", "orrel": "/a"}, "/orrel/t1fit/x", "/b/orrel/t1fit/x"),
    ({"orrel/t1fit": "/b", "orrel": "/a"}, "/orrel/t1fitx", "/a/orrel/t1fitx"),
    ({"": "/e", "orrel": "/a"}, "/orrel/x", "/e/orrel/x"),
    ({"": "/e"}, "/", "/e/"),
    ({"orrel/": "/a/"}, "/orrel/x", "/a//orrel/x"),  # a base ending in "/" is taken as written
])
def test_target_is_the_first_key_leading_the_path(echo, proxy_base, configure, table, path,
                                                   upstream_path):
    app, base = echo
    configure({k: base + v for k, v in table.items()})
    response = httpx.get(proxy_base + path, headers=AUTH)
    assert response.status_code == 200
    assert response.json()["raw_path"] == upstream_path


@pytest.mark.parametrize("table", [{"orrel": "/a"}, {}, None])
def test_no_target_is_a_json_404(echo, proxy_base, configure, caplog, table):
    app, base = echo
    configure(None if table is None else {k: base + v for k, v in table.items()})
    caplog.set_level(logging.INFO, logger=LOGGER)
    seen = len(app.seen)
    response = httpx.post(f"{proxy_base}/demo/1", headers=AUTH,
                          files=[("files", ("a.npy", b"x"))])
    assert response.status_code == 404 and response.json() == {"detail": "No target for this path"}
    assert len(app.seen) == seen and caplog.messages == [] and not Path("tmp").exists()


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"])
def test_request_is_relayed_as_sent(echo, proxy_base, configure, caplog, method):
    app, base = echo
    configure({"orrel": base})
    caplog.set_level(logging.INFO, logger=LOGGER)
    body = b"" if method == "GET" else b"\x00binary body\xff"
    headers = [("Authorization", f"Bearer {KEY}"), ("X-Twice", "first"), ("X-Twice", "second"),
               ("Cookie", "session=abc"), ("Connection", "keep-alive, X-Private"),
               ("X-Private", "hop"), ("Keep-Alive", "timeout=5"), ("TE", "trailers"),
               ("Proxy-Authorization", "Basic cHJveHk="), ("X-Kept", "kept"),
               ("X-Forwarded-For", "10.0.0.1"), ("X-Forwarded-For", "10.0.0.2, 10.0.0.3")]
    response = httpx.request(method, f"{proxy_base}/orrel/t1fit?type=t1&x=1&x=2&empty=",
                             headers=headers, content=body)
    assert response.status_code == 200
    echoed = response.json()
    assert echoed["method"] == method and echoed["http_version"] == "1.1"
    assert echoed["raw_path"] == "/orrel/t1fit" and echoed["query"] == "type=t1&x=1&x=2&empty="
    assert echoed["body"].encode("latin-1") == body
    sent = dict(echoed["headers"])
    assert sent["x-twice"] == "second" and sent["x-kept"] == "kept"
    # What the caller wrote, every line, then the address it came from.
    assert sent["x-forwarded-for"] == "10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"
    assert sent["cookie"] == "session=abc"
    assert sent["host"] == base.removeprefix("http://")
    assert sent.get("content-length", "0") == str(len(body))
    for gone in ("authorization", "x-private", "keep-alive", "te", "proxy-authorization"):
        assert gone not in sent
    assert all(v != KEY and KEY not in v for _, v in echoed["headers"])
    assert caplog.messages == [f"Forwarding request to: {base}/orrel/t1fit"]


def test_head_is_relayed_without_a_body(echo, proxy_base, configure):
    app, base = echo
    configure({"default": base})
    response = httpx.head(f"{proxy_base}/orrel/1", headers=AUTH)
    assert response.status_code == 200 and response.content == b""
    assert app.seen[-1] == b"/orrel/1"


def test_answers_are_relayed(echo, proxy_base, configure):
    app, base = echo
    configure({"default": base})
    plain = httpx.get(f"{proxy_base}/orrel/gzip", headers=AUTH | {"Accept-Encoding": "gzip"})
    assert plain.status_code == 200 and plain.content == b"plain text " * 200
    assert "content-encoding" not in plain.headers
    assert plain.headers["content-length"] == str(len(plain.content))
    assert plain.headers["content-type"] == "text/plain"

    missing = httpx.get(f"{proxy_base}/orrel/missing", headers=AUTH)
    assert missing.status_code == 404 and missing.json() == {"detail": "nothing here"}
    assert missing.headers["x-upstream"] == "here"

    seen = len(app.seen)
    redirect = httpx.get(f"{proxy_base}/orrel/redirect", headers=AUTH)
    assert redirect.status_code == 302 and redirect.headers["location"] == "/elsewhere"
    assert app.seen[seen:] == [b"/orrel/redirect"]  # relayed, not followed

    cookies = httpx.get(f"{proxy_base}/orrel/cookies", headers=AUTH)
    assert cookies.headers.get_list("set-cookie") == ["a=1; Path=/", "b=2; Path=/"]
    for gone in ("x-hop-only", "keep-alive", "proxy-authenticate"):
        assert gone not in cookies.headers


def test_relayed_answers_carry_one_date_and_one_server(echo, proxy_base, configure):
    configure({"default": echo[1]})
    for path in ("orrel/t1fit", "orrel/missing", "orrel/gzip"):
        response = httpx.get(f"{proxy_base}/{path}", headers=AUTH)
        assert len(response.headers.get_list("date")) == 1
        assert len(response.headers.get_list("server")) == 1


def test_one_upstream_client_serves_every_request(echo, proxy_base, configure):
    app, base = echo
    configure({"default": base})
    before = len(app.clients)
    with httpx.Client(headers=AUTH) as client:
        set_cookies = client.get(f"{proxy_base}/orrel/cookies")
        assert set_cookies.headers.get_list("set-cookie") == ["a=1; Path=/", "b=2; Path=/"]
        client.cookies.clear()
        answers = [client.post(f"{proxy_base}/orrel/x", content=b"body"),
                   client.get(f"{proxy_base}/orrel/y")]
    # one upstream connection for all three, kept open between them
    assert len(set(app.clients[before:])) == 1 and len(app.clients) == before + 3
    # and what one caller's answer set is never sent for another
    assert all("cookie" not in dict(a.json()["headers"]) for a in answers)


def test_bodies_over_the_limit_get_413_before_they_are_read(echo, proxy_base, configure,
                                                             monkeypatch):
    app, base = echo
    configure({"default": base})
    limit = 1000
    monkeypatch.setattr(proxy, "MAX_UPLOAD_BYTES", limit)
    seen = len(app.seen)
    detail = {"detail": f"Request body exceeds the limit of {limit} bytes"}

    def streamed(total):
        for _ in range(total // 100):
            yield bytes(100)

    with httpx.Client(headers=AUTH, timeout=30) as client:
        declared = client.post(f"{proxy_base}/orrel/t1fit", files=[("files", ("a.npy", bytes(5000)))])
        chunked = client.post(f"{proxy_base}/orrel/t1fit", content=streamed(50 * limit))
        for refused in (declared, chunked):
            assert refused.status_code == 413 and refused.json() == detail
            assert refused.headers["connection"] == "close"
        assert len(app.seen) == seen and not Path("tmp").exists()
        at_limit = client.post(f"{proxy_base}/orrel/t1fit", content=bytes(limit))
    assert at_limit.status_code == 200 and len(at_limit.json()["body"]) == limit


@pytest.fixture
def proxy_trusting(tls, monkeypatch):
    """A proxy of its own whose upstream client trusts the test's certificate authority."""
    monkeypatch.setattr(proxy, "UPSTREAM_TLS", tls[1])
    with UvicornThread(proxy.create_app(), lifespan="on") as server:
        yield f"http://127.0.0.1:{server.port}"


def test_http2_upstream(echo_h2, proxy_trusting, configure):
    app, base = echo_h2
    proxy_base = proxy_trusting
    configure({"orrel": base})
    response = httpx.post(f"{proxy_base}/orrel/t1fit?type=x", headers=AUTH | {"X-Kept": "1"},
                          content=b"payload")
    assert response.status_code == 200
    echoed = response.json()
    assert echoed["http_version"] == "2"
    assert echoed["raw_path"] == "/orrel/t1fit" and echoed["query"] == "type=x"
    assert echoed["body"] == "payload" and dict(echoed["headers"])["x-kept"] == "1"
    assert "authorization" not in dict(echoed["headers"])
    gz = httpx.get(f"{proxy_base}/orrel/gzip", headers=AUTH)
    assert gz.content == b"plain text " * 200 and "content-encoding" not in gz.headers


def closed_port_base():
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{closed.getsockname()[1]}"


def test_upstream_failures_become_502_and_time_outs_504(proxy_base, configure, caplog, silent,
                                                        monkeypatch):
    monkeypatch.setattr(proxy, "UPSTREAM_TIMEOUT", 0.3)
    caplog.set_level(logging.INFO, logger=LOGGER)
    for base, status, detail in [
            (closed_port_base(), 502, "Request error: All connection attempts failed"),
            ("ftp://127.0.0.1", 502, "Request error: Request URL has an unsupported protocol"),
            (silent.base, 504, "Request error: "),
            ("http://[::1", 500, "Unexpected error: ")]:
        configure({"default": base})
        caplog.clear()
        response = httpx.get(f"{proxy_base}/orrel/1", headers=AUTH)
        assert response.status_code == status
        assert response.json()["detail"].startswith(detail)
        errors = [r for r in caplog.records if r.levelname == "ERROR"]
        assert [r.getMessage() for r in errors] == [response.json()["detail"]]


HOSTILE = ["/orrel/../secret", "/orrel/./x", "/orrel/%2e%2e/secret", "/orrel/.%2E/x",
           "/orrel/%2E", "/orrel/a%2Fb", "/orrel/a%2f..%2f..%2fsecret", "/orrel/a%3Fb",
           "/orrel/a%23b", "/orrel/..", "/../x", "/orrel/x/..", "/orrel/%2e%2e%2fsecret"]


@pytest.mark.parametrize("target", HOSTILE)
def test_hostile_paths_are_refused(echo, proxy_base, configure, target):
    app, base = echo
    configure({"orrel": base + "/a", "default": base + "/c"})
    seen = len(app.seen)
    status, body = raw_request(proxy_base, target)
    assert status == 400 and json.loads(body) == {"detail": "Invalid path"}
    assert len(app.seen) == seen and not Path("tmp").exists()


@pytest.mark.parametrize("target, upstream_path", [
    ("/orrel/a%20b", "/a/orrel/a%20b"),
    ("/orrel/%C3%A9t%C3%A9", "/a/orrel/%C3%A9t%C3%A9"),
    ("/orrel/..x/.y", "/a/orrel/..x/.y"),
    ("/orrel/a%25b", "/a/orrel/a%25b"),
    ("/orrel//x", "/a/orrel//x"),
    ("/orrel/a:b@c", "/a/orrel/a:b@c"),
    ("/orrel/%5c..%5csecret", "/a/orrel/%5C..%5Csecret"),
])
def test_odd_paths_stay_below_their_prefix(echo, proxy_base, configure, target, upstream_path):
    app, base = echo
    configure({"orrel": base + "/a", "default": base + "/c"})
    status, body = raw_request(proxy_base, target)
    assert status == 200
    assert json.loads(body)["raw_path"] == upstream_path


def test_task_upload_through_the_proxy(proxy_base, configure, tmp_path_factory):
    with RealServer([sys.executable, "-m", "brenmoor", "run"],
                    "-m", "tessivar_serving.api.router.ROUTERS",
                    cwd=tmp_path_factory.mktemp("service")) as service:
        configure({"orrel": service.base})
        x = np.linspace(0, 60000, 61)
        content = task_file({"q0": [x, 0.9 * np.exp(-x / 12000.0) + 0.05]})
        files = [("files", ("t1.npy", content)), ("files", ("bad.npy", b"junk"))]
        direct = httpx.post(f"{service.base}/orrel/t1fit", files=files, timeout=60)
        proxied = httpx.post(f"{proxy_base}/orrel/t1fit", files=files, headers=AUTH, timeout=60)
    assert proxied.status_code == direct.status_code == 200
    answer = proxied.json()
    assert answer["type"] == "t1fit"
    assert [r["status"] for r in answer["results"]] == ["success", "failed"]
    assert answer["results"][0]["params_list"][0][1] == pytest.approx(12000.0, rel=0.01)
    assert answer["results"][1] == direct.json()["results"][1]
    [folder] = capture_folders()
    assert folder.parts[1:3] == ("orrel", "t1fit")
    save_dir = Path("tmp/received_data") / folder
    assert (save_dir / "t1.npy").read_bytes() == content
    assert (save_dir / "bad.npy").read_bytes() == b"junk"


# ---------------------------------------------------------------------------- capture

def capture_folders(root="tmp/received_data"):
    """Every request folder below the capture root, as paths relative to it."""
    return sorted(p.relative_to(root) for p in Path(root).rglob("*")
                  if p.is_dir() and re.fullmatch(r"[0-9a-f]{32}", p.name))


def _mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_capture_layout_and_permissions(echo, proxy_base, configure, caplog):
    app, base = echo
    configure({"orrel": base}, file_keys={"default": "other"})
    caplog.set_level(logging.INFO, logger=LOGGER)
    before = time.strftime("%Y-%m-%d")
    files = [("files", ("q1.npy", b"\x93NUMPY one")), ("files", ("dir/sub/q2.npy", b"two")),
             ("other", ("skip.npy", b"not this field"))]
    response = httpx.post(f"{proxy_base}/orrel/t1fit", headers=AUTH, files=files,
                          data={"note": "a text field"})
    assert response.status_code == 200
    assert "a text field" in response.json()["body"]  # the whole form reaches the target

    [folder] = capture_folders()
    date, *segments, ident = folder.parts
    assert date in (before, time.strftime("%Y-%m-%d")) and segments == ["orrel", "t1fit"]
    save_dir = Path("tmp/received_data") / folder
    assert sorted(os.listdir(save_dir)) == ["q1.npy", "q2.npy"]
    assert (save_dir / "q1.npy").read_bytes() == b"\x93NUMPY one"
    assert (save_dir / "q2.npy").read_bytes() == b"two"
    for level in [Path("tmp/received_data"), *list(save_dir.parents)[:3], save_dir]:
        assert _mode(level) == 0o700, level
    assert {_mode(save_dir / f) for f in os.listdir(save_dir)} == {0o600}
    assert [r.levelname for r in caplog.records] == ["INFO"]


def test_capture_follows_the_targets_field(echo, proxy_base, configure):
    app, base = echo
    configure({"orrel": base, "default": base}, file_keys={"orrel": "uploads"})
    httpx.post(f"{proxy_base}/orrel/x", headers=AUTH, files=[("files", ("a.npy", b"a"))])
    assert capture_folders() == []
    httpx.post(f"{proxy_base}/orrel/x", headers=AUTH, files=[("uploads", ("b.npy", b"b"))])
    httpx.post(f"{proxy_base}/demo/x", headers=AUTH, files=[("files", ("c.npy", b"c"))])
    folders = capture_folders()
    assert len(folders) == 2
    assert sorted(os.listdir(Path("tmp/received_data") / f)[0] for f in folders) == ["b.npy",
                                                                                     "c.npy"]


def test_bad_values_are_refused_and_the_rest_kept(echo, proxy_base, configure, caplog):
    app, base = echo
    configure({"default": base})
    caplog.set_level(logging.WARNING, logger=LOGGER)
    files = [("files", ("first.npy", b"1")), ("files", ("..", b"up")), ("files", ("a/..", b"up")),
             ("files", ("dir/", b"empty")), ("files", (".", b"dot")), ("files", ("last.npy", b"2"))]
    response = httpx.post(f"{proxy_base}/x", headers=AUTH, files=files,
                          data={"files": "a text value"})
    assert response.status_code == 200
    [folder] = capture_folders()
    assert sorted(os.listdir(Path("tmp/received_data") / folder)) == ["first.npy", "last.npy"]
    assert len(caplog.messages) == 5
    assert all(m.startswith("Failed to parse form data or save files: ") for m in caplog.messages)
    assert not list(Path("tmp").rglob("*.part"))


def test_same_names_never_overwrite_under_concurrent_requests(echo, proxy_base, configure):
    app, base = echo
    configure({"default": base})
    n = 12

    async def send_all():
        async with httpx.AsyncClient(headers=AUTH) as client:
            return await asyncio.gather(*(client.post(
                f"{proxy_base}/orrel/t1fit",
                files=[("files", (name, f"{i}-{j}".encode()))
                       for j, name in enumerate(["a.npy", "a.npy", "a-1.npy", "x/a.npy"])])
                for i in range(n)))

    assert {r.status_code for r in asyncio.run(send_all())} == {200}
    folders = capture_folders()
    assert len(folders) == n
    contents = set()
    for folder in folders:
        save_dir = Path("tmp/received_data") / folder
        i = (save_dir / "a.npy").read_bytes().split(b"-")[0]
        copies = {name: (save_dir / name).read_bytes() for name in os.listdir(save_dir)}
        assert copies == {"a.npy": i + b"-0", "a-1.npy": i + b"-1", "a-1-1.npy": i + b"-2",
                          "a-2.npy": i + b"-3"}
        contents.add(i)
    assert len(contents) == n


@pytest.mark.parametrize("save, kwargs, warned", [
    (False, {"files": [("files", ("a.npy", b"a"))]}, False),  # capture off
    (True, {"json": {"files": "x"}}, False),                    # not a form
    (True, {}, False),                                          # no body
    (True, {"data": {"other": "x"}}, False),                    # field missing
    (True, {"content": b"--b\r\ngarbage", "headers": {"Content-Type": "multipart/form-data"}},
     True),                                                     # malformed multipart
])
def test_nothing_to_capture(echo, proxy_base, configure, caplog, save, kwargs, warned):
    app, base = echo
    configure({"default": base}, save=save)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    headers = AUTH | kwargs.pop("headers", {})
    response = httpx.post(f"{proxy_base}/orrel/t1fit", headers=headers, **kwargs)
    assert response.status_code == 200  # forwarded all the same
    assert not Path("tmp").exists()
    assert len(caplog.messages) == warned
    if warned:
        assert caplog.messages[0].startswith("Failed to parse form data or save files: ")


def test_urlencoded_field_leaves_an_empty_folder(echo, proxy_base, configure, caplog):
    app, base = echo
    configure({"default": base})
    caplog.set_level(logging.WARNING, logger=LOGGER)
    response = httpx.post(f"{proxy_base}/", headers=AUTH, data={"files": "a.npy"})
    assert response.status_code == 200
    [folder] = capture_folders()
    assert len(folder.parts) == 2  # date, then the identifier: no path folders for "/"
    assert os.listdir(Path("tmp/received_data") / folder) == []
    assert caplog.messages == ["Failed to parse form data or save files: form value is not a file"]


def test_capture_failure_never_fails_the_request(echo, proxy_base, configure, caplog):
    app, base = echo
    configure({"default": base})
    caplog.set_level(logging.WARNING, logger=LOGGER)
    Path("tmp").write_text("a file where the capture root should be")
    response = httpx.post(f"{proxy_base}/orrel/t1fit", headers=AUTH,
                          files=[("files", ("a.npy", b"a"))])
    assert response.status_code == 200 and response.json()["raw_path"] == "/orrel/t1fit"
    [message] = caplog.messages
    assert message.startswith("Failed to parse form data or save files: ")


def test_capture_store_limit(echo, proxy_base, configure, monkeypatch, caplog):
    app, base = echo
    configure({"default": base})
    monkeypatch.setattr(proxy, "MAX_CAPTURE_BYTES", 1000)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    earlier = Path("tmp/received_data/2000-01-01/x")
    earlier.mkdir(parents=True)
    (earlier / "old.npy").write_bytes(bytes(600))

    def post(size):
        response = httpx.post(f"{proxy_base}/orrel/t1fit", headers=AUTH,
                              files=[("files", ("a.npy", bytes(size)))])
        assert response.status_code == 200 and response.json()["raw_path"] == "/orrel/t1fit"
        return len(capture_folders())

    assert post(300) == 1 and caplog.messages == []
    assert post(200) == 1  # 600 + 300 + 200 would pass 1000: forwarded, not captured
    assert caplog.messages == ["Files not captured: 200 bytes would take the capture store "
                               "past its limit of 1000 bytes"]
    assert post(100) == 2  # what still fits is kept
    # once captures are removed, the store is counted afresh
    (earlier / "old.npy").unlink()
    monkeypatch.setattr(proxy, "RECOUNT_INTERVAL", 0.0)
    assert post(500) == 3


def test_capture_store_counts_only_what_was_written(echo, proxy_base, configure, monkeypatch,
                                                    caplog):
    app, base = echo
    configure({"default": base})
    monkeypatch.setattr(proxy, "MAX_CAPTURE_BYTES", 1000)
    caplog.set_level(logging.WARNING, logger=LOGGER)

    def post(name):
        response = httpx.post(f"{proxy_base}/orrel/t1fit", headers=AUTH,
                              files=[("files", (name, bytes(600)))])
        assert response.status_code == 200

    post("..")  # refused: nothing written
    post("a.npy")
    kept = sorted(os.listdir(Path("tmp/received_data") / f) for f in capture_folders())
    assert kept == [[], ["a.npy"]]
    assert caplog.messages == ["Failed to parse form data or save files: invalid file name: '..'"]
    post("b.npy")  # 1,200 bytes would be written
    assert caplog.messages[-1] == ("Files not captured: 600 bytes would take the capture store "
                                   "past its limit of 1000 bytes")


# ---------------------------------------------------------------------------- the proxy program

HEAD_TIMEOUT = 1.0
BODY_TIMEOUT = 1.0
MAX_CONNECTIONS = 30


@pytest.fixture(scope="module")
def unaccepted():
    """A listening socket that nothing accepts from: a test accepts its connections itself."""
    listener = _bound_socket()
    listener.listen(256)
    yield listener
    listener.close()


@pytest.fixture(scope="module")
def program(echo, silent, unaccepted, tmp_path_factory):
    """The proxy program with small guards, in front of the echo target (the default), the
    silent one ("silent/..."), one that is down ("down/...") and one whose connections the
    test accepts ("unaccepted/...")."""
    cwd = tmp_path_factory.mktemp("program")
    config = cwd / "proxy_config.json"
    config.write_text(json.dumps({"TARGET_URLS": {
        "silent": silent.base, "down": closed_port_base(),
        "unaccepted": "http://127.0.0.1:%d" % unaccepted.getsockname()[1], "default": echo[1]}}))
    env = {k: v for k, v in package_env().items() if not k.startswith("PROXY_")
           and k not in ("TARGET_URLS", "SAVE_FILES", "TARGET_FILE_KEYS")}
    env |= {"PROXY_API_KEY": KEY, "PROXY_CONFIG_FILE": str(config)}
    with RealServer([sys.executable, "-m", "tessivar_serving.proxy.proxy_server"],
                    "--head-timeout", str(HEAD_TIMEOUT), "--keep-alive-timeout", "0.5",
                    "--body-timeout", str(BODY_TIMEOUT), "--max-connections", str(MAX_CONNECTIONS),
                    cwd=cwd, env=env, ready_path="/", ready_status=401) as server:
        server.port_address = ("127.0.0.1", server.port)
        yield server


def until_closed(sock, within):
    """Everything ``sock`` receives until the proxy closes it (within ``within`` seconds)."""
    sock.settimeout(within)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_program_closes_half_sent_heads_and_silent_bodies(program):
    half = [socket.create_connection(program.port_address) for _ in range(3)]
    for sock in half:
        sock.sendall(b"POST /orrel/t1fit HTTP/1.1\r\nhost: x\r\n")
    silent_body = socket.create_connection(program.port_address)
    silent_body.sendall(f"POST /orrel/t1fit HTTP/1.1\r\nhost: x\r\nauthorization: Bearer {KEY}\r\n"
                        "content-length: 100\r\n\r\nfirst bytes".encode())
    start = time.monotonic()
    # meanwhile, other callers are served
    assert httpx.get(f"{program.base}/orrel/1", headers=AUTH).status_code == 200
    for sock in half:
        assert until_closed(sock, HEAD_TIMEOUT + 3) == b""
    assert time.monotonic() - start < HEAD_TIMEOUT + 1.5
    answer = until_closed(silent_body, BODY_TIMEOUT + 3)
    assert answer.startswith(b"HTTP/1.1 408 ")
    for sock in [*half, silent_body]:
        sock.close()


def test_program_refuses_connections_past_its_cap_in_one_log_line(program):
    before = len(program.output())
    held = [socket.create_connection(program.port_address) for _ in range(MAX_CONNECTIONS)]
    try:
        time.sleep(0.1)
        for _ in range(20):
            with socket.create_connection(program.port_address) as extra:
                assert until_closed(extra, 5).startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
    finally:
        for sock in held:
            sock.close()
    time.sleep(0.2)
    assert httpx.get(f"{program.base}/orrel/1", headers=AUTH).status_code == 200
    added = program.output()[before:]
    assert added.count(f"Connection limit of {MAX_CONNECTIONS} open connections reached") == 1
    assert "Traceback" not in added


def test_program_answers_401_without_reading_the_body(program, echo):
    app, _ = echo
    seen = len(app.seen)
    with socket.create_connection(program.port_address) as sock:
        sock.sendall(b"POST /orrel/t1fit HTTP/1.1\r\nhost: x\r\ncontent-length: 100000000\r\n"
                     b"authorization: Bearer wrong\r\n\r\n" + bytes(1000))
        start = time.monotonic()
        answer = until_closed(sock, 5)
    assert answer.startswith(b"HTTP/1.1 401 ") and b"connection: close" in answer.lower()
    assert time.monotonic() - start < 1.5 and len(app.seen) == seen


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")
def test_program_cancels_calls_whose_callers_left(program, silent):
    calls = 12
    at_rest = descriptors(program.proc.pid)
    accepted = len(silent.accepted)
    callers = [socket.create_connection(program.port_address) for _ in range(calls)]
    for i, sock in enumerate(callers):
        sock.sendall(f"GET /silent/{i} HTTP/1.1\r\nhost: x\r\nauthorization: Bearer {KEY}\r\n"
                     "\r\n".encode())
    silent.wait_accepted(accepted + calls)
    assert descriptors(program.proc.pid) >= at_rest + 2 * calls
    for sock in callers:
        sock.close()
    deadline = time.monotonic() + 3
    while silent.open_count() or descriptors(program.proc.pid) > at_rest + 2:
        assert time.monotonic() < deadline, (silent.open_count(), descriptors(program.proc.pid))
        time.sleep(0.05)
    assert "Caller disconnected: request to " in program.output()


def test_program_closes_upstream_connections_of_calls_abandoned_as_they_connect(program,
                                                                                 unaccepted):
    """Callers, a few at once, each leave the moment an upstream connection is made, give or
    take a few hundred microseconds: some calls are then cancelled before their request
    begins on the new connection, which the upstream client's pool would keep open, unused,
    for good."""
    threads, each = 4, 100
    unaccepted.settimeout(10)

    def calls(seed):
        upstream = []
        for i, delay in enumerate(np.random.default_rng(seed).uniform(0.0, 200e-6, each)):
            caller = socket.create_connection(program.port_address)
            caller.sendall(f"GET /unaccepted/{seed}/{i} HTTP/1.1\r\nhost: x\r\n"
                           f"authorization: Bearer {KEY}\r\n\r\n".encode())
            upstream.append(unaccepted.accept()[0])
            end = time.perf_counter() + delay
            while time.perf_counter() < end:
                pass
            caller.close()
        return upstream

    with ThreadPoolExecutor(threads) as pool:
        upstream = sum(pool.map(calls, range(threads)), [])
    try:
        deadline = time.monotonic() + 10
        while (still := sum(map(_still_open, upstream))) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert still == 0, f"{still} of {len(upstream)} upstream connections left open"
    finally:
        for sock in upstream:
            sock.close()


def test_program_answers_502_for_a_target_that_is_down(program):
    answer = httpx.get(f"{program.base}/down/1", headers=AUTH)
    assert answer.status_code == 502
    assert answer.json() == {"detail": "Request error: All connection attempts failed"}


def test_program_capture_bound_holds_under_concurrent_requests(echo, tmp_path):
    """The store is counted on the first capture, while other requests come in; each request
    whose files fit is captured, and the bound is never passed."""
    earlier, files, size, requests = tmp_path / "tmp/received_data/2000-01-01/x", 2000, 100_000, 40
    earlier.mkdir(parents=True)
    for i in range(files):
        (earlier / f"{i}.npy").write_bytes(bytes(100))
    bound = 100 * files + 10 * size  # what is there, and ten requests' files
    env = {k: v for k, v in package_env().items() if not k.startswith("PROXY_")
           and k not in ("TARGET_URLS", "SAVE_FILES", "TARGET_FILE_KEYS")}
    env |= {"PROXY_API_KEY": KEY, "TARGET_URLS": json.dumps({"default": echo[1]}),
            "PROXY_CONFIG_FILE": "", "PROXY_MAX_CAPTURE_BYTES": str(bound)}

    async def send_all(base):
        async with httpx.AsyncClient(headers=AUTH, timeout=60) as client:
            return await asyncio.gather(*(client.post(
                f"{base}/orrel/t1fit", files=[("files", ("a.npy", bytes(size)))])
                for _ in range(requests)))

    with RealServer([sys.executable, "-m", "tessivar_serving.proxy.proxy_server"], cwd=tmp_path,
                    env=env, ready_path="/", ready_status=401) as server:
        assert {a.status_code for a in asyncio.run(send_all(server.base))} == {200}
        output = server.output()
    root = tmp_path / "tmp/received_data"
    stored = sum(p.stat().st_size for p in root.rglob("*") if p.is_file())
    assert stored == bound and len(capture_folders(root)) == 10
    assert output.count("Files not captured: ") == requests - 10


def multipart_file(name: bytes, content: bytes):
    """A multipart body of one file in the field "files", its name written byte for byte."""
    body = (b'--b\r\nContent-Disposition: form-data; name="files"; filename="' + name + b'"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n--b--\r\n")
    return body, {"content-type": "multipart/form-data; boundary=b"}


def test_program_captures_with_printable_names_and_bounded_depth(program):
    body, headers = multipart_file(b"\x1b[31mred.npy", b"red")
    deep = "/".join(f"s{i}" for i in range(300))
    for path in ("orrel/t1fit%1B%5B0m", deep):
        answer = httpx.post(f"{program.base}/{path}", content=body, headers=AUTH | headers)
        assert answer.status_code == 200 and answer.json()["raw_path"] == f"/{path}"
    root = Path(program.log).parent / "tmp/received_data"
    [shallow, flattened] = sorted(capture_folders(root), key=lambda f: len(f.parts))
    assert shallow.parts[1:3] == ("orrel", "t1fit\\x1b[0m")
    # one folder per segment up to the bound; the rest share the last one
    assert len(flattened.parts) == 2 + proxy.MAX_CAPTURE_DEPTH
    assert flattened.parts[1:4] == ("s0", "s1", "s2")
    assert flattened.parts[-2].startswith("s15%2Fs16%2Fs17")
    for folder in (shallow, flattened):
        [name] = os.listdir(root / folder)
        assert name == "\\x1b[31mred.npy" and name.isprintable()
        assert (root / folder / name).read_bytes() == b"red"


def test_program_captures_names_too_long_for_the_file_system(program):
    """Escaping makes names longer: each is cut to fit, with a hash of the whole name so that
    names that differ only past the cut stay apart."""
    names = [b"n" * 300 + b"A.npy", b"n" * 300 + b"B.npy", b"\x1b" * 100 + b".npy", b"x" * 300]
    body = b"".join(b'--b\r\nContent-Disposition: form-data; name="files"; filename="' + name
                    + b'"\r\n\r\n' + b"%d" % i + b"\r\n" for i, name in enumerate(names))
    headers = AUTH | {"content-type": "multipart/form-data; boundary=b"}
    wide = "/".join(f"{i:02d}" + "w" * 250 for i in range(20))
    for path in ("long/" + "%1B" * 100, "long/" + "a" * 300, wide):
        answer = httpx.post(f"{program.base}/{path}", content=body + b"--b--\r\n",
                            headers=headers)
        assert answer.status_code == 200 and answer.json()["raw_path"] == f"/{path}"
    root = Path(program.log).parent / "tmp/received_data"
    folders = [f for f in capture_folders(root)
               if f.parts[1] == "long" or f.parts[1].startswith("00" + "w" * 100)]
    shallow = sorted(f.parts[2][:8] for f in folders if f.parts[1] == "long")
    assert shallow == ["\\x1b\\x1b", "aaaaaaaa"]
    [deep] = [f for f in folders if f.parts[1] != "long"]
    assert len(deep.parts) == 2 + proxy.MAX_CAPTURE_DEPTH
    assert deep.parts[-2].startswith("15" + "w" * 150)
    assert len(str(root / deep).encode()) - len(str(root).encode()) < 4096 - proxy.NAME_MAX - 1
    for folder in folders:
        assert all(len(part.encode()) <= proxy.FOLDER_NAME_MAX for part in folder.parts)
        copies = {(root / folder / name).read_bytes(): name for name in os.listdir(root / folder)}
        assert sorted(copies) == [b"0", b"1", b"2", b"3"]
        a, b, escaped, plain = (copies[b"%d" % i] for i in range(4))
        assert all(len(name.encode()) <= proxy.NAME_MAX and name.isprintable()
                   for name in copies.values())
        assert a != b and a.startswith("n" * 200) and b.startswith("n" * 200)
        assert a.endswith(".npy") and b.endswith(".npy") and escaped.endswith(".npy")
        assert escaped.startswith("\\x1b" * 50) and plain.startswith("x" * 200)
