"""The server's memory under concurrent heavy uploads, and after them.

Starts the service (`brenmoor run`, one worker) once per case on a free loopback port and posts
UPLOADS requests at once, each a bare pickle stream of a TEXT-kB latin-1 text encoded ENCODES
times from the memo (each encode makes a bytes object of its own: TEXT x ENCODES bytes of
unpickling for a few hundred kB sent). Prints per case the server's resident memory at rest, the
growth of its peak during the uploads, its resident memory right after them, 2 s later and
after 100 small requests, the seconds to the last answer and the entries' errors. A case is
run with the given server options: the default, and a process memory budget of BUDGET MiB.

With --mixed SECONDS, what the heap's trim costs instead: CLIENTS clients (default 8) each post,
one after another for SECONDS, a 2-qubit T1 file and a 16 MB spectroscopy map (1000 x 2000), on
a server as built and on one whose heap is never trimmed (the C library's trim taken away as the
server starts); prints per server the files per second, the failed entries and the resident
memory after the traffic and 2 s later, then the ratio of the two rates (their medians over ROUNDS rounds). Run it with another
build's interpreter for that build's figures.

Usage: python -m bench.process_memory [--text-kb 200] [--encodes 1000] [--uploads 8]
       [--budget-mib 512 ...]
       python -m bench.process_memory --mixed 30 [--clients 8] [--rounds 1]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import collections
import sys
import threading
import time

import httpx
import numpy as np

from bench.serving import free_port, start, start_service, stop
from tests.heavy_files import encoded_texts, spectroscopy_map, task_file

MiB = 1 << 20


def ordinary_upload():
    x = np.linspace(0.0, 1.0, 101)
    return task_file({"Q0": [x, 0.45 * np.cos(2 * np.pi * 4 * x + np.pi) + 0.5]})


def status_bytes(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def post_at_once(base, contents):
    """(seconds to the last answer, entries' outcomes) of one request per content, all sent
    at once."""
    outcomes = [None] * len(contents)

    def post(i):
        try:
            response = httpx.post(f"{base}/orrel/rabicospeak", timeout=300,
                                  files=[("files", (f"f{i}.npy", contents[i]))])
            if response.status_code != 200:
                outcomes[i] = f"{response.status_code} {response.text[:80]}"
            else:
                [entry] = response.json()["results"]
                outcomes[i] = entry.get("error", entry["status"])[:80]
        except httpx.HTTPError as exc:
            outcomes[i] = type(exc).__name__

    start = time.monotonic()
    threads = [threading.Thread(target=post, args=(i,)) for i in range(len(contents))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start, outcomes


def run_case(options, content, uploads):
    proc, base = start_service(*options)
    try:
        small = ordinary_upload()
        with httpx.Client(base_url=base, timeout=60) as client:
            for _ in range(5):
                client.post("/orrel/rabicospeak", files=[("files", ("s.npy", small))])
            time.sleep(0.5)
            rest = status_bytes(proc.pid, "VmRSS")
            reset_peak(proc.pid)
            seconds, outcomes = post_at_once(base, [content] * uploads)
            peak = status_bytes(proc.pid, "VmHWM")
            after = status_bytes(proc.pid, "VmRSS")
            time.sleep(2)
            later = status_bytes(proc.pid, "VmRSS")
            for _ in range(100):
                client.post("/orrel/rabicospeak", files=[("files", ("s.npy", small))])
            served = status_bytes(proc.pid, "VmRSS")
    finally:
        stop(proc)
    return rest, peak - rest, after, later, served, seconds, collections.Counter(outcomes)


# Serves as `brenmoor run` does, with the C library's trim taken away (in whichever module of
# this build holds it): every ask is answered at once, as where the library cannot trim.
_UNTRIMMED = """
import importlib, sys
for name in ("tessivar._heap", "brenmoor.memory"):
    try:
        module = importlib.import_module(name)
    except ImportError:
        continue
    if hasattr(module, "_malloc_trim"):
        module._malloc_trim = None
from brenmoor.cli import main
sys.argv[0] = "brenmoor"
sys.exit(main())
"""


def mixed_files():
    x = np.linspace(0, 60_000, 61)
    rng = np.random.default_rng(7)
    t1 = task_file({f"Q{i}": [x, 0.95 * np.exp(-x / rng.uniform(8e3, 2e4))
                              + rng.normal(0, 0.01, x.size)] for i in range(2)})
    return [("t1fit", t1), ("spectrum2d", spectroscopy_map())]


def run_mixed(trimmed, seconds, clients):
    """(files per second, failed entries, resident bytes after the traffic and 2 s later)."""
    base = f"http://127.0.0.1:{free_port()}"
    lead = ["-m", "brenmoor"] if trimmed else ["-c", _UNTRIMMED]
    proc = start([sys.executable, *lead, "run", "--host", "127.0.0.1", "--port",
                  base.rsplit(":", 1)[1], "-m", "tessivar_serving.api.router.ROUTERS",
                  "--log-level", "warning"],
                 lambda: httpx.get(f"{base}/orrel/1", timeout=1))
    files = mixed_files()
    counts = collections.Counter()
    deadline = time.monotonic() + seconds

    def client(k):
        with httpx.Client(base_url=base, timeout=120) as http:
            turn = k
            while time.monotonic() < deadline:
                route, content = files[turn % 2]
                turn += 1
                response = http.post(f"/orrel/{route}", files=[("files", ("f.npy", content))])
                ok = (response.status_code == 200
                      and response.json()["results"][0]["status"] == "success")
                counts["done" if ok else "failed"] += 1

    try:
        began = time.monotonic()
        threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - began
        after = status_bytes(proc.pid, "VmRSS")
        time.sleep(2)
        later = status_bytes(proc.pid, "VmRSS")
    finally:
        stop(proc)
    return (counts["done"] + counts["failed"]) / elapsed, counts["failed"], after, later


def mixed(seconds, clients, rounds):
    print(f"{clients} clients, each posting a 2-qubit T1 file and a 16 MB spectroscopy map in "
          f"turn for {seconds:g} s ({sys.executable})")
    print(f"{'server':>10} {'files/s':>8} {'failed':>7} {'after MiB':>10} {'2 s MiB':>8}")
    rates = collections.defaultdict(list)
    for _ in range(rounds):
        for name, trimmed in (("trimmed", True), ("untrimmed", False)):
            rate, failed, after, later = run_mixed(trimmed, seconds, clients)
            rates[name].append(rate)
            print(f"{name:>10} {rate:8.2f} {failed:7d} {after / MiB:10.0f} {later / MiB:8.0f}")
    ratio = np.median(rates["trimmed"]) / np.median(rates["untrimmed"])
    print(f"trimmed / untrimmed, medians of {rounds} round(s): {ratio:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--text-kb", type=int, default=200)
    parser.add_argument("--encodes", type=int, default=1000)
    parser.add_argument("--uploads", type=int, default=8)
    parser.add_argument("--budget-mib", type=int, nargs="*", default=[512])
    parser.add_argument("--mixed", type=float, default=None, metavar="SECONDS")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=1, help="of --mixed, one after another")
    args = parser.parse_args()
    if args.mixed is not None:
        mixed(args.mixed, args.clients, args.rounds)
        return
    content = encoded_texts(args.text_kb * 1000, args.encodes)
    print(f"{args.uploads} uploads of {len(content) / 1000:.0f} kB at once, each "
          f"{args.text_kb} kB encoded {args.encodes} times "
          f"({args.text_kb * args.encodes / 1000:.0f} MB unpickled)")
    print(f"{'case':>16} {'rest MiB':>9} {'peak +MiB':>10} {'after':>7} {'2 s':>7} "
          f"{'100 req':>8} {'s':>6}  entries")
    cases = [("default", [])] + [(f"budget {b} MiB", ["--max-process-bytes", str(b * MiB)])
                                 for b in args.budget_mib]
    for name, options in cases:
        rest, growth, after, later, served, seconds, outcomes = run_case(options, content,
                                                                         args.uploads)
        print(f"{name:>16} {rest / MiB:9.0f} {growth / MiB:10.0f} {after / MiB:7.0f} "
              f"{later / MiB:7.0f} {served / MiB:8.0f} {seconds:6.2f}  {dict(outcomes)}")


if __name__ == "__main__":
    main()
