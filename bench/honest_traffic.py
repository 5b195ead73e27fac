"""Honest traffic against two builds: what each answered and how fast, side by side.

Starts this build's service (the interpreter running the bench) and an earlier build's (the
interpreter named by --baseline, its own installed package), each as real processes at their
default settings, afresh for each scenario, one build after the other, and sends both the same
files. The scenarios are what users honestly send, which every guard must leave answered:

- heavy: singleshot 1 qubit x 1.2 M shots (38 MB), singleshot 128 qubits x 10 k shots (41 MB),
  rbfit 12,000 qubits x 10 points (2.8 MB), one after another;
- shared: one client (127.0.0.2) keeps 16 requests of one 40 kB Rabi file each in flight, 4,000
  qubits sharing one 61-point record, while another client posts a 1-qubit T1 file every
  second: how many of those are answered "success" within 5 s; at the default budget, and
  under a 12 GiB address-space limit (`prlimit`);
- proxy: 64 users, each from its own 127.0.0.x address, post one small Rabi file each at once
  through the keyed forwarding proxy (its program, the key and a target table);
- one-address: 64 users behind one address post one small Rabi file each at once, directly,
  each sending again after the Retry-After of a 503; and with `--max-requests-per-client 0`
  where the build knows the option (as the README advises behind a front server);
- survey: ordinary files of every route, one at a time (medium sizes with --quick; small,
  medium, large and the largest honest files of each route otherwise);
- mixed: 8 clients, each posting 2-qubit T1 files and 16 MB flux maps in turn;
- complex: Rabi and T1 files whose signal is kept complex after an IQ projection z*exp(-i*theta)
  (imaginary part at rounding level), beside the same files real; and after one in single
  precision (complex64, as digitizers write), beside its real part;
- burst: files that each fit the memory budget, coming together: 8 clients post one T1 file of
  2,000 qubits x 13 points each at once under `--max-process-bytes 330000000` and
  `--max-requests-per-client 0` (two rounds); two requests of that file at once under
  230000000 (five rounds); one such file with 60 T1 files of 500 qubits behind it at once under
  330000000, the processor the server uses while they wait;
- beside: the 1.2 M-shot single-shot file, three times one after another, while 8 clients keep
  3 requests each of the 40 kB shared-record Rabi file in flight, under a 2 GiB budget;
- unread: one client (127.0.0.2) posts 16 requests of a 10 kB DRAG file (1,000 qubits sharing one
  record, a 58 MB answer) on 4 kB receive buffers and reads nothing, under 512 MiB, while
  another posts a 2-qubit DRAG file every second for 20 s: how the process grew, what the
  other got;
- small-host: at the default budget under a 6 GiB address-space limit, one client's 10
  requests of 13 single-shot files (100 k shots) beside two light clients posting a 1-qubit T1
  file every second; under a 4 GiB limit, 16 T1 files of 6,000 qubits at once (each run twice,
  once with --quick).

Prints per scenario, for each build: the entries' outcomes ("success", failures by their error,
refusals by HTTP status), files per second, p50/p95 of the requests' latency, the server's peak
resident memory, figures of the scenario, and whether the two builds' answers to the same file
agree (floats within a relative 1e-6: fits seed themselves per process; rabicospeak's within
1e-5, which its unseeded search spans from post to post; successes of the Rabi, Ramsey and T2
routes by their keys and list lengths alone). Prints only; asserts nothing.

--quick (a few minutes on an idle machine) keeps the shared-record and mixed traffic going for
10 s rather than 60, posts the survey's medium files alone and the shared-record file only
under load.

Usage: python -m bench.honest_traffic --baseline OTHER_CHECKOUT/.venv/bin/python [--quick]
       [--only heavy shared proxy one-address survey mixed complex burst beside unread
        small-host]
(from the repository root; PYTHONPATH=python for a development build)
"""

import argparse
import contextlib
import functools
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
from collections import Counter
from pathlib import Path

import httpx
import numpy as np

from bench import client_shares
from bench.budgets import peak_rss
from bench.proxy import auth
from bench.proxy_guards import start_proxy
from bench.serving import child_env, start_service, stop
from tests import ordinary_files as ordinary
from tests.heavy_files import task_file
from tests.mixed_requests import ROUTES, same, same_entry, valid_file

