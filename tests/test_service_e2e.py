"""The time-domain task routes end to end, through a real server on a loopback port.

The server is started the way it runs in production (`brenmoor run` with the router
table) in a child process; uploads go over HTTP as multipart forms.
"""

import json
import os
import pickle
import sys

import httpx
import numpy as np
import pytest

from conftest import RealServer, flux_map, npy_with_payload, saved_npy, spectrum_map, task_file


def post(base, route, files, params=None):
    parts = [("files", (name, content, "application/octet-stream")) for name, content in files]
    response = httpx.post(f"{base}/orrel/{route}", files=parts, params=params, timeout=120)
    assert response.status_code == 200, response.text
    return response.json()


def t1_curve(rng, A=0.95, T1=15000.0, n=61):
    x = np.linspace(0, 60000, n)
    return x, A * np.exp(-x / T1) + rng.normal(0, 0.01, n)


def rabi_curve(rng, A=0.45, B=0.5, T1=2000.0, w=0.004, phi=np.pi):
    x = np.linspace(0, 1000, 101)
    return x, A * np.exp(-x / T1) * np.cos(2 * np.pi * w * x + phi) + B + rng.normal(0, 0.01, 101)


def t2_curve(rng, A=0.45, B=0.5, T2=8000.0, w=0.0005):
    x = np.linspace(0, 20000, 101)
    y = A * np.exp(-((x / T2) ** 2) - x / 60000) * np.cos(2 * np.pi * w * x) + B
    return x, y + rng.normal(0, 0.01, 101)


def rb_curve(rng, A=0.45, B=0.5, p=0.99):
    x = np.array([1, 5, 10, 20, 50, 100, 150, 200, 300, 400.0])
    return x, (A * p**x + B + rng.normal(0, 0.005, x.size))[None, :]


