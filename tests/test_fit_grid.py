import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

cp = pytest.importorskip("cvxpy")

import tessivar.fit
from tessivar.base import CallClass
from tessivar.fit import CosinRegressionGrid, get_freq_range_from_cycles
from tessivar.fit.base import cos_fit
from tessivar._core import grid as core_grid

from conftest import package_env

def run_python(code, cwd=None, args=None):
    env = package_env()
    cmd = [sys.executable] + (args if args is not None else ["-c", textwrap.dedent(code)])
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def lstsq_scan(x, y, grid):
    """The scan written with NumPy, one lstsq per grid frequency (also the condition number of
    the kept part of each design)."""
    rss, coef, cond = [], [], []
    for w in grid:
        design = np.column_stack([np.cos(w * x), np.sin(w * x), np.ones_like(x)])
        beta, res, rank, sv = np.linalg.lstsq(design, y, rcond=None)
        rss.append(res[0] if res.size else np.sum((y - design @ beta) ** 2))
        coef.append(beta)
        cond.append(sv[0] / sv[rank - 1])
    return np.array(rss), np.array(coef), np.array(cond)


class Recorder(CosinRegressionGrid):
    """Keeps the points that fit hands to the scan."""

    def _fit_linear_scan(self, x, y, n, M):
        self.seen = (x, y, n, M)
        return super()._fit_linear_scan(x, y, n, M)


class Tensor:
    """An array-library tensor: converted through its numpy member."""

    def __init__(self, a):
        self.a = np.asarray(a)

    def numpy(self):
        return self.a


# --- the linear scan ---------------------------------------------------------------------


def test_noiseless_sinusoid_recovered_by_scan():
    x = np.linspace(0, 10, 200)
    model = CosinRegressionGrid(freq_min=0.5, freq_max=5.0, n_grid=91)  # step 0.05
    w = np.linspace(0.5, 5.0, 91)[50]
    y = 1.7 * np.sin(w * x + 0.4) - 0.3
    loss = model.fit(x, y)
    A, freq, phi, offset = model.coeffs
    assert freq == w
    np.testing.assert_allclose([A, phi, offset], [1.7, 0.4, -0.3], rtol=0, atol=1e-9)
    assert 0 <= loss < 1e-20
    np.testing.assert_allclose(model(x), y, atol=1e-9)
    np.testing.assert_array_equal(model.freq_grid, np.linspace(0.5, 5.0, 91))


@pytest.mark.parametrize(
    "x, grid",
    [
        (np.linspace(0, 10, 100), np.linspace(0.001, 12, 301)),
        (np.sort(np.random.default_rng(5).uniform(-3, 7, 57)), np.linspace(-4, 4, 81)),
        (np.arange(12.0), np.array([0.0, 1e-9, np.pi, 2 * np.pi, 0.7, 2.9])),  # rank deficient
        (np.array([0.3, 1.1, 2.0]), np.linspace(0.1, 3, 7)),  # n = 3: no reported residual
        (np.array([0.3, 1.1]), np.linspace(0.1, 3, 7)),
        (1.7e9 + np.linspace(0, 100, 60), np.linspace(0.5, 2.0, 400)),  # time stamps
    ],
    ids=["uniform", "scattered", "aliased", "three-points", "two-points", "far-from-zero"],
)
def test_scan_matches_numpy_lstsq_per_frequency(x, grid):
    rng = np.random.default_rng(11)
    y = 0.8 * np.sin(1.3 * x + 0.2) + 0.5 + 0.2 * rng.standard_normal(x.size)
    best, rss, coef = core_grid.linear_scan_profile(x, y, grid)
    want_rss, want_coef, cond = lstsq_scan(x, y, grid)
    scale = max(1.0, np.sum(y**2))
    np.testing.assert_allclose(rss, want_rss, rtol=1e-9, atol=1e-12 * scale)
    # both solutions are backward stable: they agree to the conditioning of the design
    size = np.maximum(1.0, np.linalg.norm(want_coef, axis=1, keepdims=True))
    tol = 1e-12 * np.maximum(1.0, cond)[:, None] * size
    assert np.all(np.abs(coef - want_coef) <= tol)
    assert best.index == int(np.argmin(want_rss)) or np.isclose(rss[best.index], want_rss.min())

    model = CosinRegressionGrid()
    model.freq_grid = grid
    loss = model._fit_linear_scan(x, y, x.size, grid.size)
    a, b, c = coef[best.index]
    # the phase from the C library's atan2, as the core takes it: NumPy's arctan2 kernels
    # differ from it in the last bit on some processors
    assert model.coeffs == [np.sqrt(a**2 + b**2), grid[best.index], math.atan2(a, b), c]
    assert loss == rss[best.index] / x.size


