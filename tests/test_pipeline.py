import asyncio
import math
import pickle
import re
import threading
import time

import numpy as np
import pytest

from conftest import Upload, npy_bytes, sample_image
from tessivar import _answer_size, _core, process_pipeline
from tessivar.base import CallClass
from tessivar.pipeline import off_loop
from tessivar.task import BaseAnalysis

LINE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - tessivar\.pipeline - INFO - "
    r"\[process_pipeline\] - (.*)$",
    re.S,
)


def messages(lines):
    out = []
    for line in lines:
        match = LINE.match(line)
        assert match, line
        out.append(match.group(1))
    return out


def run_loop(files, handler):
    async def caller_route():
        return await process_pipeline(files, handler)

    return asyncio.run(caller_route())


def returning(record):
    async def handler(data):
        return record

    return handler


GOOD = npy_bytes(sample_image())


# (handler result, expected entry); a None entry means a failure entry is expected.
RECORDS = [
    ({"a": [1, 2.5], "b": "量子"}, {"a": [1, 2.5], "b": "量子", "status": "success"}),
    ({"t": (1, (2, 3))}, {"t": [1, [2, 3]], "status": "success"}),
    ({1: "x", False: "y", None: "z", 2.5: "w"},
     {"1": "x", "false": "y", "null": "z", "2.5": "w", "status": "success"}),
    ({"status": "mine", "z": 0}, {"status": "success", "z": 0}),
    ({"v": np.float64(0.25)}, {"v": 0.25, "status": "success"}),
    ({"ok": True, "none": None}, {"ok": True, "none": None, "status": "success"}),
    ({"v": [[1.0, float("nan")]]}, None),
    ({"v": math.inf}, None),
    ({"v": -math.inf}, None),
    ({"v": np.int64(3)}, None),
    ({"v": np.bool_(True)}, None),
    ({"v": np.float32(1.5)}, None),
    ({"v": np.zeros(2)}, None),
    ({"v": 1j}, None),
    ({"v": {1, 2}}, None),
    ({(1, 2): 1}, None),
    ([1, 2], None),
    ("text", None),
    (None, None),
]


@pytest.mark.parametrize("record, expected", RECORDS)
def test_result_record_strict_json_round_trip(record, expected, pipeline_log):
    upload = Upload("a.npy", GOOD)
    [entry] = run_loop([upload], returning(record))
    logged = messages(pipeline_log)
    assert logged[:3] == ["Called by function: caller_route", "Processing file: a.npy",
                          f"results:{record}"]
    if expected is None:
        assert list(entry) == ["status", "error"] and entry["status"] == "failed"
        assert logged[3:] == ["Finished processing all files"]
    else:
        assert entry == expected and list(entry) == list(expected)
        if "v" in entry:
            assert type(entry["v"]) is float
        assert logged[3:] == ["Successfully processed file: a.npy",
                              "Finished processing all files"]
    assert upload.reads == 1


def test_self_containing_record_fails():
    record = {"a": []}
    record["a"].append(record)
    [entry] = run_loop([Upload("a.npy", GOOD)], returning(record))
    assert entry["status"] == "failed"


def test_handler_gets_the_decoded_content():
    seen = []

    async def handler(data):
        seen.append(data)
        return {}

    bare = pickle.dumps(sample_image())
    entries = run_loop([Upload("a.npy", GOOD), Upload("b.pkl", bare)], handler)
    assert entries == [{"status": "success"}] * 2
    npy_data, bare_data = seen
    assert type(npy_data) is np.ndarray and npy_data.dtype == object and npy_data.shape == ()
    assert list(npy_data.item()["image"]) == ["q1", "q2"]
    # A bare pickle stream reaches the handler unwrapped.
    assert type(bare_data) is dict and type(bare_data["image"]["q2"]) is tuple


class NoName:
    async def read(self):
        return GOOD


class Unreadable:
    filename = "broken.npy"

    async def read(self):
        raise OSError("disk gone")