# Routes whose fits of a loosely determined curve (a decay far longer than the scan, as the
# survey's medium Rabi file has) land in other minima from one server process to the next, the
# same build's included: their successes are compared by their keys and list lengths alone.
RANDOMISED = {"rabi", "ramsy", "t2fit"}
# Routes whose unseeded search answers a little differently from post to post, the same build's
# included, and the relative tolerance their floats are compared within: rabicospeak's peaks
# differ by about 1e-7 (up to 1.2e-6 of the position), its confidences by about 1e-8.
REPEAT_TOLERANCE = {"rabicos": 1e-5, "rabicospeak": 1e-5}


def answers_agree(route, answer, expected):
    """Whether two answers to the same file agree as two posts of it to one build would."""
    rel = REPEAT_TOLERANCE.get(route)
    if rel is not None:
        return same(answer, expected, rel)
    return same_entry(route, answer, expected, RANDOMISED)


class Build:
    """A build to run the service of: its interpreter, and the launcher options it knows."""

    def __init__(self, name, python):
        self.name, self.python = name, python

    @functools.cached_property
    def help(self):
        # The router table adds the analysis's own options.
        return subprocess.run([self.python, "-m", "brenmoor", "run", "-m",
                               "tessivar_serving.api.router.ROUTERS", "--help"],
                              capture_output=True, text=True, cwd=tempfile.gettempdir(),
                              env=child_env(self.python)).stdout

    def knows(self, option):
        return option in self.help

    @contextlib.contextmanager
    def service(self, *args, prefix=()):
        with tempfile.TemporaryDirectory() as cwd:
            proc, base = start_service(*args, cwd=cwd, python=self.python, prefix=prefix)
            try:
                yield proc, base
            finally:
                stop(proc)


class Run:
    """What one build answered in one scenario."""

    def __init__(self):
        self.outcomes = Counter()
        self.latencies = []
        self.answers = {}  # file key: (route, entry), compared across builds
        self.figures = {}  # label: text
        self.files = 0
        self.seconds = 0.0
        self.peak = 0
        self.lock = threading.Lock()

    def record(self, answer, seconds, route=None, keys=()):
        """Counts an HTTP answer (or the exception a request raised) and keeps its entries
        under ``keys``, one key per file posted."""
        with self.lock:
            self.latencies.append(seconds)
            if isinstance(answer, Exception):
                self.outcomes[type(answer).__name__] += 1
                return None
            if answer.status_code != 200:
                self.outcomes[f"HTTP {answer.status_code}"] += 1
                return None
            entries = answer.json()["results"]
            for key, entry in zip(keys, entries):
                self.answers.setdefault(key, (route, entry))
            for entry in entries:
                self.outcomes[outcome(entry)] += 1
            self.files += len(entries)
            return entries


def outcome(entry):
    """"success", or "failed: " and the start of the error, its figures left out so that files
    failing alike count together."""
    if entry.get("status") == "success":
        return "success"
    return "failed: " + re.sub(r"\d[\d.,]*", "N", str(entry.get("error")))[:40]


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def pad(text, columns, right=False):
    """``text`` cut to ``columns`` as a terminal shows it, and padded to them."""
    while width(text) > columns:
        text = text[:-1]
    space = " " * (columns - width(text))
    return space + text if right else text + space


def post(run, client, route, files, keys=(), headers=None):
    """Posts ``files`` (name, content) to ``route``; records and returns the answer."""
    start = time.perf_counter()
    try:
        answer = client.post(f"/orrel/{route}", headers=headers,
                             files=[("files", (name, content)) for name, content in files])
    except httpx.HTTPError as exc:
        answer = exc
    run.record(answer, time.perf_counter() - start, route, keys)
    return answer


def spread(seconds):
    """"p50 / p95 s" of latencies."""
    if not seconds:
        return "-"
    return f"{np.percentile(seconds, 50):.2f} / {np.percentile(seconds, 95):.2f} s"


# Scenarios: each takes a build, its files (made once for both builds) and --quick, and returns
# the build's Run.

