"""What whole requests draw from a server's process budget, against what they grow it by.

Starts the service (this build, and with --baseline an earlier build's interpreter, its own
installed package) afresh for each request, as a real process at its default settings; posts
first a small file of the route (what the route's first call makes for the process, its pool
and caches, is no request's), then the measured request. Prints per request, for each build:
the most the process budget had handed out at once over the request (the files' draws
together, read inside the server process from its budget), the growth of the process's peak
resident memory over the request (VmHWM after, less VmRSS before), their ratio, the growth
of the resident memory that maps no file (RssAnon sampled every 2 ms: the pages of an upload
mapped from its spooled file left out) and that ratio, the seconds and the entries' outcomes. A ratio below 1 is a request that grew the process past what it was
charged; well above 1 one that was refused room it would not have used. The requests: tiny
files of many qubits sharing one record, dense files, several files in one request, and the
heavy honest files at the file budget's edge.

With --repeat N, posts N ordinary requests one after another to one server (a T1 file and a
resonator file in turn) and prints the resident memory after 10, 100 and N requests, for each
build: what the process keeps.

Prints only; asserts nothing.

Usage: python -m bench.request_peaks [--baseline PYTHON] [--only ROUTE ...]
       [--size tiny dense several edge ...] [--repeat N]
(from the repository root; PYTHONPATH=python for a development build)
"""

import argparse
import contextlib
import os
import socket
import sys
import tempfile
import threading
import time

import httpx

from bench.answer_estimates import shared
from bench.serving import free_port, start, stop
from tests import ordinary_files as o
from tests.heavy_files import task_file

# Run inside the server process before the server starts: records the most the process budget
# hands out at once, and answers "reset" and "most" on a Unix socket. It patches the budget's
# one place of change, so that it measures any build of it alike.
HOOK = r"""
import os, runpy, socket, sys, threading
from tessivar import _process_budget as budget

most = [0]
move = budget._Pool._move

def _move(self, share, nbytes):
    move(self, share, nbytes)
    if self.held > most[0]:
        most[0] = self.held

budget._Pool._move = _move

def serve(path):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen()
    while True:
        conn, _ = listener.accept()
        with conn:
            asked = conn.recv(64).decode().strip()
            with budget._pool.cond:
                if asked == "reset":
                    most[0] = budget._pool.held
                conn.sendall(f"{most[0]} {budget._pool.held}".encode())

threading.Thread(target=serve, args=(os.environ["REQUEST_PEAKS_SOCKET"],), daemon=True).start()
sys.argv = ["brenmoor", *sys.argv[1:]]
runpy.run_module("brenmoor", run_name="__main__", alter_sys=True)
"""

MB = 2**20


def several(make, count):
    """``count`` files of one maker's image, each its own noise."""
    return lambda: [task_file(make()) for _ in range(count)]


def one(make):
    return lambda: [task_file(make())]


def rabi_shared(qubits):
    return one(lambda: shared(o.curves(61, 1, o.oscillation), qubits))


