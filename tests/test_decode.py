import gc
import io
import mmap
import os
import pickle
import struct
import threading
import time
import zipfile

import numpy as np
import pytest

from conftest import npy_bytes, npy_with_payload, raw_npy, saved_npy, task_array, task_file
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


def mapped_file(tmp_path, content):
    path = tmp_path / "upload"
    path.write_bytes(content)
    with open(path, "rb") as file:
        return mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)


def long_framed_value():
    return {"image": {"q": [[float(i) for i in range(100_000)], np.arange(10.0)]}}


@pytest.mark.parametrize("content", [
    lambda: npy_bytes(rich_value()),
    lambda: pickle.dumps(rich_value(), 4),
    lambda: framed(pickle.dumps(long_framed_value(), 3)),
    lambda: npy_with_payload(framed(pickle.dumps(task_array(long_framed_value()), 3))),
], ids=["npy", "bare pickle", "long frame", "npy of a long frame"])
def test_upload_mapped_for_reading_decodes_as_its_bytes(tmp_path, content):
    # A large upload is decoded in place from its spooled file.
    content = content()
    mapped = mapped_file(tmp_path, content)
    data, expected = decode_task_file(mapped), decode_task_file(content)
    if type(expected) is np.ndarray:  # the one-element object array of an NPY file
        assert type(data) is np.ndarray and data.shape == () and data.dtype == object
        data, expected = data.item(), expected.item()
    assert_same(data, expected)
    del data
    mapped.close()  # nothing decoded still refers to the mapping


def test_scan_refuses_a_writable_buffer():
    # The pre-scan walks its input without the GIL: only bytes or read-only buffers.
    from tessivar._core import pickle as stream

    content = pickle.dumps([1.0, 2.0], 4)
    assert stream.scan(content, 0, 100) == stream.scan(memoryview(content), 0, 100)
    with pytest.raises(TypeError, match="read-only"):
        stream.scan(bytearray(content), 0, 100)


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
    data = decode_task_file(saved_npy(array))
    assert data.shape == shape and data.flat[0] == {"image": {}}


class Yields:
    """Garbage in a cycle whose finaliser lets other threads run: collected in the middle of
    whatever allocates next on the thread that collects it."""

    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(0)


