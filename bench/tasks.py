"""Per-qubit analysis time of each task in process against the NumPy/SciPy way.

Every row times one task's pipeline of the installed package on a synthetic file and the
same analysis written the NumPy/SciPy way in tests/reference, checks that
both give the same answer on the bench data, and prints milliseconds per qubit and the
ratio. Prints only; asserts nothing.

Usage (after `make test`): .venv/bin/python -m bench.tasks [--only NAME ...] [--repeat 3]
"""

import argparse
import time

import numpy as np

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


def dip_file(qubits=100, n=401, seed=2026):
    """One file of transmission sweeps: zero to three notch dips per qubit, in noise."""
    import numpy as np

    rng = np.random.default_rng(seed)
    f = np.linspace(6.0e9, 6.1e9, n)
    image = {}
    for q in range(qubits):
        s21 = np.ones(n, dtype=complex)
        for f0 in 6.0e9 + 0.1e9 * np.sort(rng.uniform(0.1, 0.9, rng.integers(0, 4))):
            s21 *= 1 - rng.uniform(0.6, 0.95) / (1 + 2j * (f - f0) / rng.uniform(1e6, 3e6))
        noise = rng.uniform(0.002, 0.01)
        image[f"q{q}"] = [f, np.abs(s21) + rng.normal(0, noise, n),
                          np.angle(s21) + rng.normal(0, noise, n)]
    return {"image": image}


def same_dips(a, b):
    import numpy as np

    return (a["peaks"] == b["peaks"] and a["freqs_list"] == b["freqs_list"]
            and all(np.allclose(x, y, rtol=1e-9, atol=1e-12) for x, y in zip(a["confs"], b["confs"])))


def dip_row(pipeline, reference):
    import warnings

    data = dip_file()

    def quiet_reference():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return reference(data)

    return (lambda: pipeline().run(data)), quiet_reference, len(data["image"]), same_dips


@row("s21peak")
def s21peak_row():
    from tests.reference import dips as reference_dips
    from tessivar.task.s21peak import SharpPeakDetectPipeline

    return dip_row(SharpPeakDetectPipeline, reference_dips.run_single)


@row("s21peakmulti")
def s21peakmulti_row():
    from tests.reference import dips as reference_dips
    from tessivar.task.s21peakmulti import MultiSharpPeakDetectPipeline

    return dip_row(MultiSharpPeakDetectPipeline, reference_dips.run_multi)


# ---- spectroscopy and single-shot readout (spectrum, singleshot) ----


