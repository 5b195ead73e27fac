"""Shares of the qubit pool between calls, both ways, in process.

A large call (LARGE qubits) beside CLIENTS threads that keep making small calls (6 qubits), and
a small call beside CLIENTS large calls, on a pool of TESSIVAR_THREADS (default 2) threads. The
qubits sleep QUBIT seconds: a thread of the pool held as the core's work holds it, without
the GIL, so the table shows the pool's turns and nothing else. Prints, per number of clients,
the part of the pool's threads the large call had while it ran against its fair part
(1 / (clients + 1)), and the small call's time against its time alone and its fair time.

Prints only; asserts nothing. Usage: python -m bench.pool_shares [LARGE [QUBIT]]
(from the repository root; PYTHONPATH=python for a development build)
"""
import os
import sys
import threading
import time

from tessivar import _parallel

SMALL = 6


def timed(qubits, seconds):
    start = time.perf_counter()
    _parallel.map_qubits(time.sleep, [seconds] * qubits)
    return time.perf_counter() - start


def large_share(large, qubit, threads, window):
    """The part of the pool's threads a large call's qubits held over at most ``window``
    seconds (a call starved by the others never ends while they go on)."""
    ran = []

    def counted(seconds):
        time.sleep(seconds)
        ran.append(seconds)

    call = threading.Thread(target=_parallel.map_qubits, args=(counted, [qubit] * large))
    start = time.perf_counter()
    call.start()
    call.join(window)
    took = time.perf_counter() - start
    return (len(ran) - 1) * qubit / (threads * took), took, call


def beside(clients, make_call, measure):
    """``measure()`` while ``clients`` threads keep running ``make_call()``."""
    stop = threading.Event()

    def client():
        while not stop.is_set():
            make_call()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    try:
        return measure()
    finally:
        stop.set()
        for t in threads:
            t.join()


def main(large=400, qubit=0.005):
    _parallel.SHORT_QUBIT = 0.0
    threads = _parallel.thread_count()
    # The first qubit of a call runs on its caller, the others on the pool.
    alone = timed(large, qubit)
    small_alone = timed(SMALL, qubit)
    print(f"pool of {threads} threads, qubits of {qubit * 1e3:g} ms; a large call of {large} "
          f"qubits alone {alone:.2f} s, a small call of {SMALL} alone {small_alone * 1e3:.0f} ms")
    print("clients | large call beside small ones: pool share (fair), time / fair time"
          " | small call beside large ones: time (x alone, x fair)")
    for clients in (2, 4, 8, 16):
        fair_share = 1 / (clients + 1)
        window = 5 * alone / fair_share
        share, took, call = beside(clients, lambda: timed(SMALL, qubit),
                                   lambda: large_share(large, qubit, threads, window))
        call.join()
        small = beside(clients, lambda: timed(large, qubit), lambda: timed(SMALL, qubit))
        fair_small = qubit + (SMALL - 1) * qubit * (clients + 1) / threads
        slower = took / (alone * (clients + 1))
        print(f"{clients:>7} | {share:>6.0%} ({fair_share:.0%}) {slower:>24.2f}"
              f" | {small * 1e3:>6.0f} ms ({small / small_alone:.1f}x, {small / fair_small:.2f}x)")


if __name__ == "__main__":
    os.environ.setdefault(_parallel.THREADS_ENV, "2")
    main(*(t(a) for t, a in zip((int, float), sys.argv[1:])))
