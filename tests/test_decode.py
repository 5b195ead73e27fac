import io
import os
import pickle
import struct
import zipfile

import numpy as np
import pytest

from conftest import npy_bytes, npy_with_payload, raw_npy, task_array
from tessivar._taskfile import MAX_HEADER_SIZE, TaskFileError, decode_task_file


def rich_value():
    """One of every admitted kind, with non-native byte order and Fortran layout."""
    return {
        "image": {
            "q1": [np.linspace(0, 1, 4), np.arange(6, dtype=">i4").reshape(2, 3)],
            "q2": (np.array([1 + 2j, 3 - 1j], dtype="<c8"), np.zeros((2, 2), order="F")),
            "q3": [np.array([True, False]), np.arange(3, dtype=np.uint16)],
        },
        "scalars": [np.float64(2.5), np.int32(-3), np.bool_(True), np.complex128(1j)],
        "numbers": [1, 2**80, -0.5, 1 + 2j, True, None, "text", "量子"],
        1: "int key",
        2.5: ("float key",),
        "empty": [[], (), {}, np.zeros(0)],
    }


def assert_same(a, b):
    assert type(a) is type(b)
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, np.generic):
        assert a.dtype == b.dtype and a == b
    else:
        assert a == b


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_npy_versions_rebuild_the_object_array(version):
    value = rich_value()
    buf = io.BytesIO()
    np.lib.format.write_array(buf, task_array(value), version=version, allow_pickle=True)
    data = decode_task_file(buf.getvalue())
    assert type(data) is np.ndarray and data.dtype == object and data.shape == ()
    # NumPy's own reader of our own file is the reference.
    buf.seek(0)
    assert_same(data.item(), np.load(buf, allow_pickle=True).item())


@pytest.mark.parametrize("shape", [(1,), (1, 1)])
def test_npy_one_element_of_any_shape(shape):
    array = np.empty(shape, dtype=object)
    array.flat[0] = {"image": {}}
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=True)
    data = decode_task_file(buf.getvalue())
    assert data.shape == shape and data.flat[0] == {"image": {}}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_bare_pickle_every_protocol(protocol):
    value = rich_value()
    stream = pickle.dumps(value, protocol=protocol)
    # Old protocols lose a non-native byte order in NumPy's own round trip too.
    assert_same(decode_task_file(stream), pickle.loads(stream))


@pytest.mark.parametrize("protocol", [2, 3])
def test_numpy_1x_class_paths(protocol):
    # NumPy 1.x names its rebuild helpers under numpy.core instead of numpy._core.
    value = rich_value()
    payload = pickle.dumps(task_array(value), protocol=protocol)
    if b"numpy._core." in payload:
        payload = payload.replace(b"numpy._core.", b"numpy.core.")
    assert b"numpy.core.multiarray" in payload
    data = decode_task_file(npy_with_payload(payload))
    assert_same(data.item(), pickle.loads(payload.replace(b"numpy.core.", b"numpy._core.")).item())


class RunsCommand:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


class Evaluates:
    def __reduce__(self):
        return (eval, ("__import__('os').getcwd()",))


# getattr(os.path, "join"): hand-written, since a module cannot be pickled.
GETATTR_STREAM = b"cbuiltins\ngetattr\n(cos\npath\nVjoin\ntR."


def nested_object_array():
    inner = np.empty(2, dtype=object)
    inner[0], inner[1] = {"a": 1}, [1.0]
    return {"image": {"q1": [inner, np.zeros(2)]}}


def zip_archive(empty):
    buf = io.BytesIO()
    if empty:
        zipfile.ZipFile(buf, "w").close()
    else:
        np.savez(buf, a=np.zeros(3))
    return buf.getvalue()


# BUILD with a state dict on an admitted helper: would set attributes on the reader.
STATE_ON_HELPER = b"cnumpy\ndtype\n}S'__defaults__'\n(I1\ntsb."

def hostile_cases(marker):
    npy_header = npy_bytes({"image": {}})
    return {
        "os.system": pickle.dumps({"image": RunsCommand(marker)}),
        "os.system in npy": npy_with_payload(pickle.dumps(RunsCommand(marker), protocol=3)),
        "eval": pickle.dumps({"image": Evaluates()}),
        "builtins.getattr": GETATTR_STREAM,
        "nested object array": pickle.dumps(nested_object_array()),
        "nested object array in npy": npy_bytes(nested_object_array()),
        "state on a rebuild helper": STATE_ON_HELPER,
        "array type instantiated": b"\x80\x02cnumpy\nndarray\nK\x05\x85\x81.",
        "set": pickle.dumps({"image": {1, 2}}),
        "bytes": pickle.dumps({"image": b"raw"}),
        "structured array": pickle.dumps({"x": np.zeros(2, dtype=[("a", "f8")])}),
        "datetime array": pickle.dumps({"x": np.zeros(2, dtype="M8[s]")}),
        "string array": pickle.dumps({"x": np.array(["a"])}),
        "object array as bare pickle": pickle.dumps(task_array({"image": {}})),
        "self-containing list": pickle.dumps((lambda l: (l.append(l), l)[1])([])),
        "truncated npy magic": b"\x93NUMPY\x01",
        "truncated header": npy_header[:40],
        "header longer than content": b"\x93NUMPY\x01\x00" + struct.pack("<H", 500) + b"{}",
        "oversized header": b"\x93NUMPY\x02\x00" + struct.pack("<I", MAX_HEADER_SIZE + 1)
        + b" " * (MAX_HEADER_SIZE + 1),
        "code in header": raw_npy(
            "{'descr': __import__('os').system('touch %s'), 'fortran_order': False,"
            " 'shape': ()}" % marker,
            pickle.dumps(task_array({}), protocol=3),
        ),
        "extra header key": raw_npy(
            "{'descr': '|O', 'fortran_order': False, 'shape': (), 'x': 1}",
            pickle.dumps(task_array({}), protocol=3),
        ),
        "unknown npy version": b"\x93NUMPY\x04\x00" + npy_header[8:],
        "truncated payload": npy_header[:-6],
        "numeric npy": _numeric_npy(),
        "two-element object npy": npy_with_payload(
            pickle.dumps(np.array([1, 2], dtype=object), protocol=3), shape=(2,)
        ),
        "payload disagrees with header": npy_with_payload(
            pickle.dumps(np.zeros(1), protocol=3), shape=()
        ),
        "zip archive": zip_archive(empty=False),
        "empty zip archive": zip_archive(empty=True),
        "empty content": b"",
        "neither npy nor pickle": b"hello, this is text",
    }


def _numeric_npy():
    buf = io.BytesIO()
    np.save(buf, np.zeros(3))
    return buf.getvalue()


HOSTILE = list(hostile_cases("marker"))


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_uploads_are_refused_and_run_nothing(case, tmp_path):
    marker = tmp_path / "ran"
    content = hostile_cases(marker)[case]
    with pytest.raises(TaskFileError):
        decode_task_file(content)
    assert not marker.exists()
