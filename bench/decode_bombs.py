"""Uploads that cost decoding its time or memory, and ordinary files of many small objects: how
long each takes to answer, what it answers, how much the server grows, and how long GET
/orrel/1 waits meanwhile.

Starts the service (`brenmoor run`, one worker, afresh for each case) on a free loopback port
with the case's byte budget, and posts each case alone while a second client asks GET /orrel/1
every 20 ms; prints per case the upload's size, the seconds to the answer, the answer's size,
the growth of the server's peak resident memory, the longest wait for GET /orrel/1 and the
entry's status or error. Also prints, in this process, how soon the pre-scan sees a token set
while it hashes the keys of one opcode, and for each form of integer line the unpickler reads
(decimal, hex, octal, ...) the hash work the pre-scan counts for keys of one hash written so,
the comparisons Python needs for them, and how long the decoder takes. Prints only; asserts
nothing.

Usage: python -m bench.decode_bombs [--only NAME ...]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import io
import pickle
import struct
import threading
import time

import httpx
import numpy as np

from bench.budgets import longest_get_while, peak_rss
from bench.load import saved
from bench.serving import start_service, stop

MiB = 1 << 20
# The bucket count a table of 240,000 keys placed by their value ends with (GCC's standard
# library): keys k * BUCKETS all share one bucket there, and are distinct keys to Python.
BUCKETS = 351_061


def t1_record(points):
    x = np.linspace(0, 100e3, points)
    return [x, np.exp(-x / 20e3) + 0.01 * np.cos(x)]


def stream(*parts):
    return b"\x80\x04" + b"".join(parts) + b"."


def cases():
    """name: (route, content, byte budget or None for the default)."""
    colliding = {k * BUCKETS: None for k in range(240_000)}
    freqs = np.linspace(4e9, 5e9, 20_000)
    by_freq = {"image": {"Q0": t1_record(200)}, "by_freq": {f: 1.0 for f in freqs}}
    plain_lists = {"image": {f"Q{i}": [[float(v) for v in r] for r in t1_record(1000)]
                             for i in range(1000)}}
    text = {"image": {"Q0": ["a" * 10**7, [1.0, 2.0]]}}
    module = 200 * 10**6
    return {
        "colliding keys": ("t1fit", pickle.dumps(colliding, 4), None),
        "20,000 NumPy-scalar keys": ("t1fit", saved(by_freq), None),
        # past the default budget's answer estimate (512 KiB a qubit)
        "1000 qubits of 1000-point lists": ("t1fit", pickle.dumps(plain_lists, 4), 4 << 30),
        "text of 10**7 characters": ("t1fit", saved(text), 16 * MiB),
        "GLOBAL module line 200 MB": ("t1fit", b"\x80\x02c" + b"m" * module + b"\nname\n.", 16 * MiB),
        "EMPTY_LIST x16.7M": ("t1fit", stream(b"]" * 16_700_000), None),
        "EMPTY_DICT x14.9M": ("t1fit", stream(b"}" * 14_900_000), None),
        "EMPTY_LIST x8M in one frame": ("t1fit", b"\x80\x04\x95" + struct.pack("<Q", 16_000_001)
                                        + b"]0" * 8_000_000 + b"N.", None),
        "20M NONE in one tuple": ("t1fit", stream(b"(" + b"N" * 20_000_000 + b"t"), 256 * MiB),
        "48,000 hex keys of one hash": ("t1fit", b"(dp0\n" + b"".join(
            b"L" + hex(k * (2**61 - 1)).encode() + b"\nNs" for k in range(48_000)) + b".", None),
        "hex line of 200 MB": ("t1fit", b"I0x" + b"f" * module + b"\n.", 16 * MiB),
        "4 MB hex key of 9000 dicts": ("t1fit", b"(I0x" + b"f" * (4 << 20) + b"\np0\n0"
                                       + b"(dp1\ng0\nNs0" * 9000 + b"l.", None),
        "text of 120 M wide characters": ("t1fit", saved({"image": {"Q0": ["量" * 120_000_000]}}),
                                          None),
        "EMPTY_LIST x10M": ("t1fit", stream(b"]" * 10_000_000), None),
    }


def run_case(base, pid, route, content):
    answer = {}

    def post():
        start = time.perf_counter()
        # From a file object httpx sends 64 KiB at a time; given bytes, its transport resends
        # the rest of the body after each partial send, a copy of up to its whole size each
        # time, holding this process's GIL (and the poll below) for seconds on a large upload.
        response = httpx.post(f"{base}/orrel/{route}",
                              files=[("files", ("f.npy", io.BytesIO(content)))], timeout=3600)
        answer["seconds"] = time.perf_counter() - start
        answer["response"] = response

    before = peak_rss(pid)
    poster = threading.Thread(target=post)
    poster.start()
    longest = longest_get_while(base, poster)
    response = answer["response"]
    entry = response.json()["results"][0]
    outcome = entry["status"] if entry["status"] == "success" else entry["error"][:90]
    return answer["seconds"], len(response.content), outcome, peak_rss(pid) - before, longest


def token_latency(keys=3_000_000):
    """Seconds the pre-scan takes for a dict of `keys` keys given in one SETITEMS, and seconds
    from setting a token, halfway through the hashing of those keys, to its Cancelled."""
    from tessivar._core import cancel
    from tessivar._core import pickle as scan

    items = b"".join(b"\x8a\x05" + (k * BUCKETS).to_bytes(5, "little") + b"N" for k in range(keys))
    content = b"\x80\x04}(" + items + b"u."
    start = time.perf_counter()
    scan.scan(b"\x80\x04}(" + items + b"1.", 0, 10**12)  # the same items, not hashed
    pushed = time.perf_counter() - start
    start = time.perf_counter()
    scan.scan(content, 0, 10**12)
    whole = time.perf_counter() - start
    token = cancel.Token()
    seen = {}

    def walk():
        with cancel.scope(token):
            try:
                scan.scan(content, 0, 10**12)
            except cancel.Cancelled:
                seen["at"] = time.perf_counter()

    walker = threading.Thread(target=walk)
    walker.start()
    time.sleep(pushed + (whole - pushed) / 2)
    set_at = time.perf_counter()
    token.cancel()
    walker.join()
    return whole, seen.get("at", float("nan")) - set_at


INT_FORMS = {
    "decimal": str, "hex": hex, "octal 0o": oct, "binary": bin,
    "leading-zero octal": lambda v: "0" + oct(v)[2:], "underscores": lambda v: f"{v:_}",
    "plus sign": lambda v: f"+{v}", "spaces": lambda v: f" {v} ", "cut at NUL": lambda v: f"{v}\0",
}


def integer_forms(keys=24_000):
    """Per form of LONG line: the pre-scan's hash work (or its refusal) for `keys` keys
    k * (2**61 - 1), the comparisons Python needs for them, and the decoder's seconds."""
    from tessivar._core import pickle as scan
    from tessivar._taskfile import TaskFileError, decode_task_file

    needed = keys * (keys + 1) // 2  # all of hash 0: each compared with every key before it
    for name, form in INT_FORMS.items():
        content = b"(dp0\n" + b"".join(b"L" + form(k * (2**61 - 1)).encode() + b"\nNs"
                                        for k in range(1, keys + 1)) + b"."
        try:
            counted = f"{scan.scan(content, 0, 10**15)[3]:.3g}"
        except ValueError as exc:
            counted = str(exc)[:40]
        start = time.perf_counter()
        try:
            decode_task_file(content)
            outcome = "decoded"
        except TaskFileError as exc:
            outcome = str(exc)[25:70]
        print(f"{name:20s} {len(content) / 1e6:5.2f} MB  pre-scan {counted:40s}  Python {needed:.3g}"
              f"  decoder {time.perf_counter() - start:6.3f} s  {outcome}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="*", help="names of the cases to run (default: all)")
    args = parser.parse_args()
    if not args.only:
        whole, latency = token_latency()
        print(f"pre-scan of a 3 M-key SETITEMS: {whole:.2f} s; token seen {latency * 1e3:.0f} ms "
              "after it was set", flush=True)
        integer_forms()
    for name, (route, content, budget) in cases().items():
        if args.only and name not in args.only:
            continue
        options = ["--max-file-bytes", str(budget)] if budget else []
        proc, base = start_service(*options)
        try:
            seconds, size, outcome, growth, longest = run_case(base, proc.pid, route, content)
        finally:
            stop(proc)
        print(f"{name:32s} {len(content) / 1e6:6.1f} MB {seconds:6.2f} s  answer {size:6d} B"
              f"  peak +{growth / MiB:5.0f} MiB  GET /orrel/1 <= {longest * 1e3:4.0f} ms  {outcome}",
              flush=True)


if __name__ == "__main__":
    main()
