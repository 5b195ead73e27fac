"""Time-domain tasks on synthetic curves with known parameters, fitted by the real kit.

Noise is seeded; the fits' own global search is not, so tolerances leave room for it.
"""

import numpy as np
import pytest

from tessivar.task.rabi import RabiFitPipeline
from tessivar.task.rabi.rabifit import RabiFit
from tessivar.task.ramsy import RamsyFitPipeline
from tessivar.task.rb import RBFitPipeline
from tessivar.task.t1 import T1FitPipeline
from tessivar.task.t2 import T2FitPipeline
from tessivar.task.t2.t2fit import T2Fit


def rabi_model(x, A, B, T1, w, phi):
    return A * np.exp(-x / T1) * np.cos(2 * np.pi * w * x + phi) + B


def t2_model(x, A, B, T1, T2, w, phi):
    return A * np.exp(-((x / T2) ** 2) - x / (2 * T1)) * np.cos(2 * np.pi * w * x + phi) + B


def image_of(curves, rb=False):
    data = np.empty((), dtype=object)
    data[()] = {"image": {f"Q{i}": [x, y[None, :] if rb else y] for i, (x, y) in enumerate(curves)}}
    return data


# task, pipeline, make(rng) -> (x, y, true params), {name: (index, relative tolerance)}, fit_data length
def rabi_case(rng, w=0.004, T1=2000.0):
    x = np.linspace(0, 1000, 101)
    p = (0.45, 0.5, T1, w, np.pi)
    return x, rabi_model(x, *p) + rng.normal(0, 0.01, x.size), p


def t1_case(rng, T1=15000.0):
    x = np.linspace(0, 60000, 61)
    p = (0.95, T1, 0.0)
    return x, p[0] * np.exp(-x / T1) + rng.normal(0, 0.01, x.size), p


def t2_case(rng, T2=8000.0, w=0.0005):
    x = np.linspace(0, 20000, 101)
    p = (0.45, 0.5, 30000.0, T2, w, 0.0)
    return x, t2_model(x, *p) + rng.normal(0, 0.01, x.size), p


def rb_case(rng, p=0.99):
    x = np.array([1, 5, 10, 20, 50, 100, 150, 200, 300, 400.0])
    params = (0.45, 0.5, p)
    return x, params[0] * p**x + params[1] + rng.normal(0, 0.003, x.size), params


CASES = [
    ("rabi", RabiFitPipeline, rabi_case, {"A": (0, 0.1), "B": (1, 0.03), "w": (3, 0.02)}, 2),
    ("ramsy", RamsyFitPipeline, rabi_case, {"A": (0, 0.1), "B": (1, 0.03), "w": (3, 0.02)}, 2),
    ("t2", T2FitPipeline, t2_case, {"B": (1, 0.03), "T2": (3, 0.15), "w": (4, 0.03)}, 2),
    ("t1", T1FitPipeline, t1_case, {"A": (0, 0.03), "T1": (1, 0.05)}, 1),
    ("rb", RBFitPipeline, rb_case, {"A": (0, 0.1), "B": (1, 0.03), "p": (2, 0.003)}, 1),
]


@pytest.mark.parametrize("name, cls, case, checks, per_point", CASES, ids=[c[0] for c in CASES])
def test_known_parameters_are_recovered(name, cls, case, checks, per_point):
    rng = np.random.default_rng(11)
    curves = [case(rng) for _ in range(2)]
    out = cls().run(image_of([(x, y) for x, y, _ in curves], rb=name == "rb"))

    assert len(out["params_list"]) == 2
    for i, (x, y, truth) in enumerate(curves):
        params = out["params_list"][i]
        assert len(params) == len(truth)
        for pname, (k, rel) in checks.items():
            assert params[k] == pytest.approx(truth[k], rel=rel), pname
        assert out["r2_list"][i] > 0.97
        assert len(out["fit_data_list"][i]) == per_point * x.size
        assert len(out["x_dense_list"][i]) == len(out["fit_data_dense_list"][i]) == 200
        # The dense curve is the model with the reported parameters.
        model = {"rabi": rabi_model, "ramsy": rabi_model, "t2": t2_model}.get(name)
        xd = np.array(out["x_dense_list"][i])
        if model is not None:
            np.testing.assert_allclose(out["fit_data_dense_list"][i], model(xd, *params),
                                       rtol=1e-9, atol=1e-12)


def measured_t1(rng, T1, floor, lost, shots, n=61):
    """Excited-state counts of a decay: readout assignment error lifts the curve onto
    ``floor`` and takes ``lost`` off its top; binomial shot noise."""
    x = np.linspace(0, 4 * T1, n)
    p = floor + (1 - floor - lost) * np.exp(-x / T1)
    return x, rng.binomial(shots, p) / shots


