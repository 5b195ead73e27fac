"""The forwarding proxy under abusive clients, on loopback (Linux: reads /proc).

Starts the task service and the proxy program (`python -m tessivar_serving.proxy.proxy_server`,
its default guards, capture on, in a temporary folder) and measures:

1. --heads connections that each send half a request head, against the proxy started under
   a descriptor limit of --fd-limit: how long until a new client gets its answer, and how
   much the proxy's log grew meanwhile;
2. --calls calls to a target that accepts and never answers, whose callers then leave: the
   descriptors the proxy still holds for them 1, 2 and 5 seconds later; then --racing calls,
   from 4 threads, whose callers leave the moment the proxy's upstream connection is made:
   the descriptors the proxy still holds 5 seconds later (one per upstream connection);
3. a target that is down; a file named "\\x1b[31mred.npy"; a request path of 300 segments;
   names that escaping makes longer than a file system allows;
4. --captures concurrent uploads of 1 MB, in rounds of 20 at once, against a capture store
   of 10 MB: the bytes stored against the bound.

Prints only; asserts nothing.

Usage (after `make test`): .venv/bin/python -m bench.proxy_guards [--heads 1100] [--calls 500]
    [--racing 1500] [--captures 60]
"""

import argparse
import asyncio
import json
import os
import random
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx

from bench.proxy import auth
from bench.serving import child_env, free_port, start_service, stop

HEAD_TIMEOUT = 10.0  # the proxy's default


def start_proxy(cwd, targets, fd_limit=None, python=sys.executable, **settings):
    """The proxy program on a free port, run by `python` (this interpreter by default), its
    output in cwd/proxy.log: (process, base, log)."""
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    config = Path(cwd) / "proxy_config.json"
    config.write_text(json.dumps({"TARGET_URLS": targets}))
    env = child_env(python, dict(os.environ, PROXY_API_KEY=auth()["Authorization"].split()[1],
                                 PROXY_CONFIG_FILE=str(config), **settings))
    limit = ["prlimit", f"--nofile={fd_limit}:{fd_limit}"] if fd_limit else []
    log = Path(cwd) / "proxy.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([*limit, python, "-m", "tessivar_serving.proxy.proxy_server",
                                 "--host", "127.0.0.1", "--port", str(port)],
                                env=env, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            httpx.get(base + "/", timeout=1)
            return proc, base, log
        except httpx.TransportError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("the proxy did not come up")


