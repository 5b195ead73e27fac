"""Requests that mix valid and hostile files on every task route, and their expected answers.

Each request posts [valid file A, hostile file, valid file B] to one route; what the server
answers for each file must be what the route answers for that file alone, in process: the
valid files' entries equal (floats of the randomised fits within a relative 1e-6), the hostile
file's entry the same failure. Shared by the suite's short run and ``bench/mixed_requests.py``.
"""

import asyncio
import io
import json
import math

import numpy as np

from tessivar_serving.api.qubit import orrelv2


def _sweep(rng, n=201):
    f = np.linspace(6.0e9, 6.1e9, n)
    amp = 1 - 0.8 / (1 + ((f - rng.uniform(6.03e9, 6.07e9)) / 2e6) ** 2)
    return [f, amp + rng.normal(0, 0.003, n), np.linspace(0, 3, n)]


def _flux_map(rng, n_bias=21, n_freq=61):
    bias = np.linspace(-0.5, 0.5, n_bias)
    volt = np.linspace(5.9e9, 6.1e9, n_freq)
    track = 6.0e9 + 2e7 * np.sin(6 * bias + rng.uniform(0, 1))
    s = 1 - 0.8 * np.exp(-(((volt[None, :] - track[:, None]) / 3e6) ** 2))
    return (volt, bias, s + rng.normal(0, 0.02, s.shape))


def _spectrum_map(rng, n_freq=41, n_bias=41):
    freq = np.linspace(4.0e9, 5.0e9, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    track = 4.5e9 + 1e8 * np.sin(6 * volt + rng.uniform(0, 1))
    s = np.exp(-(((freq[:, None] - track[None, :]) / 1.2e7) ** 2)) + rng.normal(0, 0.05, (n_freq, n_bias))
    return (s * np.exp(0.7j), volt, freq)


def _clouds(rng, n=300):
    s0 = rng.normal(size=n) + 1j * rng.normal(size=n) + 1 + 2j
    s1 = rng.normal(size=n) + 1j * rng.normal(size=n) + 1 + 2j + rng.uniform(3, 6)
    return [s0, s1]


def _first_peak(rng, n=101):
    x = np.linspace(0.0, 2.0, n)
    return [x, 0.4 * np.cos(2 * np.pi * (x - rng.uniform(0.3, 0.7))) + 0.5 + rng.normal(0, 0.01, n)]


def _spectrum(rng, n=401):
    x = np.linspace(4.0, 5.0, n)
    return [x, 1 / (1 + ((x - rng.uniform(4.2, 4.8)) / 0.004) ** 2) + rng.normal(0, 0.03, n)]


def _oscillation(rng, n=61):
    x = np.linspace(0, 1000, n)
    y = 0.45 * np.exp(-x / 3000) * np.cos(2 * np.pi * rng.uniform(0.003, 0.006) * x + np.pi) + 0.5
    return [x, y + rng.normal(0, 0.01, n)]


def _t2(rng, n=101):
    x = np.linspace(0, 20000, n)
    y = 0.45 * np.exp(-((x / rng.uniform(6e3, 1e4)) ** 2) - x / 60000) * np.cos(2 * np.pi * 5e-4 * x) + 0.5
    return [x, y + rng.normal(0, 0.002, n)]


def _decay(rng, n=41):
    x = np.linspace(0, 40_000, n)
    return [x, 0.9 * np.exp(-x / rng.uniform(8e3, 2e4)) + 0.05 + rng.normal(0, 0.01, n)]


def _pulse_rows(rng, n=51, sign=1.0, scale=1.0):
    x = np.linspace(0.0, 1.0, n)
    peak = rng.uniform(0.3, 0.7)
    rows = [0.4 * np.cos(2 * np.pi * f * (x - peak)) + 0.5 for f in (1.0, 1.5, 2.0)]
    return (sign * (np.array(rows) + rng.normal(0, 0.02, (3, n))), x * scale)


def _power_sweep(rng, n_power=15, n_freq=121):
    freq = np.linspace(6.0e9, 6.01e9, n_freq)
    step = freq[1] - freq[0]
    centre = freq[0] + rng.integers(40, 80) * step
    s21 = 100 * (1 - 0.9 / (1 + 2j * (freq[None, :] - centre) / (4 * step))) * np.ones((n_power, 1))
    s21 = s21 + rng.normal(size=s21.shape) + 1j * rng.normal(size=s21.shape)
    return [freq, np.linspace(0.01, 1.0, n_power), s21]


def _drag(rng, n=41):
    x = np.linspace(-1.0, 1.0, n)
    xc = rng.uniform(-0.4, 0.4)
    return (x, np.array([0.6 - 0.8 * (x - xc), 0.6 + 0.5 * (x - xc)]) + rng.normal(0, 0.01, (2, n)))


def _benchmarking(rng, n=20):
    x = np.arange(1, n + 1) * 10.0
    return [x, np.vstack([0.5 * 0.99 ** x + 0.5 + rng.normal(0, 0.005, n)] * 2)]


# Route path and function name, the record of one qubit of a valid file, and the qubits of one
# (one where each qubit costs a basin-hopping run).
ROUTES = {
    "s21peak": ("s21peak", _sweep, 2),
    "s21peakmulti": ("s21peakmulti", _sweep, 2),
    "s21vflux": ("s21vflux", _flux_map, 2),
    "singleshot": ("singleshot", _clouds, 2),
    "rabicospeak": ("rabicos", _first_peak, 2),
    "spectrum": ("spectrum", _spectrum, 2),
    "rabi": ("rabi", _oscillation, 1),
    "ramsy": ("ramsy", _oscillation, 1),
    "t1fit": ("t1fit", _decay, 2),
    "t2fit": ("t2fit", _t2, 1),
    "optpipulse": ("optpipulse", _pulse_rows, 1),
    "delta": ("delta", lambda rng: _pulse_rows(rng, sign=-1.0, scale=1e6), 1),
    "spectrum2d": ("spectrum2d", _spectrum_map, 2),
    "powershift": ("powershift", _power_sweep, 2),
    "drag": ("drag", _drag, 2),
    "rbfit": ("rbfit", _benchmarking, 2),
}


def saved(value):
    """``value`` in the upload format: np.save of a zero-dimensional object array."""
    array = np.empty((), dtype=object)
    array[()] = value
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=True)
    return buf.getvalue()


