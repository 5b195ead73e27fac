"""Answers are the same bytes as the standard library and the generic framework path write.

The file loop packs records through the core's repr and strict-JSON walks, and the serving
layer writes plain answers in one walk; each is checked here against the standard road on a
table of records, entry by entry, log line by log line and byte by byte.
"""

import asyncio
import copy
import enum
import json
import math
import threading

import fastapi
import numpy as np
import pytest
from fastapi.testclient import TestClient

from brenmoor import APIRouter, create_app
from brenmoor.printable import UNPRINTABLE
from conftest import Upload, npy_bytes, sample_image
from tessivar import _core, pipeline, process_pipeline


class Mapping(dict):
    pass


class Level(enum.IntEnum):
    HIGH = 3


FLOATS = [-0.0, 0.0, 1.0, -2.5, 0.1, 1e-05, 1.5e-07, 0.0001, 0.00012, 1e16, 1e15,
          9999999999999998.0, 123456789.125, 5e-324, 2.2250738585072014e-308,
          1.7976931348623157e308, 2.0 ** 53, 1 / 3]

RECORDS = [
    {"a": [1, 2.5], "b": "量子"},
    {"floats": FLOATS, "negated": [-v for v in FLOATS]},
    {"t": (1, (2, [3, (4,)])), "e": [], "d": {}, "u": ()},
    {"量子比特": {"Q1": [0.5, None, True, False]}, "é": "ü", "🙂": ["中文"]},
    {"big": 10 ** 30, "neg": -(2 ** 63), "edge": 2 ** 63 - 1, "over": 2 ** 64, "minus": -(10 ** 20)},
    {"s": "quote\" back\\ nl\n tab\t cr\r bs\b ff\f ctl\x01 del\x7f \u2028 'single'"},
    {"only'single": "it's", 'both"\'': 'a"b'},
    {"v": np.float64(0.25), "w": [np.float64(-0.0), np.float64(1e-300)]},
    {"status": "mine", "z": 0},
    {1: "x", 2.5: "y", True: "z", None: "w"},
    {1: "a", "1": "b"},
    {"sub": Mapping(a=1), "level": Level.HIGH},
    {"v": [[1.0, float("nan")]]},
    {"v": [math.inf]},
    {"v": -math.inf},
    {"v": np.float64("nan")},
    {"v": np.int64(3)},
    {"v": np.float32(1.5)},
    {"v": np.bool_(True)},
    {"v": np.zeros(2)},
    {"v": 1j},
    {(1, 2): 1},
    {"s": "\ud800"},
    {"huge": 10 ** 5000},
    [1, 2],
    "text",
    None,
]


def standard_entry(record):
    """One file's entry as the loop has always packed it."""
    try:
        text = json.dumps(record, ensure_ascii=False, allow_nan=False, indent=None,
                          separators=(",", ":")).encode("utf-8")
        result = json.loads(text)
        result["status"] = "success"
        return result
    except Exception as exc:
        return {"status": "failed", "error": str(exc)}


def standard_line(record):
    try:
        return f"results:{pipeline._printable(record)}"
    except Exception:
        return None


def loop_entry(record, pipeline_log):
    async def handler(data):
        return record

    async def route():
        return await process_pipeline([Upload("a.npy", npy_bytes(sample_image()))], handler)

    [entry] = asyncio.run(route())
    lines = [line.split("] - ", 1)[1] for line in pipeline_log]
    return entry, [line for line in lines if line.startswith("results:")]


@pytest.mark.parametrize("record", RECORDS)
def test_entry_and_log_line_as_the_standard_road(record, pipeline_log):
    entry, logged = loop_entry(record, pipeline_log)
    want = standard_entry(record)
    # repr tells apart what == does not: -0.0 from 0.0, float from int, key order
    assert repr(entry) == repr(want)
    line = standard_line(record)
    assert logged == ([line] if line is not None else [])


def answering(answer):
    async def route():
        return answer

    return route


def generic_body(client, path):
    response = client.get(path)
    return response.status_code, response.content, response.headers.get("content-type")


