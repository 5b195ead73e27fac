"""Files of ordinary measurements for every task route, and files that make many features.

Each maker returns the "image" mapping of a task file: qubit names to records, with noise from
one seeded generator.
"""

import numpy as np

RNG = np.random.default_rng(33)


def curves(n, qubits, shape, span=1.0):
    """A curve of n points over [0, span] per qubit: shape(x / span) and noise."""
    x = np.linspace(0.0, span, n)
    return {f"Q{i}": [x, shape(x / span) + RNG.normal(0, 0.01, n)] for i in range(qubits)}


def dips(n, qubits, centres):
    """A sweep of n points per qubit with a resonator dip and its phase step at each centre."""
    f = np.linspace(6.0e9, 6.1e9, n)
    out = {}
    for i in range(qubits):
        s21 = np.ones(n, dtype=complex)
        for f0 in centres:
            s21 *= 1 - 0.9 / (1 + 2j * (f - f0) / 2e6)
        out[f"Q{i}"] = [f, np.abs(s21) + RNG.normal(0, 0.005, n),
                        np.angle(s21) + RNG.normal(0, 0.005, n)]
    return out


def own_sweeps(n, qubits, centres=(6.02e9, 6.05e9, 6.08e9), noise=2e-4):
    """Multi-dip sweeps of n points with a dip at each centre, every qubit with arrays of its
    own (its axis too), the noise of a long averaged sweep."""
    f = np.linspace(6.0e9, 6.1e9, n)
    s21 = np.ones(n, dtype=complex)
    for f0 in centres:
        s21 *= 1 - 0.9 / (1 + 2j * (f - f0) / 2e6)
    return {f"Q{i}": [f.copy(), np.abs(s21) + RNG.normal(0, noise, n),
                      np.angle(s21) + RNG.normal(0, noise, n)] for i in range(qubits)}


def dense_dips(n, qubits, every=6):
    """A sweep of n points with a narrow dip every ``every`` points, shared by all qubits."""
    f = np.linspace(6.0e9, 6.1e9, n)
    s21 = np.ones(n, dtype=complex)
    for f0 in f[every // 2::every]:
        s21 *= 1 - 0.9 / (1 + 2j * (f - f0) / ((f[1] - f[0]) * 0.8))
    record = [f, np.abs(s21) + RNG.normal(0, 0.002, n), np.angle(s21)]
    return {f"Q{i}": record for i in range(qubits)}


def transmission_map(bias, freq, qubits=1):
    volt = np.linspace(5.9e9, 6.1e9, freq)
    flux = np.linspace(-0.5, 0.5, bias)
    track = 6.0e9 + 2e7 * np.sin(6 * flux + 0.3)
    s = 1 - 0.8 * np.exp(-(((volt[None, :] - track[:, None]) / 3e6) ** 2))
    return {f"Q{i}": [volt, flux, s + RNG.normal(0, 0.02, s.shape)] for i in range(qubits)}


def lines_map(bias, freq, every=8):
    """A transmission map with a narrow flat line every ``every`` points of its rows."""
    volt = np.linspace(5.9e9, 6.1e9, freq)
    flux = np.linspace(-0.5, 0.5, bias)
    offset = (np.arange(freq) - every // 2) % every
    row = 1 - 0.9 * np.exp(-np.minimum(offset, every - offset) ** 2 / 2)
    return {"Q0": [volt, flux, np.tile(row, (bias, 1)) + RNG.normal(0, 0.01, (bias, freq))]}


def spectroscopy_map(freq, bias, qubits=1):
    f = np.linspace(4e9, 5e9, freq)
    volt = np.linspace(-0.5, 0.5, bias)
    track = 4.5e9 + 1e8 * np.sin(6 * volt + 0.3)
    s = np.exp(-(((f[:, None] - track[None, :]) / 1.2e7) ** 2))
    return {f"Q{i}": [(s + RNG.normal(0, 0.05, s.shape)) * np.exp(0.7j), volt, f]
            for i in range(qubits)}


def power_map(power, freq, qubits=1):
    f = np.linspace(6.0e9, 6.01e9, freq)
    p = np.linspace(0.01, 1.0, power)
    dip = 100 * (1 - 0.9 / (1 + 2j * (f - f[freq // 2]) / (4 * (f[1] - f[0]))))
    s = np.tile(dip, (power, 1)) + RNG.normal(0, 1, (power, freq))
    return {f"Q{i}": [f, p, s] for i in range(qubits)}


def shots(n, qubits):
    out = {}
    for i in range(qubits):
        s0 = RNG.normal(0, 1, n) + 1j * RNG.normal(0, 1, n)
        out[f"Q{i}"] = [s0, s0 + 3]
    return out


def common(n, qubits, sign):
    x = np.linspace(0.0, 1.0, n)
    rows = np.array([0.5 + sign * 0.4 * np.cos(2 * np.pi * f * (x - 0.4)) for f in (1.0, 1.5, 2.0)])
    return {f"Q{i}": (rows + RNG.normal(0, 0.02, rows.shape), x) for i in range(qubits)}


def drag(n, qubits):
    x = np.linspace(-1, 1, n)
    return {f"Q{i}": (x, np.array([0.6 - 0.8 * x + RNG.normal(0, 0.01, n),
                                   0.6 + 0.5 * x + RNG.normal(0, 0.01, n)]))
            for i in range(qubits)}


def rb(qubits):
    x = np.array([1, 5, 10, 20, 50, 100, 150, 200, 300, 400.0])
    return {f"Q{i}": [x, (0.45 * 0.99**x + 0.5 + RNG.normal(0, 0.005, x.size))[None, :]]
            for i in range(qubits)}


def decay(x):
    return 0.95 * np.exp(-x / 0.25) + 0.05


def oscillation(x):
    return 0.45 * np.exp(-x / 2) * np.cos(2 * np.pi * 4 * x + np.pi) + 0.5


def ramsey(x):
    return 0.45 * np.exp(-((x / 0.4) ** 2)) * np.cos(2 * np.pi * 10 * x) + 0.5




def lorentzians(x):
    return sum(h * 0.004**2 / ((x - c) ** 2 + 0.004**2) for c, h in ((0.3, 1.0), (0.6, 0.5)))