def valid_file(route, seed, qubits=None):
    _, make, usual = ROUTES[route]
    qubits = usual if qubits is None else qubits
    rng = np.random.default_rng(seed)
    return saved({"image": {f"Q{i}": make(rng) for i in range(qubits)}})


def costly_files():
    """Uploads whose decoding or answer would cost far more than their size: a hash bomb, a
    stack of empty sets, ten million empty rows, a record shared by 5000 qubits."""
    hashed = b"\x80\x04})\x94"  # tuples 12 deep sharing their parts, as a dict key
    for level in range(1, 13):
        hashed += b"(" + (b"h" + bytes([level - 1])) * 10 + b"t\x940"
    x = np.linspace(-1, 1, 41)
    record = [x, np.vstack([np.cos(x), np.sin(x)])]
    return [("hash.npy", hashed + b"h\x0cNs."),
            ("sets.npy", b"\x80\x04" + b"\x8f" * (6 << 20) + b"."),
            ("rows.npy", saved({"image": {"q0": [np.zeros((10**7, 0))] * 2}})),
            ("shared.npy", saved({"image": {f"Q{i}": record for i in range(5000)}}))]


def hostile_files():
    """Uploads refused by the decoder, each with an error of its own (the costly ones but the
    6 MB stack of sets, and malformed ones). The record shared by 5000 qubits is refused where
    its answer would pass the byte budget; rbfit, whose answer for it fits, analyses it."""
    return [f for f in costly_files() if f[0] != "sets.npy"] + [
        ("header.npy", b"\x93NUMPY\x01\x00" + b"\x00" * 64),
        ("junk.npy", b"\x80\x02junk"),
        ("empty.npy", b"")]


class _Upload:
    def __init__(self, filename, content):
        self.filename, self.content = filename, content

    async def read(self):
        return self.content


def in_process(route, files):
    """The route's answer to ``files`` (name, content) in this process, as a client reads it."""
    function = getattr(orrelv2, ROUTES[route][0])
    answer = asyncio.run(function([_Upload(name, content) for name, content in files], route))
    return _plain(answer["results"])


def _plain(value):
    return json.loads(json.dumps(value))


# Routes whose fits land in other minima when seeded otherwise (the server seeds itself): their
# entries are compared by their keys and the lengths of their lists alone.
LOOSE = {"t2fit"}


