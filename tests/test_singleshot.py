"""Single-shot readout: separation score, threshold discriminator and the pipeline."""

import math

import numpy as np
import pytest
from scipy.stats import norm

from tests.reference import spectrum as ref
from tessivar.task.singleshot import ComplexSignalClassifyPipeline
from tessivar.task.singleshot import pipeline as shot_pipeline
from tessivar.task.singleshot.complexclassify import ComplexSignalClassify
from tessivar.task.singleshot.threshold import get_threshold_info


def clouds(rng, d, n=20000, sigma=1.0, sigma1=None, angle=0.7, offset=1 + 2j):
    """Two Gaussian clouds whose centres lie d apart along the direction `angle`."""
    sigma1 = sigma if sigma1 is None else sigma1
    s0 = sigma * (rng.normal(size=n) + 1j * rng.normal(size=n))
    s1 = sigma1 * (rng.normal(size=n) + 1j * rng.normal(size=n)) + d * np.exp(1j * angle)
    return s0 + offset, s1 + offset


def score(s0, s1):
    return ComplexSignalClassify(s0, s1).classify_complex_signals()


def test_separation_score_examples():
    s0 = [1, -1, 1j, -1j]
    s1 = np.array([4, 2, 3 + 1j, 3 - 1j])
    assert score(s0, s1) == pytest.approx(1 - math.exp(-math.sqrt(13.5) / 5), rel=1e-14)
    assert type(score(s0, s1)) is float
    assert score(s1, s1) == 0.0
    assert score(s0, s1) == score(s1, s0)
    classifier = ComplexSignalClassify(s0, s1)
    assert classifier.s0 is s0 and classifier.classify_complex_signals(bins=7) == classifier.calculate_separation(s0, s1)
    assert ComplexSignalClassify.calculate_separation.__doc__ == "计算两组信号的分离度指标（0-1）"


@pytest.mark.parametrize("d", [1.5, 3.0, 5.0, 12.0])
def test_separation_score_of_gaussian_clouds(d):
    rng = np.random.default_rng(int(d * 10))
    s0, s1 = clouds(rng, d)
    assert score(s0, s1) == pytest.approx(1 - math.exp(-d / 5), rel=0.01)
    assert score(s0, s1) == pytest.approx(ref.separation_score(s0, s1), rel=1e-12)
    turned = np.exp(0.3j) * 2.5
    assert score(s0 * turned + 7, s1 * turned + 7) == pytest.approx(score(s0, s1), rel=1e-10)


def test_separation_score_faults():
    with pytest.raises(np.linalg.LinAlgError, match="^Singular matrix$"):
        score([1.0, 2.0, 3.0], np.array([4.0, 5.0, 7.0]))
    for s0 in ([1 + 1j], [], 3 + 1j):
        with pytest.raises(ValueError, match="至少需要 2 个读出点"):
            score(s0, [1j, 2, 3])
    assert math.isnan(score([1 + 1j, np.nan, 2], [1j, 2, 3 + 3j]))
    with pytest.raises(TypeError):
        score(["a", "b"], [1j, 2])


@pytest.mark.parametrize("d, sigma1", [(1.0, 1.0), (3.0, 1.0), (4.0, 1.0), (3.0, 1.6)])
def test_threshold_fidelity_of_known_clouds(d, sigma1):
    rng = np.random.default_rng(int(10 * d + sigma1))
    angle = 2.2
    s0, s1 = clouds(rng, d, sigma1=sigma1, angle=angle)
    info = get_threshold_info(s0, s1)
    assert info["phi"] == pytest.approx(angle, abs=0.03)
    # analytic optimum of two Gaussians: where the weighted densities cross, between the centres
    t = np.linspace(0, d, 100001)
    fidelity = 0.5 * (norm.cdf(t) + norm.sf(t, d, sigma1))
    analytic = fidelity.max()
    assert info["fidelity"] == pytest.approx(analytic, rel=0.01)
    assert info["threshold"] - info["params"][0][0] == pytest.approx(t[fidelity.argmax()], abs=0.05 * d + 0.03)
    measured = info["assignment"]
    assert 0.5 * (measured[0][0] + measured[1][1]) == pytest.approx(analytic, rel=0.01)
    np.testing.assert_allclose(measured.sum(axis=1), 1.0)


