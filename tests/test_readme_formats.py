"""The README's "File formats" section holds what a client needs: its table names every route
with the answer's keys, and its example blocks, run as written, build files that a running
service analyses with exactly those keys."""

import io
import math
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import numpy as np
import pytest

from tessivar import _kit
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
WORDS = " ".join(FORMATS.split())  # the section's text with its line breaks as spaces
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


def example(route, tmp_path):
    """The image of the README's example block for ``route``."""
    code = next(code for routes, code in EXAMPLES if route in routes)
    image, _ = build_image(code, tmp_path)
    return image


def analysed(route, images, tmp_path):
    """The entries the service answers for ``images`` on ``route``, through its file loop in
    this process, the fits' random search seeded: a few fits of the T2 example in a hundred
    land in another minimum by the draw."""
    paths = []
    for i, image in enumerate(images):
        paths.append(str(tmp_path / f"{route}{i}.npy"))
        np.save(paths[-1], np.array({"image": image}, dtype=object), allow_pickle=True)
    _kit.seed(2)
    return getattr(orrelv2, PIPELINES[route])().debug(paths)


def test_time_domain_examples_fit_in_their_documented_units(tmp_path):
    """Each time-domain example, in the unit the section gives, is fitted to its data; the T1
    fit answers one decay whatever the unit of x."""
    for route in sorted(TIME_DOMAIN):
        (entry,) = analysed(route, [example(route, tmp_path)], tmp_path)
        assert entry["r2_list"][0] > 0.99, route
    assert "- `t1fit`: any unit" in WORDS
    x, amp = example("t1fit", tmp_path)["Q0"]
    scales = (1, 1e-3, 1e-9)
    entries = analysed("t1fit", [{"Q0": [x * k, amp]} for k in scales], tmp_path)
    t1_ns = [entry["params_list"][0][1] / k for entry, k in zip(entries, scales)]
    assert t1_ns == pytest.approx([15000] * 3, rel=0.05)


def test_t1fit_holds_down_to_a_decay_0_003_high(tmp_path):
    """The same fit, scaled, down to 0.003; at 0.001 the local search stops short of it
    (bench.fit_bounds counts the misses over many draws)."""
    assert "down to a decay about 0.003 high" in WORDS
    x = np.linspace(0, 60, 61)                                        # µs
    draws = [0.95 * np.exp(-x / 12) + 0.03 + np.random.default_rng(10 + k).normal(0, 0.01, x.size)
             for k in range(3)]
    scales = (1, 0.003, 0.001)
    entries = analysed("t1fit", [{"Q0": [x, amp * k]} for amp in draws for k in scales], tmp_path)
    t1 = np.array([e["params_list"][0][1] for e in entries]).reshape(3, 3)
    r2 = np.array([e["r2_list"][0] for e in entries]).reshape(3, 3)
    np.testing.assert_allclose(t1[:, 1], t1[:, 0], rtol=1e-4)
    assert all(abs(t - 12) < 0.5 for t in t1[:, 0]) and min(r2[:, 0]) > 0.998
    short = t1[:, 2] < 0.9 * t1[:, 0]
    assert short.any() and all(r2[short, 2] < 0.95)


def test_rabi_t1_screen_does_not_bound_the_answer(tmp_path):
    """The search's screen of T1 trials (100 to 100,000) leaves answers on either side."""
    assert "does not bound the answer" in WORDS
    x = np.linspace(0, 1000, 101)
    noise = np.random.default_rng(3).normal(0, 0.01, x.size)
    images = [{"Q0": [x, 0.45 * np.exp(-x / t1) * np.cos(2 * np.pi * 0.004 * x + np.pi) + 0.5 + noise]}
              for t1 in (np.inf, 50.0)]
    undamped, fast = (entry["params_list"][0][2] for entry in analysed("rabi", images, tmp_path))
    assert undamped > 100_000 and fast < 100


@pytest.mark.parametrize("route", ["rabi", "ramsy", "t2fit"])
def test_clipping_below_zero_is_as_documented(tmp_path, route):
    """A signal centred at 0 answers about half its amplitude, one below 0 throughout zeros and
    R² 0 with "success", and a constant added comes back in B alone."""
    assert "set every signal value below 0 to 0 before fitting" in WORDS
    x, amp = example("rabi" if route == "ramsy" else route, tmp_path)["Q0"]
    shifts = (0.0, -0.5, -1.0, 5.0)
    entries = analysed(route, [{"Q0": [x, amp + shift]} for shift in shifts], tmp_path)
    assert all(entry["status"] == "success" for entry in entries)
    lifted, centred, below, raised = (entry["params_list"][0] for entry in entries)
    assert below[:2] == pytest.approx([0, 0], abs=1e-12) and entries[2]["r2_list"] == [0.0]
    # The T2 fit of the half-clipped fringe lands on 0.51 to 0.65 of the amplitude.
    assert centred[0] == pytest.approx(lifted[0] / 2, rel=0.35)
    if route != "t2fit":  # the T2 search on the raised copy may land elsewhere, as above
        assert raised[1] == pytest.approx(lifted[1] + 5.0, abs=0.01)
        assert raised[0] == pytest.approx(lifted[0], rel=0.02)