def same_entry(route, answer, expected, loose=LOOSE):
    """Whether the answer to a file of ``route`` is the expected one (by its keys and the
    lengths of its lists alone for a success of a route in ``loose``)."""
    if route in loose and expected.get("status") == "success":
        return type(answer) is dict and list(answer) == list(expected) and all(
            len(answer[k]) == len(v) for k, v in expected.items() if isinstance(v, list))
    return same(answer, expected)


def same(answer, expected, rel=1e-6):
    """Whether an entry equals the expected one, floats within ``rel`` of each other (the
    randomised fits seed themselves per process)."""
    if type(answer) is not type(expected):
        return isinstance(answer, (int, float)) and isinstance(expected, (int, float)) \
            and not isinstance(answer, bool) and math.isclose(answer, expected, rel_tol=rel, abs_tol=1e-300)
    if isinstance(expected, dict):
        return list(answer) == list(expected) and all(same(answer[k], expected[k], rel) for k in expected)
    if isinstance(expected, list):
        return len(answer) == len(expected) and all(same(a, e, rel) for a, e in zip(answer, expected))
    if isinstance(expected, float):
        return math.isclose(answer, expected, rel_tol=rel, abs_tol=1e-9 * rel)
    return answer == expected


class Cases:
    """Two valid files per route, the hostile files, and the in-process entry of each."""

    def __init__(self, routes=None, seed=0):
        self.routes = list(ROUTES if routes is None else routes)
        self.valid = {r: [valid_file(r, seed + 2 * k), valid_file(r, seed + 2 * k + 1)]
                      for k, r in enumerate(self.routes)}
        self.hostile = hostile_files()
        self.expected = {}
        for route in self.routes:
            a, b = self.valid[route]
            self.expected[(route, "a")], self.expected[(route, "b")] = in_process(
                route, [("a.npy", a), ("b.npy", b)])
        # A hostile file fails in decoding; a refusal names the route's estimate of the answer.
        for route in self.routes:
            errors = in_process(route, self.hostile)
            self.expected.update({("hostile", route, name): e
                                  for (name, _), e in zip(self.hostile, errors)})

    def request(self, i):
        """(route, files, expected entries) of request number i."""
        route = self.routes[i % len(self.routes)]
        name, content = self.hostile[(i // len(self.routes)) % len(self.hostile)]
        a, b = self.valid[route]
        files = [("a.npy", a), (name, content), ("b.npy", b)]
        expected = [self.expected[(route, "a")], self.expected[("hostile", route, name)],
                    self.expected[(route, "b")]]
        return route, files, expected

    def wrong(self, route, results, expected):
        """Descriptions of the entries that differ from the expected ones."""
        if len(results) != len(expected):
            return [f"{route}: {len(results)} entries for {len(expected)} files"]
        return [f"{route} file {k}: got {_brief(got)}, expected {_brief(want)}"
                for k, (got, want) in enumerate(zip(results, expected))
                if not same_entry(route, got, want)]


def _brief(entry):
    if isinstance(entry, dict) and entry.get("status") == "failed":
        return f"failed {entry.get('error')!r}"
    text = repr(entry)
    return text if len(text) < 160 else text[:160] + "..."


def fire(base, cases, requests, clients, start=0):
    """Posts requests number start .. start + requests - 1 from ``clients`` threads at once,
    each over a keep-alive connection of its own. Returns (answers checked, what was wrong)."""
    import threading

    import httpx

    wrong, checked, lock = [], [0], threading.Lock()
    numbers = iter(range(start, start + requests))

    def client():
        with httpx.Client(base_url=base, timeout=120) as http:
            while True:
                with lock:
                    i = next(numbers, None)
                if i is None:
                    return
                route, files, expected = cases.request(i)
                parts = [("files", (name, content, "application/octet-stream")) for name, content in files]
                try:
                    answer = http.post(f"/orrel/{route}", files=parts)
                    found = (cases.wrong(route, answer.json()["results"], expected)
                             if answer.status_code == 200 else [f"{route}: HTTP {answer.status_code}"])
                except (httpx.HTTPError, ValueError, KeyError) as exc:
                    found = [f"{route}: {type(exc).__name__}: {exc}"]
                with lock:
                    checked[0] += 1
                    wrong.extend(f"request {i}: {text}" for text in found)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return checked[0], wrong
