"""What s21peak and s21vflux answer where there is no feature, beside what a real one scores.

- s21peak (201 points over 100 MHz, noise 0.005 in |S21| and phase): sweeps with no resonator,
  sweeps with no resonator under a 2 % standing-wave ripple of |S21| (2 to 5 periods over the
  span), and sweeps with one real dip (depth 0.3 or 0.9, linewidth 2 MHz);
- s21vflux (121 frequencies over 200 MHz, 41 bias values): maps with no resonance (noise 0.02
  or 0.005), maps with the README example's resonance under fresh noise, maps holding only a
  real flux-independent line (a dip of depth 0.4 or 0.8 at one frequency in every row), and
  the README example itself.

Prints per setting how many answers name a feature and the range of their confidences.
Every draw is fixed. Prints only; asserts nothing.

Usage (after `make install`): .venv/bin/python -m bench.absent_features [--draws 50]
"""

import argparse
import contextlib
import io
import warnings

import numpy as np

from tessivar.task.s21peak import SharpPeakDetectPipeline
from tessivar.task.s21vflux import CurveClassifyPipeline


def run(pipeline, image):
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # flat rows of a map with no feature
        return pipeline().run(np.array({"image": image}, dtype=object))


def span(values):
    return f"{min(values):.2f} to {max(values):.2f}" if values else "-"


FREQ = np.linspace(6.0e9, 6.1e9, 201)


def sweep(rng, depth=0.0, ripple=0.0):
    s21 = np.ones(FREQ.size, dtype=complex)
    if depth:
        s21 *= 1 - depth / (1 + 2j * (FREQ - rng.uniform(6.02e9, 6.08e9)) / 2e6)
    if ripple:
        turns = rng.uniform(2, 5) * (FREQ - FREQ[0]) / (FREQ[-1] - FREQ[0])
        s21 *= 1 + ripple * np.sin(2 * np.pi * turns + rng.uniform(0, 2 * np.pi))
    return [FREQ, np.abs(s21) + rng.normal(0, 0.005, FREQ.size),
            np.angle(s21) + rng.normal(0, 0.005, FREQ.size)]


def s21peak(draws):
    print(f"s21peak, 201 points over 100 MHz, noise 0.005: sweeps of {draws} that answer a dip, "
          "and its confidence")
    settings = (("no resonator", {}), ("no resonator, 2 % ripple", {"ripple": 0.02}),
                ("one dip, depth 0.3", {"depth": 0.3}), ("one dip, depth 0.9", {"depth": 0.9}))
    for k, (label, kwargs) in enumerate(settings):
        rng = np.random.default_rng(100 + k)
        result = run(SharpPeakDetectPipeline, {f"Q{i}": sweep(rng, **kwargs) for i in range(draws)})
        confs = [c for qubit in result["confs"] for c in qubit]
        print(f"  {label:<28} {sum(bool(p) for p in result['peaks']):>3}/{draws:<3} "
              f"confidence {span(confs)}")


VOLT = np.linspace(5.9e9, 6.1e9, 121)
BIAS = np.linspace(-0.5, 0.5, 41)


def flux_map(noise, resonance=True, line=0.0):
    dip = 6.0e9 + 2e7 * np.sin(6 * BIAS + 0.3)
    s = 1 - 0.8 * np.exp(-(((VOLT[None, :] - dip[:, None]) / 3e6) ** 2)) if resonance else 1.0
    # A flux-independent line: a dip at 6.05 GHz in every row.
    s = s - line * np.exp(-(((VOLT[None, :] - 6.05e9) / 3e6) ** 2))
    return s + noise


def report_maps(label, result, draws, truth=None):
    """One line per setting; with ``truth``, the answered lines within 3 MHz of it apart."""
    lines = [len(q) for q in result["lines_list"]]
    cos_confs = [c for q in result["cosconfs_list"] for c in q]
    pairs = [(curve[0][1], c) for q, confs in zip(result["lines_list"], result["lineconfs_list"])
             for curve, c in zip(q, confs)]
    real = [c for f, c in pairs if truth is not None and abs(f - truth) <= 3e6]
    other = [c for f, c in pairs if truth is None or abs(f - truth) > 3e6]
    text = (f"  {label:<34} sinusoid {len(cos_confs):>2}/{draws:<2} confidence {span(cos_confs)}; "
            f"lines {min(lines)} to {max(lines)} a map")
    if truth is not None:
        text += f", the real one {len(real)}/{draws} confidence {span(real)}, others"
    text += f", confidence {span(other)}" if truth is None else f" confidence {span(other)}"
    if draws == 1:
        text += f" (at {', '.join(f'{f / 1e9:.3f}' for f, _ in pairs)} GHz)"
    print(text)


def s21vflux(draws):
    print(f"\ns21vflux, 121 frequencies over 200 MHz, 41 bias values: sinusoids and "
          f"flux-independent lines answered over {draws} maps")
    for k, (label, resonance, noise, line) in enumerate((
            ("no resonance, noise 0.02", False, 0.02, 0.0),
            ("no resonance, noise 0.005", False, 0.005, 0.0),
            ("README resonance, noise 0.02", True, 0.02, 0.0),
            ("a line of depth 0.4, noise 0.02", False, 0.02, 0.4),
            ("a line of depth 0.8, noise 0.02", False, 0.02, 0.8))):
        rng = np.random.default_rng(200 + k)
        image = {f"Q{i}": [VOLT, BIAS, flux_map(rng.normal(0, noise, (BIAS.size, VOLT.size)),
                                                  resonance, line)] for i in range(draws)}
        report_maps(label, run(CurveClassifyPipeline, image), draws, 6.05e9 if line else None)
    # The README example as its block writes it.
    noise = np.random.default_rng(1).normal(0, 0.02, (BIAS.size, VOLT.size))
    report_maps("README example", run(CurveClassifyPipeline,
                                      {"Q0": [VOLT, BIAS, flux_map(noise)]}), 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=50, help="sweeps or maps per setting")
    args = parser.parse_args()
    s21peak(args.draws)
    s21vflux(args.draws)


if __name__ == "__main__":
    main()
