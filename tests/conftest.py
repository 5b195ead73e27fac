import contextlib
import io
import logging
import pickle
import struct

import numpy as np
import pytest


class Upload:
    """What the file loop uses of an upload: ``filename`` and an awaitable ``read``."""

    def __init__(self, filename, content):
        self.filename = filename
        self.content = content
        self.reads = 0

    async def read(self):
        self.reads += 1
        return self.content


def task_array(value):
    """The zero-dimensional object array that saving a single mapping writes."""
    array = np.empty((), dtype=object)
    array[()] = value
    return array


def npy_bytes(value):
    buf = io.BytesIO()
    np.save(buf, task_array(value), allow_pickle=True)
    return buf.getvalue()


def raw_npy(header_text, payload=b"", version=(1, 0)):
    """An NPY file from a header literal given as text, padded as NumPy pads it."""
    size_format = "<H" if version == (1, 0) else "<I"
    prefix = 6 + 2 + struct.calcsize(size_format)
    header = header_text.encode("latin1" if version != (3, 0) else "utf8")
    header += b" " * (-(prefix + len(header) + 1) % 64) + b"\n"
    return (b"\x93NUMPY" + bytes(version) + struct.pack(size_format, len(header))
            + header + payload)


def npy_with_payload(payload, descr="|O", shape=(), version=(1, 0)):
    """An NPY file with a hand-made header and payload."""
    header = {"descr": descr, "fortran_order": False, "shape": shape}
    return raw_npy(repr(header), payload, version)


def sample_image():
    x = np.linspace(0.0, 1.0, 5)
    return {"image": {"q1": [x, np.exp(-x)], "q2": (x, np.cos(x))}}


class LogLines(logging.Handler):
    def __init__(self, formatter):
        super().__init__()
        self.setFormatter(formatter)
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


@pytest.fixture
def pipeline_log():
    """Formatted lines written by the file loop's logger during the test."""
    from tessivar import pipeline

    lines = LogLines(pipeline.formatter)
    pipeline.logger.addHandler(lines)
    yield lines.lines
    pipeline.logger.removeHandler(lines)


def numpy_sorts_ties_as_core():
    """Whether this NumPy build orders tied values in short arrays as the core's simplex sort
    does. NumPy's default sort is not stable and its order of ties depends on the CPU's vector
    unit, so SciPy's Nelder-Mead path through tied vertices is machine-specific; results that
    hinge on it are compared with SciPy only where the two orders agree."""
    from tessivar._core import optimize

    rng = np.random.default_rng(5)
    for n in range(2, 8):
        for _ in range(200):
            f = rng.integers(0, 3, size=n).astype(float)
            if optimize.simplex_argsort(f) != list(np.argsort(f)):
                return False
    return True


ties_as_numpy = pytest.mark.skipif(
    not numpy_sorts_ties_as_core(),
    reason="this NumPy build orders ties in short arrays differently from the core's table",
)


@contextlib.contextmanager
def serving(log_path, *options, table="tessivar_serving.api.router.ROUTERS"):
    """`brenmoor run` in a child process on a free loopback port, with extra command-line
    options; yields the base URL once GET /orrel/1 answers, stops the child afterwards.
    The child imports the very packages this process imported."""
    import os
    import socket
    import subprocess
    import sys
    import time
    from pathlib import Path

    import httpx
    import tessivar

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, PYTHONPATH=str(Path(tessivar.__file__).resolve().parents[1]))
    with open(log_path, "wb") as out:
        proc = subprocess.Popen(
            [sys.executable, "-m", "brenmoor", "run", "--host", "127.0.0.1", "--port", str(port),
             "-m", table, *options],
            stdout=out, stderr=subprocess.STDOUT, env=env, cwd=Path(log_path).parent)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                pytest.fail(f"server exited early:\n{Path(log_path).read_text()}")
            try:
                if httpx.get(f"{base}/orrel/1", timeout=1).status_code == 200:
                    break
            except httpx.TransportError:
                pass
            if time.monotonic() > deadline:
                pytest.fail(f"server did not come up:\n{Path(log_path).read_text()}")
            time.sleep(0.1)
        yield base
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