def test_noisy_sinusoid_recovered_by_both_methods():
    rng = np.random.default_rng(3)
    x = np.linspace(0, 10, 100)
    y = 1.5 * np.sin(2.0 * x + 0.3) + 0.2 + 0.1 * rng.standard_normal(100)

    scan = CosinRegressionGrid(freq_min=0.5, freq_max=4.0, n_grid=701)
    loss = scan.fit(x, y)
    A, freq, phi, offset = scan.coeffs
    assert abs(freq - 2.0) < 0.01 and abs(A - 1.5) < 0.05
    assert abs(phi - 0.3) < 0.05 and abs(offset - 0.2) < 0.03
    assert 0.005 < loss < 0.02  # about the noise variance

    lasso = CosinRegressionGrid(freq_min=0.5, freq_max=4.0, n_grid=71, method="group_lasso")
    loss = lasso.fit(x, y)
    A, freq, phi, offset = lasso.coeffs
    assert freq == 2.0
    assert 1.0 < A <= 1.5  # the group penalty shrinks the kept amplitude
    assert abs(phi - 0.3) < 0.05 and abs(offset - 0.2) < 0.03
    assert loss == pytest.approx(np.mean((y - lasso.sin_fit(x, A, freq, phi, offset)) ** 2))


def test_group_lasso_solves_the_stated_problem():
    # the literal per-group form of the penalty reaches the same optimum
    rng = np.random.default_rng(8)
    x = np.linspace(0, 6, 40)
    y = np.sin(1.5 * x) + 0.1 * rng.standard_normal(40)
    model = CosinRegressionGrid(freq_min=0.5, freq_max=3.0, n_grid=11, lambda_=0.3, method="group_lasso")
    model.fit(x, y)

    grid = model.freq_grid
    bc, bs, c = cp.Variable(11), cp.Variable(11), cp.Variable()
    residual = y - np.cos(np.outer(x, grid)) @ bc - np.sin(np.outer(x, grid)) @ bs - c
    penalty = cp.sum([cp.norm(cp.hstack([bc[j], bs[j]]), 2) for j in range(11)])
    cp.Problem(cp.Minimize(cp.sum_squares(residual) + 0.3 * penalty)).solve(solver=cp.ECOS)
    amp = np.sqrt(bc.value**2 + bs.value**2)
    j = np.argmax(amp)
    np.testing.assert_allclose(
        model.coeffs, [amp[j], grid[j], np.arctan2(bc.value[j], bs.value[j]), c.value], rtol=1e-6, atol=1e-7
    )


@pytest.mark.parametrize(
    "freq_min, freq_max, want", [(1.0, 3.0, 1.0), (3.0, 1.0, 3.0)], ids=["ascending", "descending"]
)
def test_equal_rss_keeps_the_first_grid_index(freq_min, freq_max, want):
    model = CosinRegressionGrid(freq_min=freq_min, freq_max=freq_max, n_grid=5)
    assert model.fit(np.linspace(0, 4, 20), np.zeros(20)) == 0.0
    assert model.coeffs[1] == want


def test_nonfinite_rss_never_wins():
    x = np.linspace(0, 1, 10)
    y = np.sin(x)
    y[2] = np.nan
    model = CosinRegressionGrid(n_grid=5)
    assert model.fit(x, y) == np.inf
    assert model.coeffs == [0, 0, 0, 0]