def heavy_files():
    return {"singleshot 1 q x 1.2 M shots": ("singleshot", task_file(ordinary.shots(1_200_000, 1))),
            "singleshot 128 q x 10 k shots": ("singleshot", task_file(ordinary.shots(10_000, 128))),
            "rbfit 12,000 q x 10 points": ("rbfit", task_file(ordinary.rb(12_000)))}


def one_by_one(build, files, quick):
    """Posts each file alone, one after another: the file's outcome and seconds as figures."""
    run = Run()
    with build.service() as (proc, base), httpx.Client(base_url=base, timeout=3600) as client:
        start = time.perf_counter()
        for name, (route, content) in files.items():
            content = content.read_bytes() if isinstance(content, Path) else content
            path = {"rabicos": "rabicospeak"}.get(route, route)  # its function's name
            answer = post(run, client, path, [("f.npy", content)], keys=[name])
            entry = run.answers.get(name, (None, None))[1]
            got = entry["status"] if entry else str(getattr(answer, "status_code", answer))
            run.figures[name] = f"{got} {run.latencies[-1]:.2f} s"
        run.seconds = time.perf_counter() - start
        run.peak = peak_rss(proc.pid)
    return run


def shared_records(build, files, quick):
    """One client keeps its 16 requests of a shared-record Rabi file in flight; the other posts
    a 1-qubit T1 file every second: at the default budget, and under a 12 GiB address-space
    limit (which sets the default budget at half of it)."""
    run, seconds = Run(), 10 if quick else 60
    for limit, prefix in (("", ()), ("12 GiB limit: ", ("prlimit", f"--as={12 << 30}"))):
        small, entries, hog = [], [], {}
        alone = Run()
        with build.service(prefix=prefix) as (proc, base):
            if not quick:  # a minute on a busy machine
                with httpx.Client(base_url=base, timeout=600) as client:
                    post(alone, client, "rabi", [("r.npy", files["shared"])], keys=["shared"])
            request = [("files", ("r.npy", files["shared"]))]
            end = time.monotonic() + 3 + seconds
            for _ in range(16):
                threading.Thread(target=client_shares.keep_posting, daemon=True,
                                 args=(base, request, end, hog)).start()
            time.sleep(3)  # every request sent, the budget drawn
            start = time.perf_counter()
            client_shares.small_posts(base, seconds, small, entries)
            run.seconds += time.perf_counter() - start
            run.peak = max(run.peak, peak_rss(proc.pid))
            held = dict(hog)
            proc.kill()  # the hog's last requests are no one's answer
            proc.wait()
        run.latencies += [took for _, took in small]
        run.outcomes.update(got if got == "success" else f"small file: {got}" for got, _ in small)
        run.files += len(entries)
        run.answers.update(alone.answers)
        if entries:
            run.answers.setdefault("small T1 file", ("t1fit", entries[0]))
        within = sum(got == "success" and took <= 5 for got, took in small)
        run.figures[f"{limit}small T1 success within 5 s"] = f"{within} of {len(small)}"
        run.figures[f"{limit}small T1 p50 / p95"] = spread([took for _, took in small])
        run.figures[f"{limit}hog's requests answered"] = tally(held) or "none"
        if alone.latencies:
            run.figures[f"{limit}shared file alone, first"] = " ".join(
                [*alone.outcomes, f"{alone.latencies[0]:.2f} s"])
    return run


def users(run, base, contents, addresses, retry, headers=None):
    """One user per content, each from its address, all at once; with ``retry``, a user refused
    with 503 sends again after its Retry-After (for at most 120 s). Returns each user's first
    HTTP status."""
    first = [None] * len(contents)
    ready = threading.Barrier(len(contents))

    def user(i):
        transport = httpx.HTTPTransport(local_address=addresses[i])
        with httpx.Client(base_url=base, timeout=600, transport=transport) as client:
            ready.wait()
            start, end = time.perf_counter(), time.monotonic() + 120
            while True:
                answer = post(Run(), client, "rabi", [("r.npy", contents[i])], headers=headers)
                status = getattr(answer, "status_code", type(answer).__name__)
                first[i] = first[i] or status
                if not (retry and status == 503 and time.monotonic() < end):
                    break
                time.sleep(float(answer.headers.get("retry-after", 1)))
            run.record(answer, time.perf_counter() - start, "rabi", [f"user {i}"])

    at_once(run, user, len(contents))
    return first