def test_one_bad_file_never_stops_the_loop(pipeline_log):
    async def handler(data):
        image = data.item()["image"] if isinstance(data, np.ndarray) else data["image"]
        return {"qubits": list(image)}

    files = [
        Upload("a.npy", GOOD),
        Upload("zip.npy", b"PK\x03\x04rest"),
        NoName(),
        Unreadable(),
        Upload("empty.npy", b""),
        Upload("noimage.npy", npy_bytes({"other": 1})),
        Upload("b.npy", GOOD),
    ]
    entries = run_loop(files, handler)
    assert [e["status"] for e in entries] == [
        "success", "failed", "failed", "failed", "failed", "failed", "success"]
    assert entries[0] == {"qubits": ["q1", "q2"], "status": "success"}
    assert entries[3] == {"status": "failed", "error": "disk gone"}
    assert entries[5] == {"status": "failed", "error": "'image'"}
    logged = messages(pipeline_log)
    assert logged == [
        "Called by function: caller_route",
        "Processing file: a.npy",
        "results:{'qubits': ['q1', 'q2']}",
        "Successfully processed file: a.npy",
        "Processing file: zip.npy",
        # the entry without a file name logs nothing
        "Processing file: broken.npy",
        "Processing file: empty.npy",
        "Processing file: noimage.npy",
        "Processing file: b.npy",
        "results:{'qubits': ['q1', 'q2']}",
        "Successfully processed file: b.npy",
        "Finished processing all files",
    ]


def test_interleaved_requests_are_told_apart_by_their_log_fields():
    # Two requests analysed at once: their lines interleave, each carries its request's id and,
    # for a file's lines, the file's place; the lines as written stay the specified ones.
    import logging

    from tessivar import pipeline

    class Records(logging.Handler):
        def __init__(self):
            super().__init__()
            self.records = []

        def emit(self, record):
            self.records.append(record)

    @off_loop
    async def handler(data):
        time.sleep(0.01)
        return {"n": 1}

    async def both():
        return await asyncio.gather(
            process_pipeline([Upload("a.npy", GOOD), Upload("bad.npy", b""), Upload("b.npy", GOOD)],
                             handler),
            process_pipeline([Upload("c.npy", GOOD), Upload("d.npy", GOOD)], handler))

    caught = Records()
    pipeline.logger.addHandler(caught)
    try:
        answers = asyncio.run(both())
    finally:
        pipeline.logger.removeHandler(caught)
    assert [[e["status"] for e in a] for a in answers] == [["success", "failed", "success"],
                                                          ["success", "success"]]
    ids = list(dict.fromkeys(r.request_id for r in caught.records))
    assert len(ids) == 2
    for request_id, names in zip(ids, (["a.npy", None, "b.npy"], ["c.npy", "d.npy"])):
        mine = [r for r in caught.records if r.request_id == request_id]
        expected = [(mine[0].getMessage(), None)]  # "Called by function: " the task's runner
        for index, name in enumerate(names):
            expected.append((f"Processing file: {name or 'bad.npy'}", index))
            if name:
                expected += [("results:{'n': 1}", index), (f"Successfully processed file: {name}", index)]
        expected.append(("Finished processing all files", None))
        assert [(r.getMessage(), getattr(r, "file_index", None)) for r in mine] == expected
        assert all(LINE.match(pipeline.formatter.format(r)) for r in mine)


def test_client_text_is_logged_with_control_characters_escaped(pipeline_log):
    async def handler(data):
        return {"qubits": ["q\x1b]0;owned\x07", "Q2\u2028"]}

    name = "a\x1b[2J\r\nFake log line\x9b.npy"
    run_loop([Upload(name, GOOD)], handler)
    logged = messages(pipeline_log)
    assert logged[1] == "Processing file: a\\x1b[2J\\r\\nFake log line\\x9b.npy"
    assert logged[3] == "Successfully processed file: a\\x1b[2J\\r\\nFake log line\\x9b.npy"
    assert logged[2] == "results:{'qubits': ['q\\x1b]0;owned\\x07', 'Q2\\u2028']}"
    assert not any(c in "".join(pipeline_log) for c in "\x1b\r\x07\x9b\u2028")
    # printable text, also beyond ASCII, is written as it is
    run_loop([Upload("量子 é.npy", GOOD)], returning({}))
    assert "Processing file: 量子 é.npy" in messages(pipeline_log)


def test_handler_error_text_is_the_entry(pipeline_log):
    async def handler(data):
        raise ValueError("数据格式无效，缺少 'image' 键")

    entries = run_loop([Upload("a.npy", GOOD), Upload("b.npy", GOOD)], handler)
    assert entries == [{"status": "failed", "error": "数据格式无效，缺少 'image' 键"}] * 2


def test_long_error_texts_are_cut(pipeline_log):
    async def handler(data):
        raise ValueError("could not convert string to float: '" + "a" * 10**6 + "'")

    [entry] = run_loop([Upload("a.npy", GOOD)], handler)
    assert entry["error"] == "could not convert string to float: '" + "a" * 464 + "…"


def test_empty_file_list(pipeline_log):
    assert run_loop([], returning({})) == []
    assert messages(pipeline_log) == ["Called by function: caller_route",
                                      "Finished processing all files"]


def test_cancellation_passes_through():
    async def handler(data):
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        run_loop([Upload("a.npy", GOOD)], handler)