@pytest.mark.parametrize(
    "x, freq_max",
    [
        (np.where(np.arange(10) == 2, np.inf, np.linspace(0, 1, 10)), 1.0),
        (np.array([0.0, 1e306, 5e307]), 4.0),  # freq·x overflows at the last grid value only
    ],
    ids=["infinite-x", "overflowing-phase"],
)
def test_nonfinite_design_fails_like_lstsq(x, freq_max):
    with pytest.raises(np.linalg.LinAlgError, match="SVD did not converge in Linear Least Squares"):
        CosinRegressionGrid(freq_min=0.5, freq_max=freq_max, n_grid=8).fit(x, np.ones(x.size))


@pytest.mark.parametrize("n_grid, grid", [(1, [0.25]), (0, [])])
def test_tiny_grids(n_grid, grid):
    model = CosinRegressionGrid(freq_min=0.25, freq_max=2.0, n_grid=n_grid)
    x = np.linspace(0, 3, 10)
    loss = model.fit(x, np.cos(x))
    np.testing.assert_array_equal(model.freq_grid, grid)
    if n_grid == 0:
        assert loss == np.inf and model.coeffs == [0, 0, 0, 0]
    else:
        assert model.coeffs[1] == 0.25 and np.isfinite(loss)


def test_group_lasso_rejects_an_empty_grid():
    model = CosinRegressionGrid(n_grid=0, method="group_lasso")
    with pytest.raises(ValueError, match="at least one grid frequency"):
        model.fit([0.0, 1.0, 2.0], [1.0, 0.0, 1.0])


# --- input forms and results -------------------------------------------------------------


@pytest.mark.parametrize("wrap", [np.array, Tensor, lambda m: m], ids=["array", "tensor", "list"])
def test_map_cells_become_points_in_row_major_order(wrap):
    model = Recorder(n_grid=3)
    model.fit(prob_map=wrap([[0, 1], [1, 0]]))
    x, y, n, M = model.seen
    np.testing.assert_array_equal(x, [1.0, 0.0])
    np.testing.assert_array_equal(y, [0.0, 1.0])
    assert x.dtype == y.dtype == np.float64 and (n, M) == (2, 3)


def test_map_nan_cell_counts_as_point_and_map_beside_arrays_is_ignored():
    model = Recorder(n_grid=3)
    model.fit(prob_map=np.array([[0.0, np.nan, 0.0], [0.0, 0.0, 2.0]]))
    np.testing.assert_array_equal(model.seen[0], [1.0, 2.0])

    x, y = np.arange(5.0), np.ones(5)
    model.fit(x_data=x, y_data=y, prob_map=np.ones((3, 3)))
    assert model.seen[0] is x and model.seen[1] is y  # handed on as they came


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(prob_map=np.zeros((4, 5))),
        dict(prob_map=Tensor(np.zeros((2, 2)))),
        dict(x_data=np.array([]), y_data=np.array([])),
        dict(x_data=[], y_data=[]),
    ],
    ids=["zero-map", "zero-tensor", "empty-arrays", "empty-lists"],
)
@pytest.mark.parametrize("method", ["linear_scan", "group_lasso", "Linear_Scan"])
def test_no_points_give_the_empty_result(kwargs, method):
    model = CosinRegressionGrid(method=method)
    assert model.freq_grid is None
    assert model.fit(**kwargs) == np.inf
    assert model.coeffs == [0, 0, 0, 0]
    assert model.freq_grid is None  # untouched
    out = model(np.zeros((2, 3)))
    assert out.shape == (2, 3) and not out.any()


def test_empty_result_keeps_the_previous_grid():
    model = CosinRegressionGrid(n_grid=4)
    model.fit(np.arange(6.0), np.arange(6.0))
    grid = model.freq_grid
    model.n_grid = 9
    model.fit(prob_map=np.zeros((2, 2)))
    assert model.freq_grid is grid


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(x_data=[1, 2, 3], y_data=[1, 2]), "x_data and y_data must have the same length."),
        (dict(), "Invalid input data, using prob_map or x_data and y_data."),
        (dict(x_data=[1, 2]), "Invalid input data, using prob_map or x_data and y_data."),
        (dict(y_data=[1, 2]), "Invalid input data, using prob_map or x_data and y_data."),
        (dict(prob_map=np.eye(2), x_data=[1, 2]), "Invalid input data, using prob_map or x_data and y_data."),
        (dict(prob_map=np.eye(2), y_data=[1, 2]), "Invalid input data, using prob_map or x_data and y_data."),
        (dict(prob_map=np.ones(4)), "prob_map must be two-dimensional."),
    ],
)
def test_bad_input_raises_and_changes_nothing(kwargs, message):
    model = CosinRegressionGrid()
    with pytest.raises(ValueError) as info:
        model.fit(**kwargs)
    assert str(info.value) == message
    assert model.coeffs is None and model.freq_grid is None