# (route, size, name, maker of the request's files); a route's first row is its small file.
REQUESTS = [
    ("rabi", "small", "101 pts x 3", one(lambda: o.curves(101, 3, o.oscillation))),
    ("rabi", "tiny", "61 pts shared by 4000 qubits (40 kB)", rabi_shared(4000)),
    ("rabi", "tiny", "4 x 61 pts shared by 1000 qubits", lambda: rabi_shared(1000)() * 4),
    ("rabi", "dense", "501 pts x 20", one(lambda: o.curves(501, 20, o.oscillation))),
    ("rabi", "dense", "20011 pts x 4", one(lambda: o.curves(20_011, 4, o.oscillation))),
    ("rabi", "several", "8 x 2003 pts x 4", several(lambda: o.curves(2003, 4, o.oscillation), 8)),
    ("t1fit", "small", "61 pts x 20", one(lambda: o.curves(61, 20, o.decay, 6e4))),
    ("t1fit", "tiny", "61 pts shared by 4000 qubits",
     one(lambda: shared(o.curves(61, 1, o.decay, 6e4), 4000))),
    ("t1fit", "dense", "13 pts x 300", one(lambda: o.curves(13, 300, o.decay, 6e4))),
    ("t1fit", "dense", "13 pts x 2500", one(lambda: o.curves(13, 2500, o.decay, 6e4))),
    ("t1fit", "dense", "2001 pts x 100", one(lambda: o.curves(2001, 100, o.decay, 6e4))),
    ("t1fit", "several", "4 x 13 pts x 2500", several(lambda: o.curves(13, 2500, o.decay, 6e4), 4)),
    ("t1fit", "edge", "61 pts x 12000", one(lambda: o.curves(61, 12_000, o.decay, 6e4))),
    ("t2fit", "small", "101 pts x 3", one(lambda: o.curves(101, 3, o.ramsey))),
    ("t2fit", "dense", "501 pts x 20", one(lambda: o.curves(501, 20, o.ramsey))),
    ("t2fit", "dense", "20011 pts x 4", one(lambda: o.curves(20_011, 4, o.ramsey))),
    ("t2fit", "several", "8 x 2003 pts x 4", several(lambda: o.curves(2003, 4, o.ramsey), 8)),
    ("ramsy", "small", "101 pts x 3", one(lambda: o.curves(101, 3, o.oscillation))),
    ("ramsy", "dense", "501 pts x 20", one(lambda: o.curves(501, 20, o.oscillation))),
    ("ramsy", "several", "8 x 2003 pts x 4", several(lambda: o.curves(2003, 4, o.oscillation), 8)),
    ("rbfit", "small", "3 qubits", one(lambda: o.rb(3))),
    ("rbfit", "dense", "1000 qubits", one(lambda: o.rb(1000))),
    ("rbfit", "several", "4 x 3000 qubits", several(lambda: o.rb(3000), 4)),
    ("rbfit", "edge", "12000 qubits", one(lambda: o.rb(12_000))),
    ("singleshot", "small", "2000 shots x 2", one(lambda: o.shots(2000, 2))),
    ("singleshot", "dense", "20000 shots x 8", one(lambda: o.shots(20_000, 8))),
    ("singleshot", "dense", "200000 shots x 4", one(lambda: o.shots(200_000, 4))),
    ("singleshot", "several", "4 x 50000 shots x 1", several(lambda: o.shots(50_000, 1), 4)),
    ("singleshot", "edge", "1200000 shots x 1", one(lambda: o.shots(1_200_000, 1))),
    ("singleshot", "edge", "10000 shots x 128", one(lambda: o.shots(10_000, 128))),
    ("rabicos", "small", "101 pts x 3", one(lambda: o.curves(101, 3, o.oscillation))),
    ("rabicos", "dense", "1001 pts x 20", one(lambda: o.curves(1001, 20, o.oscillation))),
    ("rabicos", "several", "4 x 5003 pts x 4",
     several(lambda: o.curves(5003, 4, o.oscillation), 4)),
    ("rabicos", "edge", "200000 pts x 8", one(lambda: o.curves(200_000, 8, o.oscillation))),
    ("rabicos", "edge", "200003 pts x 8", one(lambda: o.curves(200_003, 8, o.oscillation))),
    ("rabicos", "edge", "4000037 pts x 1", one(lambda: o.curves(4_000_037, 1, o.oscillation))),
    ("optpipulse", "small", "51 pts x 3", one(lambda: o.common(51, 3, 1))),
    ("optpipulse", "dense", "5003 pts x 50", one(lambda: o.common(5003, 50, 1))),
    ("optpipulse", "edge", "1000003 pts x 1", one(lambda: o.common(1_000_003, 1, 1))),
    ("delta", "small", "51 pts x 3", one(lambda: o.common(51, 3, -1))),
    ("delta", "dense", "5003 pts x 50", one(lambda: o.common(5003, 50, -1))),
    ("delta", "edge", "200003 pts x 4", one(lambda: o.common(200_003, 4, -1))),
    ("s21peak", "small", "201 pts x 3", one(lambda: o.dips(201, 3, (6.05e9,)))),
    ("s21peak", "tiny", "2001 pts shared by 2000 qubits",
     one(lambda: shared(o.dips(2001, 1, (6.05e9,)), 2000))),
    ("s21peak", "dense", "20001 pts x 50", one(lambda: o.dips(20001, 50, (6.05e9,)))),
    ("s21peakmulti", "small", "401 pts x 3", one(lambda: o.dips(401, 3, (6.03e9, 6.07e9)))),
    ("s21peakmulti", "dense", "dip every 6 of 20001 pts x 40",
     one(lambda: o.dense_dips(20001, 40))),
    ("s21peakmulti", "edge", "100001 pts x 40, own sweeps", one(lambda: o.own_sweeps(100_001, 40))),
    ("spectrum", "small", "500 pts x 2", one(lambda: o.curves(500, 2, o.lorentzians))),
    ("spectrum", "dense", "10000 pts x 10", one(lambda: o.curves(10_000, 10, o.lorentzians))),
    ("spectrum", "edge", "200000 pts x 4", one(lambda: o.curves(200_000, 4, o.lorentzians))),
    ("drag", "small", "41 pts x 3", one(lambda: o.drag(41, 3))),
    ("drag", "dense", "101 pts x 50", one(lambda: o.drag(101, 50))),
    ("drag", "dense", "1001 pts x 100", one(lambda: o.drag(1001, 100))),
    ("drag", "edge", "10001 pts x 100", one(lambda: o.drag(10_001, 100))),
    ("s21vflux", "small", "41x121 map", one(lambda: o.transmission_map(41, 121))),
    ("s21vflux", "dense", "301x801 map", one(lambda: o.transmission_map(301, 801))),
    ("s21vflux", "dense", "1000x2000 map", one(lambda: o.transmission_map(1000, 2000))),
    ("s21vflux", "several", "4 x 301x801 map", several(lambda: o.transmission_map(301, 801), 4)),
    ("s21vflux", "edge", "2808x5616 map", one(lambda: o.transmission_map(2808, 5616))),
    ("spectrum2d", "small", "61x81 map", one(lambda: o.spectroscopy_map(61, 81))),
    ("spectrum2d", "dense", "500x500 map", one(lambda: o.spectroscopy_map(500, 500))),
    ("spectrum2d", "edge", "3000x5000 map", one(lambda: o.spectroscopy_map(3000, 5000))),
    ("powershift", "small", "21x201 map x 3", one(lambda: o.power_map(21, 201, 3))),
    ("powershift", "dense", "300x1000 map", one(lambda: o.power_map(300, 1000))),
    ("powershift", "edge", "3000x5000 map", one(lambda: o.power_map(3000, 5000))),
]
# Routes posted at their function's name.
PATHS = {"rabicos": "rabicospeak"}


