"""Acceptance of the spectroscopy-map classification: noise-only maps and maps of a sinusoidal
track, with the window gate as built, with the previous gate (picks on the track's own sinusoid
over the median and spread of their window rows, or near their 21-column running median and
standing out of the noise) and without a gate (every window's fits taken as they come), the time
of a 1000 x 1000 map against a NumPy column median of the same map, and how soon a 4096 x 4096
map stops once cancelled.

Coarse quick scans: 201 rows over 400 MHz, 11-101 bias values, a track of 0.25-2 periods over the
sweep and 10-30 % of the span in amplitude (Lorentzian peaks of 1.5 rows half-width, Gaussian
noise, SNR 6-20); a cell counts the tracks the ungated rule finds and how many of those each gate
keeps (accept: 97 % overall, no cell under 90 %). Small noise maps: 11-41 bias values, 41-201
rows, Gaussian and Student-t (3) noise over 200 MHz (accept: at most 1 map of 300 gets a
sinusoid, from 21 bias values up).

Broad lines: 11, 15 and 21 bias values, 41-61 rows over 400 MHz, Lorentzian half-widths of 3-5
rows, SNR 15, gentle and steep tracks (accept: the gate keeps 95 % of the tracks the ungated rule
finds at each column count). Level lines: 8-41 bias values, 41-201 rows, half-width, SNR and
level drawn (accept: at 11-21 bias values at most 1 map in 150 answered more than half a
linewidth off where the ungated rule is right). Heavy-tailed noise: Student-t 1 and 3 on 11-41
bias values (accept: Student-t 1 at 25-41 values in 2.5 % of maps, Student-t 3 in 1 of 150).
These three tables draw their maps with a generator of their own (SFC64), apart from the tests'.
Cells run on a pool of three processes.

The grid: 3-401 bias values, 41-201 rows drawn over 400 MHz, Gaussian, Rician, Student-t 2 and
3 noise; per cell 200 track maps (gentle, steep, broad and level lines, SNR 3-8, broad 6-15) and
200 noise maps, drawn with the tables' generator. It runs through this build and through every
build named by --baseline (another venv's python, which imports its own tessivar, or the JSON a
run with --grid-json printed for the same table) and prints them side by side, marking a cell
where this build keeps fewer tracks, or gives more wrong sinusoids or more noise a sinusoid, than a baseline by
more than 3 in 200 (accept: no such cell against the gate before the last pass; 3-7 bias values
give at most 4 noise maps of 1,000 a sinusoid).

Narrow lines on tiny maps: 3-7 bias values, 21-101 rows over 400 MHz, a level line or a gentle
sinusoid whose centre falls anywhere between rows, Lorentzian or Gaussian, of half-widths
0.2-0.35, 0.35-0.5 and 0.5-1 row, SNR 10, 20 or 40, under Gaussian, Rician, Student-t 2 and 3
noise, with noise maps of the same sizes; through this build and every build named by
--baseline, side by side (found and wrong as in the grid).

A track is a sinusoid of the bias through the middle of the span (swing, period and phase drawn
per map) carrying a Lorentzian peak of the given half-width in rows; SNR is the peak height over
the robust standard deviation (1.4826 x MAD) of the noise. A map counts as *found* when a
sinusoid is reported within 2 % of the span (rms) of the true track, as *wrong* when another
sinusoid is reported. Track maps hold 201 frequencies x 201 bias values (a few cells repeat on
101 bias values); Rician and Student-t tracks carry 2-row peaks. Prints only; asserts nothing.

Usage: .venv/bin/python -m bench.spectrum_maps [--maps 40] [--noise-maps 80]
       [--coarse-maps 20] [--small-noise-maps 300] [--broad-maps 20] [--level-maps 50]
       [--heavy-maps 150] [--grid-maps 200] [--narrow-maps 100] [--baseline PYTHON|FILE.json ...]
       [--only noise|tracks|coarse|small-noise|broad|level|heavy|grid|narrow|timing|cancel]
"""

import argparse
import contextlib
import io
import threading
import time
import warnings

import numpy as np

from tessivar import _core
from tessivar.task.spectrum_2d import pipeline

F0 = 4e9
NOISE_KINDS = ("gauss", "rician", "t1", "t2", "t3")
SPANS = (200e6, 1e9)
SIZES = ((201, 101), (401, 201))

# (noise, span, rows, bias values, half-width in rows, SNR, least share found)
TRACK_CELLS = [
    ("gauss", 1e9, 201, 201, 2, 2, 0.90),
    ("gauss", 1e9, 201, 201, 0.5, 4, 0.60),
    ("gauss", 200e6, 201, 201, 1, 3, 0.85),
    ("gauss", 200e6, 201, 201, 0.5, 6, 0.95),
    ("rician", 200e6, 201, 201, 2, 4, 0.90),
    ("t3", 200e6, 201, 201, 2, 4, 0.90),
    ("t3", 1e9, 201, 201, 2, 3, 0.85),
    # not in the acceptance: the other cells of the report, and smaller maps
    ("gauss", 1e9, 201, 201, 2, 1.5, None),
    ("gauss", 1e9, 201, 201, 6, 2, None),
    ("gauss", 1e9, 201, 201, 0.5, 3, None),
    ("gauss", 200e6, 201, 201, 1, 2, None),
    ("gauss", 1e9, 201, 101, 2, 2, None),
    ("t3", 1e9, 201, 101, 2, 3, None),
    ("rician", 200e6, 201, 201, 1, 4, None),
]


def robust_sigma(v):
    return 1.4826 * np.median(np.abs(v - np.median(v)))