@pytest.mark.parametrize("method", ["Linear_Scan", "lasso", 3])
def test_unknown_method_after_the_grid_is_built(method):
    model = CosinRegressionGrid(n_grid=4)
    model.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, -1.0])
    coeffs = model.coeffs
    model.method, model.n_grid = method, 6
    with pytest.raises(ValueError) as info:
        model.fit([0.0, 1.0, 2.0], [0.0, 1.0, 0.0])
    assert str(info.value) == f"Unknown method: {method}"
    assert model.coeffs is coeffs and len(model.freq_grid) == 6


@pytest.mark.parametrize("method", ["linear_scan", "group_lasso"])
@pytest.mark.parametrize(
    "x, y, message",
    [
        (np.ones((3, 2)), np.ones(3), "x_data and y_data must be one-dimensional."),
        (np.arange(3.0), np.arange(3.0) * 1j, "x_data and y_data must be real."),
    ],
    ids=["two-dimensional", "complex"],
)
def test_points_the_methods_cannot_fit(method, x, y, message):
    with pytest.raises(ValueError) as info:
        CosinRegressionGrid(n_grid=3, method=method).fit(x, y)
    assert str(info.value) == message


def test_negative_grid_size_raises():
    with pytest.raises(ValueError):
        CosinRegressionGrid(n_grid=-1).fit([0.0, 1.0], [0.0, 1.0])


def test_unfitted_model_raises():
    model = CosinRegressionGrid()
    with pytest.raises(ValueError) as info:
        model(np.arange(3.0))
    assert str(info.value) == "Model not fitted yet."


def test_model_is_a_callable_curve_model():
    model = CosinRegressionGrid(1, 2, 3, 0.1, "group_lasso", 4)
    assert isinstance(model, CallClass)
    assert list(vars(model)) == [
        "freq_min", "freq_max", "n_grid", "lambda_", "method", "n_jobs", "coeffs", "freq_grid",
    ]
    methods = [n for n in vars(CosinRegressionGrid) if callable(vars(CosinRegressionGrid)[n])]
    assert methods == ["__init__", "fit", "_fit_group_lasso", "_fit_linear_scan", "sin_fit", "forward"]
    assert (model.freq_min, model.freq_max, model.n_grid, model.lambda_, model.method, model.n_jobs) == (
        1, 2, 3, 0.1, "group_lasso", 4,
    )
    model.coeffs = [2.0, 3.0, 0.5, 1.0]
    x = np.linspace(0, 1, 7)
    np.testing.assert_array_equal(model(x=x), 2.0 * np.sin(3.0 * x + 0.5) + 1.0)
    np.testing.assert_array_equal(model.sin_fit(x, 2.0, 3.0, 0.5, 1.0), model.forward(x))


@pytest.mark.parametrize(
    "status, fitted",
    [("optimal", True), ("optimal_inaccurate", True), ("infeasible", False), ("solver_error", False)],
)
def test_group_lasso_statuses(monkeypatch, status, fitted):
    solve = cp.Problem.solve

    def solve_with_status(self, *args, **kwargs):
        assert kwargs == {"solver": cp.ECOS, "verbose": False}
        result = solve(self, *args, **kwargs)
        self._status = status
        return result

    monkeypatch.setattr(cp.Problem, "solve", solve_with_status)
    model = CosinRegressionGrid(0.5, 2.0, 4, method="group_lasso")
    x = np.linspace(0, 5, 30)
    loss = model.fit(x, np.sin(x))
    assert len(model.freq_grid) == 4
    if fitted:
        assert np.isfinite(loss) and model.coeffs[1] in model.freq_grid
    else:
        assert loss == np.inf and model.coeffs == [0, 0, 0, 0]


