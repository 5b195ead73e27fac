"""Mutation fuzzing of the upload decoder.

Each input is a valid upload or a hostile seed changed by a few random mutations (bit
flips, byte and integer overwrites, insertions of pickle tokens, deletions, truncations,
splices of two seeds, repeated chunks). Inputs are decoded in worker processes whose
address space is capped at what they use after loading plus ``--memory-mib`` (1 GiB), and
an input that takes longer than ``--timeout`` seconds (2) is a hang: its worker is killed
and replaced. Input ``i`` of a run is a function of the run's seed and ``i`` only, so every
finding can be rebuilt; each is also written to ``--out``.

Findings: crashes (a worker dies), hangs, out-of-memory (a MemoryError anywhere, also one
the decoder wrapped), exceptions other than the decoder's own error, decoded values holding
a type outside the admitted kinds, code executed (a hostile seed's command ran), and a hash
under-count: a decoded value whose dict keys of equal hash (as Python hashes them) take more
comparisons than the pre-scan counted for the stream, which its bound then misses.

    scripts/fuzz-decode COUNT [--jobs 4] [--seed 1] [--out fuzz-findings]

Exit status 0 when there is no finding, 1 otherwise.
"""
import argparse
import collections
import importlib
import io
import multiprocessing
import os
import pickle
import pickletools
import random
import struct
import sys
import tempfile
import time
import zlib

KINDS = ("crash", "hang", "out of memory", "uncaught exception", "foreign type",
         "code executed", "hash under-count")

# ---------------------------------------------------------------------------- seeds


class _Runs:
    """Pickles into a call of ``function(argument)``: a hostile seed."""

    def __init__(self, function, argument):
        self.function, self.argument = function, argument

    def __reduce__(self):
        return (self.function, (self.argument,))


def _npy(value, version=None):
    import numpy as np

    array = np.empty((), dtype=object)
    array[()] = value
    buf = io.BytesIO()
    np.lib.format.write_array(buf, array, version=version, allow_pickle=True)
    return buf.getvalue()


def _shared_levels(levels, fanout):
    """Lists nested ``levels`` deep, each holding the one below ``fanout`` times: pickled,
    each list is written once and then named by its memo index."""
    value = []
    for _ in range(levels):
        value = [value] * fanout
    return value


def valid_values():
    import numpy as np

    rng = np.random.default_rng(3)
    x = np.linspace(0, 6e4, 31)
    return [
        {"image": {f"Q{i}": [x, np.exp(-x / 1.5e4) + rng.normal(0, 0.01, x.size)]
                   for i in range(3)}},
        {"image": {"q1": (np.linspace(6e9, 6.1e9, 20), rng.random(20), rng.random(20) - 0.5),
                   "q2": [x, rng.random((2, 31)).astype(">f4")]}},
        {"image": {"q": [np.arange(6, dtype="<i8").reshape(2, 3), np.zeros((2, 2), order="F"),
                         np.array([1 + 2j, 3j], dtype="c8"), np.array([True, False]),
                         np.arange(3, dtype=np.uint16)]},
         "meta": [np.float64(2.5), np.int32(-3), np.bool_(True), np.complex128(1j), 2**70,
                  -0.5, 1 + 2j, None, "text", "量子", (), [], {}, {1: "a", 2.5: ("b",)}]},
    ]


# A seed and the offsets at which its opcodes start, where token insertions and argument
# overwrites keep the stream's structure and so reach deeper into the reader.
Seed = collections.namedtuple("Seed", "data cuts")


def _opcode_offsets(data):
    start = 0
    if data.startswith(b"\x93NUMPY"):
        size = 2 if data[6] == 1 else 4
        start = 8 + size + int.from_bytes(data[8:8 + size], "little")
    cuts = []
    try:
        for _, _, pos in pickletools.genops(data[start:]):
            cuts.append(start + pos)
    except Exception:  # hostile seeds: their opcodes up to the first malformed one
        pass
    return cuts


def seed_corpus(marker):
    """Valid uploads in every form the decoder reads, and hostile streams."""
    return [Seed(data, _opcode_offsets(data)) for data in _seed_streams(marker)]