# Budgets of one file


SLOW = npy_bytes({"image": {"slow": [1.0]}})


def slow_or_quick(ended, started=None):
    """A handler that works on until its file is cancelled when the file holds "slow" (as a
    core loop does, checking the file's token), and answers at once otherwise."""

    @off_loop
    async def handler(data):
        if "slow" not in data.item()["image"]:
            return {"ok": 1}
        if started is not None:
            started.set()
        try:
            while True:
                _core.cancel.check()
                time.sleep(0.001)
        finally:
            ended.set()

    return handler


def waiting(ended):
    async def handler(data):
        await asyncio.sleep(3600)

    return handler


@pytest.mark.parametrize("handler", ["off the loop", "awaiting"])
def test_a_file_past_its_time_budget_gets_its_own_entry(handler, monkeypatch):
    ended = threading.Event()
    run = slow_or_quick(ended) if handler == "off the loop" else waiting(ended)
    # Ten times what the quick file takes on this machine now (a sanitizer's build, a loaded
    # machine), at least 50 ms: the slow file works until it is cancelled.
    start = time.monotonic()
    run_loop([Upload("good.npy", GOOD)], slow_or_quick(ended))
    budget = float(f"{max(0.05, 10 * (time.monotonic() - start)):.2g}")
    monkeypatch.setenv("TESSIVAR_MAX_FILE_SECONDS", str(budget))
    entries = run_loop([Upload("slow.npy", SLOW), Upload("good.npy", GOOD)], run)
    exceeded = {"status": "failed", "error": f"analysis of this file exceeded {budget:g} s"}
    assert entries == [exceeded, {"ok": 1, "status": "success"} if handler == "off the loop" else exceeded]
    # The work of the slow file was told to stop.
    assert handler == "awaiting" or ended.wait(60)


def test_a_stopping_server_ends_the_files_being_analysed(monkeypatch):
    from brenmoor.shutdown import _run_late_hooks
    import tessivar_serving.api.router  # noqa: F401  (the service's table registers the hook)
    from tessivar import _offload

    # A stopped process stays stopped: the other tests of this process run as a fresh one.
    monkeypatch.setattr(_offload, "_stopping", False)

    started, ended = threading.Event(), threading.Event()
    # What a stopping server does once its graceful timeout has passed.
    stopper = threading.Thread(target=lambda: started.wait(60) and _run_late_hooks())
    stopper.start()
    entries = run_loop([Upload("slow.npy", SLOW), Upload("good.npy", GOOD)],
                       slow_or_quick(ended, started))
    stopper.join()
    # The file after the cancelled one starts once the server is stopping: cancelled at once.
    assert entries == [{"status": "failed", "error": "analysis cancelled"}] * 2
    assert ended.is_set()


