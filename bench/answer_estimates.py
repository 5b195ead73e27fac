"""What each task route is charged for a file before its analysis, against what it writes.

Runs the real route handlers in process under the default budgets (or those given by the
environment) on ordinary files of every route, small to large, and on files that make many
features (a dip every 6 points of a multi-dip sweep, a flux map with a line every 8 points).
Prints per file: the upload's size, the entry's status (or the start of its error), the text
of the answer (JSON entry and "results:" line) charged as the answer is settled (its estimate
before the analysis and what the analysis found), the text really written, their ratio, and
the working memory charged beside it (where the installed package counts one).
Runs as well against an older install of the package, so the two tables can be compared.
Prints only; asserts nothing.

With --peaks, each file is analysed in a process of its own, under the heap settings of a
server process, and the table gives the most the file drew from the process's memory (its
decoded value, its analysis's working memory and its answer, with what the analysis found, as
each is held) beside the growth of the process's peak memory over the route's call, and their
ratio (a refused file drew what its unpickling makes at most). The
"largest" and "prime" sizes are the largest honest files of each route that an earlier build
analysed or refused at default settings, and rows of prime lengths.

Usage: python -m bench.answer_estimates [--only ROUTE ...] [--size small|medium|large ...]
       [--peaks]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import asyncio
import contextlib
import io
import json
import logging
import os
import subprocess
import sys
import time

from tessivar import _answer_size, _process_budget, pipeline
from tessivar._taskfile import decode_task_file
from tessivar_serving.api.qubit import orrelv2

from bench.load import saved
from tests.ordinary_files import (common, curves, decay, dense_dips, dips, drag, lines_map,
                                  lorentzians, oscillation, own_sweeps, power_map, ramsey, rb,
                                  shots, spectroscopy_map, transmission_map)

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


LARGEST = [
    ("s21peakmulti", "largest", "20001 pts x 250, own sweeps", lambda: own_sweeps(20_001, 250)),
    ("s21peakmulti", "largest", "200001 pts x 20, own sweeps", lambda: own_sweeps(200_001, 20)),
    ("s21peakmulti", "largest", "100001 pts x 40, own sweeps", lambda: own_sweeps(100_001, 40)),
    ("s21peakmulti", "largest", "1000001 pts x 4, own sweeps",
     lambda: own_sweeps(1_000_001, 4)),
    ("spectrum", "largest", "200000 pts x 4", lambda: curves(200_000, 4, lorentzians)),
    ("drag", "largest", "10001 pts x 100", lambda: drag(10_001, 100)),
    ("s21vflux", "largest", "line every 8 of 4001, 2001 bias",
     lambda: lines_map(2001, 4001)),
    ("rabicos", "prime", "4000037 pts x 1", lambda: curves(4_000_037, 1, oscillation)),
    ("rabicos", "prime", "200003 pts x 8", lambda: curves(200_003, 8, oscillation)),
    ("rabicos", "prime", "200000 pts x 8", lambda: curves(200_000, 8, oscillation)),
    ("optpipulse", "prime", "1000003 pts x 1", lambda: common(1_000_003, 1, 1)),
    ("optpipulse", "prime", "200003 pts x 4", lambda: common(200_003, 4, 1)),
    ("optpipulse", "prime", "200000 pts x 4", lambda: common(200_000, 4, 1)),
    ("delta", "prime", "1000003 pts x 1", lambda: common(1_000_003, 1, -1)),
    ("delta", "prime", "200003 pts x 4", lambda: common(200_003, 4, -1)),
    ("rabi", "prime", "20011 pts x 4", lambda: curves(20_011, 4, oscillation)),
    ("t2fit", "prime", "20011 pts x 4", lambda: curves(20_011, 4, ramsey)),
    ("spectrum2d", "largest", "3000x5000 real map (115 MiB)",
     lambda: {k: [abs(v[0]), *v[1:]] for k, v in spectroscopy_map(3000, 5000).items()}),
    ("spectrum2d", "largest", "3000x5000 map (115 MiB)", lambda: spectroscopy_map(3000, 5000)),
    ("s21vflux", "largest", "2808x5616 map", lambda: transmission_map(2808, 5616)),
    ("powershift", "largest", "3000x5000 map", lambda: power_map(3000, 5000)),
]
# Files the budgets must admit at default settings, and files of many qubits sharing one record.
HONEST = [
    ("singleshot", "honest", "1200000 shots x 1", lambda: shots(1_200_000, 1)),
    ("singleshot", "honest", "10000 shots x 128", lambda: shots(10_000, 128)),
    ("rbfit", "honest", "12000 qubits", lambda: rb(12_000)),
    ("rabi", "shared", "61 pts shared by 4000 qubits",
     lambda: shared(curves(61, 1, oscillation), 4000)),
    ("rabi", "shared", "61 pts shared by 8000 qubits",
     lambda: shared(curves(61, 1, oscillation), 8000)),
    ("t1fit", "shared", "61 pts shared by 4000 qubits",
     lambda: shared(curves(61, 1, decay, 6e4), 4000)),
    ("s21peak", "shared", "2001 pts shared by 2000 qubits",
     lambda: shared(dips(2001, 1, (6.05e9,)), 2000)),
]
CASES += LARGEST + HONEST


def shared(image, qubits):
    """``qubits`` qubits all holding the one record of ``image``."""
    [record] = image.values()
    return {f"Q{i}": record for i in range(qubits)}


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.setFormatter(pipeline.formatter)
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


def written(route, content, counted=True):
    """The route's entry for one upload, the text it wrote (JSON entry and "results:" line; 0
    unless ``counted``, where the peak of the route's own call is measured) and the seconds it
    took."""
    lines = _Lines()
    pipeline.logger.addHandler(lines)
    try:
        file = _Upload(content)
        start = time.perf_counter()
        with contextlib.redirect_stdout(_Discarded()):
            answer = asyncio.run(getattr(orrelv2, route)([file], route))
        seconds = time.perf_counter() - start
    finally:
        pipeline.logger.removeHandler(lines)
    [entry] = answer["results"]
    if not counted:
        return entry, 0, seconds
    text = len(json.dumps(entry, ensure_ascii=False, separators=(",", ":")).encode())
    text += sum(len(line.split("] - ", 1)[1].encode()) for line in lines.lines
                if "] - results:" in line)
    return entry, text, seconds


class _Discarded(io.TextIOBase):
    """What the routes print, let go as a server's output lets it go."""

    def write(self, text):
        return len(text)


