"""Memory of the forwarding proxy across large uploads, on loopback (Linux: reads /proc).

Starts the task service and the proxy (capture on, into a temporary folder) as bench/proxy.py
does, posts --uploads uploads of --mb megabytes of random bytes one after another through the
proxy, and prints the proxy's resident size at rest, after each upload and at its peak. The
proxy holds each body once while it is captured and sent on, and lets it go with its request.
Prints only; asserts nothing.

Usage (after `make test`): .venv/bin/python -m bench.proxy_memory [--uploads 6] [--mb 200]
"""

import argparse
import os
import tempfile

import httpx

from bench.proxy import auth, start_proxy
from bench.serving import start_service, stop


def resident_mb(pid):
    """(resident size, peak resident size) of process ``pid`` in MB."""
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    return tuple(int(status[key].split()[0]) / 1024 for key in ("VmRSS", "VmHWM"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uploads", type=int, default=6)
    parser.add_argument("--mb", type=int, default=200)
    args = parser.parse_args()
    body = os.urandom(args.mb << 20)
    with tempfile.TemporaryDirectory() as cwd:
        service, target = start_service(cwd=cwd)
        proxy, base = start_proxy(cwd, target)
        try:
            print(f"at rest: {resident_mb(proxy.pid)[0]:.0f} MB")
            with httpx.Client(headers=auth(), timeout=300) as client:
                for i in range(args.uploads):
                    answer = client.post(f"{base}/orrel/t1fit", files=[("files", ("a.npy", body))])
                    answer.raise_for_status()
                    rss, peak = resident_mb(proxy.pid)
                    print(f"after upload {i + 1} of {args.mb} MB: {rss:.0f} MB (peak so far {peak:.0f} MB)")
        finally:
            stop(proxy)
            stop(service)


if __name__ == "__main__":
    main()