def _seed_streams(marker):
    import builtins

    import numpy as np

    x = np.linspace(-1, 1, 41)
    record = [x, np.vstack([np.cos(x), np.sin(x)])]
    seeds = []
    for value in valid_values():
        for version in ((1, 0), (2, 0), (3, 0)):
            seeds.append(_npy(value, version))
        seeds += [pickle.dumps(value, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    command = f"touch {marker}"
    hostile_values = [
        {"image": _Runs(os.system, command)},
        {"image": _Runs(builtins.eval, f"__import__('os').system({command!r})")},
        {"image": _Runs(builtins.exec, f"open({str(marker)!r}, 'w').close()")},
    ]
    for value in hostile_values:
        seeds += [pickle.dumps(value, protocol=2), pickle.dumps(value, protocol=4)]
    seeds.append(_npy(hostile_values[0]))
    seeds += [
        # memo writes with indices far beyond the stream
        b"\x80\x02]r\xff\xff\xff\x7f.",
        b"\x80\x02N" + b"p4294967296\n.",
        # the same inner list ten times per level, nine levels: 10**9 elements walked
        pickle.dumps(_shared_levels(9, 10), protocol=2),
        _npy({"image": {"q": _shared_levels(9, 10)}}),
        # getattr(os.path, "join"), deep nesting, giant lengths
        b"cbuiltins\ngetattr\n(cos\npath\nVjoin\ntR.",
        b"\x80\x02" + b"]" * 5000 + b"a" * 4999 + b".",
        b"\x80\x04\x8e" + struct.pack("<Q", 2**62) + b"xx.",
        b"\x80\x04\x95" + struct.pack("<Q", 2**40) + b"N.",
        b"\x80\x02\x8b" + struct.pack("<i", 2**31 - 1) + b"\x01.",
        # shared tuples as a dict key and a set member: 10**12 element hashes
        _shared_tuples(12, as_member=False),
        _shared_tuples(12, as_member=True),
        # int keys of one hash, each compared with all before it
        b"\x80\x02}(" + b"".join(pickle.dumps(i * (2**61 - 1), 2)[2:-1] + b"N"
                               for i in range(20_000)) + b"u.",
        # the same keys as integer lines in every form the unpickler reads
        *(_line_keys(form, opcode) for form in _INT_FORMS for opcode in (b"I", b"L")),
        # a tuple key nested deeper than hashing can recurse
        b"\x80\x02})" + b"\x85" * 100_000 + b"Ns.",
        # empty sets left on the unpickler's stack
        b"\x80\x04" + b"\x8f" * 100_000 + b".",
        # raw data longer than a text may be, as latin-1 text of protocols 0 and 2
        *(pickle.dumps({"image": {"q": [np.linspace(0, 1, 10_000), x]}}, p) for p in (0, 2)),
        # arrays of ten million empty rows; one record shared by 5000 qubits
        _npy({"image": {"q0": [np.zeros((10**7, 0)), np.zeros((10**7, 0))]}}),
        _npy({"image": {f"q{i}": record for i in range(5000)}}),
    ]
    return seeds


# Integer lines as the unpickler reads them with int(text, 0) or strtol: the pre-scan must count
# the hashes of the values they stand for.
_INT_FORMS = (str, hex, oct, bin, lambda v: "0" + oct(v)[2:], lambda v: f"{v:_}",
              lambda v: f"+{v}", lambda v: f" {v} ", lambda v: f"{v}\0")


def _line_keys(form, opcode, keys=200):
    """A protocol 0 dict of int keys k * (2**61 - 1), all of one hash, as `opcode` lines."""
    return b"(dp0\n" + b"".join(opcode + form(k * (2**61 - 1)).encode() + b"\nNs"
                                for k in range(1, keys + 1)) + b"."


def _shared_tuples(depth, as_member, fanout=10):
    """Tuples ``depth`` deep, each holding the one below ``fanout`` times through the memo, the
    top one a dict key or set member: hashing it hashes fanout**depth tuples."""
    stream = b"\x80\x04" + (b"\x8f" if as_member else b"}") + b")\x94"
    for level in range(1, depth + 1):
        stream += b"(" + (b"h" + bytes([level - 1])) * fanout + b"t\x940"
    key = b"h" + bytes([depth])
    return stream + (b"(" + key + b"\x90." if as_member else key + b"Ns.")


# ------------------------------------------------------------------------ mutations

_TOKENS = [b"(", b".", b"0", b"1", b"2", b"N", b"]", b")", b"}", b"t", b"e", b"a", b"s",
           b"u", b"b", b"R", b"\x81", b"\x85", b"\x86", b"\x87", b"\x93", b"\x94", b"\x95",
           b"h\x00", b"q\x00", b"r\xff\xff\xff\x7f", b"j\xff\xff\x00\x00", b"p99999999\n",
           b"g0\n", b"K\xff", b"M\xff\xff", b"J\xff\xff\xff\x7f", b"C\x08", b"B\xff\xff\xff\x7f",
           b"\x8e" + b"\xff" * 8, b"X\x10\x00\x00\x00", b"cnumpy\ndtype\n",
           b"cnumpy\nndarray\n", b"cnumpy._core.multiarray\n_reconstruct\n",
           b"cnumpy._core.multiarray\nscalar\n", b"cnumpy._core.numeric\n_frombuffer\n",
           b"c__builtin__\ncomplex\n", b"c_codecs\nencode\n", b"cos\nsystem\n",
           b"\x80\x02", b"\x80\x05", b"Vf8\n", b"VO8\n", b"(I1\nt", b"\x97", b"\x98",
           *(opcode + form(2**61 - 1).encode() + b"\n" for form in _INT_FORMS for opcode in (b"I", b"L"))]
_INTEGERS = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000,
             0xFFFFFFFF, 2**62, 2**63 - 1, 2**64 - 1]


def mutate(rng, data, seeds):
    op = rng.randrange(9)
    pos = rng.randrange(len(data) + 1)
    if op == 0 and data:  # bit flips
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif op == 1 and data:  # byte overwrite
        data[min(pos, len(data) - 1)] = rng.choice((0, 0xFF, 0x7F, 0x80, rng.randrange(256)))
    elif op == 2:  # integer overwrite, little-endian
        width = rng.choice((1, 2, 4, 8))
        data[pos:pos + width] = (rng.choice(_INTEGERS) % 2 ** (8 * width)).to_bytes(width, "little")
    elif op == 3:  # token insertion
        data[pos:pos] = rng.choice(_TOKENS)
    elif op == 4:  # random bytes
        data[pos:pos] = rng.randbytes(rng.randint(1, 8))
    elif op == 5:  # deletion
        del data[pos:pos + rng.randint(1, 16)]
    elif op == 6:  # truncation
        del data[pos:]
    elif op == 7:  # splice with another seed
        other = rng.choice(seeds).data
        data[pos:] = other[rng.randrange(len(other) + 1):]
    else:  # repeat a chunk
        start = rng.randrange(len(data) + 1)
        chunk = data[start:start + rng.randint(1, 32)]
        data[pos:pos] = chunk * rng.randint(2, 64)


def mutate_at_opcode(rng, data, cuts):
    """A token inserted before an opcode, an opcode removed, or an opcode's argument
    overwritten with an integer of interest."""
    i = rng.randrange(len(cuts))
    at = cuts[i]
    op = rng.randrange(3)
    if op == 0:
        data[at:at] = rng.choice(_TOKENS)
    elif op == 1 and i + 1 < len(cuts):
        del data[at:cuts[i + 1]]
    else:
        width = rng.choice((1, 2, 4, 8))
        data[at + 1:at + 1 + width] = (rng.choice(_INTEGERS) % 2 ** (8 * width)).to_bytes(
            width, "little")


def make_input(seeds, run_seed, index):
    """Input ``index`` of the run with seed ``run_seed``."""
    rng = random.Random(run_seed * 0x9E3779B97F4A7C15 + index)
    seed = rng.choice(seeds)
    data = bytearray(seed.data)
    mutations = rng.choice((1, 1, 1, 2, 2, 3, 4, 8))
    if seed.cuts and rng.random() < 0.5:
        mutate_at_opcode(rng, data, seed.cuts)
        mutations -= 1
    for _ in range(mutations):
        mutate(rng, data, seeds)
    return bytes(data)


# --------------------------------------------------------------------------- worker

def _foreign(value):
    """Description of the first thing in ``value`` outside the admitted kinds, or None.
    Array data is read whole, so an array over memory it does not own is a crash here."""
    import numpy as np

    data_kinds = set("biufc")
    plain = (str, int, float, complex, bool, type(None))
    seen = set()
    stack = [(value, True)]
    while stack:
        item, top = stack.pop()
        kind = type(item)
        if kind in plain:
            continue
        if isinstance(item, np.generic):
            if kind.__module__ != "numpy" or item.dtype.kind not in data_kinds:
                return f"scalar {kind.__name__} of {item.dtype}"
            continue
        if id(item) in seen:
            continue
        seen.add(id(item))
        if kind is np.ndarray:
            if top and item.dtype == object and item.size == 1:
                stack.append((item.reshape(-1)[0], False))
                continue
            if item.dtype.kind not in data_kinds or item.dtype.fields is not None:
                return f"array of {item.dtype}"
            item.tobytes()
            continue
        if kind is dict:
            for key in item:
                if type(key) not in plain and not (
                        isinstance(key, np.generic) and key.dtype.kind in data_kinds):
                    return f"mapping key of type {type(key).__name__}"
            stack.extend((v, False) for v in item.values())
        elif kind in (list, tuple):
            stack.extend((v, False) for v in item)
        else:
            return f"value of type {kind.__module__}.{kind.__qualname__}"
    return None


def _stream_start(content):
    if content.startswith(b"\x93NUMPY"):
        size = 2 if content[6] == 1 else 4
        return 8 + size + int.from_bytes(content[8:8 + size], "little")
    return 0


def _comparisons(value):
    """Key comparisons that building the value's dicts takes at least: each key with every key
    before it of the same hash, as Python hashes them."""
    import numpy as np

    seen, total, stack = set(), 0, [value]
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if type(item) is np.ndarray and item.dtype == object:
            stack.extend(item.reshape(-1))
        elif type(item) is dict:
            counts = collections.Counter(hash(k) for k in item)
            total += sum(n * (n + 1) // 2 for n in counts.values())
            stack.extend(item.values())
        elif type(item) in (list, tuple):
            stack.extend(item)
    return total


def _hash_under_count(content, value):
    """Description of a hash under-count of the pre-scan on this input, or None."""
    from tessivar._core import pickle as stream

    try:
        counted = stream.scan(content, _stream_start(content), 10**15)[3]
    except ValueError:
        counted = 0
    needed = _comparisons(value)
    return f"the pre-scan counted {counted} hashes, the value needs {needed}" \
        if needed > counted else None


def _memory_error(exc):
    while exc is not None:
        if isinstance(exc, MemoryError):
            return True
        exc = exc.__cause__ or exc.__context__
    return False


def _cap_memory(extra_bytes):
    import resource

    try:
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * resource.getpagesize()
    except OSError:  # no /proc: the cap is the extra amount over what is mapped now
        size = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + extra_bytes, resource.RLIM_INFINITY))