def test_a_request_holds_at_most_1000_files(server):
    """1000 files are analysed, each with its entry; 1001 are refused as a whole, unread."""
    message = "Too many files. Maximum number of files is 1000."
    assert f'400 with the `detail` "{message}"' in WORDS
    base, _ = server
    for count, status in ((1000, 200), (1001, 400)):
        parts = [("files", (f"{i}.npy", b"x")) for i in range(count)]
        response = httpx.post(f"{base}/orrel/t1fit", files=parts, timeout=120)
        assert response.status_code == status, count
        if status == 200:
            assert [r["status"] for r in response.json()["results"]] == ["failed"] * count
        else:
            assert response.json() == {"detail": message}


def test_powershift_needs_a_dip_deeper_than_10(server, tmp_path):
    assert "spans more than 10 in |iq|" in WORDS
    base, _ = server
    freq, amp, iq = example("powershift", tmp_path)["Q0"]
    scales = (1.0, 0.15, 1000.0, 0.1)
    answers = post(base, "powershift", [npy({"Q0": [freq, amp, iq * k]}) for k in scales])
    assert all(a["status"] == "success" for a in answers)
    classes = [a["class_num_list"] for a in answers]
    confs = [a["confs"][0] for a in answers]
    assert classes[:3] == [classes[0]] * 3 and confs[:3] == pytest.approx([confs[0]] * 3)
    assert confs[0] > 0.5 and (classes[3], confs[3]) == ([5], -1)


def test_powershift_classes_are_what_the_section_says(server, tmp_path):
    """A file of each shape class, built like the example: the class and its key points [Hz,
    power] in the order the section gives."""
    assert "answers class 1 at 6.007 GHz" in WORDS and "(the example below answers class 2" in WORDS
    freq, amp, iq = example("powershift", tmp_path)["Q0"]
    rows = np.arange(amp.size)
    rng = np.random.default_rng(5)

    def record(dip, scale=1.0):
        s = 100 * (1 - 0.9 / (1 + 2j * (freq[None, :] - dip[:, None]) / 2e5))
        return [freq, amp, scale * (s + rng.normal(0, 1, s.shape) + 1j * rng.normal(0, 1, s.shape))]

    image = {"still": record(np.full(amp.size, 6.005e9)),
             "jump": record(np.where(rows < 8, 6.003e9, 6.007e9)),
             "example": [freq, amp, iq],
             "back": record(np.where(rows < 8, 6.005e9, np.where(rows < 16, 6.005e9 - 3e5 * (rows - 7),
                                                                  6.007e9))),
             "none": record(np.full(amp.size, 6.005e9), scale=0.1)}
    base, _ = server
    (entry,) = post(base, "powershift", [npy(image)])
    assert entry["class_num_list"] == [1, 1, 2, 3, 5]
    khz = [[(round((f - 6e9) / 1e5) * 100, p) for f, p in points] for points in entry["keypoints_list"]]
    still, jump, shifted, back, none = khz
    assert still == [(5000, amp[-1]), (5000, still[1][1])] and still[1][1] <= amp[2]
    assert jump == [(7000, amp[-1]), (7000, jump[1][1])]
    # The upper line is the last row; the lower line ends in the last row before the shift.
    assert shifted[:2] == [(6900, amp[-1])] * 2 and shifted[2] == (3000, amp[7]) and shifted[3][0] == 3000
    # The straight line along the move ends at the last row; the first line ends where it left.
    assert back[0] == (1100, amp[-1]) and back[1] == (5000, amp[7]) and back[2][0] == 5000
    assert none == [] and entry["confs"][4] == -1


def test_singleshot_parameter_layout(server):
    """Two elliptical clouds of known centres and widths, turned by 0.5 rad: each column of
    params_list and std_list holds what the section says."""
    assert "`std_list[q]` is those widths alone" in WORDS
    rng = np.random.default_rng(4)
    turn, shift, n = np.exp(0.5j), 1 + 1j, 5000

    def cloud(centre, along, across):
        return (centre + along * rng.normal(size=n) + 1j * across * rng.normal(size=n)) * turn + shift

    base, _ = server
    (entry,) = post(base, "singleshot", [npy({"Q0": [cloud(1, 1.0, 2.0), cloud(7, 0.5, 1.5)]})])
    assert entry["phi_list"][0] == pytest.approx(0.5, abs=0.02)
    params, std = np.array(entry["params_list"][0]), np.array(entry["std_list"][0])
    centres = (np.array([1, 7]) + shift * np.exp(-1j * entry["phi_list"][0]))
    np.testing.assert_allclose(params[:, :2], [centres.real, centres.imag], atol=0.06)
    np.testing.assert_allclose(params[:, 2:4], [[2.0, 1.5], [1.0, 0.5]], rtol=0.03)   # major, minor
    np.testing.assert_allclose(params[:, 4:6], [[1.0, 0.5], [2.0, 1.5]], rtol=0.03)   # along, across
    np.testing.assert_allclose(np.abs(params[:, 6]), [np.pi / 2] * 2, atol=0.05)      # both across
    assert std.tolist() == params[:, 4:6].tolist()


