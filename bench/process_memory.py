"""The server's memory under concurrent heavy uploads, and after them.

Starts the service (`brenmoor run`, one worker) once per case on a free loopback port and posts
UPLOADS requests at once, each a bare pickle stream of a TEXT-kB latin-1 text encoded ENCODES
times from the memo (each encode makes a bytes object of its own: TEXT x ENCODES bytes of
unpickling for a few hundred kB sent). Prints per case the server's resident memory at rest, the
growth of its peak during the uploads, its resident memory right after them, 2 s later and
after 100 small requests, the seconds to the last answer and the entries' errors. A case is
run with the given server options: the default, and a process memory budget of BUDGET MiB.

Usage: python -m bench.process_memory [--text-kb 200] [--encodes 1000] [--uploads 8]
       [--budget-mib 512 ...]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import collections
import threading
import time

import httpx
import numpy as np

from bench.serving import start_service, stop
from tests.heavy_files import encoded_texts, task_file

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--text-kb", type=int, default=200)
    parser.add_argument("--encodes", type=int, default=1000)
    parser.add_argument("--uploads", type=int, default=8)
    parser.add_argument("--budget-mib", type=int, nargs="*", default=[512])
    args = parser.parse_args()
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