def test_npy_files_decoded_on_threads_that_take_turns_mid_header():
    # As in a server: files decoded on several threads, collections running finalisers
    # in between. Every valid file decodes.
    content = npy_bytes({"image": {"q0": [1.0, 2.0]}})
    failures = []

    def decode_many():
        for _ in range(600):
            Yields()
            try:
                decode_task_file(content)
            except TaskFileError as exc:
                failures.append(str(exc))

    thresholds = gc.get_threshold()
    gc.set_threshold(10)
    try:
        threads = [threading.Thread(target=decode_many) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        gc.set_threshold(*thresholds)
    assert failures == []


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
    return saved_npy(np.zeros(3))


HOSTILE = list(hostile_cases("marker"))


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_uploads_are_refused_and_run_nothing(case, tmp_path):
    marker = tmp_path / "ran"
    content = hostile_cases(marker)[case]
    with pytest.raises(TaskFileError):
        decode_task_file(content)
    assert not marker.exists()


# Hand-made streams for what NumPy never writes. G names a global; the reader must
# neither import nor call anything beyond the rebuild of the admitted kinds.
def G(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def dtype_stream(state):
    """numpy.dtype("f8") followed by a BUILD with the given state literal."""
    return G("numpy", "dtype") + b"(Vf8\nI00\nI01\ntR" + state + b"b"


RECONSTRUCT = G("numpy._core.multiarray", "_reconstruct") + G("numpy", "ndarray") + b"(I0\ntC\x01b\x87R"
FLAGS_STATE = b"(I3\nV<\nNNNI-1\nI-1\nI63\nt"


def array_stream(shape, dtype, raw, memo_build_again=False):
    """NumPy's array rebuild with a hand-made BUILD state (1, shape, dtype, False, raw)."""
    stream = b"\x80\x02" + RECONSTRUCT + b"q\x00(I1\n" + shape + dtype + b"I00\n" + raw + b"tb"
    if memo_build_again:
        stream += b"h\x00(I1\n" + shape + dtype + b"I00\n" + raw + b"tb"
    return stream + b"."


F8 = G("numpy", "dtype") + b"(Vf8\nI00\nI01\ntR"
O8 = G("numpy", "dtype") + b"(VO8\nI00\nI01\ntR"


def nested_lists(depth):
    # depth empty lists, each appended into the one before: nesting without recursion
    # in the writer.
    return b"\x80\x02" + b"]" * depth + b"a" * (depth - 1) + b"."


def hand_made_cases():
    return {
        # An element type whose state claims object references: NumPy would then
        # read raw bytes as pointers.
        "object flags on a float type": array_stream(b"(I2\nt", dtype_stream(FLAGS_STATE),
                                                     b"(I1\nI2\nl"),
        "fields set on a float type": b"\x80\x02" + dtype_stream(
            b"(I3\nV|\nN(Va\nt(dVa\n(" + F8 + b"I0\ntsI8\nI1\nI16\nt") + b".",
        "element type from a non-text code": b"\x80\x02" + G("numpy", "dtype") + b"(I8\ntR.",
        "array state given twice": array_stream(b"(I1\nt", F8, b"C\x08" + bytes(8),
                                                memo_build_again=True),
        "array without its state": b"\x80\x02" + RECONSTRUCT + b".",
        "huge shape, tiny data": array_stream(b"(L1000000000000L\nt", F8, b"C\x08" + bytes(8)),
        "huge object shape": array_stream(b"(L1000000000000L\nt", O8, b"(I1\nl"),
        # NumPy itself would read 999 items past the end of the list: a crash.
        "object array with fewer items than its shape": array_stream(b"(I1000\nt", O8,
                                                                    b"(I1\nl"),
        "npy shape whose product wraps to one": npy_with_payload(
            pickle.dumps(task_array({}), protocol=3),
            shape=(7, 7905747460161236407)),  # 7 * that = 1 modulo 2**64
        "giant bytes length": b"\x80\x04\x8e" + struct.pack("<Q", 2**62) + b"xx.",
        "giant text length": b"\x80\x04\x8d" + struct.pack("<Q", 2**62) + b"xx.",
        "giant frame": b"\x80\x04\x95" + struct.pack("<Q", 2**62) + b"N.",
        "giant integer": b"\x80\x02\x8b" + struct.pack("<i", 2**31 - 1) + b"\x01.",
        "deep nesting": nested_lists(100_000),
        "deep nesting in npy": npy_with_payload(
            b"\x80\x02" + RECONSTRUCT + b"(I1\n)" + G("numpy", "dtype") + b"(VO8\nI00\nI01\ntRI00\n"
            + b"]" + b"]" * 50_000 + b"a" * 50_000 + b"tb."),
        "persistent id": b"\x80\x02P1\n.",
        "binary persistent id": b"\x80\x02K\x01Q.",
        "extension code": b"\x80\x02\x82\xf0.",
        "inst of a helper": b"(Vf8\nI00\nI01\ninumpy\ndtype\n.",
        "obj of a helper": b"\x80\x02(" + G("numpy", "dtype") + b"Vf8\no.",
        "newobj of the array type": b"\x80\x02" + G("numpy", "ndarray") + b")\x81.",
        "newobj_ex of the array type": b"\x80\x04" + G("numpy", "ndarray") + b")}\x92.",
        "stack global with a dotted name": b"\x80\x04\x8c\x05numpy\x8c\x0fdtype.__class__\x93.",
        "stack global with a non-text name": b"\x80\x04\x8c\x05numpyK\x01\x93.",
        "rebuild helper as data": b"\x80\x02}(Vimage\n" + G("numpy", "dtype") + b"u.",
        "scalar of object type": b"\x80\x02" + G("numpy._core.multiarray", "scalar")
        + G("numpy", "dtype") + b"(VO8\nI00\nI01\ntR(I1\nl\x86R.",
        "scalar with short data": b"\x80\x02" + G("numpy._core.multiarray", "scalar") + F8
        + b"C\x02ab\x86R.",
        "buffer with an odd order": b"\x80\x02" + G("numpy._core.numeric", "_frombuffer")
        + b"(C\x08" + bytes(8) + F8 + b"(I1\ntVK\ntR.",
    }


HAND_MADE = list(hand_made_cases())


@pytest.mark.parametrize("case", HAND_MADE)
def test_hand_made_hostile_streams_are_refused(case):
    with pytest.raises(TaskFileError) as refused:
        decode_task_file(hand_made_cases()[case])
    # the failure entry tells why
    assert not str(refused.value).endswith(": ")


def test_extension_codes_go_through_the_same_refusal(tmp_path):
    import copyreg

    marker = tmp_path / "ran"
    copyreg.add_extension("os", "system", 0xF0)
    try:
        stream = b"\x80\x02\x82\xf0V" + f"touch {marker}".encode() + b"\n\x85R."
        with pytest.raises(TaskFileError, match="os.system"):
            decode_task_file(stream)
    finally:
        copyreg.remove_extension("os", "system", 0xF0)
    assert not marker.exists()


def shared_levels(levels, fanout):
    """Protocol 2 lists, each level holding the level below `fanout` times through the
    memo: fanout**levels paths from a few bytes per level."""
    stream = b"\x80\x02]q\x00"
    for level in range(1, levels + 1):
        stream += b"]q" + bytes([level]) + b"(" + (b"h" + bytes([level - 1])) * fanout + b"e"
    return stream + b"."


def test_shared_containers_are_kept_shared():
    value = decode_task_file(shared_levels(5, 2))
    for _ in range(5):
        assert len(value) == 2 and value[0] is value[1]
        value = value[0]
    assert value == []


def test_shared_record_across_qubits_decodes():
    # One record used by every qubit of a file is sharing within reason.
    x = np.linspace(0, 1, 50)
    record = [x, np.cos(x)]
    data = decode_task_file(npy_bytes({"image": {f"Q{i}": record for i in range(200)}}))
    image = data.item()["image"]
    assert len(image) == 200 and image["Q0"] is image["Q199"]
    np.testing.assert_array_equal(image["Q7"][1], np.cos(x))


# Expansion bombs: few bytes whose value, walked as the tasks walk it, is enormous.
def expansion_bomb_npy():
    """A list nested 9 deep, the same inner list 10 times per level, as NumPy saves it."""
    value = []
    for _ in range(9):
        value = [value] * 10
    return npy_bytes({"image": {"q0": value}})


def memo_bomb(index, form):
    put = {"BINPUT": lambda: b"q" + bytes([index]),
           "LONG_BINPUT": lambda: b"r" + struct.pack("<I", index),
           "PUT": lambda: b"p%d\n" % index}[form]()
    return b"\x80\x02N" + put + b"."


def shared_tuples(depth, fanout=10, as_member=False):
    """Protocol 4 tuples, each level holding the level below `fanout` times through the memo,
    the top one a dict key or set member: hashing it hashes fanout**depth tuples."""
    stream = b"\x80\x04" + (b"\x8f" if as_member else b"}") + b")\x94"
    for level in range(1, depth + 1):
        stream += b"(" + (b"h" + bytes([level - 1])) * fanout + b"t\x940"
    key = b"h" + bytes([depth])
    return stream + (b"(" + key + b"\x90." if as_member else key + b"Ns.")


def dict_stream(keys, protocol=2):
    """A dict of these keys, each mapped to None, written key by key in batches of a thousand as
    picklers write them: a dict of colliding keys takes as long to build here as the decoder
    must refuse to take."""
    items = [pickle.dumps(k, protocol)[2 * (protocol >= 2):-1] + b"N" for k in keys]
    batches = b"".join(b"(" + b"".join(items[i:i + 1000]) + b"u" for i in range(0, len(items), 1000))
    return b"\x80\x02" * (protocol >= 2) + b"}" + batches + b"."


def zero_width_npy(rows=10**7):
    """A drag record whose arrays hold nothing in ten million rows."""
    empty = np.zeros((rows, 0))
    return npy_bytes({"image": {"q0": [empty, empty]}})


def line_keys(keys, form, opcode=b"L"):
    """A protocol 0 dict of these int keys, each written as an INT or LONG line in `form`."""
    return b"(dp0\n" + b"".join(opcode + form(k).encode() + b"\nNs" for k in keys) + b"."


def memoized_key_dicts(key_line, dicts):
    """The key's line, memoized, then `dicts` dicts of it: each SETITEM hashes it anew."""
    return b"(" + key_line + b"p0\n0" + b"(dp1\ng0\nNs0" * dicts + b"l."


BOMBS = {
    **{f"hash of shared tuples {depth} deep{' as set member' * member}":
       shared_tuples(depth, as_member=member) for depth in (9, 12) for member in (False, True)},
    "stack of 10 MB of empty sets": b"\x80\x04" + b"\x8f" * (10 << 20) + b".",
    # ints of one hash (Python hashes ints modulo 2**61 - 1): each key is compared with all
    # before it, 2 * 10**10 comparisons
    "dict keys of one hash": dict_stream([i * (2**61 - 1) for i in range(200_000)]),
    "zero-width rows": zero_width_npy(),
    "nested shares 2**22": shared_levels(22, 2),
    "nested shares 10**9": shared_levels(9, 10),
    "nested shares 10**9 in npy": expansion_bomb_npy(),
    "array of 1000 10**6 times": b"\x80\x02" + G("numpy._core.numeric", "_frombuffer")
    + b"(B" + struct.pack("<I", 8000) + bytes(8000) + F8 + b"(M\xe8\x03tV"
    + b"C\ntRq\x00]q\x01(" + b"h\x00" * 1000
    + b"e]q\x02(" + b"h\x01" * 1000 + b"e.",
    **{f"memo {form} {index}": memo_bomb(index, form)
       for form, indices in [("BINPUT", [5]), ("LONG_BINPUT", [2**16, 2**24, 2**31 - 1, 2**32 - 1]),
                             ("PUT", [2**20, 2**31, 10**18])]
       for index in indices},
    # The unpickler reads an opcode across the end of a frame from the bytes after it:
    # here a length of about 2**61 where the walk sees 1.
    "frame across: bytearray length": b"\x80\x04\x95" + struct.pack("<Q", 4) + b"N\x96\x01\x00"
    + bytes(7) + b".",
    "global module line of 10 MB": b"\x80\x02c" + b"m" * (10 << 20) + b"\nname\n.",
    "global class name of 10 MB by STACK_GLOBAL": b"\x80\x04\x8c\x05numpy\x8d" + struct.pack("<Q", 10 << 20)
    + b"n" * (10 << 20) + b"\x93.",
    "memo bomb in npy": npy_with_payload(b"\x80\x02r\xff\xff\xff\x7f" + pickle.dumps(
        task_array({"image": {}}), protocol=2)[2:]),
    # Keys k * (2**61 - 1) in hex, as the unpickler reads them: all of hash 0 (35 s to decode).
    "integer keys of one hash in hex": line_keys([k * (2**61 - 1) for k in range(48_000)], hex),
    "integer line of 20 MB in hex": b"I0x" + b"f" * (20 << 20) + b"\n.",
    "integer key of 4 MB in hex as the key of 9000 dicts": memoized_key_dicts(
        b"I0x" + b"f" * (4 << 20) + b"\n", 9000),
    "text of 10**6 wide characters": pickle.dumps({"image": {"q": ["量" * 10**6]}}, 4),
    "stack of 10**7 empty lists": b"\x80\x04" + b"]" * 10**7 + b".",
}

# Decodes an honest upload as large as the largest bomb, then each bomb in a child whose address
# space is capped 100 MB above what it uses after that, and reports how each ended and how long
# it took, and the honest upload's seconds.
BOMB_CHILD = """
import pickle, resource, sys, time
from tessivar._taskfile import TaskFileError, decode_task_file
bombs, honest = pickle.load(sys.stdin.buffer)
start = time.perf_counter()
decode_task_file(honest)
honest = time.perf_counter() - start
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 100 * 2**20, resource.RLIM_INFINITY))
out = {}
for name, content in bombs.items():
    start = time.perf_counter()
    try:
        decode_task_file(content)
        ended = "decoded"
    except TaskFileError as exc:
        ended = "out of memory" if isinstance(exc.__context__, MemoryError) else str(exc)
    except MemoryError:
        ended = "out of memory"
    out[name] = (ended, time.perf_counter() - start)
print(repr((out, honest)))
"""


def honest_upload(size, rng):
    """A task file of about ``size`` bytes as a client saving Python lists writes it: one
    object per number, the slowest honest upload of its size to decode."""
    qubits = max(1, round(size / 180_000))
    return task_file({f"q{i}": [rng.random(10_000).tolist(), rng.random(10_000).tolist()]
                      for i in range(qubits)})


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs Linux /proc")
def test_bombs_fail_fast_in_little_memory():
    import subprocess
    import sys

    import tessivar

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(tessivar.__file__)),
               OPENBLAS_NUM_THREADS="1")
    honest = honest_upload(max(map(len, BOMBS.values())), np.random.default_rng(1))
    done = subprocess.run([sys.executable, "-c", BOMB_CHILD], input=pickle.dumps((BOMBS, honest)),
                          capture_output=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    out, honest_seconds = eval(done.stdout)
    for name, (ended, seconds) in out.items():
        why = {"memo": "memo index", "frame": "end of its frame",
               "global": "more than 256 characters", "integer": "integer line",
               "text": "text of more than 65536 bytes",
               "stack": "stack of more than 262144 items"}.get(name.split()[0], "exceeds the limit")
        # Refused sooner than the child decoded an honest upload of the largest bomb's size.
        assert why in ended and seconds < honest_seconds, (name, ended, seconds, honest_seconds)
        assert len(ended) < 300, name  # the refusal quotes nothing of the upload


@pytest.mark.parametrize("name", ["nested shares 10**9", "memo LONG_BINPUT 2147483647"])
def test_bomb_errors_say_why(name):
    with pytest.raises(TaskFileError, match="exceeds the limit|memo index"):
        decode_task_file(BOMBS[name])


@pytest.mark.parametrize("protocol", [0, 2])
def test_numeric_keys_are_refused_only_when_their_hashes_collide(protocol):
    # Python's hash of numbers is their value modulo 2**61 - 1: planned collisions cost a
    # comparison with every key before; 20,000 keys of one hash (2 * 10**8 comparisons) exceed
    # the bound, 20,000 distinct ones do not. The float's hash is taken as Python takes it, or
    # its half of the keys would not meet the ints' half (10**8 comparisons in all).
    modulus, f = 2**61 - 1, 3.0 * 2**60
    colliding = [[i * modulus + 3 for i in range(20_000)], [-i * modulus - 3 for i in range(20_000)],
                 [f] * 10_000 + [i * modulus + hash(f) for i in range(1, 10_000)]]
    for keys in colliding:
        assert len({hash(k) for k in keys}) == 1
        with pytest.raises(TaskFileError, match="hashing its keys"):
            decode_task_file(dict_stream(keys, protocol), max_elements=150_000_000)
    for keys in ([i for i in range(20_000)], [i + 0.5 for i in range(20_000)],
                 [2**100 + i for i in range(20_000)]):
        assert len(decode_task_file(dict_stream(keys, protocol), max_elements=150_000_000)) == 20_000


def test_element_limit_is_a_parameter():
    content = npy_bytes({"image": {"q": [np.zeros(1000), np.zeros(1000)]}})
    assert decode_task_file(content, max_elements=3000).item()["image"]["q"][0].size == 1000
    with pytest.raises(TaskFileError, match="elements"):
        decode_task_file(content, max_elements=1500)


def test_element_type_state_carries_only_the_byte_order():
    # Flags claiming object references are not taken over: the bytes stay floats.
    stream = array_stream(b"(I1\nt", dtype_stream(FLAGS_STATE), b"C\x08" + bytes(8))
    array = decode_task_file(stream)
    assert array.dtype == np.dtype("f8") and not array.dtype.hasobject
    assert array.tolist() == [0.0]
    swapped = array_stream(b"(I1\nt", dtype_stream(b"(I3\nV>\nNNNI-1\nI-1\nI0\nt"),
                           b"C\x08" + np.array(2.5, ">f8").tobytes())
    # NumPy's own rebuild of a big-endian array, which stores it in native order.
    reference = pickle.loads(pickle.dumps(np.array([2.5], ">f8"), protocol=2))
    assert_same(decode_task_file(swapped), reference)


@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_numpy_scalar_and_complex_keys_are_hashed_by_value(protocol):
    # A record keyed by the values of an array: its keys rebuild NumPy scalars from raw bytes
    # (or complex numbers from their parts), whose hashes the pre-scan reads from the stream.
    freqs = np.linspace(4e9, 5e9, 20_000)
    for keys in (freqs, freqs.astype(np.float32), np.arange(20_000), np.arange(20_000, dtype=">i4"),
                 [complex(f, 1.0) for f in freqs], freqs * (1 + 1j)):
        decoded = decode_task_file(pickle.dumps({k: 1.0 for k in keys}, protocol))
        assert list(decoded) == list(keys) and type(next(iter(decoded))) is type(keys[0])
    # complex(5 - 1000003 i, i) all hash alike, as Python hashes them: 4.5 * 10**6 comparisons.
    colliding = [complex(5.0 - 1_000_003 * i, float(i)) for i in range(3000)]
    assert len({hash(k) for k in colliding}) == 1
    for keys in (colliding, [np.complex128(k) for k in colliding]):
        with pytest.raises(TaskFileError, match="hashing its keys"):
            decode_task_file(pickle.dumps(dict.fromkeys(keys), protocol), max_elements=10**6)


def test_error_texts_quote_little_of_the_upload():
    spec = "a" * 60_000  # an element type NumPy does not know, whose error quotes it
    streams = [b"\x80\x02cnumpy\ndtype\nX" + struct.pack("<I", len(spec)) + spec.encode() + b"\x85R.",
               b"\x80\x02c" + b"m" * 256 + b"\n" + b"n" * 256 + b"\n."]
    for stream in streams:
        with pytest.raises(TaskFileError) as refused:
            decode_task_file(stream)
        assert len(str(refused.value)) < 300 and str(refused.value).endswith("…")


def framed(body):
    """The opcodes of a protocol 3 stream in one protocol 4 frame."""
    opcodes = body[2:]
    return b"\x80\x04\x95" + struct.pack("<Q", len(opcodes)) + opcodes


def test_long_frames_decode_as_their_opcodes():
    # The reader takes frames longer than its chunk as unframed opcodes, also after an NPY header.
    value = {"image": {"q": [[float(i) for i in range(100_000)], np.arange(10.0)]}}
    assert_same(decode_task_file(framed(pickle.dumps(value, 3))), value)
    wrapped = framed(pickle.dumps(task_array(value), 3))
    assert_same(decode_task_file(npy_with_payload(wrapped)).item(), value)


def decoded_with_gaps(content):
    """The decoded content, the longest wait of another thread that asks for the lock every
    millisecond meanwhile, and the seconds the decoding took."""
    gaps, done = [], threading.Event()

    def tick():
        last = time.perf_counter()
        while not done.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.perf_counter()
    try:
        decoded = decode_task_file(content)
    finally:
        seconds = time.perf_counter() - start
        done.set()
        ticker.join()
    return decoded, max(gaps), seconds


def longest_wait_share(content, tries=3):
    """The smallest, over a few decodings, of the longest wait of another thread for the lock
    as a share of the decoding's time: a lock held for long is held each time, while a busy
    machine's scheduling delays only some."""
    shares = []
    for _ in range(tries):
        _, gap, seconds = decoded_with_gaps(content)
        shares.append(gap / seconds)
        if shares[-1] < 1 / 3:
            break
    return min(shares)


def test_decoding_hands_the_lock_over_between_chunks():
    # Eight million lists, each dropped at once, in one frame: the unpickler reads a chunk at a
    # time and lets another thread run between chunks.
    content = framed(b"\x80\x03" + b"]0" * 8_000_000 + b"N.")
    assert decode_task_file(content) is None
    assert longest_wait_share(content) < 1 / 3


INT_FORMS = {
    "hex": hex, "octal": oct, "binary": bin, "leading-zero octal": lambda v: "0" + oct(v)[2:],
    "underscores": lambda v: f"{v:_}", "plus sign": lambda v: f"+{v}",
    "space": lambda v: f" {v} ", "cut at a NUL byte": lambda v: f"{v}\0junk",
}


@pytest.mark.parametrize("opcode", [b"I", b"L"])
@pytest.mark.parametrize("form", INT_FORMS)
def test_integer_lines_in_other_forms_than_decimal_are_refused(form, opcode):
    # Each form the unpickler reads as int(text, 0) or strtol does, which the pre-scan would have
    # to read alike to count the collisions of keys of one hash.
    keys = [k * (2**61 - 1) for k in range(1, 4)]
    content = line_keys(keys, INT_FORMS[form], opcode)
    if (form, opcode) != ("leading-zero octal", b"L"):  # int(text, 0) refuses those
        assert {hash(k) for k in pickle.loads(content)} == {0}  # what the unpickler makes of them
    with pytest.raises(TaskFileError, match="integer line not in decimal at byte 5"):
        decode_task_file(content)


@pytest.mark.parametrize("protocol", [0, 1])
def test_integer_lines_as_picklers_write_them_decode(protocol):
    value = [True, False, 0, -1, 2**31 - 1, -(2**31), 2**31, -(2**70), 10**4299, {7: 1, -8: 2}]
    content = pickle.dumps(value, protocol)
    assert b"I01\n" in content and b"L" + str(10**4299).encode() in content
    assert decode_task_file(content) == value
    # Python reads 4300 digits at most; the pre-scan refuses longer lines before it is called.
    with pytest.raises(TaskFileError, match="integer line of more than 4300 digits"):
        decode_task_file(b"L" + b"9" * 4301 + b"\n.")


@pytest.mark.parametrize("protocol", [0, 1, 2])
def test_long_text_is_refused_but_array_data_of_old_protocols_decodes(protocol):
    # Protocols 0 to 2 write an array's raw bytes as latin-1 text given to _codecs.encode.
    x = np.linspace(0, 1, 100_000)
    value = {"image": {"q": [x, np.cos(x)]}}
    content = pickle.dumps(value, protocol)
    assert len(content) > 1_600_000
    assert_same(decode_task_file(content), value)
    for text in ("a" * 65_537, "é" * 70_000, "量" * 30_000):
        with pytest.raises(TaskFileError, match="text of more than 65536 bytes"):
            decode_task_file(pickle.dumps({"image": {"q": [text]}}, protocol))
    assert decode_task_file(pickle.dumps(["a" * 65_536], protocol)) == ["a" * 65_536]


def test_each_encode_of_a_memoized_text_is_charged():
    # A 1 MB text encoded 2000 times from the memo made 2 GB of bytes under a 1 GiB budget.
    text = b"a" * (1 << 20)
    content = (b"\x80\x02c_codecs\nencode\nq\x00X" + struct.pack("<I", len(text)) + text
               + b"X\x06\x00\x00\x00latin1\x86q\x01]q\x02(" + b"h\x00h\x01R" * 2000 + b"e.")
    with pytest.raises(TaskFileError, match="unpickling exceeds the limit of 1073741824 bytes"):
        decode_task_file(content)


def test_stack_depth_is_bounded_and_batched_values_pass():
    from tessivar._core import pickle as stream

    most = stream.MAX_STACK_ITEMS
    assert decode_task_file(b"\x80\x04(" + b"N" * most + b"t.") == (None,) * most
    with pytest.raises(TaskFileError, match=f"pickle stack of more than {most} items"):
        decode_task_file(b"\x80\x04(" + b"N" * (most + 1) + b"t.")
    # Picklers build lists and dicts in batches: a value of millions of items keeps few there.
    value = {"rows": {f"r{i}": [float(i)] * 3 for i in range(300_000)}}
    content = pickle.dumps(value, 4)
    assert stream.scan(content, 0, 10**9)[5] < 3000
    assert decode_task_file(content) == value
    # A tuple puts all its items there: one of numbers (an axis written as a tuple) is bounded
    # by its bytes alone.
    axis = tuple(np.linspace(0.0, 1.0, 300_000).tolist())
    value = {"image": {"Q0": (axis, np.ones(3))}}
    assert decode_task_file(npy_bytes(value)).item()["image"]["Q0"][0] == axis
    with pytest.raises(TaskFileError, match="unpickling exceeds the limit of 1000000 bytes"):
        decode_task_file(pickle.dumps(axis, 4), max_bytes=1_000_000)


def test_long_text_of_old_protocols_is_decoded_in_slices():
    # 32 MB of raw data written as latin-1 text (protocol 2): decoded at once, it held the lock
    # for three quarters of the decode; in slices, another thread runs between them.
    data = np.random.default_rng(2).random(4 << 20)
    content = pickle.dumps({"x": [data]}, 2)
    np.testing.assert_array_equal(decode_task_file(content)["x"][0], data)
    assert longest_wait_share(content) < 1 / 3
