"""Bodies that drip: how soon the body rate floor closes them, and whether a server whose
connection cap they filled serves new clients again.

Starts the service (`brenmoor run`, one worker, the default body timeout and rate floor unless
given) with `--max-connections N`, opens N connections that each send a request head and then
one body byte every few seconds, and prints whether a new client was refused meanwhile, when
the dripping connections were closed (seconds after they started) and what a new client gets
afterwards. Prints only; asserts nothing.

Usage: python -m bench.dripping_bodies [--connections 200] [--every 3] [server options ...]
(the package must be importable: installed, or PYTHONPATH=python for a development build)
"""

import argparse
import select
import socket
import time

import httpx

from bench.serving import start_service, stop


def dripping(port, count):
    body = (b'--x\r\nContent-Disposition: form-data; name="files"; filename="a.npy"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + bytes(100_000) + b"\r\n--x--\r\n")
    head = (f"POST /orrel/t1fit HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
            f"boundary=x\r\ncontent-length: {len(body)}\r\n\r\n").encode()
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(head + body[:150])
        socks.append(sock)
    return socks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--every", type=float, default=3.0, help="seconds between drips")
    parser.add_argument("--within", type=float, default=120.0, help="seconds to wait at most")
    args, server_options = parser.parse_known_args()
    proc, base = start_service("--max-connections", str(args.connections), *server_options)
    try:
        port = int(base.rsplit(":", 1)[1])
        socks = dripping(port, args.connections)
        start = time.monotonic()
        try:
            refused = httpx.get(f"{base}/orrel/1", timeout=5).status_code
        except httpx.TransportError as exc:
            refused = type(exc).__name__
        print(f"new client while {args.connections} connections drip: {refused}", flush=True)
        left, closed = list(socks), []
        while left and time.monotonic() - start < args.within:
            time.sleep(args.every)
            ready, _, _ = select.select(left, [], [], 0)
            for sock in ready:
                left.remove(sock)
                closed.append(time.monotonic() - start)
            for sock in list(left):
                try:
                    sock.sendall(b"\0")
                except OSError:
                    left.remove(sock)
                    closed.append(time.monotonic() - start)
        if closed:
            print(f"closed {len(closed)}: first after {min(closed):.1f} s, last after "
                  f"{max(closed):.1f} s; still open {len(left)}")
        answer = httpx.get(f"{base}/orrel/1", timeout=5)
        print(f"new client afterwards: {answer.status_code} {answer.text}")
        for sock in socks:
            sock.close()
    finally:
        stop(proc)


if __name__ == "__main__":
    main()