def _spectrum_image(qubits, points, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = np.linspace(4.0, 5.0, points)
    image = {}
    for q in range(qubits):
        f0, f1 = rng.uniform(4.1, 4.9, 2)
        amp = (1 / (1 + ((x - f0) / 0.003) ** 2) + 0.4 / (1 + ((x - f1) / 0.004) ** 2)
               + rng.normal(0, 0.03, points))
        image[f"Q{q}"] = [x, amp]
    return image


def _same_spectrum(a, b):
    import numpy as np

    return a["peaks_list"] == b["peaks_list"] and all(
        np.allclose(u, v, rtol=1e-9) for key in ("confidences_list", "mean_cut_widths_list")
        for u, v in zip(a[key], b[key]))


def _spectrum_row(qubits, points):
    from tests.reference import spectrum as ref
    from tessivar.task.spectrum import SpectrumPeakPipeline

    image = _spectrum_image(qubits, points, seed=points)
    options = dict(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")
    ours = lambda: SpectrumPeakPipeline(**options).run({"image": image})  # noqa: E731
    reference = lambda: ref.spectrum_record(image, "ampd", 1)  # noqa: E731
    return ours, reference, qubits, _same_spectrum


@row("spectrum")
def spectrum_row():
    return _spectrum_row(qubits=20, points=501)


@row("spectrum 2000")
def spectrum_ampd_row():
    # AMPD tests every scale up to half the curve: the quadratic part dominates here.
    return _spectrum_row(qubits=5, points=2000)


def _shot_image(qubits, shots, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    image = {}
    for q in range(qubits):
        c1 = rng.uniform(1, 4) * np.exp(1j * rng.uniform(-np.pi, np.pi))
        image[f"Q{q}"] = [rng.normal(size=shots) + 1j * rng.normal(size=shots),
                          c1 + rng.normal(size=shots) * 1.2 + 1j * rng.normal(size=shots)]
    return image


@row("singleshot")
def singleshot_row():
    import numpy as np

    from tests.reference import spectrum as ref
    from tessivar.task.singleshot import ComplexSignalClassifyPipeline

    qubits = 20
    image = _shot_image(qubits, 5000, seed=21)
    data = np.empty((), dtype=object)
    data[()] = {"image": image}

    def same(a, b):
        return all(np.allclose(a[k], b[k], rtol=1e-9) for k in
                   ("sep_score_list", "threshold_list", "phi_list", "params_list", "std_list"))

    # Both sides turn every shot's projections into Python lists for the record (about 0.3 ms
    # per qubit of 2 x 5000 shots), which bounds this ratio; the next row leaves that out.
    ours = lambda: ComplexSignalClassifyPipeline().run(data)  # noqa: E731
    reference = lambda: ref.singleshot_record(image)  # noqa: E731
    return ours, reference, qubits, same


@row("singleshot core")
def singleshot_core_row():
    import numpy as np

    from tests.reference import spectrum as ref
    from tessivar.task.singleshot.complexclassify import ComplexSignalClassify
    from tessivar.task.singleshot.threshold import get_threshold_info

    qubits = 20
    clouds = list(_shot_image(qubits, 5000, seed=22).values())

    def ours():
        return [(ComplexSignalClassify(s0, s1).classify_complex_signals(), get_threshold_info(s0, s1))
                for s0, s1 in clouds]

    def reference():
        return [(ref.separation_score(s0, s1), ref.threshold_info(s0, s1)) for s0, s1 in clouds]

    def same(a, b):
        return all(np.isclose(sa, sb, rtol=1e-9) and np.isclose(ia["threshold"], ib["threshold"], rtol=1e-9)
                   and np.allclose(ia["params"], ib["params"], rtol=1e-9) for (sa, ia), (sb, ib) in zip(a, b))

    return ours, reference, qubits, same


# ---- pulse calibration (delta, optpipulse, rabicospeak, drag) ----


def _pulse_image(rng, qubits, x, peak_of, freqs=(1.0, 1.5, 2.0)):
    image = {}
    for q in range(qubits):
        peak = peak_of(q)
        rows = [0.4 * np.cos(2 * np.pi * f * (x - peak)) + 0.5 for f in freqs]
        image[f"Q{q}"] = (np.array(rows) + rng.normal(0, 0.02, (len(freqs), x.size)), x)
    return image


def _same_peaks(a, b, key, tol):
    return all((not p and not q) or (p and q and abs(p[0] - q[0]) <= tol)
               for p, q in zip(a[key], b[key]))


@row("optpipulse")
def bench_optpipulse(qubits=6):
    from tests.reference import pulse as ref
    from tessivar.task.opt_pipulse import CommonPeakDetectPipeline

    x = np.linspace(0.0, 1.0, 51)
    image = _pulse_image(np.random.default_rng(1), qubits, x, lambda q: x[15 + 3 * q])
    return (lambda: CommonPeakDetectPipeline(sigma=2).run({"image": image}),
            lambda: ref.common_peak_file(image), qubits,
            lambda a, b: _same_peaks(a, b, "params", 1.01 * x[1]))


@row("delta")
def bench_delta(qubits=6):
    from tests.reference import pulse as ref
    from tessivar.task.delta import CommonValleyDetectPipeline

    x = np.linspace(0.0, 1.0, 51)
    image = {q: (1 - w, x * 1e6) for q, (w, _) in
             _pulse_image(np.random.default_rng(2), qubits, x, lambda q: x[15 + 3 * q]).items()}
    return (lambda: CommonValleyDetectPipeline(sigma=2).run({"image": image}),
            lambda: ref.common_peak_file(image, negate=True, scale=1e6), qubits,
            lambda a, b: _same_peaks(a, b, "params", 1.01 * x[1]))


@row("rabicospeak")
def bench_rabicospeak(qubits=10):
    from tests.reference import pulse as ref
    from tessivar.task.rabi_cos_peak import FirstPeakDetectPipeline

    rng = np.random.default_rng(3)
    x = np.linspace(-0.2, 1.8, 101)
    image = {f"Q{q}": [x, 0.4 * np.exp(-x / 5) * np.cos(2 * np.pi * (x - 0.2 - 0.05 * q)) + 0.5
                       + rng.normal(0, 0.01, x.size)] for q in range(qubits)}
    return (lambda: FirstPeakDetectPipeline().run({"image": image}),
            lambda: ref.first_peak_file(image), qubits,
            lambda a, b: _same_peaks(a, b, "peaks", x[1] - x[0]))


@row("drag")
def bench_drag(qubits=50):
    import contextlib
    import io

    from tests.reference import pulse as ref
    from tessivar.task.drag import DragFitPipeline

    rng = np.random.default_rng(4)
    x = np.linspace(-1.0, 1.0, 41)
    image = {f"Q{q}": (x, np.array([0.5 - 0.8 * (x - c) + rng.normal(0, 0.01, x.size),
                                    0.5 + 0.6 * (x - c) + rng.normal(0, 0.01, x.size)]))
             for q, c in enumerate(np.linspace(-0.5, 0.5, qubits))}

    def quiet(analysis):  # both print a banner per qubit and every fit's coefficients
        def run():
            with contextlib.redirect_stdout(io.StringIO()):
                return analysis()
        return run

    def same(a, b):  # crossings compared as sets: root order is the eigen-solver's
        return all(len(p) == len(q) and np.allclose(sorted(p), sorted(q), atol=1e-9)
                   for p, q in zip(a["intersections_list"], b["intersections_list"]))

    return (quiet(lambda: DragFitPipeline().run({"image": image})),
            quiet(lambda: ref.drag_file(image)), qubits, same)


# ---- power shift (powershift) ----


@row("powershift")
def powershift_row(qubits=20, n_power=51, n_freq=401):
    import numpy as np
    from tests.reference import powershift as ref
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


def _quiet(fn):
    """Runs fn with its diagnostic prints sent nowhere."""
    import contextlib
    import io

    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            return fn()

    return run


def _flux_image(rng, n_bias=101, n_freq=201):
    """Transmission maps (bias rows x frequency columns): a sinusoidal dip track, a flat one and
    pure noise (every band a different track, and the second pass)."""
    import numpy as np

    bias = np.linspace(-0.5, 0.5, n_bias)
    freq = np.linspace(5.9e9, 6.1e9, n_freq)
    image = {}
    for name, track in (("q0", 6.0e9 + 2e7 * np.sin(6 * bias + 0.3)), ("q1", np.full(n_bias, 6.02e9)),
                        ("q2", None)):
        s = np.ones((n_bias, n_freq))
        if track is not None:
            s -= 0.8 * np.exp(-(((freq[None, :] - track[:, None]) / 3e6) ** 2))
        image[name] = [freq, bias, s + rng.normal(0, 0.02, s.shape)]
    return image


def _spectrum_map_image(rng, n_freq=101, n_bias=201):
    """Spectroscopy maps (frequency rows x bias columns): a sinusoidal qubit line, a flat one and
    pure noise (every window a different track, and the second pass)."""
    import numpy as np

    freq = np.linspace(4.0e9, 5.0e9, n_freq)
    bias = np.linspace(-0.5, 0.5, n_bias)
    image = {}
    for name, track in (("q0", 4.5e9 + 1e8 * np.sin(6 * bias + 0.3)), ("q1", np.full(n_bias, 4.52e9)),
                        ("q2", None)):
        s = np.zeros((n_freq, n_bias))
        if track is not None:
            s += np.exp(-(((freq[:, None] - track[None, :]) / 8e6) ** 2))
        image[name] = (s + rng.normal(0, 0.05, s.shape), bias, freq)
    return image


def _same_records(a, b):
    import numpy as np

    def flat(record):
        return [np.asarray(v, dtype=float).ravel() for lists in record for v in lists]

    fa, fb = flat(a), flat(b)
    return len(fa) == len(fb) and all(
        x.shape == y.shape and np.allclose(x, y, rtol=1e-6, atol=1e-6 * max(1.0, np.abs(y).max(initial=0)))
        for x, y in zip(fa, fb)
    )


@row("s21vflux")
def flux_maps():
    import numpy as np
    from tests.reference import flux as ref
    from tessivar.task.s21vflux import CurveClassifyPipeline

    image = _flux_image(np.random.default_rng(21))
    data = np.empty((), dtype=object)
    data[()] = {"image": image}

    def reference():
        answers = [ref.classify_flux_map(*record) for record in image.values()]
        return [[a[key] for a in answers] for key in ("coscurves", "cosconfs", "lines", "lineconfs")]

    def ours():
        return list(CurveClassifyPipeline().run(data).values())

    return _quiet(ours), _quiet(reference), len(image), _same_records


@row("spectrum2d")
def spectrum_maps():
    import numpy as np
    from tests.reference import flux as ref
    from tessivar.task.spectrum_2d import Spectrum2DPipeline

    image = _spectrum_map_image(np.random.default_rng(22))
    data = np.empty((), dtype=object)
    data[()] = {"image": image}

    def reference():
        answers = [ref.classify_spectrum_map(r[1], r[2], np.abs(r[0])) for r in image.values()]
        return [[a[i] for a in answers] for i in range(5)]

    def ours():
        return list(Spectrum2DPipeline().run(data).values())

    return _quiet(ours), _quiet(reference), len(image), _same_records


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
