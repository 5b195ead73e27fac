"""Write a T1 measurement file in the upload format of the task service.

Usage: python examples/make_t1_file.py [t1.npy]

The file holds one mapping, {"image": {qubit: [x, amp]}}: per qubit the delay axis and
the measured excited-state population, saved with np.save as a zero-dimensional object
array. Post it with curl (see README.md).
"""

import sys

import numpy as np


def t1_image(rng, qubits=("Q0", "Q1")):
    x = np.linspace(0, 60_000, 61)  # delays in ns
    image = {}
    for i, name in enumerate(qubits):
        t1 = 12_000.0 + 4_000.0 * i
        amp = 0.95 * np.exp(-x / t1) + rng.normal(0, 0.01, x.size)
        image[name] = [x, amp]
    return image


def main(path="t1.npy"):
    rng = np.random.default_rng(7)
    np.save(path, np.array({"image": t1_image(rng)}, dtype=object), allow_pickle=True)
    print(f"wrote {path}")


if __name__ == "__main__":
    main(*sys.argv[1:2])