def status(pid, key):
    with open(f"/proc/{pid}/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(key + ":"))


def ask(path, what):
    """The server's budget: (most held at once since the last reset, held now)."""
    with socket.socket(socket.AF_UNIX) as conn:
        conn.connect(path)
        conn.sendall(what.encode())
        most, held = conn.recv(64).decode().split()
    return int(most), int(held)


@contextlib.contextmanager
def server(python):
    """A server of the build of ``python`` with the hook: (process, base URL, socket path)."""
    with tempfile.TemporaryDirectory() as cwd:
        path = os.path.join(cwd, "budget.sock")
        base = f"http://127.0.0.1:{free_port()}"
        env = dict(os.environ, REQUEST_PEAKS_SOCKET=path)
        proc = start([python, "-c", HOOK, "run", "--host", "127.0.0.1", "--port",
                      base.rsplit(":", 1)[1], "-m", "tessivar_serving.api.router.ROUTERS",
                      "--log-level", "warning"],
                     lambda: httpx.get(f"{base}/orrel/1", timeout=1), env=env, cwd=cwd)
        try:
            yield proc, base, path
        finally:
            stop(proc)


def post(client, route, files):
    answer = client.post(f"/orrel/{PATHS.get(route, route)}",
                         files=[("files", (f"f{i}.npy", c)) for i, c in enumerate(files)])
    if answer.status_code != 200:
        return [f"HTTP {answer.status_code}"]
    return [e["status"] if e["status"] == "success" else e["error"][:60]
            for e in answer.json()["results"]]


def settle(pid):
    """Waits for the heap trims after the last request: the resident size steady."""
    last = status(pid, "VmRSS")
    for _ in range(20):
        time.sleep(0.25)
        now = status(pid, "VmRSS")
        if abs(now - last) < MB:
            return now
        last = now
    return last


class Sampler(threading.Thread):
    """The most of the process's resident memory that maps no file (its heaps, not the pages of
    an upload mapped from its spooled file), sampled every 2 ms while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.most, self.done = pid, 0, threading.Event()

    def run(self):
        while not self.done.wait(0.002):
            self.most = max(self.most, status(self.pid, "RssAnon"))

    def stop(self):
        self.done.set()
        self.join()
        return self.most


def measure(python, route, small, files):
    """(most drawn, peak growth, growth of the sampled peak that maps no file, seconds,
    outcomes) of one request on a fresh server."""
    with server(python) as (proc, base, path), httpx.Client(base_url=base, timeout=600) as client:
        post(client, route, small)
        rest = settle(proc.pid)
        anon = status(proc.pid, "RssAnon")
        with open(f"/proc/{proc.pid}/clear_refs", "w") as refs:
            refs.write("5")  # the peak from here on
        ask(path, "reset")
        sampler = Sampler(proc.pid)
        sampler.start()
        start = time.perf_counter()
        outcomes = post(client, route, files)
        seconds = time.perf_counter() - start
        growth = status(proc.pid, "VmHWM") - rest
        most, _ = ask(path, "most")
        heaps = sampler.stop() - anon
    return most, growth, heaps, seconds, outcomes


def summary(outcomes):
    counts = {}
    for got in outcomes:
        counts[got] = counts.get(got, 0) + 1
    return ", ".join(f"{n} {got}" if n > 1 else got for got, n in counts.items())


def peaks(builds, selected):
    smalls = {}
    for route, size, _, make in REQUESTS:
        if size == "small":
            smalls.setdefault(route, make)
    head = f"{'drawn':>8s} {'peak':>8s} {'ratio':>5s} {'anon':>8s} {'ratio':>5s} {'s':>6s}"
    print(f"{'route':12s} {'request':38s} {'MB':>6s}  " + "   ".join(
        f"{head}  {name:22s}" for name, _ in builds))
    for route, size, name, make in selected:
        files, small = make(), smalls[route]()
        cells = []
        for _, python in builds:
            most, growth, heaps, seconds, outcomes = measure(python, route, small, files)
            ratio, anon = (most / g if g > 0 and most else float("nan") for g in (growth, heaps))
            cells.append(f"{most / MB:7.1f}M {growth / MB:7.1f}M {ratio:5.2f} "
                         f"{heaps / MB:7.1f}M {anon:5.2f} {seconds:6.2f}  "
                         f"{summary(outcomes)[:22]:22s}")
        print(f"{route:12s} {name:38s} {sum(map(len, files)) / 1e6:6.2f}  " + "   ".join(cells),
              flush=True)


def repeat(builds, count):
    """Resident memory after 10 and after ``count`` requests of an ordinary file."""
    files = [task_file(o.curves(61, 20, o.decay, 6e4)), task_file(o.dips(2001, 20, (6.05e9,)))]
    routes = ["t1fit", "s21peak"]
    print(f"{count} requests, t1fit 61 pts x 20 and s21peak 2001 pts x 20 in turn, one at a time")
    for name, python in builds:
        with server(python) as (proc, base, _), httpx.Client(base_url=base, timeout=600) as client:
            after, outcomes = {}, []
            for i in range(count):
                outcomes += post(client, routes[i % 2], files[i % 2:i % 2 + 1])
                if i + 1 in (10, 100, count):
                    after[i + 1] = settle(proc.pid)
            line = ", ".join(f"after {n}: {rss / MB:.1f} MB" for n, rss in after.items())
            print(f"{name:22s} {line}; after {count} less after 10: "
                  f"{(after[count] - after[10]) / MB:+.1f} MB; {summary(outcomes)}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", help="interpreter of an earlier build, run beside this one")
    parser.add_argument("--only", nargs="*", help="routes to run (default: all)")
    parser.add_argument("--size", nargs="*", help="sizes to run: small, tiny, dense, several, "
                        "edge (default: all but small)")
    parser.add_argument("--repeat", type=int, help="requests of an ordinary file, one server")
    args = parser.parse_args()
    builds = [("this build", sys.executable)]
    if args.baseline:
        builds.append(("baseline", args.baseline))
    print("; ".join(f"{name}: {python}" for name, python in builds))
    if args.repeat:
        return repeat(builds, max(args.repeat, 10))
    sizes = args.size or ("tiny", "dense", "several", "edge")
    peaks(builds, [case for case in REQUESTS if case[1] in sizes
                   and not (args.only and case[0] not in args.only)])


if __name__ == "__main__":
    main()
