"""Time-domain pipelines and workers around a scripted fitter.

The fitter is replaced by one that returns fixed parameters of a straight-line model, so
these tests check what the workers themselves decide: which records are used, clipping,
the R² guard, the axes, the record layout and how errors travel.
"""

from types import SimpleNamespace

import numpy as np
import pytest

from tessivar.task.rabi import RabiFitPipeline
from tessivar.task.ramsy import RamsyFitPipeline
from tessivar.task.rb import RBFitPipeline
from tessivar.task.t1 import T1FitPipeline
from tessivar.task.t2 import T2FitPipeline

RESULT_KEYS = ["params_list", "fit_data_list", "r2_list", "x_dense_list", "fit_data_dense_list"]


class ScriptedFitter:
    """Stands in for a kit fitter: records its calls, returns a line model y = p0 - p1·x (a
    falling curve, as the decays and a T1 fit's start values have it)."""

    def __init__(self, nparams, fail_on_call=None):
        self.params = np.arange(1.0, nparams + 1) / 10  # p0 = 0.1, p1 = 0.2, ...
        self.fail_on_call = fail_on_call
        self.calls = []

    @staticmethod
    def model(x, p):
        return p[0] - p[1] * np.asarray(x, dtype=float)

    def _fit(self, x, y):
        self.calls.append((np.array(x), np.array(y)))
        if len(self.calls) == self.fail_on_call:
            raise RuntimeError("拟合失败")
        return SimpleNamespace(x=self.params.copy(), fun=0.0)

    def _densified(self, x, y):
        res = self._fit(x, y)
        x_interp = np.linspace(np.min(x), np.max(x), 2 * len(x))
        return res, self.model, x, y, x_interp, np.zeros_like(x_interp)

    fitRabi = _densified
    fitT2 = _densified

    def fitT1(self, x, y, *, s):  # the worker must pass s=None by keyword
        assert s is None
        return self._fit(x, y), self.model, 0

    def fitRB(self, x, y):
        return self._fit(x, y), self.model


# name, pipeline class, parameter count, amplitudes clipped, "fit_data" on the densified axis
TASKS = [
    ("rabi", RabiFitPipeline, 5, True, True),
    ("ramsy", RamsyFitPipeline, 5, True, True),
    ("t2", T2FitPipeline, 6, True, True),
    ("t1", T1FitPipeline, 3, False, False),
    ("rb", RBFitPipeline, 3, False, False),
]
TASK_IDS = [t[0] for t in TASKS]


def scripted(cls, nparams, **kw):
    pipeline = cls()
    pipeline.fitter.fitter = ScriptedFitter(nparams, **kw)
    return pipeline


def record(name, x, y):
    """A qubit record in the layout of the task: (x, amp), or (x, Y) with Y two-dimensional."""
    return [x, np.atleast_2d(y)] if name == "rb" else [x, y]


def wrap(image):
    """The decoded form of an uploaded file: a zero-dimensional object array."""
    data = np.empty((), dtype=object)
    data[()] = {"image": image}
    return data


@pytest.fixture(params=TASKS, ids=TASK_IDS)
def task(request):
    return request.param


def test_record_layout_and_plain_floats(task):
    name, cls, nparams, _, densified = task
    x = np.arange(20)  # integer axis: every reported number must still be a float
    y = 0.5 - 0.01 * np.arange(20.0)
    out = scripted(cls, nparams).run(wrap({"q0": record(name, x, y), "q1": record(name, x, y)}))

    assert list(out) == RESULT_KEYS
    assert all(len(v) == 2 for v in out.values())
    params, fit_data, r2, x_dense, dense = (v[0] for v in out.values())
    assert params == pytest.approx(np.arange(1, nparams + 1) / 10)
    assert len(fit_data) == (40 if densified else 20)
    assert x_dense == pytest.approx(np.linspace(0, 19, 200).tolist())
    assert dense == pytest.approx((0.1 - 0.2 * np.linspace(0, 19, 200)).tolist())
    assert isinstance(r2, float)
    for values in (params, fit_data, x_dense, dense):
        assert all(type(v) is float for v in values)


def test_empty_and_missing_image_give_empty_lists(task):
    name, cls, nparams, _, _ = task
    for data in (wrap({}), {"image": {}}, {"other": 1}, np.array([{"x": 1}], dtype=object)):
        out = scripted(cls, nparams).run(data)
        assert out == {k: [] for k in RESULT_KEYS}