class _Upload:
    """What the file loop reads of an upload: its name and its bytes."""

    filename = "a.npy"

    def __init__(self, content):
        self.content = content

    async def read(self):
        return self.content


def _peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024


def measured(index):
    """In a process of its own: ``(status, charged bytes, peak growth, seconds, upload bytes)``
    of the route's call on case ``index``, the charge taken as the answer is settled."""
    from brenmoor.memory import keep_freed_memory

    keep_freed_memory()
    route, _, _, image = CASES[index]
    # A first small file of the route: what the first call makes for the process (its pool,
    # its caches) is no file's.
    small = next(make for r, size, _, make in CASES if r == route and size == "small")
    written(route, saved({"image": small()}))
    content = saved({"image": image()})
    # The most the file drew from the process's memory, taken as the file ends.
    charges = []

    def ending(end):
        def ended(share):
            charges.append(share.memory.most)
            return end(share)
        return ended

    _process_budget.FileAnswer.keep = ending(_process_budget.FileAnswer.keep)
    _process_budget.FileAnswer.give_back = ending(_process_budget.FileAnswer.give_back)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak from here on
    before = _peak()
    entry, _, seconds = written(route, content, counted=False)
    growth = _peak() - before
    outcome = "success" if entry["status"] == "success" else entry["error"][:70]
    return outcome, (charges or [0])[0], growth, seconds, len(content)


def peaks(selected):
    print(f"{'route':13s} {'file':34s} {'MB':>7s} {'charged':>9s} {'peak':>9s} {'ratio':>6s} "
          f"{'s':>6s}  outcome")
    for index, (route, _, name, image) in selected:
        run = subprocess.run([sys.executable, "-m", "bench.answer_estimates", "--child",
                              str(index)], capture_output=True, text=True)
        if run.returncode:
            print(f"{route:13s} {name:34s} failed: {run.stderr.strip().splitlines()[-1:]}")
            continue
        outcome, charged, growth, seconds, size = json.loads(run.stdout.splitlines()[-1])
        ratio = charged / growth if growth and charged else float("nan")
        print(f"{route:13s} {name:34s} {size / 1e6:7.1f} {charged / 2**20:8.1f}M "
              f"{growth / 2**20:8.1f}M {ratio:6.2f} {seconds:6.2f}  {outcome}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="*", help="routes to run (default: all)")
    parser.add_argument("--size", nargs="*",
                        help="sizes to run: small, medium, large, many, largest, prime, "
                        "honest, shared")
    parser.add_argument("--peaks", action="store_true",
                        help="charges against measured peaks, a process per file")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(measured(args.child)))
        return
    selected = [(i, case) for i, case in enumerate(CASES)
                if not (args.only and case[0] not in args.only)
                and not (args.size and case[1] not in args.size)]
    if args.peaks:
        return peaks(selected)
    working_memory = getattr(_answer_size, "working_memory", None)
    # The text each answer is charged as it is settled: its estimate before the analysis and
    # what the analysis found (the estimate alone on builds that charge nothing as they find).
    charged, settle, routes = [], _process_budget.FileAnswer.settle, []
    per_byte = getattr(_answer_size, "memory_per_text_byte",
                       lambda route: _answer_size.MEMORY_PER_TEXT_BYTE)

    def recorded(share, nbytes):
        charged.append(int(share.charged / per_byte(routes[-1])))
        return settle(share, nbytes)

    _process_budget.FileAnswer.settle = recorded
    print(f"{'route':13s} {'file':32s} {'MB':>7s} {'charged':>11s} {'written':>11s} "
          f"{'ratio':>7s} {'working':>9s} {'s':>6s}  outcome")
    for _, (route, size, name, image) in selected:
        routes.append(route)
        content = saved({"image": image()})
        value = decode_task_file(content, max_bytes=1 << 62).item()
        working = working_memory(route, value) if working_memory else None
        charged[:] = [_answer_size.answer_text(route, value)]
        del value
        entry, text, seconds = written(route, content)
        estimate = charged[-1]
        outcome = "success" if entry["status"] == "success" else entry["error"][:70]
        shown = "-" if working is None else f"{working / 2**20:7.1f}M"
        print(f"{route:13s} {name:32s} {len(content) / 1e6:7.2f} {estimate:11d} {text:11d} "
              f"{estimate / text:7.2f} {shown:>9s} {seconds:6.2f}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
