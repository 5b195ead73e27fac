"""Heavy files within the limits and past them: how long each takes, what it answers, how much
the server grows, and how long GET /orrel/1 waits meanwhile.

Starts the service (`brenmoor run`, one worker, afresh for each case) on a free loopback port
with `--max-file-seconds` (default 20) and posts each case alone while a second client asks
GET /orrel/1 every 20 ms; prints per case the seconds to the answer, the entry's status or
error, the growth of the server's peak resident memory and the longest wait for GET /orrel/1.
The cases: the 10**6-shot single-shot file, DRAG records shared by 1500 and by 400,000 qubits,
100 T1 qubits sharing one curve of 24,990 points, a 1 M-sample spectrum and a 10**5-point T2 file
(both run into the time budget), ten million empty rows, a hash bomb and 10 MB of empty sets;
ten DRAG files of 1000 qubits sharing one record in one request (the request's byte budget) and
eight of 220 qubits (just within it);
and ordinary large files that must be analysed under the default budgets: a 2000x2000
spectroscopy map, a 1500x2000 transmission flux map, a 1500x2000 complex power-shift map and a
T1 file of 2,500 qubits of 13 points. A case of several files prints each file's outcome.
Prints only; asserts nothing.

Usage: python -m bench.budgets [--max-file-seconds 20] [--log-level info] [--only NAME ...]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import io
import threading
import time

import httpx
import numpy as np

from bench.load import hostile_files, saved
from bench.serving import start_service, stop


def cases():
    rng = np.random.default_rng(5)
    shots = 10**6
    s0 = rng.normal(0, 1, shots) + 1j * rng.normal(0, 1, shots)
    x41 = np.linspace(-1, 1, 41)
    drag = [x41, np.vstack([np.cos(3 * x41), np.cos(3 * x41 + 0.5)])]
    x_t1 = np.linspace(0, 100e3, 24_990)
    t1 = [x_t1, np.exp(-x_t1 / 20e3) + rng.normal(0, 0.01, x_t1.size)]
    f = np.linspace(4e9, 5e9, 10**6)
    x_t2 = np.linspace(0, 50e3, 10**5)
    hostile = dict(hostile_files())
    drag_file = saved({"image": {f"Q{i}": drag for i in range(1000)}})
    return {
        "singleshot 10**6 shots": ("singleshot", saved({"image": {"Q0": [s0, s0 + 3]}})),
        "drag shared by 1500": ("drag", saved({"image": {f"Q{i}": drag for i in range(1500)}})),
        "drag shared by 400000": ("drag", saved({"image": {f"Q{i}": drag for i in range(400_000)}})),
        "t1 100 qubits sharing a curve": ("t1fit", saved({"image": {f"Q{i}": t1 for i in range(100)}})),
        "spectrum 1M samples": ("spectrum", saved({"image": {"Q0": [f, rng.random(f.size)]}})),
        "t2 10**5 points": ("t2fit", saved({"image": {"Q0": [x_t2, np.exp(-x_t2 / 2e4) * np.cos(x_t2 / 1e3)]}})),
        "ten million empty rows": ("drag", hostile["rows.npy"]),
        "hash bomb": ("t1fit", hostile["hash.npy"]),
        "empty sets": ("t1fit", hostile["sets.npy"]),
        "ten drag files of 1000 qubits": ("drag", [drag_file] * 10),
        "eight drag files of 220 qubits": ("drag", [saved({"image": {f"Q{i}": drag for i in range(220)}})] * 8),
        **ordinary_files(rng),
    }


def ordinary_files(rng):
    """Large files of ordinary measurements."""
    freq = np.linspace(4e9, 5e9, 2000)
    bias = np.linspace(-0.5, 0.5, 2000)
    track = 4.5e9 + 1e8 * np.sin(6 * bias + 0.3)
    spectroscopy = np.exp(-(((freq[:, None] - track[None, :]) / 1.2e7) ** 2))
    spectroscopy = (spectroscopy + rng.normal(0, 0.05, spectroscopy.shape)).astype(np.float64)
    volt = np.linspace(5.9e9, 6.1e9, 2000)
    flux_bias = np.linspace(-0.5, 0.5, 1500)
    flux_track = 6.0e9 + 2e7 * np.sin(6 * flux_bias + 0.3)
    transmission = 1 - 0.8 * np.exp(-(((volt[None, :] - flux_track[:, None]) / 3e6) ** 2))
    transmission += rng.normal(0, 0.02, transmission.shape)
    pfreq = np.linspace(6.0e9, 6.01e9, 2000)
    power = np.linspace(0.01, 1.0, 1500)
    dip = 100 * (1 - 0.9 / (1 + 2j * (pfreq - pfreq[1000]) / (4 * (pfreq[1] - pfreq[0]))))
    shifted = np.tile(dip, (power.size, 1)) + rng.normal(0, 1, (power.size, pfreq.size))
    x = np.linspace(0, 60e3, 13)  # the fitter's smoothing needs more than 12 points
    t1 = {f"Q{i}": [x, 0.95 * np.exp(-x / 15e3) + rng.normal(0, 0.01, x.size)] for i in range(2500)}
    return {
        "spectrum2d 2000x2000 map": ("spectrum2d", saved({"image": {"Q0": [spectroscopy, bias, freq]}})),
        "s21vflux 1500x2000 map": ("s21vflux", saved({"image": {"Q0": [volt, flux_bias, transmission]}})),
        "powershift 1500x2000 complex map": ("powershift", saved({"image": {"Q0": [pfreq, power, shifted]}})),
        "t1 2500 qubits of 13 points": ("t1fit", saved({"image": t1})),
    }


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def longest_get_while(base, poster):
    """The longest wait for GET /orrel/1, asked every 20 ms while ``poster`` runs; joins it."""
    longest = 0.0
    with httpx.Client(base_url=base, timeout=3600) as client:
        while poster.is_alive():
            start = time.perf_counter()
            client.get("/orrel/1")
            longest = max(longest, time.perf_counter() - start)
            time.sleep(0.02)
    poster.join()
    return longest


def run_case(base, pid, route, content):
    answer = {}
    contents = content if isinstance(content, list) else [content]

    def post():
        start = time.perf_counter()
        response = httpx.post(f"{base}/orrel/{route}",
                              # a file object: sent 64 KiB at a time (see decode_bombs)
                              files=[("files", (f"f{i}.npy", io.BytesIO(c)))
                                     for i, c in enumerate(contents)],
                              timeout=3600)
        answer["seconds"] = time.perf_counter() - start
        answer["response"] = response  # read once the polling has stopped: parsing a large
        # answer here would hold this process's GIL and delay the poll, not the server

    before = peak_rss(pid)
    poster = threading.Thread(target=post)
    poster.start()
    longest = longest_get_while(base, poster)
    outcomes = [entry["status"] if entry["status"] == "success" else entry["error"][:90]
                for entry in answer["response"].json()["results"]]
    outcome = "; ".join(f"{n} x {o}" for o, n in _counted(outcomes))
    return answer["seconds"], outcome, peak_rss(pid) - before, longest


def _counted(items):
    counts = {}
    for item in items:
        counts[item] = counts.get(item, 0) + 1
    return counts.items()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-file-seconds", type=float, default=20.0)
    parser.add_argument("--log-level", default="warning",
                        help="the server's log level (at info it logs every file's results line)")
    parser.add_argument("--only", nargs="*", help="names of the cases to run (default: all)")
    args = parser.parse_args()
    for name, (route, content) in cases().items():
        if args.only and name not in args.only:
            continue
        # A fresh server per case, so that its peak memory is the case's own.
        proc, base = start_service("--max-file-seconds", str(args.max_file_seconds),
                                   "--log-level", args.log_level)
        try:
            seconds, outcome, growth, longest = run_case(base, proc.pid, route, content)
        finally:
            stop(proc)
        size = sum(map(len, content)) if isinstance(content, list) else len(content)
        print(f"{name:34s} {size / 1e6:6.1f} MB {seconds:7.2f} s  peak +{growth / 2**20:5.0f} MiB"
              f"  GET /orrel/1 <= {longest * 1e3:5.0f} ms  {outcome}", flush=True)


if __name__ == "__main__":
    main()