def test_t1_fits_the_readout_floor():
    rng = np.random.default_rng(20)
    # (T1, floor, lost): the last two lie above T1_limt, the bound of the fitter's hops;
    # the first has no floor at all and keeps fitting as an offset-free decay.
    truths = [(15000.0, 0.0, 0.0), (6000.0, 0.03, 0.05), (30000.0, 0.08, 0.02),
              (150000.0, 0.05, 0.05), (300000.0, 0.06, 0.03)]
    curves = [measured_t1(rng, T1, floor, lost, shots=2000) for T1, floor, lost in truths]
    out = T1FitPipeline().run(image_of(curves))

    for (x, y), (T1, floor, lost), params, fit_data, r2 in zip(
            curves, truths, out["params_list"], out["fit_data_list"], out["r2_list"]):
        A, fitted_T1, B = params
        assert fitted_T1 == pytest.approx(T1, rel=0.04), T1
        assert B == pytest.approx(floor, abs=0.01) and 0.0 <= B <= 1.0
        assert A == pytest.approx(1 - floor - lost, abs=0.02)
        np.testing.assert_allclose(fit_data, A * np.exp(-x / fitted_T1) + B, rtol=1e-9)
        assert r2 > 0.99


def shot_population(rng, x, T1, shots=1000, floor=0.02):
    """The excited-state population of a T1 decay, measured with ``shots`` shots per point."""
    return rng.binomial(shots, 0.95 * np.exp(-x / T1) + floor) / shots


# A recovery as clients send it: the ground-state population, a readout in mV.
RECOVERIES = {"1 - P1": lambda p: 1 - p, "3.1 - 1.7 P1": lambda p: 3.1 - 1.7 * p,
              "1000 (1 - P1)": lambda p: 1000 * (1 - p)}


@pytest.mark.parametrize("form", RECOVERIES)
@pytest.mark.parametrize("n, T1", [(61, 12.0), (21, 12.0), (301, 12.0), (61, 28.0), (61, 3.0)])
def test_t1_fits_a_rising_recovery(form, n, T1):
    # A·exp(-x/T1) + B with A < 0: the start values of a fall would end T1 at 1e10 and more.
    x = np.linspace(0, 150, n)  # µs
    rng = np.random.default_rng(int(T1) * 1000 + n)
    curves = [(x, RECOVERIES[form](shot_population(rng, x, T1))) for _ in range(8)]
    out = T1FitPipeline().run(image_of(curves))
    for (_, y), (A, fitted_T1, B), fit_data, r2 in zip(
            curves, out["params_list"], out["fit_data_list"], out["r2_list"]):
        assert fitted_T1 == pytest.approx(T1, rel=0.1)
        assert A < 0 and r2 > 0.99
        np.testing.assert_allclose(fit_data, A * np.exp(-x / fitted_T1) + B, rtol=1e-9)


@pytest.mark.parametrize("n, span, form", [(61, 1.0, "1 - P1"), (301, 1.0, "1 - P1"),
                                           (301, 20.0, "1 - P1"), (101, 1.0, "3.1 - 1.7 P1")])
def test_t1_answers_a_slow_noise_free_recovery(n, span, form):
    # T1 five times the scan: the distance below the maximum never nears 0, so its fit would
    # need an offset below 0, which the search refuses; the recovery fitted as it comes holds.
    x = np.linspace(0, span, n)
    T1 = 5 * span
    y = RECOVERIES[form](0.95 * np.exp(-x / T1) + 0.03)
    (A, fitted_T1, B), = T1FitPipeline().run(image_of([(x, y)]))["params_list"]
    assert fitted_T1 == pytest.approx(T1, rel=1e-3) and A < 0