def test_threshold_info_layout():
    rng = np.random.default_rng(1)
    s0, s1 = clouds(rng, 3.0, n=500, angle=-1.0)
    s1 = s1[:400]
    info = get_threshold_info(s0, s1)
    phi, thr = info["phi"], info["threshold"]
    assert isinstance(phi, float) and isinstance(thr, float)
    re0, re1 = info["signal"]
    im0, im1 = info["idle"]
    assert re0.shape == im0.shape == (500,) and re1.shape == (400,)
    np.testing.assert_allclose(re0 + 1j * im0, s0 * np.exp(-1j * phi))
    c0, c1 = info["center"]
    assert c0 == pytest.approx(np.mean(s0)) and c1 == pytest.approx(np.mean(s1))
    P = info["params"]
    assert P.shape == (2, 7)
    # centres in the frame turn into the IQ centres as the figure turns them
    assert (P[0][0] + 1j * P[1][0]) * np.exp(1j * phi) == pytest.approx(c0)
    assert (P[0][1] + 1j * P[1][1]) * np.exp(1j * phi) == pytest.approx(c1)
    for k, (re, im) in enumerate([(re0, im0), (re1, im1)]):
        eig = np.linalg.eigvalsh(np.cov(re, im, ddof=0))
        assert [P[0][2 + k], P[1][2 + k]] == pytest.approx(np.sqrt(eig[::-1]))
        assert [P[0][4 + k], P[1][4 + k]] == pytest.approx([np.std(re), np.std(im)])
        assert abs(P[k][6]) <= np.pi / 2
    np.testing.assert_allclose(info["std"], [[np.std(re0), np.std(re1)], [np.std(im0), np.std(im1)]])
    x, a, b, c = info["cdf"]
    assert x[0] == min(re0.min(), re1.min()) and x[-1] == pytest.approx(max(re0.max(), re1.max()))
    np.testing.assert_allclose(a, [np.mean(re0 <= v) for v in x])
    np.testing.assert_allclose(b, [np.mean(re1 <= v) for v in x])
    np.testing.assert_allclose(c, (1 + a - b) / 2)
    with pytest.raises(ValueError, match="至少需要 2 个读出点"):
        get_threshold_info(s0, s1[:1])


def task_data(image):
    data = np.empty((), dtype=object)
    data[()] = {"image": image}
    return data


RECORD_KEYS = ["sep_score_list", "threshold_list", "phi_list", "signal_list", "idle_list",
               "params_list", "std_list", "cdf_list"]


def test_pipeline_record():
    rng = np.random.default_rng(2)
    a = clouds(rng, 4.0, n=300)
    b = clouds(rng, 1.0, n=200)
    pipeline = ComplexSignalClassifyPipeline()
    record = pipeline.run(task_data({"qB": list(b) + ["ignored"], "qA": a}), False, "extra", key=1)
    assert list(record) == RECORD_KEYS
    assert all(len(v) == 2 for v in record.values())
    assert record["sep_score_list"] == [score(*b), score(*a)]
    assert record["threshold_list"][0] == float(get_threshold_info(*b)["threshold"])
    assert type(record["threshold_list"][0]) is float and type(record["phi_list"][1]) is float
    assert len(record["signal_list"][0][0]) == 200 and len(record["params_list"][0]) == 2
    assert len(record["cdf_list"][1]) == 4 and type(record["std_list"][0][0][0]) is float

    single = pipeline.run(task_data({"qA": a, "qB": b}), single=True)
    assert list(single) == ["sep_score", "threshold", "phi", "signal", "idle", "center", "params",
                            "std", "cdf"]
    assert single["sep_score"] == score(*a) and single["center"][0] == pytest.approx(np.mean(a[0]))
    lists = pipeline.classify_signals([a[0], b[0]], [a[1], b[1], a[1]])
    assert len(lists) == 9 and lists[5][1] == pytest.approx(get_threshold_info(*b)["center"].tolist())
    with pytest.raises(IndexError):
        pipeline.classify_signals([a[0], b[0]], [a[1]])

    assert pipeline.run(task_data({})) == {key: [] for key in RECORD_KEYS}
    assert pipeline.classify_signals([], []) == tuple([] for _ in range(9))
    with pytest.raises(IndexError):
        pipeline.run(task_data({"q": [a[0]]}))
    with pytest.raises(KeyError, match="image"):
        pipeline.run(np.array({"other": 1}, dtype=object))
    with pytest.raises(ValueError):
        pipeline.run(task_data({}), single=True)


def test_threshold_answers_are_converted(monkeypatch):
    """NumPy scalars of any kind become plain values; arrays become lists."""
    answer = {
        "threshold": np.float32(0.25), "phi": np.int64(2),
        "signal": np.array([[1, 2], [3, 4]]), "idle": [np.array([0.5]), np.float64(1.5)],
        "center": np.array([1 + 2j, 3j]), "params": np.zeros((2, 7)),
        "std": [0.5, np.float32(0.75), np.array([1.0, 2.0]), 3, np.int32(4)],
        "cdf": np.ones((4, 3)),
    }
    monkeypatch.setattr(shot_pipeline, "analyse_shots", lambda s0, s1: (0.5, answer))
    result = ComplexSignalClassifyPipeline().classify_single_signals(None, None)
    assert result["threshold"] == 0.25 and type(result["threshold"]) is float
    assert result["phi"] == 2 and type(result["phi"]) is int
    assert result["signal"] == [[1, 2], [3, 4]] and result["idle"] == [[0.5], 1.5]
    assert result["center"] == [1 + 2j, 3j] and type(result["center"][0]) is complex
    assert result["std"] == [0.5, 0.75, [1.0, 2.0], 3, 4] and type(result["std"][4]) is int
    assert result["cdf"] == [[1.0] * 3] * 4
    answer["signal"] = [0.5]
    with pytest.raises(AttributeError):
        ComplexSignalClassifyPipeline().classify_single_signals(None, None)
