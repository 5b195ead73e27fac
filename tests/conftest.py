import io
import logging
import math
import os
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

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


@pytest.fixture
def handed_entries(monkeypatch):
    """Per answer sent through the file loop's list of entries, how many entries had their
    written bytes kept for it."""
    from tessivar._offload import WrittenEntries

    handed = []
    offer = WrittenEntries.__json_bytes__

    def spy(entries):
        handed.append(len(entries._written))
        return offer(entries)

    monkeypatch.setattr(WrittenEntries, "__json_bytes__", spy)
    return handed


@pytest.fixture
def answer_charges(monkeypatch):
    """Per file of the file loop, in order, the bytes its answer was charged as the answer is
    settled: its estimate before the analysis and what the analysis found (the route's
    ``_answer_size.memory_per_text_byte`` per byte of text)."""
    from tessivar import _process_budget

    charged, settle = [], _process_budget.FileAnswer.settle

    def recorded(share, nbytes):
        charged.append(share.charged)
        return settle(share, nbytes)

    monkeypatch.setattr(_process_budget.FileAnswer, "settle", recorded)
    return charged


@pytest.fixture
def stable_ties(monkeypatch):
    """numpy.argsort with a stable order while the test runs. SciPy's Nelder-Mead orders its
    vertices with NumPy's default sort, whose order of ties depends on the machine's vector
    unit; stable, it orders them as the core does (by value, then index) on every machine, so
    SciPy's path through tied vertices is the core's."""
    import functools

    monkeypatch.setattr(np, "argsort", functools.partial(np.argsort, kind="stable"))


def assert_close_ulp(actual, desired, ulps, scale=None, err_msg=""):
    """Elementwise ``|actual - desired| <= ulps * eps * scale``, with ``eps`` the machine epsilon
    of ``desired``'s float type and ``scale`` (broadcast; default ``|desired|``) the size of the
    terms the result is made of, so that a cancelling sum is judged by its terms. NaN and
    infinities must sit in the same places with the same values."""
    actual, desired = np.asarray(actual), np.asarray(desired)
    assert actual.shape == desired.shape, f"shapes {actual.shape} != {desired.shape} {err_msg}"
    dtype = desired.dtype if np.issubdtype(desired.dtype, np.inexact) else np.dtype(np.float64)
    eps = np.finfo(dtype).eps
    scale = np.abs(desired if scale is None else np.broadcast_to(scale, desired.shape))
    finite = np.isfinite(desired)
    np.testing.assert_array_equal(actual[~finite], desired[~finite], err_msg=err_msg)
    actual, desired = actual[finite].astype(np.float64), desired[finite].astype(np.float64)
    scale = scale[finite].astype(np.float64)
    with np.errstate(all="ignore"):
        error = np.abs(actual - desired)
        bad = ~(error <= ulps * eps * scale)
        worst = np.argmax(np.where(bad, error / scale, -np.inf)) if bad.any() else None
    if worst is not None:
        raise AssertionError(
            f"{bad.sum()} of {bad.size} elements differ by more than {ulps} ulp of their scale; "
            f"worst: {actual[worst]!r} against {desired[worst]!r} "
            f"({error[worst] / (eps * scale[worst]):.3g} ulp) {err_msg}")


def libm_exp(x, /, *args, **kwargs):
    """``np.exp`` elementwise through the C library's ``exp``, as the core calls it: NumPy's own
    kernels (AVX-512 on some machines) may differ from it in the last bit."""
    assert not args and not kwargs, "only plain calls are stood in for"
    return np.vectorize(math.exp, otypes=[np.float64])(np.asarray(x, dtype=np.float64))[()]


@pytest.fixture
def exp_from_libm(monkeypatch):
    """numpy.exp is the C library's ``exp`` while the test runs, so that a SciPy reference built
    with it (Gaussian taps) shares the core's rounding on every machine."""
    monkeypatch.setattr(np, "exp", libm_exp)


def saved_npy(array):
    """The bytes ``np.save`` writes for ``array`` (object arrays pickled)."""
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=True)
    return buf.getvalue()


def task_file(image):
    """A task file as a measurement client writes it: ``{"image": image}`` saved with NumPy."""
    return npy_bytes({"image": image})


# The package folder this test process imported from (installed or a development tree):
# child interpreters and servers started by the tests import the very same code.
PACKAGE_DIR = Path(__import__("tessivar").__file__).resolve().parents[1]