def test_answer_lists_hold_what_the_section_says(server, tmp_path):
    """The nesting of the flux answers, the spectrum width against the linewidth, and the
    single-shot rows and score as the section reads them."""
    base, _ = server
    flux = example("s21vflux", tmp_path)
    (entry,) = post(base, "s21vflux", [npy(flux)])
    bias = flux["Q0"][1]
    (curve,) = entry["coscurves_list"][0]  # qubit 0: a list of at most one curve
    assert [point[0] for point in curve] == pytest.approx(list(bias))
    spec2d = example("spectrum2d", tmp_path)
    (entry,) = post(base, "spectrum2d", [npy(spec2d)])
    (curve,) = entry["params"][0]
    assert [point[0] for point in curve] == pytest.approx(list(spec2d["Q0"][1]))

    (entry,) = post(base, "spectrum", [npy(example("spectrum", tmp_path))])
    (width,) = entry["mean_cut_widths_list"][0]
    assert width / 0.008 == pytest.approx(13, abs=1) and "(13 times on the example below)" in WORDS

    s0, s1 = example("singleshot", tmp_path)["Q0"]
    (entry,) = post(base, "singleshot", [npy({"Q0": [s0, s1]})])
    turned = [s * np.exp(-1j * entry["phi_list"][0]) for s in (s0, s1)]
    assert np.allclose(entry["signal_list"][0], [t.real for t in turned])
    assert np.allclose(entry["idle_list"][0], [t.imag for t in turned])
    d = -5 * np.log(1 - entry["sep_score_list"][0])
    fidelity = 0.5 * (1 + math.erf(d / 2 / math.sqrt(2)))
    assert max(entry["cdf_list"][0][3]) == pytest.approx(fidelity, abs=0.005)
    for score, stated in [(0.33, 0.84), (0.45, 0.93), (0.55, 0.977), (0.63, 0.994), (0.69, 0.998)]:
        d = -5 * math.log(1 - score)
        digits = len(str(stated)) - 2
        assert round(0.5 * (1 + math.erf(d / 2 / math.sqrt(2))), digits) == stated
        assert f"{score} means {stated}" in WORDS


def test_smaller_facts_hold(server, tmp_path):
    """A file without "image", ramsy against rabi, rbfit's rows after the first, spectrum2d's
    compress measure and a recovery sent to t1fit, as the section tells them."""
    base, _ = server
    no_image = io.BytesIO()
    np.save(no_image, np.array({"qubits": {}}, dtype=object), allow_pickle=True)
    for route in sorted(KEYS):
        (entry,) = post(base, route, [no_image.getvalue()])
        if route in TIME_DOMAIN:
            assert entry == {**{k: [] for k in KEYS[route]}, "status": "success"}, route
        else:
            said = "数据格式无效，缺少 'image' 键" if route in ("rabicospeak", "optpipulse", "delta") \
                else "'image'"
            assert entry == {"status": "failed", "error": said}, route
    assert "answer it as a file of no qubits" in WORDS

    rabi = example("rabi", tmp_path)
    assert analysed("rabi", [rabi], tmp_path) == analysed("ramsy", [rabi], tmp_path)
    assert "`ramsy` runs the very fit of `rabi`" in WORDS

    x, Y = example("rbfit", tmp_path)["Q0"]
    others = np.vstack([Y[:1], np.random.default_rng(3).random((3, x.size))])
    assert analysed("rbfit", [{"Q0": [x, Y[:1]]}], tmp_path) == \
        analysed("rbfit", [{"Q0": [x, others]}], tmp_path)
    assert "rows after it are not read" in WORDS

    s, volt, freq = example("spectrum2d", tmp_path)["Q0"]
    (entry,) = post(base, "spectrum2d", [npy({"Q0": [s, volt, freq]})])
    (compress,) = entry["coscompress_list"][0]
    track = freq[np.argmax(np.abs(s), axis=0)]
    flat = np.abs(np.diff(track)) < 0.01 * (freq.max() - freq.min())
    runs = longest = 0
    for before, step in zip(flat, flat[1:]):
        runs = runs + 1 if before and step else 0
        longest = max(longest, runs)
    assert compress == pytest.approx(longest / (len(volt) - 1)) == 0.1125
    assert "the longest run of neighbouring bias steps" in WORDS and "(0.11 on" in WORDS

    x, amp = example("t1fit", tmp_path)["Q0"]
    falls, rises = analysed("t1fit", [{"Q0": [x, amp]}, {"Q0": [x, 1 - amp]}], tmp_path)
    (A, T1, B), (A_up, T1_up, B_up) = falls["params_list"][0], rises["params_list"][0]
    assert A_up < 0 < A and T1 == pytest.approx(15000, rel=0.05)
    assert T1_up == pytest.approx(T1, rel=0.02)
    assert rises["r2_list"][0] > 0.99 and "A rising recovery" in WORDS


