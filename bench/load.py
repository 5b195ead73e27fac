"""Load on the task service: N client processes, each posting M requests on loopback.

Starts the service (`brenmoor run`) on a free loopback port with `--workers 1`, then with
`--workers 4`, and drives it with N concurrent client processes that each send M requests
over one keep-alive connection: a mix of single-file T1 uploads, multi-file uploads (two
valid files and one that is not a task file), invalid uploads and hostile ones (a hash bomb,
a stack of empty sets, ten million empty rows, a record shared by 5000 qubits, each refused
before the work it asks for). With --routes, the clients take turns over those routes: files
of several qubits of any other task (s21vflux, spectrum2d and drag print as they analyse),
alone or beside an invalid file. Prints, per worker count,
requests per second, the median and 99th-percentile latency, the number of 5xx answers and
of answers that lack an entry for an uploaded file, requests that got no answer, and the
server processes that died (a worker that crashed and was replaced), then the throughput
ratio. Traffic goes to 127.0.0.1 only; every client stops after M requests or --max-seconds.
Prints only; asserts nothing.

Usage: python -m bench.load [--clients 8] [--requests 40] [--qubits 10] [--max-seconds 120]
       [--routes t1fit,s21vflux,spectrum2d,drag] [--threads N (the server's TESSIVAR_THREADS)]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import multiprocessing
import os
import threading
import time

import httpx
import numpy as np

from bench.serving import start_service, stop
from tests.mixed_requests import costly_files as hostile_files
from tests.mixed_requests import saved, valid_file


def t1_file(rng, qubits):
    x = np.linspace(0, 60_000, 61)
    image = {f"Q{i}": [x, 0.95 * np.exp(-x / rng.uniform(8e3, 2e4)) + rng.normal(0, 0.01, x.size)]
             for i in range(qubits)}
    return saved({"image": image})


def request_mix(seed, qubits, route="t1fit"):
    """The requests of one client to ``route``, each a list of (file name, content)."""
    if route != "t1fit":
        a, b = (valid_file(route, seed + k, qubits=max(2, qubits // 3)) for k in (0, 1))
        return [[("a.npy", a)], [("a.npy", a), ("junk.npy", b"\x80\x02junk"), ("b.npy", b)]]
    rng = np.random.default_rng(seed)
    single = [("t1.npy", t1_file(rng, qubits))]
    multi = [("a.npy", t1_file(rng, qubits)), ("junk.npy", b"\x80\x02junk"),
             ("b.npy", t1_file(rng, qubits))]
    invalid = [("bad.npy", b"\x93NUMPY\x01\x00" + b"\x00" * 64)]
    return [single, single, multi, invalid, hostile_files()]


def client(args):
    """Posts ``requests`` requests; returns (latencies in seconds, 5xx count, answers
    lacking entries, other failures)."""
    base, seed, requests, qubits, deadline, routes = args
    mixes = {route: request_mix(seed, qubits, route) for route in routes}
    latencies, errors, missing, failed = [], 0, 0, 0
    with httpx.Client(base_url=base, timeout=120) as http:
        for i in range(requests):
            if time.time() > deadline:
                break
            route = routes[(seed + i) % len(routes)]
            mix = mixes[route]
            files = mix[(i // len(routes)) % len(mix)]
            parts = [("files", (name, content, "application/octet-stream"))
                     for name, content in files]
            start = time.perf_counter()
            try:
                answer = http.post(f"/orrel/{route}", files=parts)
            except httpx.HTTPError:
                failed += 1
                continue
            latencies.append(time.perf_counter() - start)
            if answer.status_code >= 500:
                errors += 1
            elif answer.status_code != 200 or len(answer.json()["results"]) != len(files):
                missing += 1
    return latencies, errors, missing, failed


class ProcessWatch:
    """Notes the server's worker processes (its children) every 20 ms while the load runs."""

    def __init__(self, proc):
        self.proc, self.seen, self.done = proc, set(), threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        path = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"
        others = set()  # multiprocessing's resource tracker
        while not self.done.wait(0.02):
            try:
                with open(path) as f:
                    children = set(f.read().split()) - self.seen - others
                for pid in children:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        (self.seen if b"spawn_main" in f.read() else others).add(pid)
            except OSError:
                continue
            if self.proc.poll() is not None:
                return

    def deaths(self, workers):
        """Server processes that died: workers replaced, or the server itself."""
        self.done.set()
        self.thread.join()
        if workers == 1:
            return int(self.proc.poll() is not None)
        return max(len(self.seen) - workers, 0)


def run_load(workers, args):
    env = dict(os.environ, **({"TESSIVAR_THREADS": args.threads} if args.threads else {}))
    # Every client on one address: no share per client.
    proc, base = start_service("--workers", str(workers), "--max-requests-per-client", "0",
                               env=env)
    routes = args.routes.split(",")
    try:
        deadline = time.time() + args.max_seconds
        jobs = [(base, seed, args.requests, args.qubits, deadline, routes) for seed in range(args.clients)]
        with multiprocessing.get_context("spawn").Pool(args.clients) as pool:
            # warm-up: every worker process has loaded and run the tasks once
            pool.map(client, [(base, 99, 2 * len(routes), args.qubits, deadline, routes)] * args.clients)
            watch = ProcessWatch(proc)
            start = time.perf_counter()
            results = pool.map(client, jobs)
            elapsed = time.perf_counter() - start
            deaths = watch.deaths(workers)
    finally:
        stop(proc)
    latencies = np.array([t for r in results for t in r[0]])
    return {
        "requests": latencies.size,
        "rps": latencies.size / elapsed,
        "p50": 1e3 * np.percentile(latencies, 50) if latencies.size else float("nan"),
        "p99": 1e3 * np.percentile(latencies, 99) if latencies.size else float("nan"),
        "5xx": sum(r[1] for r in results),
        "missing": sum(r[2] for r in results),
        "failed": sum(r[3] for r in results),
        "deaths": deaths,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--clients", type=int, default=8, help="client processes (N)")
    parser.add_argument("--requests", type=int, default=40, help="requests per client (M)")
    parser.add_argument("--qubits", type=int, default=10, help="qubits per T1 file")
    parser.add_argument("--max-seconds", type=float, default=120,
                        help="clients stop sending after this long")
    parser.add_argument("--routes", default="t1fit", help="routes the clients take turns over")
    parser.add_argument("--threads", default="", help="TESSIVAR_THREADS of the server")
    args = parser.parse_args()
    print(f"{args.clients} clients x {args.requests} requests on {args.routes}, T1 files of "
          f"{args.qubits} qubits (single-file, three-file with one invalid, invalid)"
          + (f", TESSIVAR_THREADS={args.threads}" if args.threads else ""))
    print(f"{'workers':>7} {'requests':>8} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'5xx':>5} {'missing':>7} {'failed':>6} {'deaths':>6}")
    rows = {}
    for workers in (1, 4):
        r = rows[workers] = run_load(workers, args)
        print(f"{workers:>7} {r['requests']:>8} {r['rps']:>8.1f} {r['p50']:>8.1f} {r['p99']:>8.1f} "
              f"{r['5xx']:>5} {r['missing']:>7} {r['failed']:>6} {r['deaths']:>6}")
    if rows[1]["rps"] > 0:
        print(f"throughput ratio, 4 workers / 1 worker: {rows[4]['rps'] / rows[1]['rps']:.2f}")


if __name__ == "__main__":
    main()
