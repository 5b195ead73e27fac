"""Cost of the forwarding proxy in front of the task service, on loopback.

Starts the task service (`brenmoor run`) and the proxy (its application under uvicorn,
capture on, into a temporary folder) on free loopback ports, then prints, direct against
through the proxy: the median latency of the GET test route and of a small T1 upload
(one request at a time over a kept-alive connection), and the requests per second of the
test route with a few requests in flight (one client process: with many in flight the
client itself becomes the limit). Prints only; asserts nothing.

Usage (after `make test`): .venv/bin/python -m bench.proxy [--requests 400] [--concurrency 1 4]
"""

import argparse
import asyncio
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import httpx
import numpy as np

from bench.serving import free_port, start, start_service, stop

KEY = "bench-key"


def start_proxy(cwd, target):
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    code = ("import uvicorn; from tessivar_serving.proxy import proxy_server as p; "
            f"uvicorn.run(p.app, host='127.0.0.1', port={port}, log_level='warning')")
    env = {"PROXY_CONFIG_FILE": "", "PROXY_API_KEY": KEY, "SAVE_FILES": "on",
           "TARGET_URLS": f'{{"default": "{target}"}}'}
    proc = start([sys.executable, "-c", code],
                 lambda: httpx.get(f"{base}/orrel/1", timeout=1, headers=auth()),
                 env=dict(os.environ, **env), cwd=cwd)
    return proc, base


def auth():
    return {"Authorization": f"Bearer {KEY}"}


def t1_file(qubits=4):
    rng = np.random.default_rng(0)
    x = np.linspace(0, 60_000, 61)
    image = {f"Q{i}": [x, 0.95 * np.exp(-x / 15_000) + rng.normal(0, 0.01, x.size)]
             for i in range(qubits)}
    buf = io.BytesIO()
    np.save(buf, np.array({"image": image}, dtype=object), allow_pickle=True)
    return buf.getvalue()


def median_ms(send, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        response = send()
        times.append(time.perf_counter() - t0)
        assert response.status_code == 200, response.text
    return 1e3 * statistics.median(times)


async def per_second(url, total, concurrency):
    limits = httpx.Limits(max_connections=concurrency)
    async with httpx.AsyncClient(headers=auth(), limits=limits, timeout=60) as client:
        queue = iter(range(total))

        async def worker():
            for _ in queue:
                (await client.get(url)).raise_for_status()

        t0 = time.perf_counter()
        await asyncio.gather(*(worker() for _ in range(concurrency)))
        return total / (time.perf_counter() - t0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--concurrency", type=int, nargs="+", default=[1, 4])
    args = parser.parse_args()
    content = t1_file()
    procs = []
    with tempfile.TemporaryDirectory() as cwd:
        try:
            service, direct = start_service(cwd=cwd)
            procs.append(service)
            proxy, proxied = start_proxy(cwd, direct)
            procs.append(proxy)
            n = args.requests
            print(f"{'measure':<28} {'direct':>10} {'proxy':>10} {'added':>10} {'ratio':>7}")
            with httpx.Client(headers=auth(), timeout=60) as client:
                for label, send in [
                    ("GET test route, ms", lambda base: client.get(f"{base}/orrel/1")),
                    ("POST t1fit 4 qubits, ms", lambda base: client.post(
                        f"{base}/orrel/t1fit", files=[("files", ("t1.npy", content))])),
                ]:
                    send(direct), send(proxied)  # warm both paths
                    a, b = median_ms(lambda: send(direct), n), median_ms(lambda: send(proxied), n)
                    print(f"{label:<28} {a:>10.3f} {b:>10.3f} {b - a:>10.3f} {b / a:>6.2f}x")
            for c in args.concurrency:
                a = asyncio.run(per_second(f"{direct}/orrel/1", n, c))
                b = asyncio.run(per_second(f"{proxied}/orrel/1", n, c))
                print(f"{f'GET req/s, {c} in flight':<28} {a:>10.0f} {b:>10.0f} {b - a:>10.0f} "
                      f"{b / a:>6.2f}x")
            captured = sum(1 for _ in Path(cwd, "tmp", "received_data").rglob("t1.npy"))
            print(f"uploads captured by the proxy: {captured}")
        finally:
            for proc in procs:
                stop(proc)


if __name__ == "__main__":
    main()