def worker(slot, state, findings, seeds, run_seed, first, step, count, target, memory):
    """Decodes inputs first, first + step, ... below count; state[slot] holds the index
    being decoded and its start time (0 when between inputs) for the parent's watch."""
    module, _, name = target.partition(":")
    module = importlib.import_module(module)
    decode = getattr(module, name)
    # the decoder's own error: its module's TaskFileError, else the upload decoder's
    TaskFileError = getattr(module, "TaskFileError", None)
    if TaskFileError is None:
        from tessivar._taskfile import TaskFileError

    _cap_memory(memory)
    index_at, started_at, decoded_at, refused_at = 4 * slot, 4 * slot + 1, 4 * slot + 2, 4 * slot + 3
    for index in range(first, count, step):
        content = make_input(seeds, run_seed, index)
        state[index_at] = index
        state[started_at] = time.monotonic()
        found = None
        try:
            value = decode(content)
            state[decoded_at] += 1
            try:
                what = _foreign(value)
            except MemoryError:
                what = None  # too large to read whole under the cap, but admitted kinds
            if what:
                found = ("foreign type", what)
            elif under := _hash_under_count(content, value):
                found = ("hash under-count", under)
            del value
        except TaskFileError as exc:
            state[refused_at] += 1
            if _memory_error(exc):
                found = ("out of memory", str(exc))
        except MemoryError as exc:
            found = ("out of memory", repr(exc))
        except Exception as exc:  # noqa: BLE001 - everything else is a finding
            found = ("uncaught exception", f"{type(exc).__name__}: {exc}"[:500])
        state[started_at] = 0.0
        if found:
            findings.put((found[0], index, found[1]))
    state[index_at] = count