def test_unusable_records_are_left_out_in_order(task):
    name, cls, nparams, _, _ = task
    x = np.linspace(0, 1, 15)
    image = {
        "a": record(name, x, np.full(15, 0.2)),
        "array": np.vstack([x, x]),
        "mapping": {"x": x, "y": x},
        "short": [x],
        "number": 3.0,
        "b": tuple(record(name, x, np.full(15, 0.4))) + ("ignored third item",),
    }
    pipeline = scripted(cls, nparams)
    x_list, amp_list, q_names = pipeline.preprocess(wrap(image))
    assert q_names == list(image)
    assert len(x_list) == len(amp_list) == 2

    out = pipeline.run({"image": image})  # the mapping itself reads the same as the wrapped form
    assert len(out["params_list"]) == 2
    fitted = [y for _, y in pipeline.fitter.fitter.calls]
    np.testing.assert_array_equal(fitted[0], np.full(15, 0.2))
    np.testing.assert_array_equal(fitted[1], np.full(15, 0.4))


def test_negative_amplitudes_are_clipped_only_where_the_task_says(task):
    name, cls, nparams, clipped, _ = task
    x = np.linspace(0, 1, 15)
    y = np.linspace(1.5, -0.5, 15)
    pipeline = scripted(cls, nparams)
    pipeline.run(wrap({"q": record(name, x, y)}))
    seen = pipeline.fitter.fitter.calls[0][1]
    np.testing.assert_array_equal(seen, np.clip(y, 0, None) if clipped else y)


def test_r2_is_measured_on_the_measured_points(task):
    name, cls, nparams, clipped, _ = task
    x = np.linspace(-2, 0, 15)
    rng = np.random.default_rng(3)
    y = 0.1 - 0.2 * x + rng.normal(0, 0.05, x.size)  # near the scripted line
    r2 = scripted(cls, nparams).run(wrap({"q": record(name, x, y)}))["r2_list"][0]
    model = 0.1 - 0.2 * x
    expected = 1 - np.sum((y - model) ** 2) / np.sum((y - y.mean()) ** 2)
    assert r2 == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("level", [0.5, 0.3])
def test_flat_curve_gives_r2_zero_float(task, level):
    # 0.5 gives SS_tot exactly 0; for 0.3 the rounded mean leaves SS_tot a hair above 0.
    name, cls, nparams, _, _ = task
    x = np.linspace(0, 1, 15)
    y = np.full(15, level)
    assert np.sum((y - y.mean()) ** 2) > 0 or level == 0.5
    r2 = scripted(cls, nparams).run(wrap({"q": record(name, x, y)}))["r2_list"]
    assert r2 == [0.0] and type(r2[0]) is float


def test_descending_axis_gives_ascending_dense_axis(task):
    name, cls, nparams, _, _ = task
    x = np.linspace(5, 1, 15)
    out = scripted(cls, nparams).run(wrap({"q": record(name, x, np.linspace(0, 1, 15))}))
    x_dense = out["x_dense_list"][0]
    assert len(x_dense) == 200 and x_dense[0] == 1.0 and x_dense[-1] == 5.0


@pytest.mark.parametrize(
    "x, ends",
    [
        ([0.0, 1.0, np.nan, 4.0, 2.0], (0.0, 4.0)),  # a NaN further on is passed over
        ([np.nan, 1.0, 3.0, 4.0, 2.0], (np.nan, np.nan)),  # a NaN first sets both ends
    ],
    ids=["nan-inside", "nan-first"],
)
def test_dense_axis_ends_scan_the_measured_axis(task, x, ends):
    name, cls, nparams, _, _ = task
    x = np.array(x)
    out = scripted(cls, nparams).run(wrap({"q": record(name, x, np.linspace(0.1, 0.9, 5))}))
    x_dense = out["x_dense_list"][0]
    np.testing.assert_array_equal([x_dense[0], x_dense[-1]], ends)


def test_single_changes_nothing(task):
    name, cls, nparams, _, _ = task
    x = np.linspace(0, 1, 15)
    data = wrap({"q": record(name, x, np.linspace(0.1, 0.9, 15))})
    assert scripted(cls, nparams).run(data, True) == scripted(cls, nparams).run(data)
    assert scripted(cls, nparams).forward(data, single=True) == scripted(cls, nparams).run(data)


def test_failing_qubit_fails_the_whole_file(task):
    name, cls, nparams, _, _ = task
    x = np.linspace(0, 1, 15)
    image = {f"q{i}": record(name, x, np.linspace(0.1, 0.9, 15)) for i in range(4)}
    pipeline = scripted(cls, nparams, fail_on_call=3)
    with pytest.raises(RuntimeError, match="拟合失败"):
        pipeline.run(wrap(image))


def test_non_finite_values_pass_through_unfiltered(task):
    # The file loop's strict JSON encoding turns these into the file's failure entry.
    name, cls, nparams, _, _ = task
    x = np.linspace(0, 1, 15)
    y = np.linspace(0.1, 0.9, 15)
    pipeline = scripted(cls, nparams)
    pipeline.fitter.fitter.params[0] = np.nan
    out = pipeline.run(wrap({"q": record(name, x, y)}))
    assert np.isnan(out["params_list"][0][0]) and np.isnan(out["r2_list"][0])


