"""Load on the task service: N client processes, each posting M requests on loopback.

Starts the service (`brenmoor run`) on a free loopback port with `--workers 1`, then with
`--workers 4`, and drives it with N concurrent client processes that each send M requests
over one keep-alive connection: a mix of single-file T1 uploads, multi-file uploads (two
valid files and one that is not a task file), invalid uploads and hostile ones (a hash bomb,
a stack of empty sets, ten million empty rows, a record shared by 5000 qubits, each refused
before the work it asks for). Prints, per worker count,
requests per second, the median and 99th-percentile latency, the number of 5xx answers and
of answers that lack an entry for an uploaded file, then the throughput ratio. Traffic goes
to 127.0.0.1 only; every client stops after M requests or --max-seconds. Prints only;
asserts nothing.

Usage: python -m bench.load [--clients 8] [--requests 40] [--qubits 10] [--max-seconds 120]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import io
import multiprocessing
import time

import httpx
import numpy as np

from bench.serving import start_service, stop


def t1_file(rng, qubits):
    x = np.linspace(0, 60_000, 61)
    image = {f"Q{i}": [x, 0.95 * np.exp(-x / rng.uniform(8e3, 2e4)) + rng.normal(0, 0.01, x.size)]
             for i in range(qubits)}
    return saved({"image": image})


def saved(value):
    array = np.empty((), dtype=object)
    array[()] = value
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=True)
    return buf.getvalue()


def hostile_files():
    """Uploads whose decoding or answer would cost far more than their size."""
    hashed = b"\x80\x04})\x94"  # tuples 12 deep sharing their parts, as a dict key
    for level in range(1, 13):
        hashed += b"(" + (b"h" + bytes([level - 1])) * 10 + b"t\x940"
    x = np.linspace(-1, 1, 41)
    record = [x, np.vstack([np.cos(x), np.sin(x)])]
    return [("hash.npy", hashed + b"h\x0cNs."),
            ("sets.npy", b"\x80\x04" + b"\x8f" * (6 << 20) + b"."),
            ("rows.npy", saved({"image": {"q0": [np.zeros((10**7, 0))] * 2}})),
            ("shared.npy", saved({"image": {f"Q{i}": record for i in range(5000)}}))]


def request_mix(seed, qubits):
    """The requests of one client, each a list of (file name, content)."""
    rng = np.random.default_rng(seed)
    single = [("t1.npy", t1_file(rng, qubits))]
    multi = [("a.npy", t1_file(rng, qubits)), ("junk.npy", b"\x80\x02junk"),
             ("b.npy", t1_file(rng, qubits))]
    invalid = [("bad.npy", b"\x93NUMPY\x01\x00" + b"\x00" * 64)]
    return [single, single, multi, invalid, hostile_files()]


def client(args):
    """Posts ``requests`` requests; returns (latencies in seconds, 5xx count, answers
    lacking entries, other failures)."""
    base, seed, requests, qubits, deadline = args
    mix = request_mix(seed, qubits)
    latencies, errors, missing, failed = [], 0, 0, 0
    with httpx.Client(base_url=base, timeout=120) as http:
        for i in range(requests):
            if time.time() > deadline:
                break
            files = mix[i % len(mix)]
            parts = [("files", (name, content, "application/octet-stream"))
                     for name, content in files]
            start = time.perf_counter()
            try:
                answer = http.post("/orrel/t1fit", files=parts)
            except httpx.HTTPError:
                failed += 1
                continue
            latencies.append(time.perf_counter() - start)
            if answer.status_code >= 500:
                errors += 1
            elif answer.status_code != 200 or len(answer.json()["results"]) != len(files):
                missing += 1
    return latencies, errors, missing, failed


def run_load(workers, args):
    proc, base = start_service("--workers", str(workers))
    try:
        deadline = time.time() + args.max_seconds
        jobs = [(base, seed, args.requests, args.qubits, deadline) for seed in range(args.clients)]
        with multiprocessing.get_context("spawn").Pool(args.clients) as pool:
            # warm-up: every worker process has loaded and run the task once
            pool.map(client, [(base, 99, 2, args.qubits, deadline)] * args.clients)
            start = time.perf_counter()
            results = pool.map(client, jobs)
            elapsed = time.perf_counter() - start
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
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--clients", type=int, default=8, help="client processes (N)")
    parser.add_argument("--requests", type=int, default=40, help="requests per client (M)")
    parser.add_argument("--qubits", type=int, default=10, help="qubits per T1 file")
    parser.add_argument("--max-seconds", type=float, default=120,
                        help="clients stop sending after this long")
    args = parser.parse_args()
    print(f"{args.clients} clients x {args.requests} requests, T1 files of {args.qubits} qubits "
          "(single-file, three-file with one invalid, invalid)")
    print(f"{'workers':>7} {'requests':>8} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'5xx':>5} {'missing':>7} {'failed':>6}")
    rows = {}
    for workers in (1, 4):
        r = rows[workers] = run_load(workers, args)
        print(f"{workers:>7} {r['requests']:>8} {r['rps']:>8.1f} {r['p50']:>8.1f} {r['p99']:>8.1f} "
              f"{r['5xx']:>5} {r['missing']:>7} {r['failed']:>6}")
    print(f"throughput ratio, 4 workers / 1 worker: {rows[4]['rps'] / rows[1]['rps']:.2f}")


if __name__ == "__main__":
    main()
