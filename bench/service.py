"""The task service against its own pipelines and the SciPy way, and its three speed goals.

Starts the service (`brenmoor run`, one worker) on a free loopback port and, on a 100-qubit
T1 file and a 100-qubit Rabi file, prints:

- per qubit: the HTTP request (upload, decoding, JSON included) and the pipeline in process,
  timed turn about, and the same workers driving the SciPy reference fitters of ``scipy_kit``
  (on a sample of the qubits, since they take seconds per Rabi curve);
- encoding: HTTP time minus in-process time, as a share of the in-process time (goal: at most
  25% for the T1 file), and as a share of the one-thread pipeline;
- a responsive loop: the slowest answer of GET /orrel/1 while the Rabi file is analysed
  (goal: within 100 ms);
- parallel fits: the Rabi pipeline with one thread (TESSIVAR_THREADS=1) against the pool
  sized to the machine (goal: at least min(4, cores/2) times faster).

Imports the installed package. Prints only; asserts nothing.

Usage (after `make test`): .venv/bin/python -m bench.service [--qubits 100] [--reference-qubits 5] [--repeat 7]
"""

import argparse
import io
import os
import statistics
import threading
import time
import warnings

import httpx
import numpy as np

from bench import scipy_kit
from bench.serving import start_service, stop
from tessivar import _parallel
from tessivar._taskfile import decode_task_file
from tessivar.task.rabi import RabiFitPipeline
from tessivar.task.t1 import T1FitPipeline


def t1_image(rng, qubits):
    x = np.linspace(0, 60_000, 61)
    return {f"Q{i}": [x, 0.95 * np.exp(-x / rng.uniform(8e3, 2e4)) + rng.normal(0, 0.01, x.size)]
            for i in range(qubits)}


def rabi_image(rng, qubits):
    x = np.linspace(0, 1000, 101)
    image = {}
    for i in range(qubits):
        w = rng.uniform(0.003, 0.006)
        y = 0.45 * np.exp(-x / 2000) * np.cos(2 * np.pi * w * x + np.pi) + 0.5
        image[f"Q{i}"] = [x, y + rng.normal(0, 0.01, x.size)]
    return image


def npy(image):
    buf = io.BytesIO()
    np.save(buf, np.array({"image": image}, dtype=object), allow_pickle=True)
    return buf.getvalue()


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        out, t = timed(fn)
        times.append(t)
    return out, statistics.median(times)


def reference(pipeline_cls, fitter, image):
    """The same worker steps with the SciPy fitter in place of the compiled one."""
    pipeline = pipeline_cls()
    pipeline.fitter.fitter = fitter
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return pipeline.run({"image": image})


def post(client, route, content):
    """The request alone; the answer is read afterwards with ``first_entry``."""
    return client.post(f"/orrel/{route}", files=[("files", ("bench.npy", content))])


def first_entry(response):
    return response.json()["results"][0]


def with_threads(threads, fn):
    saved = os.environ.get(_parallel.THREADS_ENV)
    os.environ[_parallel.THREADS_ENV] = str(threads)
    try:
        return fn()
    finally:
        if saved is None:
            del os.environ[_parallel.THREADS_ENV]
        else:
            os.environ[_parallel.THREADS_ENV] = saved


def get_latencies(base, busy):
    """Answer times of GET /orrel/1, asked one after another while ``busy`` is set."""
    latencies = []
    with httpx.Client(base_url=base, timeout=60) as client:
        while busy.is_set():
            _, t = timed(lambda: client.get("/orrel/1"))
            if busy.is_set():
                latencies.append(t)
            time.sleep(0.01)
    return latencies


def alternating(first, second, repeat):
    """Medians of ``first`` and ``second`` timed turn about, so that a machine that slows
    down or speeds up meanwhile weighs on both alike; with the last result of ``first``."""
    times_first, times_second = [], []
    for _ in range(repeat):
        out, t = timed(first)
        times_first.append(t)
        times_second.append(timed(second)[1])
    return out, statistics.median(times_first), statistics.median(times_second)