def test_a_file_past_its_byte_budget_gets_its_own_entry(monkeypatch):
    # Two qubits make an answer estimated beyond a budget that one fits in.
    per_qubit = (_answer_size.MEMORY_PER_TEXT_BYTE * _answer_size.TEXT_PER_NUMBER
                 * _answer_size.GENERIC_PER_QUBIT)
    budget = int(3 * per_qubit // 2)
    monkeypatch.setenv("TESSIVAR_MAX_FILE_BYTES", str(budget))
    one = npy_bytes({"image": {"q1": [np.zeros(5), np.zeros(5)]}})
    entries = run_loop([Upload("two.npy", GOOD), Upload("one.npy", one)], returning({"ok": 1}))
    assert entries[0]["status"] == "failed"
    assert f"exceeds the limit of {budget} bytes per file" in entries[0]["error"]
    assert entries[1] == {"ok": 1, "status": "success"}


def test_a_long_results_line_is_written_as_one_line(monkeypatch):
    # Written a few characters at a time, it reads as the handler writes it whole.
    import io
    import logging

    from tessivar import pipeline

    stream = io.StringIO()
    sliced = logging.StreamHandler(stream)
    sliced.setFormatter(pipeline.formatter)
    monkeypatch.setattr(pipeline, "LOG_SLICE", 7)
    monkeypatch.setattr(pipeline.logger, "handlers", [sliced])
    record = {"v": [0.1 * i for i in range(50)], "s": "\u00e9"}
    run_loop([Upload("a.npy", GOOD)], returning(record))
    lines = stream.getvalue().splitlines()
    assert any(line.endswith("[process_pipeline] - results:" + repr(record)) for line in lines)


@pytest.mark.parametrize("name, value", [("TESSIVAR_MAX_FILE_SECONDS", "0"),
                                         ("TESSIVAR_MAX_FILE_SECONDS", "nan"),
                                         ("TESSIVAR_MAX_FILE_BYTES", "1GB"),
                                         ("TESSIVAR_MAX_REQUEST_BYTES", "-1")])
def test_a_malformed_budget_fails_the_file_with_the_setting_named(name, value, monkeypatch):
    monkeypatch.setenv(name, value)
    [entry] = run_loop([Upload("a.npy", GOOD)], returning({"ok": 1}))
    assert entry["status"] == "failed" and name in entry["error"]


# Base classes


class Model(CallClass):
    def forward(self, x):
        return x * 2


class Pipeline(BaseAnalysis):
    def __init__(self):
        self.calls = []

    def run(self, data, single=False):
        self.calls.append((data, single))
        return {"single": single}


def test_abstract_markers_are_not_enforced():
    # Marked abstract but built without ABCMeta: the bases and subclasses that leave the
    # abstract operation out can be instantiated.
    class NoForward(CallClass):
        pass

    class NoRun(BaseAnalysis):
        pass

    assert CallClass.forward.__isabstractmethod__ and BaseAnalysis.run.__isabstractmethod__
    for cls in (CallClass, NoForward, BaseAnalysis, NoRun):
        assert isinstance(cls(), cls)


def test_base_classes_pass_arguments_through():
    assert Model()(x=np.array([1, 2])).tolist() == [2, 4]
    with pytest.raises(TypeError):
        BaseAnalysis()(1)  # a pipeline is not callable
    p = Pipeline()
    assert p.forward("d", single=True) == {"single": True}
    awaitable = p.async_run("d")
    assert p.calls == [("d", True)]  # creating the awaitable runs nothing
    assert asyncio.run(awaitable) == {"single": False}


# Local debug entry


class T1Like(Pipeline):
    def run(self, data, single=False):
        return {"qubits": list(data.item()["image"]), "single": single}


@pytest.fixture
def opened(monkeypatch):
    """Every file opened during the test."""
    import builtins

    handles = []
    real_open = builtins.open

    def tracking_open(*args, **kwargs):
        handle = real_open(*args, **kwargs)
        handles.append(handle)
        return handle

    monkeypatch.setattr(builtins, "open", tracking_open)
    return handles


def test_debug_runs_local_files_and_closes_them(tmp_path, opened):
    good = tmp_path / "a.npy"
    good.write_bytes(GOOD)
    (tmp_path / "b.txt").write_bytes(GOOD)
    (tmp_path / "c.NPY").write_bytes(GOOD)
    params = {"curve_type": "auto"}
    files = [str(good), str(tmp_path / "b.txt"), str(tmp_path / "c.NPY")]
    entries = T1Like().debug(files, params, "extra", device="cpu")
    assert entries == [{"qubits": ["q1", "q2"], "single": False, "status": "success"}]
    # settings in params are not uploads: they add no failure entry
    assert params == {"curve_type": "auto"}
    assert len(opened) == 1 and all(h.closed for h in opened)


def test_debug_defaults_and_open_errors(tmp_path, pipeline_log, opened):
    assert T1Like().debug() == []
    first, last = messages(pipeline_log)
    # no route awaits the loop here: the caller is a function of the event loop
    assert first.startswith("Called by function: ") and last == "Finished processing all files"
    good = tmp_path / "a.npy"
    good.write_bytes(GOOD)
    with pytest.raises(FileNotFoundError):
        T1Like().debug([str(good), str(tmp_path / "missing.npy")])
    assert len(opened) == 1 and opened[0].closed
    assert len(pipeline_log) == 2  # the loop never ran


def test_every_hostile_upload_is_one_failure_entry():
    from test_decode import hand_made_cases, hostile_cases

    cases = {**hostile_cases("marker"), **hand_made_cases()}
    files = [Upload(f"{i}.npy", content) for i, content in enumerate(cases.values())]
    entries = run_loop(files + [Upload("good.npy", GOOD)], returning({"ok": 1}))
    assert [list(e) for e in entries[:-1]] == [["status", "error"]] * len(cases)
    assert all(e["status"] == "failed" and e["error"] for e in entries[:-1])
    assert entries[-1] == {"ok": 1, "status": "success"}


def test_debug_inside_a_running_loop_fails_cleanly(tmp_path, opened, recwarn):
    import gc

    good = tmp_path / "a.npy"
    good.write_bytes(GOOD)

    async def inside():
        with pytest.raises(RuntimeError):
            T1Like().debug([str(good)])

    asyncio.run(inside())
    gc.collect()
    assert len(opened) == 1 and opened[0].closed
    # the loop coroutine that never ran is closed, not left to warn
    assert not [w for w in recwarn if "never awaited" in str(w.message)]