def at_once(run, client, count):
    """Runs ``client(k)`` for k < count on threads of their own at once; their time is the run's."""
    threads = [threading.Thread(target=client, args=(k,)) for k in range(count)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    run.seconds = time.perf_counter() - start


def tally(counts):
    """"16 x 200, 48 x 503" of a mapping of what was got to how often."""
    return ", ".join(f"{n} x {got}" for got, n in sorted(counts.items(), key=str))


def first_tries(first):
    return tally(Counter(first))


def proxy_users(build, files, quick):
    """64 users from their own addresses through the keyed proxy, each file once."""
    run = Run()
    with build.service() as (service, target), tempfile.TemporaryDirectory() as cwd:
        proxy, base, _ = start_proxy(cwd, {"default": target}, python=build.python)
        try:
            addresses = [f"127.0.0.{10 + i}" for i in range(64)]
            first = users(run, base, files["users"], addresses, retry=False, headers=auth())
        finally:
            stop(proxy)
        run.peak = peak_rss(service.pid)
    run.figures["first tries"] = first_tries(first)
    return run


def one_address(build, files, quick):
    """64 users behind one address, directly, sending again after Retry-After; then the same
    without a share per client where the build has the option."""
    run = Run()
    with build.service() as (proc, base):
        first = users(run, base, files["users"], ["127.0.0.1"] * 64, retry=True)
        run.peak = peak_rss(proc.pid)
    run.figures["first tries"] = first_tries(first)
    run.figures["last answered after"] = f"{run.seconds:.1f} s"
    if build.knows("--max-requests-per-client"):
        unshared = Run()
        with build.service("--max-requests-per-client", "0") as (proc, base):
            first = users(unshared, base, files["users"], ["127.0.0.1"] * 64, retry=True)
        run.figures["no share per client: first tries"] = first_tries(first)
        run.figures["no share per client: p50 / p95"] = spread(unshared.latencies)
    else:
        run.figures["no share per client"] = "option unknown"
    return run


def survey_files(quick, folder):
    """Every route's ordinary files, saved in ``folder`` (the largest would crowd memory)."""
    from bench.answer_estimates import CASES

    sizes = ("medium",) if quick else ("small", "medium", "large", "largest", "prime")
    out = {}
    for i, (route, size, name, make) in enumerate(CASES):
        if size in sizes:
            path = Path(folder, f"{i}.npy")
            path.write_bytes(task_file(make()))
            out[f"{route} {size} {name}"] = (route, path)
    return out


def mixed(build, files, quick):
    """8 clients, each posting a 2-qubit T1 file and a 16 MB flux map in turn."""
    run, seconds = Run(), 10 if quick else 60
    t1, flux = files["t1"], files["map"]
    with build.service() as (proc, base):
        end = time.monotonic() + seconds

        def client(k):
            with httpx.Client(base_url=base, timeout=600) as http:
                turn = k
                while time.monotonic() < end:
                    route, content = ("t1fit", t1) if turn % 2 else ("s21vflux", flux)
                    post(run, http, route, [("f.npy", content)], keys=[f"{route} file"])
                    turn += 1

        at_once(run, client, 8)
        run.peak = peak_rss(proc.pid)
    return run


def complex_files():
    """Rabi and T1 records, real and kept complex at rounding level, per route (curves whose
    fits a process reproduces, so that the complex file's answer is the real one's): an IQ
    projection in double precision beside the real file, and one in single precision, as
    digitizers write, beside its own real part."""
    theta, rng = 0.7, np.random.default_rng(56)
    out = {}
    for route in ("rabi", "t1fit"):
        image = {f"Q{i}": ROUTES[route][1](rng) for i in range(2)}
        projected = {q: [x, y * np.exp(1j * theta) * np.exp(-1j * theta)]
                     for q, (x, y) in image.items()}
        single = {q: [x, (y * np.exp(1j * theta)).astype(np.complex64)
                      * np.complex64(np.exp(-1j * theta))] for q, (x, y) in image.items()}
        out[f"{route} real"] = (route, task_file(image))
        out[f"{route} IQ projection, imag/real {imag_ratio(projected):.0e}"] = (
            route, task_file(projected))
        out[f"{route} single real"] = (route, task_file({q: [x, z.real] for q, (x, z)
                                                        in single.items()}))
        out[f"{route} single IQ projection, imag/real {imag_ratio(single):.0e}"] = (
            route, task_file(single))
    return out


def imag_ratio(image):
    return max(abs(z.imag).max() / abs(z.real).max() for _, z in image.values())


def complex_signals(build, files, quick):
    run = one_by_one(build, files, quick)
    for name, (route, _) in files.items():
        if name.endswith("real"):
            continue
        single = "single IQ" in name
        real = run.answers.get(f"{route} single real" if single else f"{route} real")
        entry = run.answers.get(name)
        if not entry:
            continue
        alike = real is not None and same_entry(route, entry[1], real[1])
        what = "single IQ projection" if single else "IQ projection"
        run.figures[f"{route} {what} answered as real part"] = "yes" if alike else "no"
    return run


def t1_qubits(qubits, seed=12):
    rng = np.random.default_rng(seed)
    x = np.linspace(0, 6e4, 13)
    return task_file({f"Q{i}": [x, 0.9 * np.exp(-x / rng.uniform(8e3, 2e4))
                                + rng.normal(0, 0.01, 13)] for i in range(qubits)})


def at_once_from(base, route, contents, addresses, timeout=600):
    """One request per content, each from its address, all at once: (outcome, seconds) each."""
    got = [None] * len(contents)

    def send(i):
        with httpx.Client(base_url=base, timeout=timeout, transport=httpx.HTTPTransport(
                local_address=addresses[i % len(addresses)])) as client:
            start = time.perf_counter()
            try:
                answer = client.post(f"/orrel/{route}", files=[("files", ("f.npy", contents[i]))])
                entries = answer.json()["results"] if answer.status_code == 200 else None
                what = [outcome(e) for e in entries] if entries else [f"HTTP {answer.status_code}"]
            except httpx.HTTPError as exc:
                what = [type(exc).__name__]
            got[i] = (what, time.perf_counter() - start)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(contents))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return got


