"""One client against another: what a client that fills the server leaves to the others.

Starts the service (`brenmoor run`, default settings) twice. Slow files are legal 10 KB Rabi
files of 1,000 to 1,200 qubits sharing one 61-point record; the small file is a one-qubit T1
file of 61 points, posted once a second by the other client (127.0.0.1).

- abandoned: one client (127.0.0.2) sends 64 requests of two slow files, and closes its
  connections a second later without reading the answers. Prints the server's processor use
  3 to 8 s after, and how many of the other client's small files were answered over 15 s.
- held: the same client keeps 64 requests of two slow files in flight for 20 s (each sent again
  as soon as it is answered or refused); prints how many of the other client's small files were
  answered "success" and how long the slowest took, against the small file alone.
- alone: what the share costs a client alone on the server: it sends 32 requests of one 16-qubit
  Rabi file at once, each sent again after the Retry-After it is refused with; prints when the
  last was answered, its files' outcomes and how many refusals it took, against 16 requests.
- proxied: the keyed proxy (`python -m tessivar_serving.proxy.proxy_server`, defaults) in front
  of the service: 64 users, each on a loopback address of its own, post a one-qubit Rabi file at
  once; then one caller keeps 40 requests of two slow files in flight while ten others post the
  small file once each, and the caller posts one naming another address in X-Forwarded-For.
  Prints how many of each were answered "success".

Prints only; asserts nothing. Usage: python -m bench.client_shares [SECONDS_HELD [SCENARIO...]]
(from the repository root; PYTHONPATH=python for a development build)
"""
import json
import os
import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import httpx
import numpy as np

from bench.serving import free_port, start, start_service, stop
from tests.conftest import task_file

HOG, OTHER = "127.0.0.2", "127.0.0.1"
REQUESTS = 64


def slow_file(rng, qubits=None):
    """A Rabi file whose qubits (1,000 to 1,200 unless given) share one 61-point record."""
    x = np.linspace(0, 1000, 61)
    record = [x, 0.45 * np.cos(2 * np.pi * 0.004 * x + np.pi) + 0.5 + rng.normal(0, 0.01, 61)]
    qubits = int(rng.integers(1000, 1201)) if qubits is None else qubits
    return task_file({f"q{i}": record for i in range(qubits)})


def small_file():
    x = np.linspace(0, 60000, 61)
    return task_file({"q0": [x, 0.9 * np.exp(-x / 15000) + 0.05]})


def multipart(contents):
    parts = b"".join(b'--x\r\nContent-Disposition: form-data; name="files"; filename="f%d.npy"\r\n'
                     b"Content-Type: application/octet-stream\r\n\r\n%s\r\n" % (i, content)
                     for i, content in enumerate(contents))
    body = parts + b"--x--\r\n"
    head = (f"POST /orrel/rabi HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
            f"boundary=x\r\ncontent-length: {len(body)}\r\n\r\n").encode()
    return head + body


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def small_posts(base, seconds, out, entries=None):
    """Posts the small file from the other client once a second for ``seconds``: appends
    (what it got, seconds taken) to ``out``, and each answered entry to ``entries``."""
    content = small_file()
    with httpx.Client(base_url=base, timeout=120,
                      transport=httpx.HTTPTransport(local_address=OTHER)) as client:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                answer = client.post("/orrel/t1fit", files=[("files", ("t1.npy", content))])
                entry = answer.json()["results"][0] if answer.status_code == 200 else None
                got = entry["status"] if entry else str(answer.status_code)
                if entry and entries is not None:
                    entries.append(entry)
            except httpx.HTTPError as exc:
                got = type(exc).__name__
            took = time.monotonic() - start
            out.append((got, took))
            time.sleep(max(0.0, 1.0 - took))


def summary(answers):
    success = [took for got, took in answers if got == "success"]
    worst = f", slowest {max(success):.2f} s" if success else ""
    kinds = sorted({got for got, _ in answers})
    return f"{len(success)}/{len(answers)} success ({', '.join(kinds)}){worst}"


def keep_posting(base, files, end, outcomes):
    """Keeps one request of ``files`` to the Rabi route in flight from the hog's address until
    ``end`` (each sent again as soon as it is answered, or 0.1 s after a refusal): counts what
    each got in ``outcomes``."""
    with httpx.Client(base_url=base, timeout=600,
                      transport=httpx.HTTPTransport(local_address=HOG)) as client:
        while time.monotonic() < end:
            try:
                status = client.post("/orrel/rabi", files=files).status_code
            except httpx.HTTPError as exc:
                status = type(exc).__name__
            outcomes[status] = outcomes.get(status, 0) + 1
            if status == 503:
                time.sleep(0.1)


def abandoned(rng):
    proc, base = start_service()
    try:
        port = int(base.rsplit(":", 1)[1])
        requests = [multipart([slow_file(rng), slow_file(rng)]) for _ in range(REQUESTS)]
        socks = []
        for request in requests:
            sock = socket.create_connection(("127.0.0.1", port), source_address=(HOG, 0))
            sock.sendall(request)
            socks.append(sock)
        time.sleep(1.0)
        for sock in socks:
            sock.close()
        left = time.monotonic()
        answers = []
        poster = threading.Thread(target=small_posts, args=(base, 15, answers))
        poster.start()
        time.sleep(max(0.0, left + 3 - time.monotonic()))
        used = cpu_seconds(proc.pid)
        time.sleep(5)
        cores = (cpu_seconds(proc.pid) - used) / 5
        poster.join()
        print(f"abandoned: {REQUESTS} requests of two slow files, closed 1 s after sending: "
              f"{cores:.2f} cores busy 3-8 s later; other client's small files over 15 s: "
              f"{summary(answers)}")
    finally:
        stop(proc)


