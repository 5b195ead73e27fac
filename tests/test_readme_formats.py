"""The README's "File formats" section holds what a client needs: its table names every route
with the answer's keys, and its example blocks, run as written, build files that a running
service analyses with exactly those keys."""

import io
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import numpy as np
import pytest

from tessivar_serving.api.qubit import orrelv2

README = Path(__file__).resolve().parents[1] / "README.md"
TIME_DOMAIN = {"rabi", "ramsy", "t1fit", "t2fit", "rbfit"}


def section(title):
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


def table_keys(text):
    """route -> answer keys, from the table rows: routes in backticks in the first cell, keys
    in backticks before the first colon of the last cell."""
    keys = {}
    for row in re.findall(r"^\| `.*\|$", text, re.M):
        cells = [c.strip() for c in row.strip("|").split("|")]
        named = re.findall(r"`([^`]+)`", cells[-1].split(":")[0])
        for route in re.findall(r"`([^`]+)`", cells[0]):
            keys[route] = named
    return keys


def example_blocks(text):
    """(preamble, [(routes, code), ...]): the first block, then every block headed by a comment
    naming its routes."""
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    examples = []
    for code in blocks[1:]:
        head = code.splitlines()[0]
        assert head.startswith("# "), head
        examples.append(([r.strip() for r in head[2:].split(",")], code))
    return blocks[0], examples


def task_routes():
    return {route.path.lstrip("/") for route in orrelv2.router.routes if route.path != "/{pk}"}


FORMATS = section("File formats")
KEYS = table_keys(FORMATS)
PREAMBLE, EXAMPLES = example_blocks(FORMATS)


def test_table_and_examples_cover_every_route():
    assert set(KEYS) == task_routes() and len(KEYS) == 16
    assert sorted(r for routes, _ in EXAMPLES for r in routes) == sorted(KEYS)


def build_image(code, tmp_path):
    """Runs the preamble and one example block as a client would, saving through the README's
    own helper; returns the image and the saved file's bytes."""
    scope = {}
    exec(PREAMBLE, scope)
    exec(code, scope)
    path = tmp_path / "task.npy"
    scope["save_task_file"](path, scope["image"])
    return scope["image"], path.read_bytes()


def npy(image):
    buf = io.BytesIO()
    np.save(buf, np.array({"image": image}, dtype=object), allow_pickle=True)
    return buf.getvalue()


def post(base, route, files):
    parts = [("files", (f"{i}.npy", content)) for i, content in enumerate(files)]
    response = httpx.post(f"{base}/orrel/{route}", files=parts, timeout=120)
    assert response.status_code == 200, response.text
    return response.json()["results"]


def test_examples_post_as_documented(server, tmp_path):
    """Each example file succeeds with the table's keys, one entry per qubit; the same record
    beside a malformed one is fitted alone on the time-domain routes and fails the file
    elsewhere."""
    base, _ = server
    jobs = []
    for i, (routes, code) in enumerate(EXAMPLES):
        (tmp_path / str(i)).mkdir()
        image, content = build_image(code, tmp_path / str(i))
        with_bad = npy({**image, "bad": [1.0]})
        jobs += [(route, len(image), content, with_bad) for route in routes]

    def run(job):
        route, n, content, with_bad = job
        return job, post(base, route, [content, with_bad])

    with ThreadPoolExecutor(4) as pool:
        for (route, n, _, _), (good, mixed) in pool.map(run, jobs):
            assert good["status"] == "success", (route, good)
            assert list(good) == KEYS[route] + ["status"], route
            assert all(len(good[k]) == n for k in KEYS[route]), route
            if route in TIME_DOMAIN:
                assert mixed["status"] == "success" and all(len(mixed[k]) == n for k in KEYS[route])
            else:
                assert mixed["status"] == "failed", (route, mixed)


@pytest.mark.parametrize("route, layout_fact", [
    ("delta", "a valley at −2e6 Hz is answered −2.0"),
    ("drag", "row 0 the curve that falls through the crossing"),
])
def test_stated_facts_hold(server, tmp_path, route, layout_fact):
    """The two numbers the table states outright: delta's scaled axis and DRAG's row order."""
    assert layout_fact in FORMATS
    base, _ = server
    code = next(code for routes, code in EXAMPLES if route in routes)
    image, content = build_image(code, tmp_path)
    (entry,) = post(base, route, [content])
    if route == "delta":
        assert entry["params"] == [[pytest.approx(-2.0, abs=0.1)]]
    else:
        x, Y = image["Q0"]
        (swapped,) = post(base, route, [npy({"Q0": (x, Y[::-1])})])
        ((crossing_x, _),) = entry["intersections_list"][0]
        assert crossing_x == pytest.approx(-0.2, abs=0.05)
        assert entry["intersections_confs_list"][0][0] > 0.9
        assert swapped["intersections_confs_list"][0][0] < 0.01


PIPELINES = {
    "s21peak": "SharpPeakDetectPipeline", "s21peakmulti": "MultiSharpPeakDetectPipeline",
    "s21vflux": "CurveClassifyPipeline", "spectrum2d": "Spectrum2DPipeline",
    "spectrum": "SpectrumPeakPipeline", "singleshot": "ComplexSignalClassifyPipeline",
    "rabi": "RabiFitPipeline", "ramsy": "RamsyFitPipeline", "t1fit": "T1FitPipeline",
    "t2fit": "T2FitPipeline", "rbfit": "RBFitPipeline", "rabicospeak": "FirstPeakDetectPipeline",
    "optpipulse": "CommonPeakDetectPipeline", "delta": "CommonValleyDetectPipeline",
    "drag": "DragFitPipeline", "powershift": "LineProcessingPipeline",
}
# What a client gets wrong without being told, as each docstring must tell it.
DOC_FACTS = {
    "s21vflux": ["(len(freq), len(volt))", "frequency axis in Hz", "swept bias"],
    "spectrum2d": ["(len(freq), len(volt))", "the map does not match its"],
    "delta": ["x × 1e-6", "-2.0"],
    "drag": ["row 0 the curve that falls", "row 1 the curve that rises"],
    "singleshot": ["complex, shape (N0,)", "Singular matrix"],
    "powershift": ["complex, shape (P, F)"],
    "rbfit": ["left out silently"], "t1fit": ["left out silently"],
    "optpipulse": ["a tuple (a list is"],
}


@pytest.mark.parametrize("route", sorted(PIPELINES))
def test_run_docstring_states_record_and_keys(route):
    pipeline = getattr(orrelv2, PIPELINES[route])
    doc = pipeline.run.__doc__
    assert all(key in doc for key in KEYS[route]), route
    assert "shape (" in doc and all(fact in doc for fact in DOC_FACTS.get(route, [])), route