def count_into(run, got):
    for what, seconds in got:
        run.latencies.append(seconds)
        run.outcomes.update(what)
        run.files += len(what)


def successes(got):
    return sum(what == ["success"] for what, _ in got)


def burst(build, files, quick):
    """Files that each fit, coming together."""
    run = Run()
    start = time.perf_counter()
    loopback = [f"127.0.0.{2 + i}" for i in range(8)]
    one_each = ("--max-requests-per-client", "0") if build.knows("--max-requests-per-client") \
        else ()
    with build.service("--max-process-bytes", "330000000", *one_each) as (proc, base):
        total = []
        for _ in range(1 if quick else 2):
            total += at_once_from(base, "t1fit", [files["t1 2000"]] * 8, loopback)
        count_into(run, total)
        run.figures["8 x 2,000 q at once, 330 MB"] = f"{successes(total)} of {len(total)}"
        run.peak = peak_rss(proc.pid)
    with build.service("--max-process-bytes", "230000000", *one_each) as (proc, base):
        total = []
        for _ in range(2 if quick else 5):
            total += at_once_from(base, "t1fit", [files["t1 2000"]] * 2, loopback[:1])
        count_into(run, total)
        run.figures["2 requests at once, 230 MB"] = f"{successes(total)} of {len(total)}"
        run.peak = max(run.peak, peak_rss(proc.pid))
    places = ("--max-requests", "128") + one_each
    with build.service("--max-process-bytes", "330000000", *places) as (proc, base):
        got, used = [], []

        def measure():
            time.sleep(1.0)
            before, at = client_shares.cpu_seconds(proc.pid), time.monotonic()
            time.sleep(2.0)
            used.append((client_shares.cpu_seconds(proc.pid) - before) / (time.monotonic() - at))

        watcher = threading.Thread(target=measure)
        watcher.start()
        got = at_once_from(base, "t1fit", [files["t1 2000"]] + [files["t1 500"]] * 60, loopback)
        watcher.join()
        count_into(run, got)
        run.figures["60 behind one large, 330 MB"] = f"{successes(got[1:])} of 60"
        run.figures["processor, files at work beside"] = f"{used[0]:.2f}"
        run.peak = max(run.peak, peak_rss(proc.pid))
    run.seconds = time.perf_counter() - start
    return run