def test_solver_failure_reaches_the_caller(monkeypatch):
    def fail(self, *args, **kwargs):
        raise cp.SolverError("solver failed")

    monkeypatch.setattr(cp.Problem, "solve", fail)
    model = CosinRegressionGrid(0.5, 2.0, 4, method="group_lasso")
    with pytest.raises(cp.SolverError):
        model.fit(np.arange(5.0), np.ones(5))
    assert model.coeffs is None and len(model.freq_grid) == 4


# --- module function, package surface, demonstration -------------------------------------


def test_freq_range_from_cycles():
    x = np.linspace(0, 10, 100)
    lo, hi = get_freq_range_from_cycles(x, 0.1, 10)
    assert (lo, hi) == ((2 * np.pi * 0.1) / 10, (2 * np.pi * 10) / 10)
    assert f"{lo / 2:.2f} - {hi * 2:.2f}" == "0.03 - 12.57"
    assert get_freq_range_from_cycles(np.array([-1.0, 3.0, 1.0]), 1, 2) == (np.pi / 2, np.pi)
    with np.errstate(divide="ignore"):
        lo, hi = get_freq_range_from_cycles(np.full(3, 2.0), 1, 2)
    assert np.isinf(lo) and np.isinf(hi)


def test_package_reexports_in_order():
    names = list(vars(tessivar.fit))
    assert names.index("get_freq_range_from_cycles") < names.index("CosinRegressionGrid")
    assert tessivar.fit.CosinRegressionGrid is cos_fit.CosinRegressionGrid
    assert tessivar.fit.get_freq_range_from_cycles is cos_fit.get_freq_range_from_cycles


def test_empty_packages_bind_no_names():
    import tessivar.fit.image
    import tessivar.fit.signal

    for pkg in (tessivar.fit.image, tessivar.fit.signal, tessivar.fit.base):
        assert [n for n in vars(pkg) if not n.startswith("__") and n != "cos_fit"] == []
    with pytest.raises(ImportError):
        from tessivar.fit.signal import CosinRegressionGrid  # noqa: F401


def test_loading_without_cvxpy():
    result = run_python(
        """
        import sys
        sys.modules["cvxpy"] = None  # any import of it now fails
        import tessivar, tessivar.base, tessivar.task
        import tessivar_serving.api.router
        for path in ("tessivar.fit", "tessivar.fit.base.cos_fit", "tessivar.fit.image"):
            try:
                __import__(path)
            except ImportError:
                print("failed", path, path in sys.modules)
        print(hasattr(tessivar, "process_pipeline"), hasattr(tessivar, "fit"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "failed tessivar.fit False",
        "failed tessivar.fit.base.cos_fit False",
        "failed tessivar.fit.image False",  # its parent cannot load
        "True False",
    ]


@pytest.mark.parametrize("with_matplotlib", [True, False], ids=["matplotlib", "no-matplotlib"])
def test_demonstration_run(tmp_path, with_matplotlib):
    if with_matplotlib:
        pytest.importorskip("matplotlib")
        args = ["-m", "tessivar.fit.base.cos_fit"]
    else:
        args = [
            "-c",
            "import sys, runpy; sys.modules['matplotlib'] = None; "
            "runpy.run_module('tessivar.fit.base.cos_fit', run_name='__main__')",
        ]
    result = run_python(None, cwd=tmp_path, args=args)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Frequency range: 0.03 - 12.57"
    assert re.fullmatch(r"Loss: \d+\.\d{4}", lines[1])
    number = r"-?\d+\.\d{2}"
    assert re.fullmatch(
        rf"freqency: {number}, amplitude: {number}, phase: {number}, offset: {number}", lines[2]
    )
    freq = float(lines[2].split(",")[0].removeprefix("freqency: "))
    assert abs(freq - 10) < 0.05
    assert (tmp_path / "cosin_regression.png").exists() == with_matplotlib
