"""Heavy task files, one per route: valid measurements large enough that their analysis takes
about a second, for the tests and benchmarks that stop an analysis midway. NumPy only, so that
benchmarks can import it as well (``from tests.heavy_files import HEAVY``)."""
import io

import numpy as np


def task_file(image):
    """A task file as a measurement client writes it: ``{"image": image}`` saved with NumPy."""
    array = np.empty((), dtype=object)
    array[()] = {"image": image}
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=True)
    return buf.getvalue()


def _noisy(rng, y, noise):
    return y + rng.normal(0, noise, np.shape(y))


def _dips(rng, n, centres, span=(6.0e9, 6.1e9)):
    f = np.linspace(*span, n)
    s21 = np.ones(n, dtype=complex)
    for f0 in centres:
        s21 *= 1 - 0.9 / (1 + 2j * (f - f0) / 2e6)
    return [f, _noisy(rng, np.abs(s21), 0.005), _noisy(rng, np.angle(s21), 0.005)]


def s21peak(rng, qubits=4, n=60_013):
    return task_file({f"q{i}": _dips(rng, n, (6.03e9 + 1e6 * i,)) for i in range(qubits)})


def s21peakmulti(rng, qubits=4, n=150_001):
    centres = np.linspace(6.005e9, 6.095e9, 12)
    return task_file({f"q{i}": _dips(rng, n, centres) for i in range(qubits)})


def s21vflux(rng, qubits=4, n_bias=401, n_freq=801):
    bias = np.linspace(-0.5, 0.5, n_bias)
    volt = np.linspace(5.9e9, 6.1e9, n_freq)
    track = 6.0e9 + 2e7 * np.sin(6 * bias + 0.3)
    s = 1 - 0.8 * np.exp(-(((volt[None, :] - track[:, None]) / 3e6) ** 2))
    return task_file({f"q{i}": (volt, bias, _noisy(rng, s, 0.02)) for i in range(qubits)})


