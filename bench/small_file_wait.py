"""A small file's wait beside slow ones.

Starts the service (`brenmoor run`), posts SLOW requests at once, each one legal but slow Rabi
file, then, once they are all being analysed, a small T1 file (one qubit of 61 points) and a
small Rabi file (four qubits), each in a request of its own. Prints the seconds each small file
took to be answered against what it takes alone and what the slow files took, and what a
request got once the server analyses as many requests as it takes at once (`--max-requests`).

With --stream, the other way round: a large Rabi file (QUBITS qubits) beside CLIENTS clients
that keep posting small Rabi files (6 qubits) each, for CLIENTS 4 and 6 (the server started with
TESSIVAR_THREADS=2): prints the large file's entry and time against its fair time ((CLIENTS + 1)
times its time alone), and the small files' slowest time against their time alone.

Prints only; asserts nothing. Usage: python -m bench.small_file_wait [SLOW [QUBITS [BOUNDED]]]
(BOUNDED 0: no --max-requests nor --max-requests-per-client, for a server without them)
       python -m bench.small_file_wait --stream [QUBITS]
(from the repository root; PYTHONPATH=python for a development build)
"""
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import httpx
import numpy as np

from bench.load import t1_file
from bench.serving import start_service, stop
from tests.heavy_files import rabi


def post(base, route, content):
    start = time.monotonic()
    response = httpx.post(f"{base}/orrel/{route}", timeout=600,
                          files=[("files", (f"{route}.npy", content, "application/octet-stream"))])
    took = time.monotonic() - start
    if response.status_code != 200:
        return f"{response.status_code} Retry-After {response.headers.get('retry-after')}", took
    [entry] = response.json()["results"]
    return entry.get("error", entry["status"]), took


def main(slow=16, qubits=400, bounded=1):
    rng = np.random.default_rng(5)
    heavy = rabi(rng, qubits=qubits)
    small = {"t1fit": t1_file(rng, 1), "rabi": rabi(rng, qubits=4)}
    places = slow + 1
    # Every request from this one address: no share per client.
    proc, base = start_service(*(["--max-requests", str(places), "--max-requests-per-client", "0"]
                                 if bounded else []))
    try:
        for route, content in small.items():  # the first request of a route loads its code
            post(base, route, content)
        alone = {route: post(base, route, content)[1] for route, content in small.items()}
        slow_alone = post(base, "rabi", heavy)[1]
        with ThreadPoolExecutor(places + 1) as pool:
            start = time.monotonic()
            slows = [pool.submit(post, base, "rabi", heavy) for _ in range(slow)]
            time.sleep(1.0)
            for route, content in small.items():  # one after another, in the last place
                got, took = post(base, route, content)
                print(f"{route:>6} small file beside {slow} slow ones: {got} in {took:.2f} s "
                      f"(alone {alone[route]:.2f} s)")
            if bounded:
                slows.append(pool.submit(post, base, "rabi", heavy))  # takes the last place
                time.sleep(0.5)
                got, took = post(base, "t1fit", small["t1fit"])
                print(f"a request beyond --max-requests {places}: {got} in {took:.3f} s")
            done = [f.result() for f in slows]
        print(f"{len(slows)} slow Rabi files of {qubits} qubits: {sorted(set(g for g, _ in done))}, "
              f"the last after {time.monotonic() - start:.1f} s (one alone {slow_alone:.2f} s)")
    finally:
        stop(proc)


def stream(qubits=288, small_qubits=6):
    rng = np.random.default_rng(7)
    large, small = rabi(rng, qubits=qubits), rabi(rng, qubits=small_qubits)
    proc, base = start_service(env=dict(os.environ, TESSIVAR_THREADS="2"))
    try:
        post(base, "rabi", small)
        small_alone = min(post(base, "rabi", small)[1] for _ in range(3))
        got, alone = post(base, "rabi", large)
        print(f"large file of {qubits} qubits alone: {got} in {alone:.1f} s; small file of "
              f"{small_qubits} qubits alone {small_alone:.2f} s")
        print("clients | large file beside small ones: entry, time, / fair time"
              " | small files: answered, median, slowest, / max(2 s, 10x alone)")
        for clients in (4, 6):
            ending, smalls = threading.Event(), []

            def client():
                while not ending.is_set():
                    smalls.append(post(base, "rabi", small))

            threads = [threading.Thread(target=client) for _ in range(clients)]
            for t in threads:
                t.start()
            time.sleep(1.0)
            got, took = post(base, "rabi", large)
            ending.set()
            for t in threads:
                t.join()
            times = sorted(took for _, took in smalls)
            bad = sorted({g for g, _ in smalls} - {"success"})
            print(f"{clients:>7} | {got} in {took:.1f} s, {took / (alone * (clients + 1)):.2f}"
                  f" | {len(smalls)}{' ' + str(bad) if bad else ''}, median "
                  f"{times[len(times) // 2]:.2f} s, slowest {times[-1]:.2f} s, "
                  f"{times[-1] / max(2.0, 10 * small_alone):.2f}")
    finally:
        stop(proc)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--stream"]:
        stream(*map(int, sys.argv[2:]))
    else:
        main(*map(int, sys.argv[1:]))
