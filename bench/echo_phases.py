"""t2fit on echoes sent as the excited-state population P1 and as the ground-state population
1 - P1 (the same curve with phi moved by pi), over the range clients send.

Every cell is one scan (0-20 µs or 0-45 µs on 201 points), one T2 (4, 8 or 15 µs) and one
detuning (0.2 to 1.2 MHz), with T1 60 µs, amplitude 0.45 around 0.5, noise 0.01 and 20 draws
whose phase is drawn from -0.3 to 0.3. The same draws are sent as P1 and as 1 - P1, each cell
as one file of 20 qubits with the search seeded. Prints per cell the fits whose T2 misses the
truth by more than 25 %, for P1 and for 1 - P1, and the seconds per file; the totals at the end.
Prints only; asserts nothing.

Usage (after `make install`): .venv/bin/python -m bench.echo_phases [--draws 20]
"""

import argparse
import contextlib
import io
import time

import numpy as np

from tessivar import _kit
from tessivar.task.t2.pipeline import T2FitPipeline

SCANS = (20.0, 45.0)
T2S = (4.0, 8.0, 15.0)
DETUNINGS = (0.2, 0.5, 0.9, 1.2)


def echo(x, t2, w, phi, t1=60.0):
    return 0.45 * np.exp(-(x / t2) ** 2 - x / (2 * t1)) * np.cos(2 * np.pi * w * x + phi) + 0.5


def t2_answers(x, amps, seed=7):
    """T2 of every curve of ``amps``, sent as one file, and the seconds the file took."""
    _kit.seed(seed)
    image = {f"Q{k}": [x, amp] for k, amp in enumerate(amps)}
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        record = T2FitPipeline().run(np.array({"image": image}, dtype=object))
    return np.array(record["params_list"])[:, 3], time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=20, help="noise draws per cell")
    args = parser.parse_args()
    n = args.draws
    print(f"t2fit: fits of {n} whose T2 misses by more than 25 %, P1 against 1 - P1")
    print(f"{'scan':>8} {'T2':>6} {'detuning':>9} {'P1':>6} {'1 - P1':>7} {'s per file':>11}")
    totals = {"P1": 0, "1 - P1": 0}
    worst = 0
    for span in SCANS:
        x = np.linspace(0, span, 201)
        for t2 in T2S:
            for w in DETUNINGS:
                rng = np.random.default_rng(int(1000 * t2 + 100 * w + span))
                phis = rng.uniform(-0.3, 0.3, n)
                p1 = np.array([echo(x, t2, w, phi) for phi in phis])
                p1 += rng.normal(0, 0.01, p1.shape)
                misses, seconds = {}, 0.0
                for name, amps in (("P1", p1), ("1 - P1", 1 - p1)):
                    got, took = t2_answers(x, amps)
                    misses[name] = int(np.sum(~(np.abs(got / t2 - 1) <= 0.25)))
                    totals[name] += misses[name]
                    seconds += took / 2
                worst = max(worst, misses["1 - P1"] - misses["P1"])
                print(f"{span:>5g} µs {t2:>3g} µs {w:>5g} MHz {misses['P1']:>3}/{n:<2} "
                      f"{misses['1 - P1']:>4}/{n:<2} {seconds:>11.2f}", flush=True)
    cells = len(SCANS) * len(T2S) * len(DETUNINGS)
    print(f"all {cells} cells: P1 {totals['P1']}, 1 - P1 {totals['1 - P1']} of {cells * n}; "
          f"1 - P1 misses at most {worst} more than P1 in a cell")


if __name__ == "__main__":
    main()