class SilentTarget:
    """Accepts connections and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.base = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def half_sent_heads(service, count, fd_limit):
    with tempfile.TemporaryDirectory() as cwd:
        proxy, base, log = start_proxy(cwd, {"default": service}, fd_limit)
        port = int(base.rsplit(":", 1)[1])
        try:
            size = log.stat().st_size
            def half_head(_):
                sock = socket.create_connection(("127.0.0.1", port))
                sock.sendall(b"GET /orrel/1 HTTP/1.1\r\nhost: x\r\n")
                return sock

            opened = time.monotonic()
            with ThreadPoolExecutor(64) as pool:  # a full listen queue delays single connects by 1 s
                held = list(pool.map(half_head, range(count)))
            start = time.monotonic()
            print(f"{count} half-sent heads sent in {start - opened:.1f} s; proxy descriptors "
                  f"{descriptors(proxy.pid)}")
            refused = 0
            while True:
                try:
                    answer = httpx.get(f"{base}/orrel/1", headers=auth(), timeout=30)
                    if answer.status_code == 200:
                        break
                    refused += 1
                except httpx.TransportError:
                    refused += 1
                time.sleep(0.2)
            waited = time.monotonic() - start
            print(f"  a new client answered 200 {waited:.1f} s after the last head, "
                  f"{time.monotonic() - opened:.1f} s after the first (head timeout "
                  f"{HEAD_TIMEOUT:g} s; {refused} tries refused before)")
            time.sleep(2)
            print(f"  log grew by {log.stat().st_size - size} bytes; lines added:")
            for line in log.read_text().splitlines()[-6:]:
                print("   ", line[:150])
            for sock in held:
                sock.close()
        finally:
            stop(proxy)


def abandoned_calls(service, count):
    silent = SilentTarget()
    with tempfile.TemporaryDirectory() as cwd:
        proxy, base, _ = start_proxy(cwd, {"silent": silent.base, "default": service})
        port = int(base.rsplit(":", 1)[1])
        try:
            at_rest = descriptors(proxy.pid)
            callers = []
            for i in range(count):
                sock = socket.create_connection(("127.0.0.1", port))
                sock.sendall(f"GET /silent/{i} HTTP/1.1\r\nhost: x\r\n"
                             f"authorization: {auth()['Authorization']}\r\n\r\n".encode())
                callers.append(sock)
            deadline = time.monotonic() + 60
            while len(silent.accepted) < count and time.monotonic() < deadline:
                time.sleep(0.05)
            print(f"{count} calls to a silent target: {len(silent.accepted)} upstream connections, "
                  f"proxy descriptors {descriptors(proxy.pid)} ({at_rest} at rest)")
            for sock in callers:
                sock.close()
            left = time.monotonic()
            for after in (1, 2, 5):
                time.sleep(max(0.0, left + after - time.monotonic()))
                held = descriptors(proxy.pid) - at_rest
                print(f"  {after} s after the callers left: {held} descriptors above rest")
        finally:
            stop(proxy)
            silent.listener.close()


def calls_left_as_they_connect(count, threads=4):
    """Callers that leave the moment the proxy's upstream connection is made, give or take
    200 microseconds: the cancel can land before the request begins on that connection."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    listener.settimeout(30)
    with tempfile.TemporaryDirectory() as cwd:
        target = f"http://127.0.0.1:{listener.getsockname()[1]}"
        proxy, base, _ = start_proxy(cwd, {"default": target})
        port = int(base.rsplit(":", 1)[1])

        def calls(seed):
            rng, upstream = random.Random(seed), []
            for i in range(count // threads):
                caller = socket.create_connection(("127.0.0.1", port))
                caller.sendall(f"GET /racing/{i} HTTP/1.1\r\nhost: x\r\n"
                               f"authorization: {auth()['Authorization']}\r\n\r\n".encode())
                upstream.append(listener.accept()[0])
                end = time.perf_counter() + rng.uniform(0.0, 200e-6)
                while time.perf_counter() < end:
                    pass
                caller.close()
            return upstream

        try:
            at_rest = descriptors(proxy.pid)
            with ThreadPoolExecutor(threads) as pool:
                upstream = sum(pool.map(calls, range(threads)), [])
            time.sleep(5)
            print(f"{len(upstream)} calls whose callers left as the upstream connection was "
                  f"made: 5 s later, proxy descriptors {descriptors(proxy.pid)} ({at_rest} at "
                  "rest before)")
            for sock in upstream:
                sock.close()
        finally:
            stop(proxy)
            listener.close()


def concurrent_captures(service, count, bound=10_000_000, size=1_000_000, at_once=20):
    with tempfile.TemporaryDirectory() as cwd:
        proxy, base, log = start_proxy(cwd, {"default": service},
                                       PROXY_MAX_CAPTURE_BYTES=str(bound))

        async def send_round():
            async with httpx.AsyncClient(headers=auth(), timeout=120) as client:
                return await asyncio.gather(*(client.post(
                    f"{base}/orrel/t1fit", files=[("files", ("a.npy", bytes(size)))])
                    for _ in range(at_once)))

        try:
            root = Path(cwd) / "tmp/received_data"
            print(f"{count} uploads of {size} bytes, {at_once} at once, capture store bound "
                  f"{bound} bytes:")
            for done in range(0, count, at_once):
                statuses = {a.status_code for a in asyncio.run(send_round())}
                stored = sum(p.stat().st_size for p in root.rglob("*") if p.is_file())
                print(f"  after {done + at_once} uploads (answers {sorted(statuses)}): "
                      f"{stored} bytes stored, {stored / bound:.2f} of the bound")
        finally:
            stop(proxy)


def failures_and_captures(service):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        down = f"http://127.0.0.1:{closed.getsockname()[1]}"
    with tempfile.TemporaryDirectory() as cwd:
        proxy, base, _ = start_proxy(cwd, {"down": down, "default": service})
        try:
            answer = httpx.get(f"{base}/down/1", headers=auth())
            print(f"target down: {answer.status_code} {answer.text}")
            body = (b'--b\r\nContent-Disposition: form-data; name="files"; '
                    b'filename="\x1b[31mred.npy"\r\n\r\nred\r\n--b--\r\n')
            headers = auth() | {"content-type": "multipart/form-data; boundary=b"}
            deep = "/".join(f"s{i}" for i in range(300))
            for path in ("orrel/t1fit", deep):
                httpx.post(f"{base}/{path}", content=body, headers=headers)
            root = Path(cwd) / "tmp/received_data"
            names = [p.name for p in root.rglob("*") if p.is_file()]
            print(f"captured file names: {names!r}")
            depth = max(len(p.relative_to(root).parts) for p in root.rglob("*") if p.is_dir())
            print(f"deepest capture folder below the root, 300-segment path: {depth} levels "
                  "(date, path folders, request id)")
            before = len(names)
            long_body = body.replace(b"\x1b[31mred.npy", b"\x1b" * 100 + b".npy")
            wide = "/".join(f"{i:02d}" + "w" * 250 for i in range(20))
            for path in ("orrel/" + "%1B" * 100, "orrel/" + "a" * 300, wide):
                httpx.post(f"{base}/{path}", content=long_body, headers=headers)
            files, folders = [], []
            for _, below, here in os.walk(root):  # leaves out what is too deep to reach
                files += here
                folders += below
            longest = max(len(name.encode()) for name in files)
            folder = max(len(name.encode()) for name in folders)
            print(f"3 requests with names too long once escaped: {len(files) - before} of 3 "
                  f"captured; longest file name {longest} bytes, folder name {folder} bytes")
        finally:
            stop(proxy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--heads", type=int, default=1100)
    parser.add_argument("--fd-limit", type=int, default=1024)
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--racing", type=int, default=1500)
    parser.add_argument("--captures", type=int, default=60)
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this client holds many sockets
    with tempfile.TemporaryDirectory() as cwd:
        service, target = start_service(cwd=cwd)
        try:
            half_sent_heads(target, args.heads, args.fd_limit)
            abandoned_calls(target, args.calls)
            calls_left_as_they_connect(args.racing)
            failures_and_captures(target)
            concurrent_captures(target, args.captures)
        finally:
            stop(service)


if __name__ == "__main__":
    main()