@pytest.mark.parametrize("record", RECORDS)
def test_answer_bytes_as_the_generic_path(record):
    # The same answer sent by our router and by FastAPI's own, raw and after the loop's packing.
    answers = {"/raw": {"type": "t", "results": [record]},
               "/entry": {"type": "t", "results": [standard_entry(record)]},
               "/bare": record}
    ours, generic = APIRouter(), fastapi.APIRouter()
    for router in (ours, generic):
        for path, answer in answers.items():
            router.get(path)(answering(answer))
    app = create_app({"/ours": ours, "/generic": generic})
    with TestClient(app, raise_server_exceptions=False) as client:
        for path in answers:
            assert generic_body(client, "/ours" + path) == generic_body(client, "/generic" + path)


def test_answers_held_elsewhere_are_left_whole_once_sent():
    # Once sent, an answer is let go a container at a time on a worker thread: only what the
    # answer alone holds, never a value the route still refers to.
    import time

    kept = {"rows": [[1.5, 2.5], [3.5]], "deep": [{"a": [[0.5]]}]}
    router = APIRouter()

    @router.get("/kept")
    async def answer():
        return {"type": "t", "results": [kept, {"own": [[1.0], [2.0]]}]}

    want = {"type": "t", "results": [copy.deepcopy(kept), {"own": [[1.0], [2.0]]}]}
    with TestClient(create_app({"/p": router})) as client:
        for _ in range(3):
            assert client.get("/p/kept").json() == want
            time.sleep(0.05)
    assert kept == want["results"][0]


def test_plain_answers_skip_the_generic_encoder(monkeypatch):
    import fastapi.routing

    def refuse(*args, **kwargs):
        raise AssertionError("generic encoder used")

    router = APIRouter()

    @router.get("/plain")
    async def plain():
        return {"type": "t", "results": [{"x": [1.5, (2, None)], "status": "success"}]}

    with TestClient(create_app({"/p": router})) as client:
        monkeypatch.setattr(fastapi.routing, "jsonable_encoder", refuse)
        response = client.get("/p/plain")
    assert response.content == b'{"type":"t","results":[{"x":[1.5,[2,null]],"status":"success"}]}'
    assert response.headers["content-type"] == "application/json"


class Offering(list):
    """A part that offers its JSON bytes, or None."""

    def __init__(self, items, body):
        super().__init__(items)
        self.body = body

    def __json_bytes__(self):
        return self.body


@pytest.mark.parametrize("body, want", [
    (b'["as written"]', b'{"type":"t","results":["as written"]}'),
    (None, b'{"type":"t","results":[1,"x"]}'),  # the generic path, which takes it as a list
])
def test_parts_that_offer_their_bytes(monkeypatch, body, want):
    import fastapi.routing

    generic = []
    encode = fastapi.routing.jsonable_encoder
    monkeypatch.setattr(fastapi.routing, "jsonable_encoder",
                        lambda *a, **k: generic.append(1) or encode(*a, **k))
    router = APIRouter()

    @router.get("/offer")
    async def offer():
        return {"type": "t", "results": Offering([1, "x"], body)}

    with TestClient(create_app({"/o": router})) as client:
        assert client.get("/o/offer").content == want
    assert bool(generic) == (body is None)


def test_float_text_on_random_bit_patterns():
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2 ** 64, 50_000, dtype=np.uint64, endpoint=False)
    values = bits.view(np.float64)
    values = values[np.isfinite(values)].tolist()
    values += (10.0 ** rng.uniform(-12, 20, 50_000) * rng.choice([-1, 1], 50_000)).tolist()
    # Whole numbers, few digits and the longest fixed texts: every layout of the digits.
    values += [i * 10.0 ** k for i in (1, 7, 12, 999, 123456789, 2 ** 53 - 1) for k in range(-8, 18)]
    values += [round(x, k) for x in rng.standard_normal(2000).tolist() for k in range(8)]
    values += [x * 10.0 ** k for x in rng.uniform(1, 10, 200).tolist() for k in range(12, 17)]
    assert _core.text.repr(values) == repr(values)
    assert _core.text.json_bytes(values) == json.dumps(values, separators=(",", ":")).encode()
    assert _core.text.repr([math.nan, math.inf, -math.inf]) == "[nan, inf, -inf]"


