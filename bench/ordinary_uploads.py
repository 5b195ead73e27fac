"""Ordinary uploads through the upload decoder: every route's record layout, small, as the tests
make it and larger, saved with NumPy and pickled bare with every protocol, as lists and tuples,
arrays and plain float lists, one record per qubit or one shared by all. Prints per file its
size, how long the decoder took, the most items the unpickler's stack holds, the longest text
opcode, and whether it was decoded or why not. Run it with two builds to
compare them (it only needs the package, NumPy and tests/heavy_files.py). Prints only.

Usage: python -m bench.ordinary_uploads [--sizes small default large]
"""

import argparse
import inspect
import io
import pickle
import pickletools
import time

import numpy as np

from tests.heavy_files import HEAVY, task_file


def scaled(builder, factor, qubits):
    """The builder's file with its int sizes divided by `factor` (at least 11) and `qubits`."""
    sizes = {name: max(11, p.default // factor) for name, p in
             inspect.signature(builder).parameters.items()
             if isinstance(p.default, int) and name != "qubits" and p.default > 10}
    return builder(np.random.default_rng(5), qubits=qubits, **sizes)


def image_of(content):
    return np.load(io.BytesIO(content), allow_pickle=True).item()["image"]


def as_lists(record):
    return [np.asarray(item).tolist() for item in record]


def variants(route, builder, size):
    """name: bytes of the uploads of one route at one size."""
    qubits = inspect.signature(builder).parameters["qubits"].default
    factor, qubits = {"small": (50, 1), "default": (1, qubits), "large": (1, 4 * qubits)}[size]
    saved = scaled(builder, factor, qubits)
    image = image_of(saved)
    out = {"npy": saved}
    protocols = range(pickle.HIGHEST_PROTOCOL + 1) if size != "large" else (0, 2, 5)
    for p in protocols:
        out[f"bare p{p}"] = pickle.dumps({"image": image}, p)
    out["npy tuples"] = task_file({q: tuple(r) for q, r in image.items()})
    first = next(iter(image.values()))
    out["npy shared x1000"] = task_file({f"q{i}": first for i in range(1000)})
    if size != "large":
        out["npy float lists"] = task_file({q: as_lists(r) for q, r in image.items()})
        out["bare p2 float lists"] = pickle.dumps({"image": {q: as_lists(r) for q, r in image.items()}}, 2)
    return out


def longest_text(content):
    """Bytes of the longest text opcode (array data given to _codecs.encode included)."""
    start = content.index(b"\n", 10) + 1 if content.startswith(b"\x93NUMPY") else 0
    sizes = [len(arg.encode("utf-8", "surrogatepass")) if isinstance(arg, str) else len(arg)
             for op, arg, _ in pickletools.genops(content[start:])
             if op.name in ("BINUNICODE", "BINUNICODE8", "UNICODE", "SHORT_BINUNICODE", "STRING",
                            "BINSTRING", "SHORT_BINSTRING")]
    return max(sizes, default=0)


def measure(content):
    from tessivar._core import pickle as scan
    from tessivar._taskfile import TaskFileError, decode_task_file

    start = time.perf_counter()
    try:
        decode_task_file(content)
        outcome = "decoded"
    except TaskFileError as exc:
        outcome = str(exc)[:70]
    seconds = time.perf_counter() - start
    stack = "-"
    offset = content.index(b"\n", 10) + 1 if content.startswith(b"\x93NUMPY") else 0
    try:
        result = scan.scan(content, offset, 10**12)
        if len(result) >= 7:
            stack = str(result[5])
    except ValueError:
        pass
    return seconds, stack, outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", nargs="*", default=["small", "default", "large"])
    args = parser.parse_args()
    print(f"{'route':12s} {'size':8s} {'form':20s} {'MB':>7s} {'s':>6s} {'stack':>6s} "
          f"{'text':>6s}  outcome")
    routes = dict(HEAVY)
    for size in args.sizes:
        for route, builder in routes.items():
            for form, content in variants(route, builder, size).items():
                seconds, stack, outcome = measure(content)
                print(f"{route:12s} {size:8s} {form:20s} {len(content) / 1e6:7.2f} {seconds:6.2f} "
                      f"{stack:>6s} {longest_text(content):6d}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
