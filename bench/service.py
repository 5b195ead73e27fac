"""Time the T1 and Rabi routes of the task service against the SciPy way.

Starts the service (`brenmoor run`) on a free loopback port, posts one 100-qubit T1 file
and one 100-qubit Rabi file, and prints the analysis time per qubit: through HTTP (upload,
decoding and JSON included), in process with the compiled kit, and with the same workers
driving the SciPy reference fitters of ``scipy_kit`` (run on a sample of the qubits, since
they take seconds per Rabi curve). Prints only; asserts nothing.

Usage: PYTHONPATH=python python bench/service.py [--qubits 100] [--reference-qubits 5]
"""

import argparse
import io
import os
import socket
import subprocess
import sys
import time
import warnings
from pathlib import Path

import httpx
import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import scipy_kit  # noqa: E402
from tessivar.task.rabi import RabiFitPipeline  # noqa: E402
from tessivar.task.t1 import T1FitPipeline  # noqa: E402


def t1_image(rng, qubits):
    x = np.linspace(0, 60_000, 61)
    return {f"Q{i}": [x, 0.95 * np.exp(-x / rng.uniform(8e3, 2e4)) + rng.normal(0, 0.01, x.size)]
            for i in range(qubits)}


def rabi_image(rng, qubits):
    x = np.linspace(0, 1000, 101)
    image = {}
    for i in range(qubits):
        w = rng.uniform(0.003, 0.006)
        y = 0.45 * np.exp(-x / 2000) * np.cos(2 * np.pi * w * x + np.pi) + 0.5
        image[f"Q{i}"] = [x, y + rng.normal(0, 0.01, x.size)]
    return image


def npy(image):
    buf = io.BytesIO()
    np.save(buf, np.array({"image": image}, dtype=object), allow_pickle=True)
    return buf.getvalue()


def start_server():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    proc = subprocess.Popen(
        [sys.executable, "-m", "brenmoor", "run", "--host", "127.0.0.1", "--port", str(port),
         "-m", "tessivar_serving.api.router.ROUTERS", "--log-level", "warning"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=ROOT,
    )
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if httpx.get(f"{base}/orrel/1", timeout=1).status_code == 200:
                return proc, base
        except httpx.TransportError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("service did not come up")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def reference(pipeline_cls, fitter, image):
    """The same worker steps with the SciPy fitter in place of the compiled one."""
    pipeline = pipeline_cls()
    pipeline.fitter.fitter = fitter
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return pipeline.run({"image": image})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=100)
    parser.add_argument("--reference-qubits", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    cases = [
        ("t1fit", T1FitPipeline, scipy_kit.T1_Fit(b_lim=1.0), t1_image(rng, args.qubits)),
        ("rabi", RabiFitPipeline,
         scipy_kit.Rabi_Fit(), rabi_image(rng, args.qubits)),
    ]
    proc, base = start_server()
    try:
        print(f"{'route':<7} {'qubits':>6} {'HTTP ms/q':>10} {'in-proc ms/q':>13} "
              f"{'SciPy ms/q':>11} {'SciPy/HTTP':>11} {'SciPy/in-proc':>14} {'ok':>4}")
        for route, cls, scipy_fitter, image in cases:
            content = npy(image)
            response, t_http = timed(lambda: httpx.post(
                f"{base}/orrel/{route}", files=[("files", ("bench.npy", content))], timeout=600))
            entry = response.json()["results"][0]
            ok = entry["status"] == "success" and len(entry["params_list"]) == len(image)
            _, t_inproc = timed(lambda: cls().run({"image": image}))
            sample = dict(list(image.items())[: args.reference_qubits])
            _, t_ref = timed(lambda: reference(cls, scipy_fitter, sample))
            n = len(image)
            http_q, inproc_q, ref_q = t_http / n, t_inproc / n, t_ref / len(sample)
            print(f"{route:<7} {n:>6} {1e3 * http_q:>10.3f} {1e3 * inproc_q:>13.3f} "
                  f"{1e3 * ref_q:>11.1f} {ref_q / http_q:>10.1f}x {ref_q / inproc_q:>13.1f}x "
                  f"{'yes' if ok else 'NO':>4}")
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
