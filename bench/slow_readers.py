"""Steady slow readers and non-readers of large answers, on the service and through the proxy.

Starts a server with the connection tests' router table (GET /slow/big/{MB} answers a JSON
string of that size) and the proxy program in front of it, both with `--send-timeout` and
`--min-send-rate` as given. On each, one client per --rates entry reads its answer steadily at
that many bytes per second (the system's receive buffer), and one per --buffers entry reads
nothing (by default a 4 kB receive buffer and the system's). Prints, per client, the bytes it read and when its connection was cut
(seconds from its answer's first bytes), or that it was still served after --seconds.

Prints only; asserts nothing. Usage: python -m bench.slow_readers [--timeout 30] [--floor 1024]
    [--rates 1200,3000] [--seconds 150] [--megabytes 60] [--buffers 4096,8192,system] (from the repository root, after
    `make install`; PYTHONPATH=python for a development build)
"""
import argparse
import select
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from test_server_limits import ask, cut, proxy_to, slow_server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--floor", type=float, default=1024.0)
    parser.add_argument("--rates", default="1200,3000")
    parser.add_argument("--seconds", type=float, default=150.0)
    parser.add_argument("--megabytes", type=int, default=60)
    parser.add_argument("--buffers", default="4096,system",
                        help="receive buffers of the clients that read nothing (bytes, or system)")
    args = parser.parse_args()
    rates = [float(rate) for rate in args.rates.split(",") if rate]
    buffers = [None if b == "system" else int(b) for b in args.buffers.split(",")]
    guards = ("--send-timeout", str(args.timeout), "--min-send-rate", str(args.floor))
    path = f"/slow/big/{args.megabytes}"
    with tempfile.TemporaryDirectory() as tmp:
        for place in ("service", "proxy"):
            (Path(tmp) / place).mkdir()
        with slow_server(Path(tmp) / "service", *guards) as service, \
                proxy_to(Path(tmp) / "proxy", service.base, *guards) as proxy:
            clients = {}
            for where, port in (("service", service.port), ("proxy", proxy.port)):
                for rate in rates:
                    clients[where, f"reads {rate:g} B/s"] = (ask(port, path), rate)
                for buffer in buffers:
                    name = f"reads nothing, {f'{buffer} B' if buffer else 'system'} buffer"
                    clients[where, name] = (ask(port, path, buffer), 0.0)
            outcome = run(clients, args.seconds)
    print(f"send timeout {args.timeout:g} s, floor {args.floor:g} B/s, {args.megabytes} MB "
          f"answers, {args.seconds:g} s")
    for (where, name), (taken, cut_after) in outcome.items():
        end = (f"cut {cut_after:6.1f} s after its first bytes" if cut_after is not None
               else "still served")
        print(f"  {where:8s} {name:32s} read {taken:10d} bytes, {end}")


def run(clients, seconds):
    start = time.monotonic()
    taken = dict.fromkeys(clients, 0)
    began, cut_after = {}, dict.fromkeys(clients)
    while (elapsed := time.monotonic() - start) < seconds:
        live = [key for key in clients if cut_after[key] is None]
        if not live:
            break
        readable, _, _ = select.select([clients[key][0] for key in live], [], [], 0)
        for key in live:
            sock, rate = clients[key]
            if sock in readable:
                began.setdefault(key, elapsed)
            want = int(rate * (elapsed - began.get(key, elapsed))) - taken[key]
            try:
                data = sock.recv(want) if want > 0 and sock in readable else None
            except ConnectionResetError:
                data = b""
            if data is not None:
                taken[key] += len(data)
            if data == b"" or cut(sock):
                cut_after[key] = elapsed - began.get(key, elapsed)
        time.sleep(0.05)
    for sock, _ in clients.values():
        sock.close()
    return {key: (taken[key], cut_after[key]) for key in clients}


if __name__ == "__main__":
    main()
