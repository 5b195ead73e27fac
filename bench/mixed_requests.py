"""Mixed requests under load: every valid file answered as in process.

Starts the task service afresh for each round (`brenmoor run`, loopback, a free port) and has
C concurrent clients post [valid, hostile, valid] requests on every task route at once from
its first second on; checks each answer entry against the route's in-process answer to that
file (the hostile one's failure included). Prints per round the requests, the wrong entries
and requests per second, then the first wrong entries. Prints only; asserts nothing.

Usage: python -m bench.mixed_requests [--requests 20000] [--clients 50] [--rounds 10]
       [--workers 1] [--threads 1]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import contextlib
import io
import logging
import os
import time

from bench.serving import start_service, stop
from tests.mixed_requests import Cases, fire
from tessivar._parallel import thread_count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--requests", type=int, default=20_000, help="requests in all")
    parser.add_argument("--clients", type=int, default=50, help="concurrent clients (C)")
    parser.add_argument("--rounds", type=int, default=10, help="fresh servers, one after another")
    parser.add_argument("--workers", type=int, default=1, help="server processes")
    parser.add_argument("--threads", default=str(thread_count()),
                        help="TESSIVAR_THREADS of the server (refusals name the working memory "
                             "of the qubits analysed side by side: this process's size by default)")
    args = parser.parse_args()
    logging.getLogger("tessivar.pipeline").setLevel(logging.WARNING)
    with contextlib.redirect_stdout(io.StringIO()):  # what the tasks print in process
        cases = Cases()
    env = dict(os.environ, TESSIVAR_THREADS=args.threads)
    print(f"{args.requests} requests [valid, hostile, valid] on {len(cases.routes)} routes, "
          f"{args.clients} clients, {args.rounds} fresh servers of {args.workers} worker(s), "
          f"TESSIVAR_THREADS={args.threads}")
    print(f"{'round':>5} {'requests':>8} {'wrong':>6} {'req/s':>7}")
    per_round = -(-args.requests // args.rounds)
    total, wrong = 0, []
    for r in range(args.rounds):
        count = min(per_round, args.requests - total)
        # Every client on one address, as behind a proxy: no share per client.
        proc, base = start_service("--workers", str(args.workers), "--max-requests-per-client",
                                   "0", env=env)
        try:
            began = time.perf_counter()
            checked, found = fire(base, cases, count, args.clients, start=total)
            elapsed = time.perf_counter() - began
        finally:
            stop(proc)
        total += checked
        wrong += found
        print(f"{r:>5} {checked:>8} {len(found):>6} {checked / elapsed:>7.1f}")
    print(f"total: {total} requests, {len(wrong)} wrong entries")
    for text in wrong[:20]:
        print(" ", text)


if __name__ == "__main__":
    main()