def per_qubit_table(client, cases, args):
    print(f"{'route':<7} {'qubits':>6} {'HTTP ms/q':>10} {'in-proc ms/q':>13} "
          f"{'SciPy ms/q':>11} {'SciPy/HTTP':>11} {'SciPy/in-proc':>14} {'ok':>4}")
    figures = {}
    for route, cls, scipy_fitter, image in cases:
        content = npy(image)
        data = decode_task_file(content)
        response, t_http, t_inproc = alternating(
            lambda: post(client, route, content), lambda: cls().run(data, single=False), args.repeat)
        entry = first_entry(response)
        ok = entry["status"] == "success" and len(entry["params_list"]) == len(image)
        sample = dict(list(image.items())[: args.reference_qubits])
        _, t_ref = timed(lambda: reference(cls, scipy_fitter, sample))
        n = len(image)
        http_q, inproc_q, ref_q = t_http / n, t_inproc / n, t_ref / len(sample)
        print(f"{route:<7} {n:>6} {1e3 * http_q:>10.3f} {1e3 * inproc_q:>13.3f} "
              f"{1e3 * ref_q:>11.1f} {ref_q / http_q:>10.1f}x {ref_q / inproc_q:>13.1f}x "
              f"{'yes' if ok else 'NO':>4}")
        figures[route] = (t_http, t_inproc)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=100)
    parser.add_argument("--reference-qubits", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    t1, rabi = t1_image(rng, args.qubits), rabi_image(rng, args.qubits)
    cases = [
        ("t1fit", T1FitPipeline, scipy_kit.T1_Fit(b_lim=1.0), t1),
        ("rabi", RabiFitPipeline, scipy_kit.Rabi_Fit(), rabi),
    ]
    threads = _parallel.thread_count()
    proc, base = start_service()
    try:
        with httpx.Client(base_url=base, timeout=600) as client:
            figures = per_qubit_table(client, cases, args)

            # A responsive loop: the test route asked all through a Rabi request.
            busy = threading.Event()
            busy.set()
            latencies = []
            asker = threading.Thread(target=lambda: latencies.extend(get_latencies(base, busy)))
            asker.start()
            _, t_rabi_http = timed(lambda: post(client, "rabi", npy(rabi)))
            busy.clear()
            asker.join()
    finally:
        stop(proc)

    t1_data = decode_task_file(npy(t1))
    _, t1_serial = median_time(
        lambda: with_threads(1, lambda: T1FitPipeline().run(t1_data, single=False)), args.repeat)
    data = decode_task_file(npy(rabi))
    _, t_serial = timed(lambda: with_threads(1, lambda: RabiFitPipeline().run(data)))
    _, t_parallel = timed(lambda: RabiFitPipeline().run(data))

    print()
    print(f"goals ({os.cpu_count()} processors, pool of {threads} threads)")
    t_http, t_inproc = figures["t1fit"]
    share = (t_http - t_inproc) / t_inproc
    print(f"  encoding   T1 file: HTTP {1e3 * t_http:.1f} ms, in process {1e3 * t_inproc:.1f} ms, "
          f"overhead {1e3 * (t_http - t_inproc):.1f} ms = {100 * share:.0f}% of in-process (goal <= 25%) "
          f"{'met' if share <= 0.25 else 'NOT met'}; "
          f"{100 * (t_http - t_inproc) / t1_serial:.0f}% of the one-thread pipeline "
          f"({1e3 * t1_serial:.1f} ms)")
    worst = max(latencies) if latencies else float("nan")
    print(f"  responsive GET /orrel/1 during a {1e3 * t_rabi_http:.0f} ms Rabi request: "
          f"{len(latencies)} answers, slowest {1e3 * worst:.1f} ms (goal <= 100 ms) "
          f"{'met' if latencies and worst <= 0.1 else 'NOT met'}")
    speedup = t_serial / t_parallel
    goal = min(4, (os.cpu_count() or 1) / 2)
    print(f"  parallel   Rabi file: one thread {1e3 * t_serial:.0f} ms, pool {1e3 * t_parallel:.0f} ms, "
          f"{speedup:.1f}x (goal >= {goal:g}x) {'met' if speedup >= goal else 'NOT met'}")


if __name__ == "__main__":
    main()