def held(rng, seconds):
    proc, base = start_service()
    try:
        small = []
        alone = time.monotonic()
        small_posts(base, 0.1, small)
        alone = small[-1][1]
        requests = [[("files", (f"s{i}.npy", slow_file(rng))) for i in range(2)]
                    for _ in range(REQUESTS)]
        outcomes = {}
        end = time.monotonic() + seconds + 5
        hogs = [threading.Thread(target=keep_posting, args=(base, files, end, outcomes),
                                 daemon=True) for files in requests]
        for hog in hogs:
            hog.start()
        time.sleep(5)  # every request sent, the places taken
        answers = []
        small_posts(base, seconds, answers)
        print(f"held: {REQUESTS} requests of two slow files kept in flight by one client; the "
              f"other client's small files over {seconds} s: {summary(answers)} "
              f"(alone {alone:.2f} s); the hog's answers meanwhile: {outcomes}")
    finally:
        stop(proc)


def lone(rng):
    from tests.heavy_files import rabi

    proc, base = start_service()
    try:
        content = rabi(rng, qubits=16)
        refusals = []

        def answered(_):
            with httpx.Client(base_url=base, timeout=600,
                              transport=httpx.HTTPTransport(local_address=OTHER)) as client:
                while True:
                    answer = client.post("/orrel/rabi", files=[("files", ("r.npy", content))])
                    if answer.status_code != 503:
                        entry = answer.json()["results"][0]
                        return entry.get("error", entry["status"])
                    refusals.append(1)
                    time.sleep(float(answer.headers["retry-after"]))

        answered(0)  # the route's code loaded
        for count in (16, 32):
            refusals.clear()
            start = time.monotonic()
            with ThreadPoolExecutor(count) as pool:
                statuses = list(pool.map(answered, range(count)))
            print(f"alone: {count} requests of a 16-qubit Rabi file at once: the last answered "
                  f"after {time.monotonic() - start:.1f} s, {len(refusals)} refusals, files: "
                  f"{ {got: statuses.count(got) for got in set(statuses)} }")
    finally:
        stop(proc)


def start_proxy(target, key):
    base = f"http://127.0.0.1:{free_port()}"
    env = dict(os.environ, PROXY_API_KEY=key, TARGET_URLS=json.dumps({"default": target}),
               PROXY_CONFIG_FILE="", SAVE_FILES="false")
    proc = start([sys.executable, "-m", "tessivar_serving.proxy.proxy_server", "--host",
                  "127.0.0.1", "--port", base.rsplit(":", 1)[1]],
                 lambda: httpx.get(f"{base}/orrel/1", headers={"authorization": f"Bearer {key}"},
                                   timeout=1), env=env)
    return proc, base


def proxied(rng):
    service, target = start_service()
    proxy, base = start_proxy(target, "bench")
    try:
        def caller(n):
            return httpx.Client(base_url=base, timeout=600,
                                headers={"authorization": "Bearer bench"},
                                transport=httpx.HTTPTransport(local_address=f"127.0.0.{10 + n}"))

        def got(answer):
            return (answer.json()["results"][0]["status"] if answer.status_code == 200
                    else str(answer.status_code))

        x = np.linspace(0, 1000, 61)
        record = [x, 0.45 * np.cos(2 * np.pi * 0.004 * x + np.pi) + 0.5 + rng.normal(0, 0.01, 61)]
        rabi = [("files", ("r.npy", task_file({"q0": record})))]
        together = threading.Barrier(64)

        def user(n):
            with caller(n) as client:
                together.wait()
                return got(client.post("/orrel/rabi", files=rabi))

        with ThreadPoolExecutor(64) as pool:
            users = list(pool.map(user, range(64)))
        print(f"proxied: 64 users at once, one Rabi file each: {users.count('success')}/64 "
              f"success ({ {g: users.count(g) for g in set(users)} })")
        slow = [("files", (f"s{i}.npy", slow_file(rng))) for i in range(2)]
        small = [("files", ("t1.npy", small_file()))]
        end = time.monotonic() + 15

        def keep(client):
            try:
                while time.monotonic() < end:
                    if client.post("/orrel/rabi", files=slow).status_code == 503:
                        time.sleep(0.1)
            except httpx.HTTPError:  # the servers stopped under it
                pass

        hogs = ThreadPoolExecutor(40)
        with caller(100) as hog:
            for _ in range(40):
                hogs.submit(keep, hog)
            time.sleep(5)
            spoofed = hog.post("/orrel/t1fit", files=small,
                               headers={"x-forwarded-for": "127.0.0.1"})
            others = []
            for n in range(10):
                with caller(n) as client:
                    others.append(got(client.post("/orrel/t1fit", files=small)))
            print(f"proxied: one caller keeping 40 requests of slow files in flight: ten "
                  f"others' small files {others.count('success')}/10 success; its own naming "
                  f"another address: {got(spoofed)}")
            proxy.kill()  # the caller's requests end with it
            hogs.shutdown()
    finally:
        stop(proxy)
        stop(service)


SCENARIOS = {"abandoned": abandoned, "held": held, "alone": lone, "proxied": proxied}


def main(seconds=20, *names):
    rng = np.random.default_rng(50)
    for name in names or SCENARIOS:
        if name == "held":
            held(rng, seconds)
        else:
            SCENARIOS[name](rng)


if __name__ == "__main__":
    main(*[int(arg) if arg.isdigit() else arg for arg in sys.argv[1:]])