@pytest.mark.parametrize("threads, yielding", [(1, False), (4, False), (4, True)])
def test_large_record_texts_on_threads(threads, yielding):
    # yielding: the walk hands the GIL over every so many values (here more than once), and
    # writes the same.
    # Enough floats to be written side by side, mixed with text that is not ASCII.
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2 ** 64, 40_000, dtype=np.uint64).view(np.float64)
    values = bits[np.isfinite(bits)].tolist()
    record = {"v": values, "é": [[x, "中", 3] for x in values[:5000]], "w": tuple(values[:9000])}
    line, plain, entry, written = _core.text.record_texts(record, "results:", "status", "success",
                                                          threads=threads, yielding=yielding)
    assert line == f"results:{record!r}" and not plain
    assert repr(entry) == repr(standard_entry(record))
    assert written.body == json.dumps(entry, ensure_ascii=False, separators=(",", ":")).encode()
    record["z"] = math.nan
    line, plain, entry, written = _core.text.record_texts(record, "r:", "status", "success",
                                                          threads=threads, yielding=yielding)
    assert line == f"r:{record!r}" and (entry, written) == (None, None)


@pytest.mark.parametrize("threads, yielding", [(1, False), (4, True)])
@pytest.mark.parametrize("floats", [20_000, 300_000], ids=["cancelled writing", "cancelled walking"])
def test_a_cancelled_files_record_texts_stop_and_leave_nothing_behind(floats, threads, yielding):
    # A record of fewer values than the walk checks the token after is stopped where its floats
    # are written; a larger one in the walk itself, deep in lists it is writing.
    values = np.random.default_rng(2).standard_normal(floats).tolist()
    record = {"q": [[values, "中"]], "n": 1}
    token = _core.cancel.Token()
    token.cancel()
    with _core.cancel.scope(token), pytest.raises(_core.cancel.Cancelled, match="analysis cancelled"):
        _core.text.record_texts(record, "results:", "status", "success", threads=threads,
                                yielding=yielding)
    # No list is left marked as being written, and the next walk on this thread starts afresh.
    small = {"q": [[values[:3], "中"]], "n": 1}
    assert "..." not in repr(record)
    line, plain, entry, written = _core.text.record_texts(small, "r:", "status", "success")
    assert line == f"r:{small!r}" and entry == dict(small, status="success")
    assert written.body == json.dumps(entry, ensure_ascii=False, separators=(",", ":")).encode()


@pytest.mark.parametrize("value", [
    "plain", "it's", 'say "hi"', 'both \' and "', "tab\tnl\nbs\\ ctl\x00\x1f\x7f", "中文 é",
    (1,), (), [], {}, {"k": (1, [2, {"z": None}])}, [True, False, None, -7, 2 ** 70],
    [np.float64(1.5), np.int64(2), Mapping(a=1), Level.HIGH, 1j, b"bytes"],
])
def test_repr_as_python(value):
    assert _core.text.repr(value) == repr(value)


def test_repr_of_self_containing_values():
    a = [1]
    a.append(a)
    d = {"k": a}
    d["self"] = d
    assert _core.text.repr(d) == repr(d)


@pytest.mark.parametrize("text", ["plain", "a\x01b\x1f", "del\x7f", "é\x85中", "line\u2028sep\u2029",
                                  "tab\t nl\n", "", "😀 ok"])
def test_log_escaping_as_the_pattern(text):
    want = UNPRINTABLE.sub(lambda m: repr(m.group())[1:-1], text)
    assert pipeline._printable(text) == want


def _through_the_loop(records, change):
    """A route body: the loop packs one file per record, ``change`` edits its entries, and the
    answer carries them."""
    async def route():
        it = iter(records)

        async def handler(data):
            return next(it)

        content = npy_bytes(sample_image())
        files = [Upload(f"{i}.npy", content) for i in range(len(records))]
        results = await process_pipeline(files, handler)
        change(results)
        return {"type": "t", "results": results}

    return route


def _ours_and_generic(records, change):
    """Status, body and type of the answer from our router and from FastAPI's own."""
    ours, generic = APIRouter(), fastapi.APIRouter()
    for router in (ours, generic):
        router.get("/loop")(_through_the_loop(records, change))
    app = create_app({"/ours": ours, "/generic": generic})
    with TestClient(app, raise_server_exceptions=False) as client:
        return generic_body(client, "/ours/loop"), generic_body(client, "/generic/loop")


def test_loop_answers_as_the_generic_path(handed_entries, pipeline_log):
    mine, generic = _ours_and_generic(RECORDS, lambda results: None)
    assert mine == generic
    # The dicts of plain values hand their entry's bytes over (records 0-3, 5 and 6: not the
    # integers past 64 bits, nor NumPy scalars, "status", other keys or failing values).
    assert handed_entries == [6]