def noise(rng, kind, shape):
    """Real noise of one kind; Rician noise is returned as its complex parts (the magnitude is
    taken after the signal is added)."""
    if kind == "gauss":
        return rng.normal(0, 1, shape)
    if kind == "rician":
        return rng.normal(0, 1, shape) + 1j * rng.normal(0, 1, shape)
    return rng.standard_t(int(kind[1:]), shape)


_SIGMA = {}


def noise_sigma(kind):
    """Robust standard deviation of the noise as it reaches the map (for Rician noise, of the
    magnitude of noise alone)."""
    if kind not in _SIGMA:
        sample = noise(np.random.default_rng(0), kind, 400_000)
        _SIGMA[kind] = robust_sigma(np.abs(sample) if kind == "rician" else sample)
    return _SIGMA[kind]


def one_map(rng, kind, span, n_freq, n_bias, half_width=None, snr=None):
    """``(s, volt, freq, track)``: a magnitude map over (frequency, bias) and its true track (None
    for noise alone)."""
    freq = np.linspace(F0, F0 + span, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    signal = np.zeros((n_freq, n_bias))
    track = None
    if snr is not None:
        swing = span * rng.uniform(0.1, 0.25)
        track = F0 + span / 2 + swing * np.sin(rng.uniform(3, 9) * volt + rng.uniform(0, 2 * np.pi))
        width = half_width * (freq[1] - freq[0])
        signal = snr * noise_sigma(kind) / (1 + ((freq[:, None] - track[None, :]) / width) ** 2)
    baseline = 0 if kind == "rician" else 10 * noise_sigma(kind)
    # The route takes the magnitude of the map: heavy-tailed noise below zero comes back above.
    s = np.abs(signal + baseline + noise(rng, kind, signal.shape))
    return s, volt, freq, track


def outcome(answer, track, span):
    coslines = answer[0]
    if not coslines:
        return None
    curve = np.array(coslines[0])[:, 1]
    if track is not None and np.sqrt(np.mean((curve - track) ** 2)) <= 0.02 * span:
        return "found"
    return "wrong"


def previous_gate(freq, grid, rows, picks, model, raw=None):
    """The gate of the previous round: every pick on the window's edge finds nothing; from 8
    columns eight picks of ten on the track's own sinusoid take the window (below 25 columns with
    half of the picks 4 robust sigmas above the median of their column's window rows, and
    nothing else); otherwise half of the picks near their running median that stand out by
    6 sigmas, or nine of ten from 41 columns."""
    if picks.size > 0 and (np.all(picks == 0) or np.all(picks == rows.size - 1)):
        return False
    cols = grid.shape[1]
    if cols < 3:
        return False
    few = cols < 25
    if cols >= 8 and _core.flux.track_model_share(freq, rows, picks, model) >= 0.8 and (
            not few or _core.flux.track_stands_out(grid, rows, picks, 4.0)):
        return True
    if few and cols >= 8:
        return False
    share = _core.flux.track_path_share(freq, rows, picks)
    if share < 0.5:
        return False
    return (share >= 0.9 and cols >= 41) or _core.flux.track_stands_out(grid, rows, picks)


GATES = {"gate": None, "previous": previous_gate, "ungated": lambda *args: True}


@contextlib.contextmanager
def gate(mode):
    """The window gate of the pipeline while the block runs: "gate" (as built), "previous" or
    "ungated" (True and False stand for "gate" and "ungated")."""
    mode = {True: "gate", False: "ungated"}.get(mode, mode)
    kept = pipeline.track_found
    if GATES[mode] is not None:
        pipeline.track_found = GATES[mode]
    try:
        yield
    finally:
        pipeline.track_found = kept


def classify(maps, gated):
    """The outcome of every map, classified as one file of qubits."""
    with gate(gated), contextlib.redirect_stdout(io.StringIO()):
        answers = pipeline.Spectrum2DPipeline().classify_curves(
            [m[1] for m in maps], [m[2] for m in maps], [m[0] for m in maps])
    return answers


def shares(maps, span, gated):
    coslines, confs = classify(maps, gated)[:2]
    results = [outcome((c,), m[3], span) for c, m in zip(coslines, maps)]
    n = len(maps)
    found = sum(r == "found" for r in results) / n
    wrong = sum(r == "wrong" for r in results) / n
    top = max((c[0] for c in confs if c), default=float("nan"))
    return found, wrong, top


def noise_cell(cell):
    seed, count, kind, span, n_freq, n_bias = cell
    rng = np.random.default_rng(seed)
    maps = [one_map(rng, kind, span, n_freq, n_bias) for _ in range(count)]
    return [shares(maps, span, mode) for mode in ("gate", "previous", "ungated")]


def noise_table(count, seed):
    print(f"Noise only, {count} maps per cell: share of maps given a sinusoid (accept <= 2.5 %)")
    print(f"{'noise':8} {'span':>8} {'map':>9} | {'gated':>7} {'max conf':>8} | {'previous':>8} |"
          f" {'ungated':>7} {'max conf':>8}")
    worst = 0.0
    cells = [(seed, count, kind, span, n_freq, n_bias) for kind in NOISE_KINDS for span in SPANS
             for n_freq, n_bias in SIZES]
    for (_, _, kind, span, n_freq, n_bias), (g, p, u) in zip(cells, pooled(noise_cell, cells)):
        worst = max(worst, g[1])
        print(f"{kind:8} {span / 1e6:6.0f}M {n_freq:4}x{n_bias:<4} | {g[1]:7.1%} {g[2]:8.3f} | {p[1]:8.1%} |"
              f" {u[1]:7.1%} {u[2]:8.3f}", flush=True)
    print(f"worst gated cell: {worst:.1%}")


def track_cell(cell):
    seed, count, (kind, span, n_freq, n_bias, half_width, snr, goal) = cell
    rng = np.random.default_rng(seed)
    maps = [one_map(rng, kind, span, n_freq, n_bias, half_width, snr) for _ in range(count)]
    return [shares(maps, span, mode) for mode in ("gate", "previous", "ungated")]


def track_table(count, seed):
    print(f"\nTracks, {count} maps per cell: found / wrong sinusoid (accept wrong <= 5 %)")
    print(f"{'noise':8} {'span':>6} {'map':>9} {'hw':>4} {'SNR':>4} | {'gated':>13} | {'previous':>13} |"
          f" {'ungated':>13} | goal")
    cells = [(seed, count, c) for c in TRACK_CELLS]
    for (_, _, (kind, span, n_freq, n_bias, half_width, snr, goal)), (g, p, u) in zip(
            cells, pooled(track_cell, cells)):
        mark = "" if goal is None else f">= {goal:.0%} {'ok' if g[0] >= goal and g[1] <= 0.05 else 'MISSED'}"
        print(f"{kind:8} {span / 1e6:4.0f}M {n_freq:4}x{n_bias:<4} {half_width:4} {snr:4} | {g[0]:5.0%} / {g[1]:5.1%} |"
              f" {p[0]:5.0%} / {p[1]:5.1%} | {u[0]:5.0%} / {u[1]:5.1%} | {mark}", flush=True)


COARSE_SPAN = 400e6
COARSE_COLUMNS = (11, 21, 31, 41, 61, 101)
COARSE_PERIODS = (0.25, 0.5, 1, 1.5, 2)
COARSE_AMPLITUDES = (0.1, 0.2, 0.3)
COARSE_SNRS = (6, 10, 20)


def coarse_map(rng, n_bias, periods, amplitude, snr, n_freq=201, span=COARSE_SPAN, half_width=1.5):
    """``(s, volt, freq, track)``: a quick scan whose track swings `amplitude` of the span about
    the middle over `periods` periods of the sweep (phase drawn), over Gaussian noise."""
    freq = np.linspace(F0, F0 + span, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    phase = rng.uniform(0, 2 * np.pi)
    track = F0 + span / 2 + amplitude * span * np.sin(2 * np.pi * periods * (volt + 0.5) + phase)
    width = half_width * (freq[1] - freq[0])
    signal = snr * noise_sigma("gauss") / (1 + ((freq[:, None] - track[None, :]) / width) ** 2)
    s = np.abs(signal + 10 * noise_sigma("gauss") + noise(rng, "gauss", signal.shape))
    return s, volt, freq, track


MODES = ("previous", "ungated", "gate")


def answers_by_mode(maps):
    """Per mode, the answer (coslines, confs, compress, lines, lineconfs) of every map."""
    out = {}
    for mode in MODES:
        out[mode] = list(zip(*classify(maps, mode)))
    return out


def changed_answers(answers):
    """Maps on which the previous gate answered as the ungated rule and the gate answers otherwise."""
    return sum(repr(p) == repr(u) and repr(g) != repr(p) for p, u, g in
               zip(answers["previous"], answers["ungated"], answers["gate"]))


def coarse_cell(cell):
    """Tracks the ungated rule finds in one coarse-scan cell, how many each gate keeps, the gate's
    wrong sinusoids, and the answers changed where the previous gate and the ungated rule agree."""
    seed, count, n_bias, periods, amplitude, snr = cell
    rng = np.random.default_rng([seed, n_bias, int(4 * periods), int(100 * amplitude), snr])
    maps = [coarse_map(rng, n_bias, periods, amplitude, snr) for _ in range(count)]
    answers = answers_by_mode(maps)
    found = {mode: [outcome(a, m[3], COARSE_SPAN) == "found" for a, m in zip(answers[mode], maps)]
             for mode in MODES}
    wrong = sum(outcome(a, m[3], COARSE_SPAN) == "wrong" for a, m in zip(answers["gate"], maps))
    kept = {mode: sum(f and u for f, u in zip(found[mode], found["ungated"])) for mode in ("previous", "gate")}
    return sum(found["ungated"]), kept, wrong, changed_answers(answers)


def coarse_table(count, seed):
    print(f"\nCoarse scans, {count} maps per cell, 201 rows over 400 MHz, Gaussian noise: tracks the"
          " ungated rule finds, and how many of them each gate keeps (accept >= 97 % overall, no cell < 90 %)")
    print(f"{'cols':>4} {'periods':>7} {'amp':>4} {'SNR':>4} | {'ungated':>7} | {'previous':>8} | {'gate':>5}"
          f" | {'gate wrong':>10} | {'changed':>7}")
    totals = dict.fromkeys(("found", "previous", "gate", "changed"), 0)
    worst = (2.0, None)
    by_shape = {}
    cells = [(seed, count, n_bias, periods, amplitude, snr) for n_bias in COARSE_COLUMNS
             for periods in COARSE_PERIODS for amplitude in COARSE_AMPLITUDES for snr in COARSE_SNRS]
    for (_, _, n_bias, periods, amplitude, snr), (n_found, kept, wrong, changed) in zip(
            cells, pooled(coarse_cell, cells)):
        totals["found"] += n_found
        totals["previous"] += kept["previous"]
        totals["gate"] += kept["gate"]
        totals["changed"] += changed
        shape = by_shape.setdefault((n_bias, periods), [0, 0, 0])
        shape[0] += n_found
        shape[1] += kept["previous"]
        shape[2] += kept["gate"]
        share = kept["gate"] / n_found if n_found else 1.0
        worst = min(worst, (share, (n_bias, periods, amplitude, snr)))
        print(f"{n_bias:4} {periods:7} {amplitude:4.0%} {snr:4} | {n_found:7} | {kept['previous']:8} |"
              f" {kept['gate']:5} | {wrong:10} | {changed:7}", flush=True)
    print(f"\nBy bias values and periods ({count * len(COARSE_AMPLITUDES) * len(COARSE_SNRS)} maps each):"
          " ungated found / previous kept / gate kept")
    print(f"{'cols':>4} " + " ".join(f"{p:>17}" for p in COARSE_PERIODS))
    for n_bias in COARSE_COLUMNS:
        print(f"{n_bias:4} " + " ".join(f"{'%d/%d/%d' % tuple(by_shape[(n_bias, p)]):>17}" for p in COARSE_PERIODS))
    found = max(totals["found"], 1)
    print(f"kept overall: previous {totals['previous'] / found:.1%}, gate {totals['gate'] / found:.1%}"
          f" of {totals['found']}; worst gate cell {worst[0]:.1%} at {worst[1]};"
          f" answers changed where previous and ungated agreed: {totals['changed']}")


SMALL_NOISE_COLUMNS = (11, 21, 25, 31, 41)
SMALL_NOISE_ROWS = (41, 101, 201)


def small_noise_cell(cell):
    seed, count, kind, n_bias, n_freq, span = cell
    rng = np.random.default_rng([seed, n_bias, n_freq, len(kind)])
    maps = [one_map(rng, kind, span, n_freq, n_bias) for _ in range(count)]
    answers = answers_by_mode(maps)
    return {mode: sum(bool(a[0]) for a in answers[mode]) for mode in MODES}


def small_noise_table(count, seed, span=200e6):
    print(f"\nSmall noise maps over {span / 1e6:.0f} MHz, {count} per cell: maps given a sinusoid"
          " (accept <= 1 of 300 from 21 bias values up)")
    print(f"{'noise':6} {'map':>8} | {'previous':>8} | {'gate':>5} | {'ungated':>7}")
    cells = [(seed, count, kind, n_bias, n_freq, span) for kind in ("gauss", "t3")
             for n_bias in SMALL_NOISE_COLUMNS for n_freq in SMALL_NOISE_ROWS]
    for (_, _, kind, n_bias, n_freq, _), given in zip(cells, pooled(small_noise_cell, cells)):
        print(f"{kind:6} {n_freq:3}x{n_bias:<4} | {given['previous']:8} | {given['gate']:5} |"
              f" {given['ungated']:7}", flush=True)


def drawn(*key):
    """A generator of its own for the tables below, independent of the tests' maps."""
    return np.random.Generator(np.random.SFC64(list(key)))


def line_map(rng, n_bias, n_freq, half_width, snr, level=None, steep=False, kind="gauss", span=COARSE_SPAN):
    """``(s, volt, freq, track)``: a Lorentzian line of `half_width` rows and `snr` robust sigmas
    over noise of `kind` (None for noise alone): at frequency `level` of the span (a level
    line), or a sinusoid of the bias, gentle (a quarter to half a period, 10-20 % of the span)
    or steep (1.5-2 periods, 20-30 %)."""
    freq = np.linspace(F0, F0 + span, n_freq)
    volt = np.linspace(-0.5, 0.5, n_bias)
    if level is not None:
        track = np.full(n_bias, F0 + level * span)
    else:
        periods, amplitude = (rng.uniform(1.5, 2), rng.uniform(0.2, 0.3)) if steep else \
            (rng.uniform(0.25, 0.5), rng.uniform(0.1, 0.2))
        track = F0 + span / 2 + amplitude * span * np.sin(2 * np.pi * periods * (volt + 0.5)
                                                          + rng.uniform(0, 2 * np.pi))
    signal = np.zeros((n_freq, n_bias))
    if snr is not None:
        width = half_width * (freq[1] - freq[0])
        signal = snr * noise_sigma(kind) / (1 + ((freq[:, None] - track[None, :]) / width) ** 2)
    s = np.abs(signal + 10 * noise_sigma(kind) + noise(rng, kind, signal.shape))
    return s, volt, freq, track


def answered_curve(answer):
    """The frequencies per bias value of the answer's sinusoid, else of its line, else None."""
    coslines, lines = answer[0], answer[3]
    for curves in (coslines, lines):
        if curves:
            return np.array(curves[0])[:, 1]
    return None


def _quiet():
    # Flat tracks divide by a zero line error: the route's answer is the same.
    warnings.simplefilter("ignore", RuntimeWarning)


def pooled(cell_fn, cells):
    """cell_fn over every cell on a pool of three processes (the machine is shared), in order."""
    import concurrent.futures
    import os

    os.environ["TESSIVAR_THREADS"] = "1"
    with concurrent.futures.ProcessPoolExecutor(max_workers=3, initializer=_quiet) as pool:
        yield from pool.map(cell_fn, cells)


BROAD_COLUMNS = (11, 15, 21)
BROAD_ROWS = (41, 51, 61)
BROAD_WIDTHS = (3, 4, 5)


def broad_cell(cell):
    """Tracks the ungated rule finds in one broad-line cell, and how many each gate keeps."""
    seed, count, n_bias, n_freq, half_width, steep = cell
    rng = drawn(seed, 1, n_bias, n_freq, half_width, steep)
    maps = [line_map(rng, n_bias, n_freq, half_width, 15, steep=steep) for _ in range(count)]
    answers = answers_by_mode(maps)
    found = {mode: [outcome(a, m[3], COARSE_SPAN) == "found" for a, m in zip(answers[mode], maps)]
             for mode in MODES}
    kept = {mode: sum(f and u for f, u in zip(found[mode], found["ungated"])) for mode in MODES}
    kept["changed"] = changed_answers(answers)
    return kept


def broad_table(count, seed):
    print(f"\nBroad lines, {count} maps per cell, SNR 15 over 400 MHz, Gaussian noise: tracks the ungated"
          " rule finds / the previous gate keeps / the gate keeps (accept >= 95 % per column count)")
    cells = [(seed, count, c, r, w, steep) for c in BROAD_COLUMNS for steep in (False, True)
             for r in BROAD_ROWS for w in BROAD_WIDTHS]
    totals, changed = {}, 0
    print(f"{'cols':>4} {'track':>6} " + " ".join(f"{f'{r} rows hw {w}':>15}" for r in BROAD_ROWS for w in BROAD_WIDTHS))
    line = []
    for cell, kept in zip(cells, pooled(broad_cell, cells)):
        n_bias, steep = cell[2], cell[5]
        total = totals.setdefault(n_bias, dict.fromkeys(MODES, 0))
        for mode in MODES:
            total[mode] += kept[mode]
        changed += kept["changed"]
        line.append(f"{kept['ungated']}/{kept['previous']}/{kept['gate']}")
        if len(line) == len(BROAD_ROWS) * len(BROAD_WIDTHS):
            print(f"{n_bias:4} {'steep' if steep else 'gentle':>6} " + " ".join(f"{x:>15}" for x in line), flush=True)
            line = []
    for n_bias, total in totals.items():
        found = max(total["ungated"], 1)
        print(f"{n_bias} columns: previous {total['previous'] / found:.1%}, gate {total['gate'] / found:.1%}"
              f" of {total['ungated']}")
    print(f"answers changed where previous and ungated agreed: {changed}")


LEVEL_COLUMNS = (8, 11, 15, 21, 25, 31, 41)
LEVEL_ROWS = (41, 101, 201)


def level_cell(cell):
    """Level-line maps of one cell: answered more than half a linewidth off where the ungated
    rule is right, per gate, and right per mode."""
    seed, count, n_bias, n_freq = cell
    rng = drawn(seed, 2, n_bias, n_freq)
    maps, widths = [], []
    for _ in range(count):
        half_width, snr, level = rng.uniform(1.5, 3), rng.uniform(6, 20), rng.uniform(0.1, 0.9)
        maps.append(line_map(rng, n_bias, n_freq, half_width, snr, level=level))
        widths.append(half_width * COARSE_SPAN / (n_freq - 1))
    answers = answers_by_mode(maps)

    def right(answer, m, half_width):
        curve = answered_curve(answer)
        return None if curve is None else bool(np.sqrt(np.mean((curve - m[3]) ** 2)) <= half_width)

    verdicts = {mode: [right(a, m, w) for a, m, w in zip(answers[mode], maps, widths)] for mode in MODES}
    out = {f"{mode} right": sum(v is True for v in verdicts[mode]) for mode in MODES}
    for mode in ("previous", "gate"):
        out[f"{mode} off"] = sum(u is True and v is False for u, v in zip(verdicts["ungated"], verdicts[mode]))
    out["changed"] = changed_answers(answers)
    return out


def level_table(count, seed):
    print(f"\nLevel lines, {count} maps per cell, 400 MHz, HWHM 1.5-3 rows, SNR 6-20, level anywhere"
          " in 10-90 % of the span: answers right (within half a linewidth) per mode, and answers"
          " off where the ungated rule is right (accept at most 1 of 150 at 11-21 columns)")
    print(f"{'cols':>4} {'rows':>4} | {'ungated':>7} | {'previous':>8} {'off':>4} | {'gate':>5} {'off':>4} | changed")
    cells = [(seed, count, c, r) for c in LEVEL_COLUMNS for r in LEVEL_ROWS]
    for (_, _, n_bias, n_freq), out in zip(cells, pooled(level_cell, cells)):
        print(f"{n_bias:4} {n_freq:4} | {out['ungated right']:7} | {out['previous right']:8} {out['previous off']:4} |"
              f" {out['gate right']:5} {out['gate off']:4} | {out['changed']:7}", flush=True)


HEAVY_COLUMNS = (11, 15, 21, 25, 31, 41)


def heavy_cell(cell):
    seed, count, kind, n_bias, n_freq = cell
    rng = drawn(seed, 3, int(kind[1:]), n_bias, n_freq)
    maps = [line_map(rng, n_bias, n_freq, None, None, kind=kind, span=200e6) for _ in range(count)]
    answers = answers_by_mode(maps)
    return {mode: sum(bool(a[0]) for a in answers[mode]) for mode in MODES}


def heavy_table(count, seed):
    print(f"\nHeavy-tailed noise on small maps over 200 MHz, {count} per cell: maps given a sinusoid"
          " (accept Student-t 1 at 25-41 columns <= 2.5 %, Student-t 3 <= 1 of 150)")
    print(f"{'noise':5} {'cols':>4} " + " ".join(f"{f'{r} rows':>16}" for r in SMALL_NOISE_ROWS)
          + "   (previous/ungated/gate)")
    cells = [(seed, count, kind, c, r) for kind in ("t1", "t3") for c in HEAVY_COLUMNS for r in SMALL_NOISE_ROWS]
    line = []
    for (_, _, kind, n_bias, _), given in zip(cells, pooled(heavy_cell, cells)):
        line.append(f"{given['previous']}/{given['ungated']}/{given['gate']}")
        if len(line) == len(SMALL_NOISE_ROWS):
            print(f"{kind:5} {n_bias:4} " + " ".join(f"{x:>16}" for x in line), flush=True)
            line = []


GRID_COLUMNS = (3, 4, 5, 6, 7, 8, 11, 16, 20, 24, 25, 31, 41, 101, 401)
GRID_KINDS = ("gauss", "rician", "t2", "t3")
GRID_ROWS = (41, 101, 151, 201)


def grid_map(rng, kind, n_bias, track):
    """``(s, volt, freq, track, shape)``: a map of the grid over 400 MHz, rows drawn; with `track`
    a gentle or steep sinusoid, a broad line (half-width 3-5 rows) or a level line (SNR 3-8),
    else noise alone."""
    n_freq = int(rng.choice(GRID_ROWS))
    if not track:
        return (*line_map(rng, n_bias, n_freq, None, None, kind=kind), "noise")
    shape = ("gentle", "steep", "broad", "level")[int(rng.integers(4))]
    half_width = rng.uniform(3, 5) if shape == "broad" else rng.uniform(1, 2.5)
    snr = rng.uniform(3, 8) if shape != "broad" else rng.uniform(6, 15)
    level = rng.uniform(0.15, 0.85) if shape == "level" else None
    s, volt, freq, line = line_map(rng, n_bias, n_freq, half_width, snr, level=level,
                                   steep=shape == "steep", kind=kind)
    return s, volt, freq, line, shape


def grid_cell(cell):
    """One cell of the grid as the installed build answers it: track maps whose curve is found
    (within 2 % of the span, rms), answered wrongly (a sinusoid or line farther off), wrongly as a
    sinusoid, and noise maps given a sinusoid."""
    seed, count, kind, n_bias = cell
    rng = drawn(seed, 4, GRID_KINDS.index(kind), n_bias)
    out = dict.fromkeys(("found", "wrong", "wrong sinusoid", "false"), 0)
    for track in (True, False):
        maps = [grid_map(rng, kind, n_bias, track) for _ in range(count)]
        with contextlib.redirect_stdout(io.StringIO()):
            answers = list(zip(*pipeline.Spectrum2DPipeline().classify_curves(
                [m[1] for m in maps], [m[2] for m in maps], [m[0] for m in maps])))
        for answer, m in zip(answers, maps):
            curve = answered_curve(answer)
            if not track:
                out["false"] += bool(answer[0])
            elif curve is not None:
                right = np.sqrt(np.mean((curve - m[3]) ** 2)) <= 0.02 * COARSE_SPAN
                out["found"] += int(right)
                out["wrong"] += not right
                out["wrong sinusoid"] += not right and bool(answer[0])
    return out


def grid_results(count, seed):
    """Every cell of the grid as this build answers it, in order."""
    cells = [(seed, count, kind, n_bias) for kind in GRID_KINDS for n_bias in GRID_COLUMNS]
    return [[kind, n_bias, out] for (_, _, kind, n_bias), out in zip(cells, pooled(grid_cell, cells))]


def baseline_results(python, count, seed, table="grid"):
    """The grid (or the narrow-line table) as the build of another interpreter (its own installed
    tessivar) answers it, or as saved from such a run (``--grid-json`` output, a path ending in
    .json)."""
    import json
    import os
    import pathlib
    import subprocess

    if python.endswith(".json"):
        with open(python) as f:
            return json.load(f)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([python, "-m", "bench.spectrum_maps", "--only", table, "--grid-json",
                           f"--{table}-maps", str(count), "--seed", str(seed)],
                          cwd=pathlib.Path(__file__).resolve().parents[1], env=env, check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


GRID_KEYS = ("found", "wrong sinusoid", "wrong", "false")
# Worse than a baseline by more than this many maps in 200 is marked.
GRID_SLACK = 3


def grid_table(count, seed, baselines):
    """The grid through this build and every build of `baselines` (interpreters), side by side;
    a cell where this build keeps fewer tracks, or answers more wrong sinusoids or more noise
    than a baseline by more than GRID_SLACK in 200, is marked."""
    names = [f"base{i + 1}" for i in range(len(baselines))]
    others = [baseline_results(python, count, seed) for python in baselines]
    for name, python in zip(names, baselines):
        print(f"{name}: {python}")
    print(f"\nGrid over 400 MHz, {count} track maps (gentle, steep, broad, level) and {count} noise maps"
          f" per cell, rows 41-201: found / wrong sinusoid / wrong / noise given a sinusoid,"
          f" as {' | '.join(names + ['this build'])}")
    slack = GRID_SLACK * count / 200
    header = f"{'noise':6} {'cols':>4} | " + " | ".join(f"{key:>{6 * (len(names) + 1)}}" for key in GRID_KEYS)
    print(header)
    totals, tiny = {}, [0] * (len(names) + 1)
    for i, (kind, n_bias, mine) in enumerate(grid_results(count, seed)):
        rows = [other[i][2] for other in others] + [mine]
        marks = []
        for name, theirs in zip(names, rows):
            if mine["found"] < theirs["found"] - slack:
                marks.append(f"found<{name}")
            if mine["wrong sinusoid"] > theirs["wrong sinusoid"] + slack:
                marks.append(f"wrong>{name}")
            if mine["false"] > theirs["false"] + slack:
                marks.append(f"false>{name}")
        for j, r in enumerate(rows):
            if n_bias < 8:
                tiny[j] += r["false"]
            total = totals.setdefault((kind, j), dict.fromkeys(GRID_KEYS, 0))
            for key in GRID_KEYS:
                total[key] += r[key]
        print(f"{kind:6} {n_bias:4} | " + " | ".join(
            f"{'/'.join(str(r[key]) for r in rows):>{6 * (len(names) + 1)}}" for key in GRID_KEYS)
            + ("  WORSE: " + ", ".join(marks) if marks else ""), flush=True)
    print("\nTotals per noise kind")
    for kind in GRID_KINDS:
        print(f"{kind:6}      | " + " | ".join(
            f"{'/'.join(str(totals[(kind, j)][key]) for j in range(len(names) + 1)):>{6 * (len(names) + 1)}}"
            for key in GRID_KEYS))
    n_tiny = count * len(GRID_KINDS) * sum(n < 8 for n in GRID_COLUMNS)
    print(f"3-7 bias values: noise maps given a sinusoid {'/'.join(map(str, tiny))} of {n_tiny}"
          f" ({'/'.join(f'{1000 * t / n_tiny:.1f}' for t in tiny)} in 1,000)")


NARROW_COLUMNS = (3, 4, 5, 6, 7)
NARROW_ROWS = (21, 31, 41, 101)
# Half-widths in rows, per band of the table.
NARROW_WIDTHS = ((0.2, 0.35), (0.35, 0.5), (0.5, 1.0))
NARROW_SNRS = (10, 20, 40)


def narrow_map(rng, kind, n_bias, half_widths):
    """``(s, volt, freq, track)``: a quick scan over 400 MHz of 21-101 rows carrying a level line
    or a gentle sinusoid (a quarter to half a period, 10-20 % of the span) whose centre falls
    anywhere between rows, Lorentzian or Gaussian, of a half-width drawn from `half_widths` (in
    rows) and SNR 10, 20 or 40 over noise of `kind` (None for `half_widths`: noise alone)."""
    n_freq = int(rng.choice(NARROW_ROWS))
    if half_widths is None:
        return line_map(rng, n_bias, n_freq, None, None, kind=kind)
    half_width, snr = rng.uniform(*half_widths), float(rng.choice(NARROW_SNRS))
    level = rng.uniform(0.15, 0.85) if rng.integers(2) else None
    _, volt, freq, track = line_map(rng, n_bias, n_freq, None, None, level=level, kind=kind)
    offset = (freq[:, None] - track[None, :]) / (half_width * (freq[1] - freq[0]))
    peak = np.exp(-np.log(2) * offset ** 2) if rng.integers(2) else 1 / (1 + offset ** 2)
    s = np.abs(snr * noise_sigma(kind) * peak + 10 * noise_sigma(kind) + noise(rng, kind, peak.shape))
    return s, volt, freq, track


def narrow_cell(cell):
    """One cell of narrow lines on tiny maps as the installed build answers it: track maps found
    (a sinusoid or line within 2 % of the span, rms) and answered wrongly, and noise maps given a
    curve (None for `band`: noise maps only)."""
    seed, count, kind, n_bias, band = cell
    rng = drawn(seed, 5, GRID_KINDS.index(kind), n_bias, len(NARROW_WIDTHS) if band is None else band)
    widths = None if band is None else NARROW_WIDTHS[band]
    maps = [narrow_map(rng, kind, n_bias, widths) for _ in range(count)]
    with contextlib.redirect_stdout(io.StringIO()):
        answers = list(zip(*pipeline.Spectrum2DPipeline().classify_curves(
            [m[1] for m in maps], [m[2] for m in maps], [m[0] for m in maps])))
    out = dict.fromkeys(("found", "wrong", "false"), 0)
    for answer, m in zip(answers, maps):
        curve = answered_curve(answer)
        if band is None:
            out["false"] += bool(answer[0])
        elif curve is not None:
            right = np.sqrt(np.mean((curve - m[3]) ** 2)) <= 0.02 * COARSE_SPAN
            out["found"] += int(right)
            out["wrong"] += not right
    return out


def narrow_results(count, seed):
    """Every cell of the narrow-line table as this build answers it, in order: per noise kind and
    bias values a cell per half-width band, then one of noise maps."""
    cells = [(seed, count, kind, n_bias, band) for kind in GRID_KINDS for n_bias in NARROW_COLUMNS
             for band in (*range(len(NARROW_WIDTHS)), None)]
    return [[kind, n_bias, band, out] for (_, _, kind, n_bias, band), out in zip(cells, pooled(narrow_cell, cells))]


def narrow_table(count, seed, baselines):
    """Narrow lines on tiny maps through this build and every build of `baselines`, side by side."""
    names = [f"base{i + 1}" for i in range(len(baselines))]
    others = [baseline_results(python, count, seed, "narrow") for python in baselines]
    for name, python in zip(names, baselines):
        print(f"{name}: {python}")
    bands = [f"hw {lo}-{hi}" for lo, hi in NARROW_WIDTHS]
    print(f"\nNarrow lines on 3-7 bias values, 21-101 rows over 400 MHz, level or gentle, Lorentzian or"
          f" Gaussian, centres anywhere between rows, SNR 10/20/40; {count} track maps per cell:"
          f" found (wrong) as {' | '.join(names + ['this build'])}; {count} noise maps per row given a"
          f" sinusoid")
    print(f"{'noise':6} {'cols':>4} | " + " | ".join(f"{b:>{10 * (len(names) + 1)}}" for b in bands)
          + f" | {'noise':>{4 * (len(names) + 1)}}")
    builds = [*others, narrow_results(count, seed)]
    totals = {}
    for i in range(0, len(builds[-1]), len(NARROW_WIDTHS) + 1):
        kind, n_bias = builds[-1][i][:2]
        texts = []
        for k in range(len(NARROW_WIDTHS) + 1):
            outs = [b[i + k][3] for b in builds]
            for j, out in enumerate(outs):
                key = (kind, "noise" if k == len(NARROW_WIDTHS) else bands[k], j)
                total = totals.setdefault(key, dict.fromkeys(("found", "wrong", "false"), 0))
                for name in total:
                    total[name] += out[name]
            if k < len(NARROW_WIDTHS):
                texts.append(f"{'/'.join(str(o['found']) for o in outs)} ({'/'.join(str(o['wrong']) for o in outs)})")
            else:
                texts.append("/".join(str(o["false"]) for o in outs))
        print(f"{kind:6} {n_bias:4} | " + " | ".join(
            f"{t:>{10 * (len(names) + 1)}}" for t in texts[:-1]) + f" | {texts[-1]:>{4 * (len(names) + 1)}}",
            flush=True)
    print("\nTotals per noise kind: found (wrong) per band, noise maps given a sinusoid")
    n = len(builds)
    for kind in GRID_KINDS:
        print(f"{kind:6}      | " + " | ".join(
            f"{'/'.join(str(totals[(kind, b, j)]['found']) for j in range(n))}"
            f" ({'/'.join(str(totals[(kind, b, j)]['wrong']) for j in range(n))})" for b in bands)
            + f" | {'/'.join(str(totals[(kind, 'noise', j)]['false']) for j in range(n))}"
              f" of {count * len(NARROW_COLUMNS)}")
    found = ["/".join(str(sum(totals[(k, b, j)]["found"] for k in GRID_KINDS for b in bands)) for j in range(n))]
    wrong = ["/".join(str(sum(totals[(k, b, j)]["wrong"] for k in GRID_KINDS for b in bands)) for j in range(n))]
    print(f"all: found {found[0]}, wrong {wrong[0]} of {count * len(bands) * len(NARROW_COLUMNS) * len(GRID_KINDS)}")


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def timing(repeat, seed):
    print("\n1000 x 1000 map: classification time over a NumPy column median (accept <= 8)")
    rng = np.random.default_rng(seed)
    for label, kwargs in (("track", dict(half_width=2, snr=4)), ("noise", {})):
        s, volt, freq, _ = one_map(rng, "gauss", 1e9, 1000, 1000, **kwargs)
        median = best_time(lambda: np.median(s, axis=0), repeat)
        times = {}
        for mode in MODES:
            def run():
                with gate(mode), contextlib.redirect_stdout(io.StringIO()):
                    pipeline.Spectrum2DPipeline().classify_single_curves(volt, freq, s)
            times[mode] = best_time(run, repeat)
        print(f"{label:6} median {median * 1e3:6.1f} ms | "
              + " | ".join(f"{mode} {times[mode] * 1e3:6.1f} ms ({times[mode] / median:4.1f}x)" for mode in MODES))


def cancel_latency(points, seed):
    print(f"\n4096 x 4096 noise map cancelled at {points} points of its run: time to stop"
          " (accept <= 5 % of the run, at least 50 ms)")
    rng = np.random.default_rng(seed)
    freq, volt = np.linspace(F0, F0 + 1e9, 4096), np.linspace(-0.5, 0.5, 4096)
    s = 10 + rng.normal(0, 1, (4096, 4096))

    def run(token, out):
        try:
            with _core.cancel.scope(token), contextlib.redirect_stdout(io.StringIO()):
                out["value"] = pipeline.Spectrum2DPipeline().classify_single_curves(volt, freq, s)
        except BaseException as exc:  # Cancelled is a BaseException
            out["value"] = exc
        out["at"] = time.monotonic()

    out = {}
    started = time.monotonic()
    run(_core.cancel.Token(), out)
    free = out["at"] - started
    stops = []
    for share in np.linspace(0.02, 0.95, points):
        token, out = _core.cancel.Token(), {}
        thread = threading.Thread(target=run, args=(token, out))
        thread.start()
        time.sleep(share * free)
        token.cancel()
        cancelled = time.monotonic()
        thread.join()
        if out["at"] > cancelled:
            stops.append(out["at"] - cancelled)
    stops = np.array(stops)
    print(f"run {free:.2f} s; {stops.size} stops: median {np.median(stops) * 1e3:.1f} ms,"
          f" worst {stops.max() * 1e3:.1f} ms ({stops.max() / free:.1%} of the run)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", type=int, default=40, help="maps per track cell")
    parser.add_argument("--noise-maps", type=int, default=80, help="maps per noise cell")
    parser.add_argument("--coarse-maps", type=int, default=20, help="maps per coarse-scan cell")
    parser.add_argument("--small-noise-maps", type=int, default=300, help="maps per small noise cell")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cancel-points", type=int, default=20, help="cancels of the 4096 x 4096 map")
    parser.add_argument("--broad-maps", type=int, default=20, help="maps per broad-line cell")
    parser.add_argument("--level-maps", type=int, default=50, help="maps per level-line cell")
    parser.add_argument("--heavy-maps", type=int, default=150, help="maps per heavy-tailed noise cell")
    parser.add_argument("--grid-maps", type=int, default=200, help="track and noise maps per grid cell")
    parser.add_argument("--narrow-maps", type=int, default=100,
                        help="track maps per narrow-line cell, and noise maps per row")
    parser.add_argument("--baseline", action="append", default=[], metavar="PYTHON",
                        help="interpreter of another build (its venv's python) the grid and the narrow-line"
                             " table also run through; repeat for several")
    parser.add_argument("--grid-json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--only", choices=("noise", "tracks", "coarse", "small-noise", "broad", "level", "heavy",
                                           "grid", "narrow", "timing", "cancel"))
    args = parser.parse_args()
    if args.grid_json:
        import json

        if args.only == "narrow":
            print(json.dumps(narrow_results(args.narrow_maps, args.seed), default=int))
        else:
            print(json.dumps(grid_results(args.grid_maps, args.seed), default=int))
        return
    if args.only in (None, "noise"):
        noise_table(args.noise_maps, args.seed)
    if args.only in (None, "tracks"):
        track_table(args.maps, args.seed)
    if args.only in (None, "coarse"):
        coarse_table(args.coarse_maps, args.seed)
    if args.only in (None, "small-noise"):
        small_noise_table(args.small_noise_maps, args.seed)
    if args.only in (None, "broad"):
        broad_table(args.broad_maps, args.seed)
    if args.only in (None, "level"):
        level_table(args.level_maps, args.seed)
    if args.only in (None, "heavy"):
        heavy_table(args.heavy_maps, args.seed)
    if args.only in (None, "grid"):
        grid_table(args.grid_maps, args.seed, args.baseline)
    if args.only in (None, "narrow"):
        narrow_table(args.narrow_maps, args.seed, args.baseline)
    if args.only in (None, "timing"):
        timing(args.repeat, args.seed)
    if args.only in (None, "cancel"):
        cancel_latency(args.cancel_points, args.seed)


if __name__ == "__main__":
    main()