def spectrum2d(rng, qubits=4, n_freq=601, n_bias=801):
    freq = np.linspace(4.0e9, 5.0e9, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    track = 4.5e9 + 1e8 * np.sin(6 * volt + 0.3)
    s = np.exp(-(((freq[:, None] - track[None, :]) / 1.2e7) ** 2))
    return task_file({f"q{i}": (_noisy(rng, s, 0.05) * np.exp(0.7j), volt, freq)
                      for i in range(qubits)})


def spectroscopy_map(n_freq=1000, n_bias=2000):
    """One qubit's spectroscopy map of n_freq x n_bias points (8 bytes each: 16 MB by
    default), the file a large map measurement sends."""
    rng = np.random.default_rng(n_freq)
    freq = np.linspace(4e9, 5e9, n_freq)
    bias = np.linspace(-0.5, 0.5, n_bias)
    track = 4.5e9 + 1e8 * np.sin(6 * bias + 0.3)
    image = np.exp(-(((freq[:, None] - track[None, :]) / 1.2e7) ** 2))
    return task_file({"Q0": [_noisy(rng, image, 0.05), bias, freq]})


def spectrum(rng, qubits=2, n=40_009):
    x = np.linspace(4.2, 4.6, n)
    amp = 0.8 / (1 + ((x - 4.33) / 0.002) ** 2)
    return task_file({f"q{i}": [x, _noisy(rng, amp, 0.02)] for i in range(qubits)})


def singleshot(rng, qubits=8, n=150_000):
    def cloud(re, im):
        return rng.normal(re, 1, n) + 1j * rng.normal(im, 1, n)
    return task_file({f"q{i}": [cloud(0, 0), cloud(5, 2)] for i in range(qubits)})


def _damped_cosine(rng, n, span):
    x = np.linspace(0, span, n)
    return [x, _noisy(rng, 0.45 * np.exp(-x / (span * 2)) * np.cos(2 * np.pi * 10 / span * x + np.pi)
                      + 0.5, 0.01)]


def rabi(rng, qubits=4, n=211):
    return task_file({f"q{i}": _damped_cosine(rng, n, 1000.0) for i in range(qubits)})


def t1fit(rng, qubits=4, n=5003):
    x = np.linspace(0, 60000, n)
    return task_file({f"q{i}": [x, _noisy(rng, 0.95 * np.exp(-x / 15000), 0.01)]
                      for i in range(qubits)})


def t2fit(rng, qubits=4, n=211):
    x = np.linspace(0, 20000, n)
    y = 0.45 * np.exp(-((x / 8000) ** 2) - x / 60000) * np.cos(2 * np.pi * 0.0005 * x) + 0.5
    return task_file({f"q{i}": [x, _noisy(rng, y, 0.01)] for i in range(qubits)})


def rbfit(rng, qubits=160, rows=4, n=2001):
    x = np.linspace(1, 400, n)
    y = 0.45 * 0.99 ** x + 0.5
    return task_file({f"q{i}": [x, _noisy(rng, np.tile(y, (rows, 1)), 0.005)]
                      for i in range(qubits)})


def rabicospeak(rng, qubits=4, n=2003):
    x = np.linspace(-0.3, 1.7, n)
    y = 0.4 * np.exp(-(x - x[0]) / 6.0) * np.cos(2 * np.pi * (x - 0.3)) + 0.5
    return task_file({f"q{i}": [x, _noisy(rng, y, 0.01)] for i in range(qubits)})


def _cosines(rng, x, peak, freqs=(1.0, 1.5, 2.0)):
    rows = [0.4 * np.cos(2 * np.pi * f * (x - peak)) + 0.5 for f in freqs]
    return _noisy(rng, np.array(rows), 0.02)


def optpipulse(rng, qubits=4, n=401, rows=8):
    x = np.linspace(0.0, 1.0, n)
    freqs = np.linspace(1.0, 2.0, rows)
    return task_file({f"q{i}": (_cosines(rng, x, 0.42, freqs), x) for i in range(qubits)})


def delta(rng, qubits=4, n=401, rows=8):
    x = np.linspace(0.0, 1.0, n)
    freqs = np.linspace(1.0, 2.0, rows)
    return task_file({f"q{i}": (1 - _cosines(rng, x, 0.42, freqs), x * 1e6)
                      for i in range(qubits)})


def drag(rng, qubits=4, n=200_003):
    x = np.linspace(-1.0, 1.0, n)
    lines = np.array([0.6 - 0.8 * (x - 0.23), 0.6 + 0.5 * (x - 0.23)])
    return task_file({f"q{i}": (x, _noisy(rng, lines, 0.01)) for i in range(qubits)})


def powershift(rng, qubits=6, n_power=201, n_freq=2001):
    freq = np.linspace(6.0e9, 6.01e9, n_freq)
    amp = np.linspace(0.01, 1.0, n_power)
    step = freq[1] - freq[0]
    f0 = freq[0] + (n_freq // 3 + np.arange(n_power) * (n_freq // 3) // n_power)[:, None] * step
    s21 = 100 * (1 - 0.9 / (1 + 2j * (freq[None, :] - f0) / (4 * step)))
    s21 = s21 + rng.normal(0, 1, s21.shape) + 1j * rng.normal(0, 1, s21.shape)
    return task_file({f"q{i}": [freq, amp, s21] for i in range(qubits)})


# route -> builder of its heavy file (a NumPy Generator in, the file's bytes out)
HEAVY = {route.__name__: route for route in (
    s21peak, s21peakmulti, s21vflux, spectrum2d, spectrum, singleshot, rabi, rabi, t1fit,
    t2fit, rbfit, rabicospeak, optpipulse, delta, drag, powershift)}
HEAVY["ramsy"] = rabi


def encoded_texts(text_bytes, encodes):
    """A bare pickle stream of a list of ``encodes`` latin-1 encodes of one memoized text, as old
    protocols write raw data: each makes a bytes object of its own, ``text_bytes * encodes``
    bytes unpickled from ``text_bytes`` and a few bytes per encode sent. Its value is refused
    once unpickled."""
    text = b"a" * text_bytes
    return (b"\x80\x02c_codecs\nencode\nq\x00X" + len(text).to_bytes(4, "little") + text
            + b"X\x06\x00\x00\x00latin1\x86q\x01]q\x02(" + b"h\x00h\x01R" * encodes + b"e.")
