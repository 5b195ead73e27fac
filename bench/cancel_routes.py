"""How a stopping or overloaded task service answers files whose analysis it must cut short.

0. Per route, in this process: the heavy file's analysis run to its end, then cancelled once a
   third of that run's processor time is spent; prints the run's seconds and the milliseconds
   from the cancel to the end of the analysis, against the goal of 100 ms (the tests bound
   the work after a cancel by a share of the run's own, which holds on any machine).
1. Per route: a server (`--graceful-timeout 0.2`) analyses a request of several copies of a
   heavy file of that route (tests/heavy_files.py); SIGTERM arrives while they are analysed.
   Prints what the files got (those done before the timeout succeed, the others must be
   "analysis cancelled") and the seconds from the end of the graceful timeout to the answer.
2. Twelve Rabi files of a prime length (20,011 points) posted at once to a server with a 3 s
   budget per file, then a T1 file one second after their budget: prints what the Rabi files
   got, and the T1 file's entry and answer time.

Prints only; asserts nothing. Usage: python -m bench.cancel_routes [route ...]
(from the repository root; PYTHONPATH=python for a development build)
"""
import contextlib
import io
import os
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import numpy as np

from bench.load import t1_file
from bench.serving import start_service
from tests.heavy_files import HEAVY, rabi

GRACEFUL = 0.2
STOP_GOAL = 0.1  # seconds from a cancel to the end of the analysis


def post(base, route, files):
    parts = [("files", (name, content, "application/octet-stream")) for name, content in files]
    response = httpx.post(f"{base}/orrel/{route}", files=parts, timeout=120)
    at = time.monotonic()  # before the answer is parsed: large answers take a while
    return response.json()["results"], at


def stopped(route, content):
    """What a request of several copies of the heavy file got when SIGTERM came during its
    analysis: a summary of its entries, and the seconds from the timeout to the answer."""
    copies = 3 if len(content) > 16 << 20 else 6 if len(content) > 2 << 20 else 10
    proc, base = start_service("--graceful-timeout", str(GRACEFUL))
    with ThreadPoolExecutor(1) as pool:
        answer = pool.submit(post, base, route, [(f"{route}-{i}.npy", content)
                                                 for i in range(copies)])
        time.sleep(0.3 + 0.005 * copies * (len(content) >> 20))  # read, and analysis under way
        proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        try:
            entries, at = answer.result()
            texts = [e.get("error", e["status"]) for e in entries]
            text = f"{texts.count('success')} success, then " + ", ".join(
                f"{texts.count(t)} {t}" for t in dict.fromkeys(texts) if t != "success")
            if texts[:texts.count("success")] != ["success"] * texts.count("success"):
                text += " (a success after a failure)"
        except Exception as exc:  # cut off
            text, at = f"no answer: {type(exc).__name__}", time.monotonic()
    proc.wait(timeout=30)
    return text, at - signalled - GRACEFUL


def prime_rabi_then_t1():
    env = dict(os.environ, TESSIVAR_MAX_FILE_SECONDS="3")
    proc, base = start_service(env=env)
    rng = np.random.default_rng(1)
    files = [rabi(rng, qubits=1, n=20_011) for _ in range(12)]
    try:
        with ThreadPoolExecutor(12) as pool:
            start = time.monotonic()
            rabis = [pool.submit(post, base, "rabi", [("r.npy", f)]) for f in files]
            time.sleep(4.0)
            sent = time.monotonic()
            (t1,), at = post(base, "t1fit", [("t1.npy", t1_file(rng, 2))])
            got = [r.result()[0][0].get("error", "success") for r in rabis]
        print(f"12 prime-length Rabi files: {sorted(set(got))} within "
              f"{max(r.result()[1] for r in rabis) - start:.2f} s")
        print(f"T1 file posted 1 s past their budget: {t1['status']} in {at - sent:.3f} s")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def stops_in_process(routes):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    from tessivar import _core
    from tessivar._taskfile import decode_task_file
    from test_cancel_routes import CASES, analysing, cancelled_after

    print(f"{'route':14s} {'run s':>7s} {'stop ms':>8s}  within {STOP_GOAL * 1000:.0f} ms")
    for route, pipeline, build, call in CASES:
        if routes and route not in routes:
            continue
        data = decode_task_file(HEAVY[route](np.random.default_rng(5)))

        def analyse(d):
            return pipeline(**build).run(d, **call)

        with contextlib.redirect_stdout(io.StringIO()):  # the routes' own lines
            start, work = time.monotonic(), time.process_time()
            thread, _ = analysing(_core.cancel.Token(), analyse, data)
            thread.join()
            run, work = time.monotonic() - start, time.process_time() - work
            token = _core.cancel.Token()
            thread, outcome = analysing(token, analyse, data)
            cancelled_after(thread, token, work / 3)
            cancelled = time.monotonic()
            thread.join()
        stop = outcome["at"] - cancelled
        ended = "" if isinstance(outcome["value"], _core.cancel.Cancelled) else "  (not cancelled)"
        print(f"{route:14s} {run:7.3f} {stop * 1000:8.1f}  {'yes' if stop < STOP_GOAL else 'NO'}{ended}",
              flush=True)


def main(routes):
    stops_in_process(routes)
    rng = np.random.default_rng(7)
    print(f"{'route':14s} {'entries':42s} {'answered s after the timeout':>28s}")
    for route in routes or HEAVY:
        text, late = stopped(route, HEAVY[route](rng))
        print(f"{route:14s} {text:42s} {late:28.3f}", flush=True)
    if not routes:
        prime_rabi_then_t1()


if __name__ == "__main__":
    main(sys.argv[1:])
