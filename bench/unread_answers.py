"""The memory of answers nobody reads, over time.

Starts the service (`brenmoor run`, `--send-timeout S` where given), then six clients each post a
small DRAG file (1,000 qubits sharing one record, an answer of some 58 MB) with a small receive
buffer and read nothing. Prints the server's resident memory every five seconds.

Prints only; asserts nothing. Usage: python -m bench.unread_answers [SEND_TIMEOUT [SECONDS]]
(SEND_TIMEOUT 0: the server's default; from the repository root; PYTHONPATH=python for a
development build)
"""
import socket
import sys
import time

import numpy as np

from bench.serving import start_service, stop
from tests.conftest import npy_bytes

CLIENTS = 6


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) >> 10
    return -1


def drag_upload(qubits=1000, n=201):
    x = np.linspace(-1.0, 1.0, n)
    record = (x, np.array([0.6 - 0.8 * (x - 0.23), 0.6 + 0.5 * (x - 0.23)]))
    return npy_bytes({"image": {f"q{i}": record for i in range(qubits)}})  # one record, shared


def unread_request(port, content):
    body = (b'--x\r\nContent-Disposition: form-data; name="files"; filename="d.npy"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n--x--\r\n")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"POST /orrel/drag HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                 b"boundary=x\r\ncontent-length: %d\r\n\r\n" % len(body) + body)
    return sock


def main(send_timeout=5.0, seconds=60.0):
    options = ["--send-timeout", str(send_timeout)] if send_timeout else []
    proc, base = start_service(*options)
    port = int(base.rsplit(":", 1)[1])
    try:
        content = drag_upload()
        print(f"upload {len(content)} bytes; server at start {resident_mib(proc.pid)} MiB")
        start = time.monotonic()
        socks = [unread_request(port, content) for _ in range(CLIENTS)]
        while time.monotonic() - start < seconds:
            time.sleep(5 - (time.monotonic() - start) % 5)
            print(f"{time.monotonic() - start:5.1f} s: {resident_mib(proc.pid):6d} MiB")
        for sock in socks:
            sock.close()
    finally:
        stop(proc)


if __name__ == "__main__":
    main(*map(float, sys.argv[1:]))
