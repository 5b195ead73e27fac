"""Per-qubit analysis time of each task in process against the NumPy/SciPy way.

Every row times one task's pipeline of the installed package on a synthetic file and the
same analysis written the NumPy/SciPy way in a reference module of this folder, checks that
both give the same answer on the bench data, and prints milliseconds per qubit and the
ratio. Prints only; asserts nothing.

Usage: python bench/tasks.py [--only NAME ...] [--repeat 3]
"""

import argparse
import time

ROWS = []


def row(name):
    """Registers a bench row: a function returning (ours, reference, qubits, same).

    ``ours`` and ``reference`` are callables doing the whole analysis of one file,
    ``qubits`` the number of qubits in it and ``same(a, b)`` compares their answers.
    """

    def register(make):
        ROWS.append((name, make))
        return make

    return register


def best_time(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


# ---- resonator dips (s21peak, s21peakmulti) ----


# ---- spectroscopy and single-shot readout (spectrum, singleshot) ----


# ---- pulse calibration (delta, optpipulse, rabicospeak, drag) ----


# ---- power shift (powershift) ----


@row("powershift")
def powershift_row(qubits=20, n_power=51, n_freq=401):
    import numpy as np
    import reference_powershift as ref
    from tessivar.task.powershift import LineProcessingPipeline
    from tessivar.task.powershift.shiftdetect import Point, clusterpeak

    rng = np.random.default_rng(0)
    freq = np.linspace(6.0e9, 6.01e9, n_freq)
    amp = np.linspace(0.01, 1.0, n_power)
    cols = np.arange(n_freq)
    image = {}
    for q in range(qubits):
        shift = rng.integers(100, 300) + (cols[:n_power] >= rng.integers(10, 40)) * rng.integers(-60, 60)
        s21 = np.stack([100 * (1 - 0.9 / (1 + 2j * (cols - c) / 4)) for c in shift])
        s21 += rng.normal(size=s21.shape) + 1j * rng.normal(size=s21.shape)
        image[f"Q{q}"] = [freq, amp, s21]

    def reference():
        out = {"q_list": [], "confs": [], "class_num_list": [], "keypoints_list": []}
        for q, (f, a, s21) in image.items():
            iq = s21.T
            rows, columns, confs = ref.dip_rows(f, np.abs(iq), np.angle(iq))
            class_num, kps = clusterpeak([Point(r, c) for r, c in zip(rows, columns)], a, f, None, q)
            out["q_list"].append(q)
            out["confs"].append(float(np.mean(confs)) if confs else -1)
            out["class_num_list"].append(class_num)
            out["keypoints_list"].append([[float(f[kp.y]), float(a[kp.x])] for kp in kps])
        return out

    def same(a, b):
        return (a["class_num_list"] == b["class_num_list"] and a["keypoints_list"] == b["keypoints_list"]
                and np.allclose(a["confs"], b["confs"], rtol=1e-12))

    return lambda: LineProcessingPipeline().run({"image": image}), reference, qubits, same


# ---- flux maps (s21vflux, spectrum2d) ----


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{'task':<16}{'ours ms/qubit':>15}{'reference ms/qubit':>20}{'ratio':>9}  same")
    for name, make in ROWS:
        if args.only and name not in args.only:
            continue
        ours, reference, qubits, same = make()
        t_ours, a = best_time(ours, args.repeat)
        t_ref, b = best_time(reference, 1)
        print(f"{name:<16}{1e3 * t_ours / qubits:>15.3f}{1e3 * t_ref / qubits:>20.3f}"
              f"{t_ref / t_ours:>8.1f}x  {'yes' if same(a, b) else 'NO'}")


if __name__ == "__main__":
    main()
