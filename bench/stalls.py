"""Requests on kept-alive connections across stalls of the server, and over a soak.

Starts the service (`brenmoor run`, its default guards), then --clients threads, each with a
connection pool of its own, post a small T1 file again and again, pausing up to --pause
seconds between requests (so that connections sit idle near the keep-alive timeout). With
--stall S, the server is stopped (SIGSTOP) for S seconds every --every seconds, requests sent
meanwhile waiting in its sockets. Prints the requests answered, refused (503) and lost
(connection reset or closed before an answer), by kind.

Prints only; asserts nothing. Usage: python -m bench.stalls [--seconds 60] [--clients 8]
    [--pause 6] [--stall 6] [--every 20] (from the repository root; PYTHONPATH=python for a
    development build)
"""
import argparse
import collections
import random
import signal
import threading
import time

import httpx
import numpy as np

from bench.serving import start_service, stop
from tests.conftest import npy_bytes


def upload():
    x = np.linspace(0, 60000, 41)
    return npy_bytes({"image": {"q0": [x, 0.9 * np.exp(-x / 15000) + 0.05]}})


def client(base, content, until, pause, seed, tally, lock):
    rng = random.Random(seed)
    with httpx.Client(base_url=base, timeout=60) as http:
        while time.monotonic() < until:
            try:
                answer = http.post("/orrel/t1fit", files=[("files", ("a.npy", content))])
                kind = "answered" if answer.status_code == 200 else f"status {answer.status_code}"
            except httpx.TransportError as exc:
                kind = f"lost: {type(exc).__name__} {exc}"[:90]
            with lock:
                tally[kind] += 1
            time.sleep(rng.uniform(0, pause))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--pause", type=float, default=6.0)
    parser.add_argument("--stall", type=float, default=6.0)
    parser.add_argument("--every", type=float, default=20.0)
    args = parser.parse_args()
    proc, base = start_service()
    tally, lock = collections.Counter(), threading.Lock()
    start = time.monotonic()
    until = start + args.seconds
    try:
        content = upload()
        threads = [threading.Thread(target=client, args=(base, content, until, args.pause, i,
                                                         tally, lock))
                   for i in range(args.clients)]
        for thread in threads:
            thread.start()
        stalls = 0
        while args.stall and time.monotonic() + args.every < until:
            time.sleep(args.every - args.stall)
            proc.send_signal(signal.SIGSTOP)
            time.sleep(args.stall)
            proc.send_signal(signal.SIGCONT)
            stalls += 1
        for thread in threads:
            thread.join()
        print(f"{args.seconds:g} s, {args.clients} clients pausing up to {args.pause:g} s, "
              f"{stalls} stalls of {args.stall:g} s; server still running: {proc.poll() is None}")
        for kind, count in sorted(tally.items(), key=lambda item: -item[1]):
            print(f"  {count:7d}  {kind}")
    finally:
        stop(proc)


if __name__ == "__main__":
    main()