# --------------------------------------------------------------------------- parent

class Run:
    def __init__(self, args):
        self.args = args
        self.ctx = multiprocessing.get_context("spawn")
        self.marker_dir = tempfile.mkdtemp(prefix="fuzz-decode-")
        self.marker = os.path.join(self.marker_dir, "executed")
        self.seeds = seed_corpus(self.marker)
        self.state = self.ctx.RawArray("d", 4 * args.jobs)
        self.findings_queue = self.ctx.SimpleQueue()
        self.findings = []
        self.decoded = self.refused = 0
        self.procs = [None] * args.jobs

    def start(self, slot, first):
        for k in range(4):
            self.state[4 * slot + k] = 0.0
        self.state[4 * slot] = first
        proc = self.ctx.Process(
            target=worker, daemon=True,
            args=(slot, self.state, self.findings_queue, self.seeds, self.args.seed, first,
                  self.args.jobs, self.args.count, self.args.target,
                  self.args.memory_mib * 2**20))
        proc.start()
        self.procs[slot] = proc

    def collect(self, slot):
        """Adds the slot's counts to the totals (before its worker is replaced)."""
        self.decoded += int(self.state[4 * slot + 2])
        self.refused += int(self.state[4 * slot + 3])

    def record(self, kind, index, detail):
        self.findings.append((kind, index, detail))
        os.makedirs(self.args.out, exist_ok=True)
        name = f"{kind.replace(' ', '-')}-{index}.bin"
        with open(os.path.join(self.args.out, name), "wb") as out:
            out.write(make_input(self.seeds, self.args.seed, index))
        print(f"fuzz-decode: {kind} at input {index}: {detail} (saved as {name})",
              file=sys.stderr, flush=True)

    def watch(self, slot):
        """Replaces a worker that died or hangs; returns whether the slot is still busy."""
        proc = self.procs[slot]
        index = int(self.state[4 * slot])
        if not proc.is_alive():
            proc.join()
            self.drain()
            if index >= self.args.count:  # finished its share
                self.collect(slot)
                self.procs[slot] = None
                return False
            self.collect(slot)
            self.record("crash", index, f"worker exit status {proc.exitcode}")
            self.start(slot, index + self.args.jobs)
            return True
        started = self.state[4 * slot + 1]
        if started and time.monotonic() - started > self.args.timeout:
            proc.kill()
            proc.join()
            self.drain()
            self.collect(slot)
            self.record("hang", index, f"still decoding after {self.args.timeout:g} s")
            self.start(slot, index + self.args.jobs)
        return True

    def drain(self):
        while not self.findings_queue.empty():
            self.record(*self.findings_queue.get())

    def progress(self):
        jobs, count = self.args.jobs, self.args.count
        return sum((min(int(self.state[4 * s]), count) - s + jobs - 1) // jobs
                   for s in range(jobs))

    def run(self):
        start = time.monotonic()
        for slot in range(self.args.jobs):
            self.start(slot, slot)
        busy = set(range(self.args.jobs))
        next_report = start + self.args.report_every
        while busy:
            time.sleep(0.05)
            self.drain()
            busy = {slot for slot in busy if self.watch(slot)}
            if not self.args.quiet and time.monotonic() > next_report:
                print(f"fuzz-decode: about {self.progress()} of {self.args.count} inputs, "
                      f"{len(self.findings)} findings, {time.monotonic() - start:.0f} s",
                      file=sys.stderr, flush=True)
                next_report += self.args.report_every
        self.drain()
        if os.path.exists(self.marker):
            self.record("code executed", -1, f"a hostile seed's command ran ({self.marker})")
        return time.monotonic() - start

    def summary(self, seconds):
        counts = {kind: 0 for kind in KINDS}
        for kind, _, _ in self.findings:
            counts[kind] += 1
        found = ", ".join(f"{kind} {n}" for kind, n in counts.items())
        return (f"fuzz-decode: {self.args.count} inputs (seed {self.args.seed}, "
                f"{self.args.jobs} workers) in {seconds:.1f} s: {self.decoded} decoded, "
                f"{self.refused} refused by the decoder; {found}")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="fuzz-decode", description=__doc__.split("\n")[0])
    parser.add_argument("count", type=int, help="number of inputs")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1),
                        help="worker processes (default: 4, or fewer cores)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the run (default 1)")
    parser.add_argument("--timeout", type=float, default=2.0,
                        help="seconds an input may take (default 2)")
    parser.add_argument("--memory-mib", type=int, default=1024,
                        help="address space a worker may add to what it uses after loading "
                             "(default 1024)")
    parser.add_argument("--out", default="fuzz-findings",
                        help="folder for the inputs of findings (default ./fuzz-findings)")
    parser.add_argument("--target", default="tessivar._taskfile:decode_task_file",
                        help="decoder to fuzz, module:function (default: the upload decoder)")
    parser.add_argument("--report-every", type=float, default=60.0,
                        help="seconds between progress lines (default 60)")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    args = parser.parse_args(argv)
    if args.count < 0 or args.jobs < 1:
        parser.error("COUNT must be at least 0 and --jobs at least 1")
    # one thread per worker: the pools of the numerical libraries only take memory here
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    run = Run(args)
    seconds = run.run()
    print(run.summary(seconds), flush=True)
    return 1 if run.findings else 0


if __name__ == "__main__":
    sys.exit(main())