class Evil:
    """Pickles into a call of os.system; decoding must refuse it, never run it."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def hostile_npy(marker):
    """A well-formed NPY header for a one-element object array, with a hostile payload."""
    return npy_with_payload(pickle.dumps({"image": {"q0": Evil(marker)}}, protocol=3))


def test_t1_request_with_good_malformed_and_hostile_files(server, tmp_path):
    base, log = server
    rng = np.random.default_rng(20261216)
    marker = tmp_path / "pwned"
    good = task_file({"q0": list(t1_curve(rng)), "q1": list(t1_curve(rng, T1=8000.0))})
    files = [
        ("good.npy", good),
        ("garbage.npy", b"\x00not a numpy file at all"),
        ("hostile.npy", hostile_npy(marker)),
        ("hostile.pkl", pickle.dumps(Evil(marker))),
        ("numeric.npy", saved_npy(np.arange(5.0))),
        ("no-image.npy", saved_npy(np.array({"other": 1}, dtype=object))),
        ("image-list.npy", saved_npy(np.array({"image": [1, 2]}, dtype=object))),
        ("short-qubit.npy", task_file({"q0": list(t1_curve(rng)), "q1": list(t1_curve(rng, n=12))})),
        ("nan.npy", task_file({"q0": [np.linspace(0, 6e4, 61), np.full(61, np.nan)]})),
        ("good-again.npy", good),
    ]
    answer = post(base, "t1fit", files)

    assert list(answer) == ["type", "results"] and answer["type"] == "t1fit"
    results = answer["results"]
    assert len(results) == len(files)
    status = [r["status"] for r in results]
    assert status == ["success", "failed", "failed", "failed", "failed", "success", "failed",
                      "failed", "failed", "success"]
    assert not marker.exists()

    for entry in (results[0], results[-1]):  # the same file twice: two full entries
        assert list(entry) == ["params_list", "fit_data_list", "r2_list", "x_dense_list",
                               "fit_data_dense_list", "status"]
        (A0, T10, _), (A1, T11, _) = entry["params_list"]
        assert T10 == pytest.approx(15000, rel=0.05) and T11 == pytest.approx(8000, rel=0.05)
        assert A0 == pytest.approx(0.95, abs=0.03) and min(entry["r2_list"]) > 0.99

    assert results[5] == {"params_list": [], "fit_data_list": [], "r2_list": [],
                          "x_dense_list": [], "fit_data_dense_list": [], "status": "success"}
    assert results[6] == {"status": "failed", "error": "'list' object has no attribute 'keys'"}
    for failed in results[1:5] + results[7:9]:
        assert list(failed) == ["status", "error"] and failed["error"]
    assert "refused" in results[2]["error"] and "refused" in results[3]["error"]
    # One qubit too short for the fitter's smoothing fails its whole file, with its text.
    assert results[7]["error"] == (
        "The length of the input vector x must be greater than padlen, which is 12.")
    assert "JSON" in results[8]["error"]  # NaN never reaches the answer

    text = log.read_text()
    assert "[process_pipeline] - Called by function: t1fit" in text
    assert "Processing file: good-again.npy" in text


def test_type_is_echoed_and_selects_nothing(server):
    base, _ = server
    rng = np.random.default_rng(3)
    answer = post(base, "t1fit", [("a.npy", task_file({"q": list(t1_curve(rng))}))], {"type": "s21peak"})
    assert answer["type"] == "s21peak"
    assert len(answer["results"][0]["params_list"][0]) == 3  # still the T1 task


def test_every_file_failing_is_still_an_ordinary_answer(server):
    base, _ = server
    answer = post(base, "rbfit", [("a.npy", b""), ("b.npy", b"PK\x03\x04zip")])
    assert answer["type"] == "rbfit"
    assert [r["status"] for r in answer["results"]] == ["failed", "failed"]


# route, curve, index of a parameter to check, its true value, relative tolerance
ROUTES = [
    ("rabi", rabi_curve, {"w": (3, 0.004, 0.02), "A": (0, 0.45, 0.1), "B": (1, 0.5, 0.05)}),
    ("ramsy", rabi_curve, {"w": (3, 0.004, 0.02), "A": (0, 0.45, 0.1), "B": (1, 0.5, 0.05)}),
    ("t2fit", t2_curve, {"T2": (3, 8000.0, 0.15), "w": (4, 0.0005, 0.03), "B": (1, 0.5, 0.05)}),
    ("rbfit", rb_curve, {"p": (2, 0.99, 0.005), "A": (0, 0.45, 0.1), "B": (1, 0.5, 0.05)}),
]


@pytest.mark.parametrize("route, curve, checks", ROUTES, ids=[r[0] for r in ROUTES])
def test_each_route_runs_its_task(server, route, curve, checks):
    base, _ = server
    x, y = curve(np.random.default_rng(1))
    good = task_file({"q0": [x, y]})
    answer = post(base, route, [("bad.npy", b"junk"), ("good.npy", good)])
    assert answer["type"] == route
    bad, entry = answer["results"]
    assert bad["status"] == "failed" and entry["status"] == "success"
    params = entry["params_list"][0]
    for name, (i, true, rel) in checks.items():
        assert params[i] == pytest.approx(true, rel=rel), name
    assert entry["r2_list"][0] > 0.95
    assert len(entry["x_dense_list"][0]) == len(entry["fit_data_dense_list"][0]) == 200


def test_test_route(server):
    base, log = server
    response = httpx.get(f"{base}/orrel/42")
    assert response.status_code == 200 and response.json() == "OK"
    assert "[test] - Called test function" in log.read_text()


def test_rb_records_skipped_or_failing_their_file(server):
    base, _ = server
    x, rows = rb_curve(np.random.default_rng(4))
    answer = post(base, "rbfit", [
        ("mixed.npy", task_file({"q0": [x, rows], "flat-Y": [x, rows[0]], "short": [x, rows[:, :-1]],
                           "no-rows": [x, np.zeros((0, x.size))], "empty": [x, np.empty((0, 0))],
                           "q1": [x, rows]})),
        ("scalar-x.npy", task_file({"q0": [x, rows], "q1": [5.0, np.ones((1, 1))]})),
    ])
    mixed, scalar = answer["results"]
    # A one-dimensional Y, a Y of no rows and a first row shorter than x are left out; the file
    # still succeeds.
    assert mixed["status"] == "success" and len(mixed["params_list"]) == 2
    assert mixed["params_list"][0] == mixed["params_list"][1]  # the fit is deterministic
    assert scalar == {"status": "failed", "error": "len() of unsized object"}


def test_flux_map_routes(server):
    base, log = server
    rng = np.random.default_rng(21)
    (sine, truth), (line, _) = flux_map(rng, "sine"), flux_map(rng, "line")
    coarse = (np.array([0.0, 27.0]), line[1], line[2][:, :2])
    answer = post(base, "s21vflux", [("maps.npy", task_file({"q0": sine, "q1": line})),
                                     ("coarse.npy", task_file({"q0": coarse}))])
    assert answer["type"] == "s21vflux"
    entry, coarse_entry = answer["results"]
    assert list(entry) == ["coscurves_list", "cosconfs_list", "lines_list", "lineconfs_list", "status"]
    curve = np.array(entry["coscurves_list"][0][0])
    assert np.abs(curve[:, 1] - truth).max() < 1.5e6 and entry["coscurves_list"][1] == []
    assert any(abs(ln[0][1] - 6.02e9) < 3e6 for ln in entry["lines_list"][1])
    assert coarse_entry == {"status": "failed", "error": "attempt to get argmin of an empty sequence"}

    (spec, spec_truth), (flat, _) = spectrum_map(rng, "sine"), spectrum_map(rng, "line", noise=0)
    answer = post(base, "spectrum2d", [("spec.npy", task_file({"q0": spec, "q1": flat}))], {"type": "x"})
    assert answer["type"] == "x"
    (entry,) = answer["results"]
    assert list(entry) == ["params", "confs", "coscompress_list", "lines_list", "lineconfs_list", "status"]
    assert np.abs(np.array(entry["params"][0][0])[:, 1] - spec_truth).max() < 5e6
    assert entry["params"][1] == [] and entry["lineconfs_list"][1][0] > 0.85
    assert "[process_pipeline] - Called by function: spectrum2d" in log.read_text()


NOT_A_TASK_FILE = ("neither an .npy file nor a data pickle: the route takes the .npy file numpy.save "
                   "writes of the task's mapping, np.save(path, np.array({\"image\": image}, "
                   "dtype=object), allow_pickle=True), not CSV, JSON or other text (read as a "
                   "pickle: ")


def test_files_the_route_cannot_use_fail_with_what_to_send(server):
    """A CSV or JSON upload is told the route takes what numpy.save writes; a valid file past the
    bound on what decoding holds at once is told which bound and how to send less; a NaN or
    infinite sample, whose answer has no JSON form, is named. The good file beside them is
    answered."""
    base, _ = server
    x, y = t1_curve(np.random.default_rng(7))
    holed = y.copy()
    holed[5] = np.nan
    endless = y.copy()
    endless[9] = -np.inf
    pairs = tuple((a, b) for a, b in zip(np.arange(300_000.0), np.zeros(300_000)))
    results = post(base, "t1fit", [
        ("curve.csv", "\n".join(f"{a},{b}" for a, b in zip(x, y)).encode()),
        ("curve.json", json.dumps({"image": {"q0": [x.tolist(), y.tolist()]}}).encode()),
        ("pairs.npy", task_file({"q0": [x, y], "q1": [x, pairs]})),
        ("holed.npy", task_file({"q0": [x, y], "q1": [x, holed]})),
        ("endless.npy", task_file({"q0": [x, endless]})),
        ("good.npy", task_file({"q0": [x, y]})),
    ])["results"]
    csv, as_json, tupled, nan, inf, good = results
    assert csv == {"status": "failed",
                   "error": NOT_A_TASK_FILE + "pickle stack underflow at byte 0)"}
    assert as_json == {"status": "failed", "error": NOT_A_TASK_FILE + "invalid pickle opcode at byte 0)"}
    assert tupled["status"] == "failed" and tupled["error"].startswith(
        "file beyond the bound on what decoding holds at once (a tuple of that many lists, tuples "
        "or texts): pickle stack of more than 262144 items at byte ")
    assert tupled["error"].endswith("; send such a sequence as a NumPy array, or as a list "
                                    "rather than a tuple")
    # The encoder's own text first (Python 3.13 adds the value to it), then the input named.
    remedy = "; send finite values only (leave out the points that have none)"
    for entry, named in ((nan, "nan at ['image']['q1'][1][5]"), (inf, "-inf at ['image']['q0'][1][9]")):
        assert entry["status"] == "failed"
        assert entry["error"].startswith("Out of range float values are not JSON compliant")
        assert entry["error"].endswith(f": the file's input holds {named}{remedy}")
    assert good["status"] == "success"


def test_a_valid_file_past_the_byte_budget_says_which_limit_and_how_to_send_less(tmp_path):
    x = np.linspace(0, 60000, 100_000)
    large = task_file({f"q{i}": [x, np.exp(-x / 15000)] for i in range(2)})
    assert len(large) > 2_000_000
    with RealServer([sys.executable, "-m", "brenmoor", "run"],
                    "-m", "tessivar_serving.api.router.ROUTERS", "--log-level", "warning",
                    "--max-file-bytes", "1000000", cwd=tmp_path) as server:
        large_entry, small_entry = post(server.base, "t1fit", [
            ("large.npy", large), ("small.npy", task_file({"q0": t1_curve(np.random.default_rng(3))}))
        ])["results"]
    assert large_entry["status"] == "failed"
    assert large_entry["error"].startswith(
        "file larger than the byte budget per file (--max-file-bytes): unpickling exceeds the "
        "limit of 1000000 bytes at byte ")
    assert large_entry["error"].endswith(
        "; send fewer qubits per file (several files in one request) and numbers as NumPy "
        "arrays, not lists")
    assert small_entry["status"] == "success"