def test_features_answered_where_there_are_none(tmp_path):
    """s21peak answers its best candidate whatever its confidence (a ripple without a resonator
    answers one, below a real dip's score) and none near an end of the sweep; the s21vflux
    example answers a line the noise makes beside its sinusoid, as the section states."""
    freq, amp, phi = example("s21peak", tmp_path)["Q0"]
    rng = np.random.default_rng(4)
    step = freq[1] - freq[0]

    def sweep(s21):
        return {"Q0": [freq, np.abs(s21) + rng.normal(0, 0.005, freq.size),
                       np.angle(s21) + rng.normal(0, 0.005, freq.size)]}

    ripple = 1 + 0.02 * np.sin(6 * np.pi * (freq - freq[0]) / (freq[-1] - freq[0]))
    near_end = [sweep(1 - 0.9 / (1 + 2j * (freq - freq[-1 - k]) / (4 * step))) for k in (2, 5)]
    real, rippled, near, kept = analysed(
        "s21peak", [{"Q0": [freq, amp, phi]}, sweep(ripple + 0j)] + near_end, tmp_path)
    assert real["confs"][0][0] > 0.97 > rippled["confs"][0][0] and len(rippled["peaks"][0]) == 1
    assert near["peaks"] == [[]] and abs(kept["peaks"][0][0] - (freq.size - 6)) <= 1
    assert "answers its best candidate dip whatever its confidence" in WORDS
    assert "none centred within 2 to 4 points of an end of the sweep" in WORDS

    (entry,) = analysed("s21vflux", [example("s21vflux", tmp_path)], tmp_path)
    (line,), (line_conf,) = entry["lines_list"][0], entry["lineconfs_list"][0]
    assert line[0][1] == pytest.approx(6.063e9, abs=1e6) and 0.5 <= line_conf < 0.54
    assert round(line_conf, 2) == 0.53 and round(entry["cosconfs_list"][0][0], 2) == 0.65
    assert ("its sinusoid (confidence 0.65) and also a flux-independent line at 6.063 GHz "
            "(confidence 0.53)") in WORDS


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
    "s21vflux": ["(len(freq), len(volt))", "frequency axis in Hz", "swept bias",
                 "coscurves_list[q][0][i]"],
    "spectrum2d": ["(len(freq), len(volt))", "the map does not match its", "params[q][0][j]"],
    "delta": ["x × 1e-6", "-2.0"],
    "drag": ["row 0 the curve that falls", "row 1 the curve that rises"],
    "singleshot": ["complex, shape (N0,)", "Singular matrix", "projected on the axis at angle",
                   "Φ(d/2)", "``params_list[q]`` is 2 × 7", "``std_list[q]`` is columns 4 and 5"],
    "powershift": ["complex, shape (P, F)", "10 or less in |iq|", "- 1: one line", "- 2:", "- 3:",
                   "- 5: no dip"],
    "rbfit": ["left out silently", "x counts Cliffords"],
    "t1fit": ["left out silently", "x in any unit", "about 0.003 high", "imaginary part",
              "answer differently", "A rising recovery", "A < 0"],
    "optpipulse": ["a tuple (a list is"],
    "rabi": ["x in nanoseconds", "below 0 is set to 0", "screens the trials, not the answer",
             "imaginary part", "answer differently"],
    "ramsy": ["x in nanoseconds", "below 0 is set to 0", "screens the trials, not the answer"],
    "t2fit": ["x in microseconds", "below 0 is set to 0", "signal of order 1", "0 to 12 of 20",
              "answered at or above 0"],
    "rabicospeak": ["imaginary part"],
    "spectrum": ["no linewidth"],
}


@pytest.mark.parametrize("route", sorted(PIPELINES))
def test_run_docstring_states_record_and_keys(route):
    pipeline = getattr(orrelv2, PIPELINES[route])
    doc = pipeline.run.__doc__
    assert all(key in doc for key in KEYS[route]), route
    words = " ".join(doc.split())  # facts may run over a line break
    assert "shape (" in doc and all(fact in words for fact in DOC_FACTS.get(route, [])), route
