"""Printing pools side by side: several threads each run the per-qubit pool over qubits that
print, while the main thread prints too.

Exits 0 when every caller got its answers and its own lines in qubit order, 1 when one did
not; a crash of the process shows as its signal. Standard output carries the printed lines
(send it to /dev/null or a pipe); the verdict goes to standard error.

Usage: TESSIVAR_THREADS=2 python scripts/print_pools.py [--callers 2] [--qubits 3]
       [--seconds 2]        (PYTHONPATH=python for a development build)
Acceptance: for i in $(seq 100); do ... >/dev/null || echo "run $i: $?"; done
"""

import argparse
import io
import sys
import threading
import time

from tessivar import _parallel


def qubit(caller, i, seconds=0.002):
    """Prints for `seconds`, one write per line so that lines of several threads stay whole."""
    lines, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        print(f"{caller} {i} {lines}\n", end="")
        lines += 1
    return i, lines


def run(callers, qubits, seconds):
    """Runs the callers for `seconds`; returns the problems found (an empty list when none)."""
    problems, expected = [], {c: [] for c in range(callers)}
    stop = threading.Event()

    def call(c):
        try:
            while not stop.is_set():
                answers = _parallel.map_qubits(qubit, [c] * qubits, range(qubits))
                if [i for i, _ in answers] != list(range(qubits)):
                    problems.append(f"caller {c}: answers {answers}")
                expected[c] += [f"{c} {i} {k}" for i, n in answers for k in range(n)]
        except Exception as exc:  # noqa: BLE001 - reported, the run fails
            problems.append(f"caller {c}: {exc!r}")

    threads = [threading.Thread(target=call, args=(c,)) for c in range(callers)]
    for t in threads:
        t.start()
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        print("main\n", end="")
    stop.set()
    for t in threads:
        t.join()
    return problems, expected


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--callers", type=int, default=2, help="threads running the pool")
    parser.add_argument("--qubits", type=int, default=3, help="qubits per call")
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    # The printed lines are read back from a capture of the standard output.
    capture = io.StringIO()
    real, sys.stdout = sys.stdout, capture
    try:
        problems, expected = run(args.callers, args.qubits, args.seconds)
    finally:
        sys.stdout = real
    printed = capture.getvalue().splitlines()
    for c, lines in expected.items():
        if [line for line in printed if line.startswith(f"{c} ")] != lines:
            problems.append(f"caller {c}: its lines are not in qubit order")
    real.write(capture.getvalue())
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{args.callers} callers x {args.qubits} qubits, {args.seconds} s: "
          f"{'failed' if problems else 'ok'}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