def _set(path, value):
    def change(results):
        *inner, last = path
        target = results
        for key in inner:
            target = target[key]
        target[last] = value

    return change


def _move_to_end(results):
    results[0]["a"] = results[0].pop("a")


@pytest.mark.parametrize("change", [
    lambda results: None,
    _set((0, "a", 0), -0.0),
    _set((0, "a", 1), 1),
    _set((0, "a", 1), True),
    _set((0, "a", 1), np.float64(1.0)),
    _set((0, "a", 0), math.nan),
    _set((0, "a", 2), (2.5,)),
    _set((0, "a"), (0.0, 1.0, [2.5])),
    _set((0, "b"), "y"),
    _set((0, "status"), "changed"),
    _set((0, "new"), 1),
    _move_to_end,
    lambda results: results[0]["a"][2].append(3),
    lambda results: results[0]["a"].pop(),
    lambda results: results.append(results[0]),
    lambda results: results.insert(0, {"status": "failed", "error": "x"}),
    lambda results: results.clear(),
])
def test_entries_changed_after_the_loop(change, handed_entries, pipeline_log):
    record = {"a": [0.0, 1.0, [2.5]], "b": "x", "c": {"d": None}}
    mine, generic = _ours_and_generic([record], change)
    assert mine == generic
    assert handed_entries == [1]


@pytest.mark.parametrize("part, change, handed", [
    ({"a": [1.0, 2, "x", None, True]}, None, True),
    ({"a": [1.0, 2]}, lambda part: part["a"].append(3), False),
    ({"a": [1.0, 2]}, lambda part: part.__setitem__("a", [1.0, 2]), True),  # equal again
    ({"a": [1.0, 2]}, lambda part: part["a"].__setitem__(0, 1), False),
    ({"a": (1.0, 2)}, None, False),
    ({"a": [np.float64(1.0)]}, None, False),
    ([{"b": 2 ** 64}], None, False),
])
def test_parts_handed_as_bytes(part, change, handed):
    # Bytes that are not the part's own show where they stand in for it.
    from tessivar._offload import WrittenEntries

    router = APIRouter()

    @router.get("/part")
    async def route():
        entries = WrittenEntries()
        entries.append_written(part, _core.text.written(part, b'"handed"'))
        if change is not None:
            change(part)
        return {"results": entries}

    with TestClient(create_app({"/p": router})) as client:
        body = client.get("/p/part").content
    want = b'{"results":["handed"]}' if handed else json.dumps(
        {"results": [part]}, ensure_ascii=False, separators=(",", ":")).encode()
    assert body == want


@pytest.mark.parametrize("change", [
    lambda results: None,
    _set((0, "a", 2500), 2500.5),
    _set((0, "a", 2999), float("2999")),  # another object of the same value
    lambda results: results[0]["a"].insert(1024, 0.5),
])
def test_long_float_lists_changed_after_the_loop(change, handed_entries, pipeline_log):
    record = {"a": [float(i) for i in range(3000)], "b": [1.0, "x", 2.0]}
    mine, generic = _ours_and_generic([record], change)
    assert mine == generic
    assert handed_entries == [1]


def test_record_changed_by_another_thread_during_a_yielding_walk():
    # The walk hands the GIL over many times; another thread replaces, drops and adds values
    # meanwhile (freeing the ones it replaces). Every walk ends, and a JSON copy it still gives
    # is the one its bytes were written from.
    rng = np.random.default_rng(3)
    values = rng.standard_normal(150_000).tolist()
    record = {"v": list(values), "rows": [list(values[:500]) for _ in range(200)], "d": {}}
    stop = threading.Event()

    def change():
        k = 0
        while not stop.is_set():
            k += 1
            record["v"][:] = (rng.standard_normal(150_000 - k % 3)).tolist()
            record["rows"][k % 200][:] = [float(k)] * (500 + k % 2)
            record["d"][f"k{k % 50}"] = [float(k)] * 10
            record["d"].pop(f"k{(k + 25) % 50}", None)

    changer = threading.Thread(target=change)
    changer.start()
    try:
        for _ in range(12):
            line, plain, entry, written = _core.text.record_texts(
                record, "results:", "status", "success", yielding=True)
            assert line.startswith("results:{'v': [") and line.endswith("}")
            if written is not None:
                assert written.body == json.dumps(entry, separators=(",", ":")).encode()
    finally:
        stop.set()
        changer.join()
