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

from tessivar import _answer_size, pipeline
from tessivar._taskfile import decode_task_file
from tessivar_serving.api.qubit import orrelv2

from bench.load import saved
from tests.ordinary_files import (common, curves, decay, dense_dips, dips, drag, lines_map,
                                  lorentzians, oscillation, power_map, ramsey, rb, shots,
                                  spectroscopy_map, transmission_map)

# (route, size, name, image maker)
CASES = [
    ("s21peak", "small", "201 pts x 3", lambda: dips(201, 3, (6.05e9,))),
    ("s21peak", "medium", "2001 pts x 20", lambda: dips(2001, 20, (6.05e9,))),
    ("s21peak", "large", "20001 pts x 50", lambda: dips(20001, 50, (6.05e9,))),
    ("s21peakmulti", "small", "401 pts x 3", lambda: dips(401, 3, (6.03e9, 6.07e9))),
    ("s21peakmulti", "medium", "4001 pts x 20", lambda: dips(4001, 20, (6.02e9, 6.05e9, 6.08e9))),
    ("s21peakmulti", "large", "20001 pts x 50",
     lambda: dips(20001, 50, (6.02e9, 6.05e9, 6.08e9))),
    ("s21peakmulti", "many", "dip every 6 of 20001 pts x 40", lambda: dense_dips(20001, 40)),
    ("s21vflux", "small", "41x121 map", lambda: transmission_map(41, 121)),
    ("s21vflux", "medium", "301x801 map", lambda: transmission_map(301, 801)),
    ("s21vflux", "large", "1500x2000 map", lambda: transmission_map(1500, 2000)),
    ("s21vflux", "large", "1000x4000 map", lambda: transmission_map(1000, 4000)),
    ("s21vflux", "large", "2808x5616 map", lambda: transmission_map(2808, 5616)),
    ("s21vflux", "many", "line every 8 of 241, 401 bias", lambda: lines_map(401, 241)),
    ("singleshot", "small", "2000 shots x 2", lambda: shots(2000, 2)),
    ("singleshot", "medium", "20000 shots x 8", lambda: shots(20000, 8)),
    ("singleshot", "large", "200000 shots x 4", lambda: shots(200_000, 4)),
    ("rabicos", "small", "101 pts x 3", lambda: curves(101, 3, oscillation)),
    ("rabicos", "medium", "1001 pts x 20", lambda: curves(1001, 20, oscillation)),
    ("rabicos", "large", "5003 pts x 4", lambda: curves(5003, 4, oscillation)),
    ("spectrum", "small", "500 pts x 2", lambda: curves(500, 2, lorentzians)),
    ("spectrum", "medium", "10000 pts x 10", lambda: curves(10_000, 10, lorentzians)),
    ("spectrum", "large", "100000 pts x 2", lambda: curves(100_000, 2, lorentzians)),
    ("rabi", "small", "101 pts x 3", lambda: curves(101, 3, oscillation)),
    ("rabi", "medium", "501 pts x 20", lambda: curves(501, 20, oscillation)),
    ("rabi", "large", "2003 pts x 4", lambda: curves(2003, 4, oscillation)),
    ("ramsy", "small", "101 pts x 3", lambda: curves(101, 3, oscillation)),
    ("ramsy", "medium", "501 pts x 20", lambda: curves(501, 20, oscillation)),
    ("ramsy", "large", "2003 pts x 4", lambda: curves(2003, 4, oscillation)),
    ("t1fit", "small", "61 pts x 20", lambda: curves(61, 20, decay, 6e4)),
    ("t1fit", "medium", "13 pts x 2500", lambda: curves(13, 2500, decay, 6e4)),
    ("t1fit", "large", "2001 pts x 100", lambda: curves(2001, 100, decay, 6e4)),
    ("t2fit", "small", "101 pts x 3", lambda: curves(101, 3, ramsey)),
    ("t2fit", "medium", "501 pts x 20", lambda: curves(501, 20, ramsey)),
    ("t2fit", "large", "2003 pts x 4", lambda: curves(2003, 4, ramsey)),
    ("optpipulse", "small", "51 pts x 3", lambda: common(51, 3, 1)),
    ("optpipulse", "medium", "501 pts x 20", lambda: common(501, 20, 1)),
    ("optpipulse", "large", "5003 pts x 50", lambda: common(5003, 50, 1)),
    ("delta", "small", "51 pts x 3", lambda: common(51, 3, -1)),
    ("delta", "medium", "501 pts x 20", lambda: common(501, 20, -1)),
    ("delta", "large", "5003 pts x 50", lambda: common(5003, 50, -1)),
    ("spectrum2d", "small", "61x81 map x 1", lambda: spectroscopy_map(61, 81)),
    ("spectrum2d", "medium", "500x500 map", lambda: spectroscopy_map(500, 500)),
    ("spectrum2d", "large", "2000x2000 map", lambda: spectroscopy_map(2000, 2000)),
    ("powershift", "small", "21x201 map x 3", lambda: power_map(21, 201, 3)),
    ("powershift", "medium", "300x1000 map", lambda: power_map(300, 1000)),
    ("powershift", "large", "1500x2000 map", lambda: power_map(1500, 2000)),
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