@pytest.mark.parametrize(
    "content",
    [np.array([{"image": {}}, {"image": {}}], dtype=object), [{"image": {}}], "image"],
    ids=["two-element-array", "list", "string"],
)
def test_content_that_is_no_mapping_raises(task, content):
    name, cls, nparams, _, _ = task
    with pytest.raises(AttributeError):
        scripted(cls, nparams).run(content)


def test_image_that_is_no_mapping_raises(task):
    name, cls, nparams, _, _ = task
    with pytest.raises(AttributeError):
        scripted(cls, nparams).run({"image": [1, 2]})


class TestRandomizedBenchmarkingRecords:
    x = np.arange(1.0, 11.0)

    def run(self, image):
        pipeline = scripted(RBFitPipeline, 3)
        return pipeline, pipeline.run(wrap(image))

    def test_only_the_first_row_is_fitted(self):
        rows = np.vstack([np.linspace(0.9, 0.5, 10), np.full(10, 7.0), np.full(10, -7.0)])
        pipeline, out = self.run({"q": [self.x, rows]})
        np.testing.assert_array_equal(pipeline.fitter.fitter.calls[0][1], rows[0])
        assert len(out["fit_data_list"][0]) == 10

    @pytest.mark.parametrize(
        "bad",
        [
            [np.arange(10.0), np.ones((2, 9))],  # first row shorter than x
            [np.arange(10.0), np.linspace(0.9, 0.5, 10)],  # Y one-dimensional: no rows
        ],
        ids=["row-shorter-than-x", "one-dimensional-Y"],
    )
    def test_unusable_records_are_skipped(self, bad):
        good = [self.x, np.linspace(0.9, 0.5, 10)[None, :]]
        pipeline, out = self.run({"a": good, "bad": bad, "b": good})
        assert len(out["params_list"]) == 2
        assert pipeline.preprocess(wrap({"a": good, "bad": bad}))[2] == ["a", "bad"]

    @pytest.mark.parametrize(
        "bad, error",
        [
            ([np.arange(10.0), np.float64(0.5)], IndexError),  # Y a number: no first row
            ([5.0, np.ones((1, 1))], TypeError),  # x a number: no length
        ],
        ids=["scalar-Y", "scalar-x"],
    )
    def test_scalar_items_fail_the_file(self, bad, error):
        good = [self.x, np.linspace(0.9, 0.5, 10)[None, :]]
        with pytest.raises(error):
            self.run({"a": good, "bad": bad, "b": good})

    def test_nested_lists_are_read_like_arrays(self):
        _, out = self.run({"q": (list(self.x), [list(np.linspace(0.9, 0.5, 10))])})
        assert len(out["params_list"]) == 1

    @pytest.mark.parametrize("args, kwargs", [((), {}), (("clifford",), {}), ((), {"fit_type": 3})])
    def test_fit_type_is_accepted_and_ignored(self, args, kwargs):
        pipeline = RBFitPipeline(*args, **kwargs)
        assert vars(pipeline).keys() == {"fitter"}


def test_each_pipeline_builds_its_own_worker():
    from tessivar.task.rabi.rabifit import RabiFit as RabiWorker
    from tessivar.task.ramsy.rabifit import RabiFit as RamsyWorker
    from tessivar.task.rb.rbfit import RBFit
    from tessivar.task.t1.t1fit import T1Fit
    from tessivar.task.t2.t2fit import T2Fit

    expected = [RabiWorker, RamsyWorker, T2Fit, T1Fit, RBFit]
    for (_, cls, *_), worker in zip(TASKS, expected):
        assert type(cls().fitter) is worker
    assert RabiWorker is not RamsyWorker
    # One implementation, each bound to the kit module of its own package.
    from tessivar.task.rabi import optimize as rabi_kit
    from tessivar.task.ramsy import optimize as ramsy_kit
    assert type(RabiWorker().fitter) is rabi_kit.Rabi_Fit
    assert type(RamsyWorker().fitter) is ramsy_kit.Rabi_Fit

    rabi = RabiFitPipeline().fitter.fitter
    assert (rabi.funcname, rabi.envelopemethod) == (None, "hilbert")
    t2 = T2FitPipeline().fitter.fitter
    assert (t2.funcname, t2.envelopemethod) == ("gauss", "hilbert")
    # Built with its defaults, the T2 worker gets the decay form its fitter needs.
    default_t2 = T2Fit().fitter
    assert (default_t2.funcname, default_t2.envelopemethod) == ("gauss", "hilbert")