def test_t1_rise_check_passes_over_one_late_glitch():
    # Slow falls (T1 2 to 10 times the scan) with one sample of the last tenth raised far
    # above the curve are falls; a recovery with a glitch at its start is still a recovery.
    from tessivar.task.t1.t1fit import rises

    rng = np.random.default_rng(5)
    taken = []
    for n in (21, 61, 301):
        x = np.linspace(0, 150, n)
        for ratio in (2, 5, 10):
            for glitch in (0.3, 0.6, 1.0):
                y = shot_population(rng, x, ratio * 150.0)
                y[rng.integers(n - max(2, n // 10), n)] += glitch
                taken += [(n, ratio, glitch)] if rises(x, y) else []
                up = 1 - shot_population(rng, x, 12.0)
                up[rng.integers(0, max(2, n // 10))] += glitch
                taken += [] if rises(x, up) else [(n, "recovery", glitch)]
    assert taken == []


def test_t1_takes_a_fall_as_it_comes():
    # Falls of every kind (steep and gentle, coarse and fine, noisy and clean, any scale, sign
    # and offset) are never taken for a recovery: their fit is the kit's own, unchanged; a
    # decay listed from its last delay to its first is a fall too.
    from tessivar.task.t1.t1fit import rises

    rng = np.random.default_rng(3)
    taken = []
    for n in (13, 61, 2001):
        x = np.linspace(0, 1, n)
        for ratio in (0.02, 0.3, 3, 100):  # T1 over the scan
            for noise in (0.0, 0.01, 0.3):
                for scale, offset in ((1, 0), (1e-3, 0.03), (1e3, -0.5), (-1, 0.0), (-1, -2.0)):
                    y = scale * (0.95 * np.exp(-x / ratio) + offset + rng.normal(0, noise, n))
                    if scale > 0 or np.max(y) <= 0:  # a fall, or a rise below 0 throughout
                        taken += [(n, ratio, noise, scale) for order in (1, -1)
                                  if rises(x[::order], y[::order])]
    assert taken == []
    x, y = t1_case(np.random.default_rng(4))[:2]
    forward, backward = T1FitPipeline().run(image_of([(x, y), (x[::-1], y[::-1])]))["params_list"]
    assert forward[0] > 0 and forward[1] == pytest.approx(15000, rel=0.05)
    assert backward[1] == pytest.approx(forward[1], rel=1e-6)


def test_t2_answers_t2_at_or_above_zero():
    # The model holds T2 only squared: on the ground-state population of an echo the search
    # ended at -T2 in most draws. Either sign gives the same curve, reported unchanged.
    x = np.linspace(0, 20, 101)
    truth = 15.0
    curves = []
    for seed in range(10):
        rng = np.random.default_rng(seed)
        y = 1 - (0.45 * np.exp(-(x / truth) ** 2 - x / 60) * np.cos(2 * np.pi * 0.5 * x) + 0.5)
        curves.append((x, y + rng.normal(0, 0.01, x.size)))
    from tessivar import _kit

    _kit.seed(0)
    out = T2FitPipeline().run(image_of(curves))
    for params, x_dense, dense in zip(out["params_list"], out["x_dense_list"],
                                      out["fit_data_dense_list"]):
        assert params[3] >= 0
        np.testing.assert_allclose(dense, t2_model(np.array(x_dense), *params), rtol=1e-12)
    assert np.median([p[3] for p in out["params_list"]]) == pytest.approx(truth, rel=0.15)


@pytest.mark.parametrize("span, T2, w", [(20.0, 4.0, 1.2), (45.0, 4.0, 1.2), (45.0, 15.0, 0.9)])
def test_t2_fits_the_ground_state_population_as_well_as_p1(span, T2, w):
    # 1 - P1 is the echo with phi moved by pi: from a start phase half a period off, the search
    # ended far off (T2 0.009 µs, R² 0.04) in most of these draws at high detuning.
    from tessivar import _kit

    x = np.linspace(0, span, 201)
    rng = np.random.default_rng(int(span * T2))
    p1 = [t2_model(x, 0.45, 0.5, 60.0, T2, w, phi) + rng.normal(0, 0.01, x.size)
          for phi in rng.uniform(-0.3, 0.3, 8)]
    _kit.seed(0)
    out = T2FitPipeline().run(image_of([(x, y) for y in p1] + [(x, 1 - y) for y in p1]))
    t2 = np.array([params[3] for params in out["params_list"]])
    misses = np.abs(t2 / T2 - 1) > 0.25
    assert misses[:8].sum() <= 1 and misses[8:].sum() <= 1, t2


@pytest.mark.parametrize("n, fails", [(12, True), (13, False)])
def test_t1_needs_more_than_twelve_points_and_one_short_qubit_fails_the_file(n, fails):
    rng = np.random.default_rng(2)
    good = t1_case(rng)[:2]
    x = np.linspace(0, 60000, n)
    short = (x, 0.95 * np.exp(-x / 15000.0))
    pipeline = T1FitPipeline()
    if fails:
        with pytest.raises(ValueError):
            pipeline.run(image_of([good, short]))
    else:
        assert len(pipeline.run(image_of([good, short]))["params_list"]) == 2


def test_rb_fit_is_deterministic():
    rng = np.random.default_rng(9)
    data = image_of([rb_case(rng)[:2]], rb=True)
    assert RBFitPipeline().run(data) == RBFitPipeline().run(data)


def test_decay_form_mismatch_fails_the_fit():
    rng = np.random.default_rng(4)
    x, y, _ = rabi_case(rng)
    with pytest.raises(ValueError):
        RabiFit(funcname="gauss").fit_single_rabi(x, y)
    with pytest.raises(ValueError):
        T2Fit(funcname=None).fit_single_t2(*t2_case(rng)[:2])
    # Built with its defaults, the T2 worker fits.
    record = T2Fit().fit_single_t2(*t2_case(rng)[:2])
    assert len(record["params"]) == 6