def beside(build, files, quick):
    """The 1.2 M-shot single-shot file beside 8 clients keeping 3 Rabi requests each."""
    run = Run()
    with build.service("--max-process-bytes", str(2 << 30)) as (proc, base):
        stop_at = time.monotonic() + 3600
        hogs = [{} for _ in range(8)]
        done = threading.Event()
        request = [("files", ("r.npy", files["shared"]))]

        def keep(address, held):
            with httpx.Client(base_url=base, timeout=600, transport=httpx.HTTPTransport(
                    local_address=address)) as client:
                while not done.is_set() and time.monotonic() < stop_at:
                    try:
                        answer = client.post("/orrel/rabi", files=request)
                        what = outcome(answer.json()["results"][0]) \
                            if answer.status_code == 200 else f"HTTP {answer.status_code}"
                    except httpx.HTTPError as exc:
                        what = type(exc).__name__
                    held[what] = held.get(what, 0) + 1

        threads = [threading.Thread(target=keep, args=(f"127.0.0.{2 + i}", hogs[i]))
                   for i in range(8) for _ in range(3)]
        for thread in threads:
            thread.start()
        time.sleep(3)
        start = time.perf_counter()
        heavy = []
        for _ in range(1 if quick else 3):
            heavy += at_once_from(base, "singleshot", [files["shots"]], ["127.0.0.20"])
        run.seconds = time.perf_counter() - start
        done.set()
        run.peak = peak_rss(proc.pid)
        proc.kill()  # the clients' last requests are no one's answer
        proc.wait()
        for thread in threads:
            thread.join()
    count_into(run, heavy)
    run.figures["1.2 M shots beside them"] = f"{successes(heavy)} of {len(heavy)}, " + \
        ", ".join(f"{seconds:.1f} s" for _, seconds in heavy)
    total = Counter()
    for held in hogs:
        total.update(held)
    run.figures["Rabi requests answered"] = tally(total) or "none"
    return run


