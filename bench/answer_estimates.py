"""What each task route is charged for a file before its analysis, against what it writes.

Runs the real route handlers in process under the default budgets (or those given by the
environment) on ordinary files of every route, small to large, and on files that make many
features (a dip every 6 points of a multi-dip sweep, a flux map with a line every 8 points).
Prints per file: the upload's size, the entry's status (or the start of its error), the
estimated text of the answer (JSON entry and "results:" line), the text really written, their
ratio, and the working memory charged beside it (where the installed package counts one).
Runs as well against an older install of the package, so the two tables can be compared.
Prints only; asserts nothing.

Usage: python -m bench.answer_estimates [--only ROUTE ...] [--size small|medium|large ...]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import asyncio
import contextlib
import io
import json
import logging
import time

import numpy as np

from tessivar import _answer_size, pipeline
from tessivar._taskfile import decode_task_file
from tessivar_serving.api.qubit import orrelv2

from bench.load import saved

RNG = np.random.default_rng(7)


def sweeps(n, qubits, centres=(6.05e9,), width=2e6):
    f = np.linspace(6.0e9, 6.1e9, n)
    out = {}
    for i in range(qubits):
        s21 = np.ones(n, dtype=complex)
        for f0 in centres:
            s21 *= 1 - 0.9 / (1 + 2j * (f - f0) / width)
        out[f"Q{i}"] = [f, np.abs(s21) + RNG.normal(0, 0.005, n), np.angle(s21) + RNG.normal(0, 0.005, n)]
    return out


def dense_dips(n, qubits, every=6):
    f = np.linspace(6.0e9, 6.1e9, n)
    s21 = np.ones(n, dtype=complex)
    for f0 in f[every // 2::every]:
        s21 *= 1 - 0.9 / (1 + 2j * (f - f0) / ((f[1] - f[0]) * 0.8))
    record = [f, np.abs(s21) + RNG.normal(0, 0.002, n), np.angle(s21)]
    return {f"Q{i}": record for i in range(qubits)}


def curves(n, qubits, shape, span=1.0):
    x = np.linspace(0.0, span, n)
    return {f"Q{i}": [x, shape(x / span) + RNG.normal(0, 0.01, n)] for i in range(qubits)}


def transmission(bias, freq, lines_every=None):
    volt = np.linspace(5.9e9, 6.1e9, freq)
    flux = np.linspace(-0.5, 0.5, bias)
    if lines_every:
        offset = (np.arange(freq) - lines_every // 2) % lines_every
        s = np.tile(1 - 0.9 * np.exp(-np.minimum(offset, lines_every - offset) ** 2 / 2), (bias, 1))
    else:
        track = 6.0e9 + 2e7 * np.sin(6 * flux + 0.3)
        s = 1 - 0.8 * np.exp(-(((volt[None, :] - track[:, None]) / 3e6) ** 2))
    return {"Q0": [volt, flux, s + RNG.normal(0, 0.02, s.shape)]}


def spectroscopy(freq, bias):
    f = np.linspace(4e9, 5e9, freq)
    volt = np.linspace(-0.5, 0.5, bias)
    track = 4.5e9 + 1e8 * np.sin(6 * volt + 0.3)
    s = np.exp(-(((f[:, None] - track[None, :]) / 1.2e7) ** 2))
    return {"Q0": [(s + RNG.normal(0, 0.05, s.shape)) * np.exp(0.7j), volt, f]}


def power(powers, freq, qubits=1):
    f = np.linspace(6.0e9, 6.01e9, freq)
    p = np.linspace(0.01, 1.0, powers)
    dip = 100 * (1 - 0.9 / (1 + 2j * (f - f[freq // 2]) / (4 * (f[1] - f[0]))))
    return {f"Q{i}": [f, p, np.tile(dip, (powers, 1)) + RNG.normal(0, 1, (powers, freq))]
            for i in range(qubits)}


def shots(n, qubits):
    out = {}
    for i in range(qubits):
        s0 = RNG.normal(0, 1, n) + 1j * RNG.normal(0, 1, n)
        out[f"Q{i}"] = [s0, s0 + 3]
    return out


def common(n, qubits, sign):
    x = np.linspace(0.0, 1.0, n)
    rows = np.array([0.5 + sign * 0.4 * np.cos(2 * np.pi * f * (x - 0.4)) for f in (1.0, 1.5, 2.0)])
    return {f"Q{i}": (rows + RNG.normal(0, 0.02, rows.shape), x) for i in range(qubits)}


def drag(n, qubits):
    x = np.linspace(-1, 1, n)
    return {f"Q{i}": (x, np.array([0.6 - 0.8 * x + RNG.normal(0, 0.01, n),
                                   0.6 + 0.5 * x + RNG.normal(0, 0.01, n)]))
            for i in range(qubits)}


def rb(qubits):
    x = np.array([1, 5, 10, 20, 50, 100, 150, 200, 300, 400.0])
    return {f"Q{i}": [x, (0.45 * 0.99**x + 0.5 + RNG.normal(0, 0.005, x.size))[None, :]]
            for i in range(qubits)}


def decay(x):
    return 0.95 * np.exp(-x / 0.25) + 0.05


def oscillation(x):
    return 0.45 * np.exp(-x / 2) * np.cos(2 * np.pi * 4 * x + np.pi) + 0.5


def ramsey(x):
    return 0.45 * np.exp(-((x / 0.4) ** 2)) * np.cos(2 * np.pi * 10 * x) + 0.5


def lorentzians(x):
    return sum(h * 0.004**2 / ((x - c) ** 2 + 0.004**2) for c, h in ((0.3, 1.0), (0.6, 0.5)))


# (route, size, name, image maker)
CASES = [
    ("s21peak", "small", "201 pts x 3", lambda: sweeps(201, 3)),
    ("s21peak", "medium", "2001 pts x 20", lambda: sweeps(2001, 20)),
    ("s21peak", "large", "20001 pts x 50", lambda: sweeps(20001, 50)),
    ("s21peakmulti", "small", "401 pts x 3", lambda: sweeps(401, 3, (6.03e9, 6.07e9))),
    ("s21peakmulti", "medium", "4001 pts x 20", lambda: sweeps(4001, 20, (6.02e9, 6.05e9, 6.08e9))),
    ("s21peakmulti", "large", "20001 pts x 50", lambda: sweeps(20001, 50, (6.02e9, 6.05e9, 6.08e9))),
    ("s21peakmulti", "many", "dip every 6 of 20001 pts x 40", lambda: dense_dips(20001, 40)),
    ("s21vflux", "small", "41x121 map", lambda: transmission(41, 121)),
    ("s21vflux", "medium", "301x801 map", lambda: transmission(301, 801)),
    ("s21vflux", "large", "1500x2000 map", lambda: transmission(1500, 2000)),
    ("s21vflux", "large", "1000x4000 map", lambda: transmission(1000, 4000)),
    ("s21vflux", "many", "line every 8 of 241, 401 bias", lambda: transmission(401, 241, 8)),
    ("singleshot", "small", "2000 shots x 2", lambda: shots(2000, 2)),
    ("singleshot", "medium", "20000 shots x 8", lambda: shots(20000, 8)),
    ("singleshot", "large", "200000 shots x 4", lambda: shots(200_000, 4)),
    ("rabicos", "small", "101 pts x 3", lambda: curves(101, 3, oscillation)),
    ("rabicos", "medium", "1001 pts x 50", lambda: curves(1001, 50, oscillation)),
    ("rabicos", "large", "10001 pts x 100", lambda: curves(10001, 100, oscillation)),
    ("spectrum", "small", "500 pts x 2", lambda: curves(500, 2, lorentzians)),
    ("spectrum", "medium", "10000 pts x 10", lambda: curves(10_000, 10, lorentzians)),
    ("spectrum", "large", "100000 pts x 2", lambda: curves(100_000, 2, lorentzians)),
    ("rabi", "small", "101 pts x 3", lambda: curves(101, 3, oscillation)),
    ("rabi", "medium", "1001 pts x 50", lambda: curves(1001, 50, oscillation)),
    ("rabi", "large", "10007 pts x 50", lambda: curves(10007, 50, oscillation)),
    ("ramsy", "small", "101 pts x 3", lambda: curves(101, 3, oscillation)),
    ("ramsy", "medium", "1001 pts x 50", lambda: curves(1001, 50, oscillation)),
    ("ramsy", "large", "10007 pts x 50", lambda: curves(10007, 50, oscillation)),
    ("t1fit", "small", "61 pts x 20", lambda: curves(61, 20, decay, 6e4)),
    ("t1fit", "medium", "13 pts x 2500", lambda: curves(13, 2500, decay, 6e4)),
    ("t1fit", "large", "2001 pts x 100", lambda: curves(2001, 100, decay, 6e4)),
    ("t2fit", "small", "101 pts x 3", lambda: curves(101, 3, ramsey)),
    ("t2fit", "medium", "1001 pts x 50", lambda: curves(1001, 50, ramsey)),
    ("t2fit", "large", "10007 pts x 20", lambda: curves(10007, 20, ramsey)),
    ("optpipulse", "small", "51 pts x 3", lambda: common(51, 3, 1)),
    ("optpipulse", "medium", "501 pts x 20", lambda: common(501, 20, 1)),
    ("optpipulse", "large", "5003 pts x 50", lambda: common(5003, 50, 1)),
    ("delta", "small", "51 pts x 3", lambda: common(51, 3, -1)),
    ("delta", "medium", "501 pts x 20", lambda: common(501, 20, -1)),
    ("delta", "large", "5003 pts x 50", lambda: common(5003, 50, -1)),
    ("spectrum2d", "small", "61x81 map x 1", lambda: spectroscopy(61, 81)),
    ("spectrum2d", "medium", "500x500 map", lambda: spectroscopy(500, 500)),
    ("spectrum2d", "large", "2000x2000 map", lambda: spectroscopy(2000, 2000)),
    ("powershift", "small", "21x201 map x 3", lambda: power(21, 201, 3)),
    ("powershift", "medium", "300x1000 map", lambda: power(300, 1000)),
    ("powershift", "large", "1500x2000 map", lambda: power(1500, 2000)),
    ("drag", "small", "41 pts x 3", lambda: drag(41, 3)),
    ("drag", "medium", "101 pts x 50", lambda: drag(101, 50)),
    ("drag", "large", "1001 pts x 100", lambda: drag(1001, 100)),
    ("rbfit", "small", "3 qubits", lambda: rb(3)),
    ("rbfit", "medium", "100 qubits", lambda: rb(100)),
    ("rbfit", "large", "1000 qubits", lambda: rb(1000)),
]


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.setFormatter(pipeline.formatter)
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


def written(route, content):
    """The route's entry for one upload, the text it wrote (JSON entry and "results:" line) and
    the seconds it took."""
    lines = _Lines()
    pipeline.logger.addHandler(lines)
    try:
        file = _Upload(content)
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            answer = asyncio.run(getattr(orrelv2, route)([file], route))
        seconds = time.perf_counter() - start
    finally:
        pipeline.logger.removeHandler(lines)
    [entry] = answer["results"]
    text = len(json.dumps(entry, ensure_ascii=False, separators=(",", ":")).encode())
    text += sum(len(line.split("] - ", 1)[1].encode()) for line in lines.lines
                if "] - results:" in line)
    return entry, text, seconds


class _Upload:
    """What the file loop reads of an upload: its name and its bytes."""

    filename = "a.npy"

    def __init__(self, content):
        self.content = content

    async def read(self):
        return self.content


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="*", help="routes to run (default: all)")
    parser.add_argument("--size", nargs="*", help="sizes to run: small, medium, large, many")
    args = parser.parse_args()
    working_memory = getattr(_answer_size, "working_memory", None)
    print(f"{'route':13s} {'file':32s} {'MB':>7s} {'estimate':>11s} {'written':>11s} "
          f"{'ratio':>7s} {'working':>9s} {'s':>6s}  outcome")
    for route, size, name, image in CASES:
        if (args.only and route not in args.only) or (args.size and size not in args.size):
            continue
        content = saved({"image": image()})
        value = decode_task_file(content, max_bytes=1 << 62).item()
        estimate = _answer_size.answer_text(route, value)
        working = working_memory(route, value) if working_memory else None
        del value
        entry, text, seconds = written(route, content)
        outcome = "success" if entry["status"] == "success" else entry["error"][:70]
        shown = "-" if working is None else f"{working / 2**20:7.1f}M"
        print(f"{route:13s} {name:32s} {len(content) / 1e6:7.2f} {estimate:11d} {text:11d} "
              f"{estimate / text:7.2f} {shown:>9s} {seconds:6.2f}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