def package_env(**extra):
    """The environment of a child process that imports this test process's packages."""
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PACKAGE_DIR), env.get("PYTHONPATH")) if p)
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RealServer:
    """A server process on a free loopback port, started as ``command --host 127.0.0.1 --port
    PORT *args`` in its own session, its output in ``cwd/server.log``. Ready once
    ``ready_path`` answers ``ready_status``; ``stop`` signals the process itself, ``close`` kills the whole
    session of whatever is still running. ``preexec_fn`` runs in the child before the command."""

    def __init__(self, command, *args, cwd, env=None, ready_path="/orrel/1", ready_status=200,
                 timeout=60, preexec_fn=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = Path(cwd) / "server.log"
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                [*command, "--host", "127.0.0.1", "--port", str(self.port), *args],
                stdout=out, stderr=subprocess.STDOUT, cwd=cwd,
                env=package_env() if env is None else env, start_new_session=True,
                preexec_fn=preexec_fn,
            )
        try:
            self._wait_ready(ready_path, ready_status, timeout)
        except BaseException:
            self.close()
            raise

    def _wait_ready(self, path, status, timeout):
        import httpx

        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                pytest.fail(f"server exited early:\n{self.output()}")
            try:
                if httpx.get(self.base + path, timeout=2).status_code == status:
                    return
            except httpx.TransportError:
                pass
            if time.monotonic() > deadline:
                pytest.fail(f"server did not come up:\n{self.output()}")
            time.sleep(0.1)

    def output(self):
        return self.log.read_text()

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends ``sig`` to the started process alone and returns its exit code."""
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def resonator_sweep(rng, n=201, centres=(6.05e9,), width=2e6, depth=0.9, noise=0.005,
                    span=(6.0e9, 6.1e9)):
    """Frequency, amplitude and wrapped phase of a notch resonator's transmission, one
    Lorentzian dip (with its phase step) per centre, Gaussian noise on amplitude and phase."""
    f = np.linspace(*span, n)
    s21 = np.ones(n, dtype=complex)
    for f0 in centres:
        s21 *= 1 - depth / (1 + 2j * (f - f0) / width)
    amp = np.abs(s21) + rng.normal(0, noise, n)
    phi = np.angle(s21) + rng.normal(0, noise, n)
    return f, amp, phi


def flux_map(rng, kind="sine", n_bias=41, n_freq=121, noise=0.02):
    """A transmission map as the flux task reads it: ``(volt, freq, s)`` with ``volt`` the
    frequency axis in Hz along each row, ``freq`` the swept bias (one row each) and a dip
    along ``track`` (a sinusoid 6 GHz + 20 MHz·sin(6·bias + 0.3), a flat line at 6.02 GHz,
    or none for "noise"). Returns the map and the track."""
    bias = np.linspace(-0.5, 0.5, n_bias)
    volt = np.linspace(5.9e9, 6.1e9, n_freq)
    track = {"sine": 6.0e9 + 2e7 * np.sin(6 * bias + 0.3), "line": np.full(n_bias, 6.02e9)}.get(kind)
    s = np.ones((n_bias, n_freq))
    if track is not None:
        s -= 0.8 * np.exp(-(((volt[None, :] - track[:, None]) / 3e6) ** 2))
    return (volt, bias, s + rng.normal(0, noise, s.shape) if noise else s), track


def spectrum_map(rng, kind="sine", n_freq=61, n_bias=81, noise=0.05, lo=4.0e9, hi=5.0e9):
    """A spectroscopy map as the spectrum2d task reads it: ``(s, volt, freq)`` with a complex
    ``s`` of shape (frequencies, bias values) peaking along ``track`` (4.5 GHz + 100 MHz·
    sin(6·bias + 0.3), a flat line at 4.52 GHz, a flat line at 5.3 GHz outside the axis, or
    none for "noise"). Returns the record and the track."""
    freq = np.linspace(lo, hi, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    track = {"sine": 4.5e9 + 1e8 * np.sin(6 * volt + 0.3), "line": np.full(n_bias, 4.52e9),
             "outside": np.full(n_bias, 5.3e9)}.get(kind)
    s = np.zeros((n_freq, n_bias))
    if track is not None:
        s += np.exp(-(((freq[:, None] - track[None, :]) / 1.2e7) ** 2))
    if noise:
        s = s + rng.normal(0, noise, s.shape)
    return (s * np.exp(0.7j), volt, freq), track


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """``(base URL, log path)`` of the task service as it runs in production (`brenmoor run`
    with the router table), started once for every end-to-end test of the task routes."""
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", "tessivar_serving.api.router.ROUTERS",
                    cwd=tmp_path_factory.mktemp("server")) as running:
        yield running.base, running.log