def unread_request(port, content, address="127.0.0.2"):
    body = (b'--x\r\nContent-Disposition: form-data; name="files"; filename="d.npy"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n--x--\r\n")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"POST /orrel/drag HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                 b"boundary=x\r\ncontent-length: %d\r\n\r\n" % len(body) + body)
    return sock


def unread(build, files, quick):
    """Answers nobody reads, beside a client that reads."""
    run = Run()
    budget = 512 << 20
    with build.service("--max-process-bytes", str(budget)) as (proc, base):
        with httpx.Client(base_url=base, timeout=120) as client:
            post(Run(), client, "drag", [("d.npy", files["drag small"])])
        time.sleep(0.5)
        with open(f"/proc/{proc.pid}/status") as status:
            rest = next(int(line.split()[1]) * 1024 for line in status
                        if line.startswith("VmRSS:"))
        port = int(base.rsplit(":", 1)[1])
        socks = [unread_request(port, files["drag"]) for _ in range(16)]
        start = time.perf_counter()
        got = []
        try:
            with httpx.Client(base_url=base, timeout=120) as client:
                end = time.monotonic() + (10 if quick else 20)
                while time.monotonic() < end:
                    took = time.perf_counter()
                    post(run, client, "drag", [("d.npy", files["drag small"])])
                    got.append(time.perf_counter() - took)
                    time.sleep(max(0.0, 1.0 - got[-1]))
            run.seconds = time.perf_counter() - start
            run.peak = peak_rss(proc.pid)
        finally:
            for sock in socks:
                sock.close()
        run.figures["grown by, of the budget"] = f"{(run.peak - rest) / budget:.2f}"
    return run


def small_host(build, files, quick):
    """A host of 6 GiB, then of 4 GiB, at the default budget."""
    run = Run()
    start = time.perf_counter()
    runs = 1 if quick else 2
    lost, light_slow, rounds = 0, 0, []
    for _ in range(runs):
        with build.service(prefix=("prlimit", f"--as={6 << 30}")) as (proc, base):
            light = []
            idle = at_once_from(base, "t1fit", [files["t1 1"]], ["127.0.0.3"])[0][1]
            done = threading.Event()

            def lights(address):
                while not done.is_set():
                    light.extend(at_once_from(base, "t1fit", [files["t1 1"]], [address]))
                    time.sleep(1.0)

            threads = [threading.Thread(target=lights, args=(a,))
                       for a in ("127.0.0.3", "127.0.0.4")]
            for thread in threads:
                thread.start()
            heavy = []

            def heavy_request():
                with httpx.Client(base_url=base, timeout=1200, transport=httpx.HTTPTransport(
                        local_address="127.0.0.2")) as client:
                    answer = client.post("/orrel/singleshot", files=[
                        ("files", (f"s{i}.npy", files["shots 100k"])) for i in range(13)])
                    if answer.status_code == 200:
                        heavy.extend(outcome(e) for e in answer.json()["results"])
                    else:
                        heavy.append(f"HTTP {answer.status_code}")

            requests = [threading.Thread(target=heavy_request) for _ in range(10)]
            for thread in requests:
                thread.start()
            for thread in requests:
                thread.join()
            done.set()
            for thread in threads:
                thread.join()
            run.outcomes.update(heavy)
            run.files += len(heavy)
            lost += sum(what != "success" for what in heavy) + 130 - len(heavy)
            bound = max(5.0, 10 * idle)
            light_slow += sum(what != ["success"] or seconds > bound for what, seconds in light)
            rounds.append(f"{sum(w == 'success' for w in heavy)}")
            run.peak = max(run.peak, peak_rss(proc.pid))
    run.figures["6 GiB: heavy entries answered, per run"] = " / ".join(rounds) + " of 130"
    run.figures["6 GiB: light files past max(5 s, 10 x idle)"] = str(light_slow)
    peaks, odd = [], Counter()
    for _ in range(runs):
        with build.service(prefix=("prlimit", f"--as={4 << 30}")) as (proc, base):
            got = at_once_from(base, "t1fit", [files["t1 6000"]] * 16,
                               [f"127.0.0.{2 + i}" for i in range(16)])
            for what, _ in got:
                odd.update(w for w in what if w != "success")
            count_into(run, got)
            peaks.append(peak_rss(proc.pid))
    run.figures["4 GiB: 16 x 6,000 q peak resident"] = " / ".join(f"{p >> 20} MB" for p in peaks)
    run.figures["4 GiB: failures"] = tally(odd) or "none"
    run.seconds = time.perf_counter() - start
    return run


def make_files(name, quick, folder):
    """The files of scenario ``name``, the same for both builds."""
    rng = np.random.default_rng(54)
    if name == "heavy":
        return heavy_files()
    if name == "shared":
        return {"shared": client_shares.slow_file(rng, qubits=4000)}
    if name in ("proxy", "one-address"):
        return {"users": [valid_file("rabi", seed) for seed in range(64)]}
    if name == "survey":
        return survey_files(quick, folder)
    if name == "mixed":
        return {"t1": valid_file("t1fit", 1),
                "map": task_file(ordinary.transmission_map(1000, 2000))}
    if name == "burst":
        return {"t1 2000": t1_qubits(2000), "t1 500": t1_qubits(500)}
    if name == "beside":
        return {"shots": task_file(ordinary.shots(1_200_000, 1)),
                "shared": client_shares.slow_file(rng, qubits=4000)}
    if name == "unread":
        return {"drag": drag_shared(1000), "drag small": drag_shared(2)}
    if name == "small-host":
        return {"shots 100k": task_file(ordinary.shots(100_000, 1)),
                "t1 1": t1_qubits(1), "t1 6000": t1_qubits(6000)}
    return complex_files()


def drag_shared(qubits):
    """A DRAG file whose qubits share one record: a small upload, a large answer."""
    x = np.linspace(-1.0, 1.0, 201)
    record = (x, np.array([0.6 - 0.8 * (x - 0.23), 0.6 + 0.5 * (x - 0.23)]))
    return task_file({f"q{i}": record for i in range(qubits)})


# name: (what runs it, its title)
SCENARIOS = {
    "heavy": (one_by_one, "heavy honest files, one at a time"),
    "shared": (shared_records, "a small T1 file every second beside 16 requests of a tiny "
                               "shared-record Rabi file"),
    "proxy": (proxy_users, "64 users from their own addresses through the keyed proxy, at once"),
    "one-address": (one_address, "64 users behind one address, directly, at once"),
    "survey": (one_by_one, "ordinary files of every route, one at a time"),
    "mixed": (mixed, "8 clients mixing 2-qubit T1 files and 16 MB flux maps"),
    "complex": (complex_signals, "signals complex at rounding level beside the same real"),
    "burst": (burst, "files that each fit the memory budget, coming together"),
    "beside": (beside, "the 1.2 M-shot file beside 8 clients keeping 3 Rabi requests each"),
    "unread": (unread, "16 unread 58 MB answers under 512 MiB beside a reading client"),
    "small-host": (small_host, "hosts of 6 and 4 GiB at the default budget"),
}


def agreement(this, baseline):
    """Whether the two builds' entries for the same files agree: a line of text."""
    keys = [k for k in this.answers if k in baseline.answers]
    if not keys:
        return "nothing to compare"
    differ = [k for k in keys if this.answers[k] is None or baseline.answers[k] is None
              or not answers_agree(this.answers[k][0], this.answers[k][1], baseline.answers[k][1])]
    only = len(set(this.answers) ^ set(baseline.answers))
    successes = sum(this.answers[k] is not None and this.answers[k][1].get("status") == "success"
                    for k in keys)
    text = f"{len(keys) - len(differ)} of {len(keys)} alike ({successes} successes here)"
    if only:
        text += f", {only} answered by one build only"
    if differ:
        text += "; differ: " + ", ".join(differ[:6]) + (", ..." if len(differ) > 6 else "")
    return text


def rows(run):
    """label: text of one build's run."""
    out = {label: text for label, text in run.figures.items()}
    for got, n in sorted(run.outcomes.items(), key=lambda item: (item[0] != "success", item[0])):
        out[got] = str(n)
    rate = run.files / run.seconds if run.seconds else float("nan")
    out["files/s"] = f"{rate:.1f}"
    out["latency p50 / p95"] = spread(run.latencies)
    out["server peak memory"] = f"{run.peak / 2**20:.0f} MB"
    return out


def side_by_side(name, this, baseline, builds, seconds):
    print(f"\n== {name}: {SCENARIOS[name][1]} ({seconds:.0f} s)")
    left, right = rows(this), rows(baseline)
    labels = list(dict.fromkeys([*left, *right]))
    columns = min(52, max(map(width, labels)))
    print(pad("", columns), pad(builds[0].name, 30, True), pad(builds[1].name, 30, True))
    for label in labels:
        print(pad(label, columns), pad(left.get(label, "-"), 30, True),
              pad(right.get(label, "-"), 30, True))
    print(pad("answers", columns), agreement(this, baseline), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True, help="interpreter of the earlier build")
    parser.add_argument("--quick", action="store_true", help="a few minutes' run")
    parser.add_argument("--only", nargs="*", choices=list(SCENARIOS), help="scenarios to run")
    args = parser.parse_args()
    builds = (Build("this build", sys.executable), Build("baseline", args.baseline))
    print(f"this build: {sys.executable}; baseline: {args.baseline}"
          f"{'; --quick' if args.quick else ''}")
    for name in args.only or SCENARIOS:
        start = time.monotonic()
        with tempfile.TemporaryDirectory() as folder:
            files = make_files(name, args.quick, folder)
            this, baseline = (SCENARIOS[name][0](build, files, args.quick) for build in builds)
        side_by_side(name, this, baseline, builds, time.monotonic() - start)


if __name__ == "__main__":
    main()
