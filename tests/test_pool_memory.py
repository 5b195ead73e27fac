"""What the pools keep once their work is done: no captured output, and transform plans within
one bound for the whole process."""

import contextlib
import gc
import io
import subprocess
import sys
import time
import weakref

import pytest

from conftest import package_env
from tessivar import _parallel


@pytest.fixture
def printing_pool(monkeypatch):
    monkeypatch.setenv(_parallel.THREADS_ENV, "3")
    monkeypatch.setattr(_parallel, "SHORT_QUBIT", 0.0)

    def qubit(i):
        time.sleep(0.002 * (4 - i))  # the later qubits end first
        sys.stdout.writelines([f"w{i}\n", f"x{i}\n"])
        print(f"p{i}")
        return i

    return qubit


def test_a_capture_keeps_nothing_once_it_ended(printing_pool):
    # Captured runs of a printing pool, a fresh stream each: each gets its lines in qubit order
    # (written line by line or a list at once), and once its redirection has ended and the pool
    # has been used again, no stream is kept.
    streams = []
    for _ in range(5):
        with contextlib.redirect_stdout(io.StringIO()) as out:
            assert _parallel.map_qubits(printing_pool, range(4)) == [0, 1, 2, 3]
        assert out.getvalue() == "".join(f"w{i}\nx{i}\np{i}\n" for i in range(4))
        streams.append(weakref.ref(out))
        del out
    _parallel.map_qubits(printing_pool, range(2))
    gc.collect()
    assert [ref() for ref in streams] == [None] * 5


# Threads of a pool run transforms of 12 lengths near 65,536 points each, as their qubits would;
# prints how much more the process holds after than before, and whether every thread's results
# were those of the calling thread (plans kept or not, the same plan).
PLANS = r"""
import os, sys, time, zlib
import numpy as np
from tessivar import _core, _parallel

def held():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

lengths = [65536, 64800, 64000, 62500, 62208, 61440, 60750, 60000, 59049, 58320, 57600, 56250]
rows = {n: np.random.default_rng(n).normal(size=(1, n)) for n in lengths}

def qubit(i):
    time.sleep(0.05)  # every thread of the pool gets a qubit
    return [zlib.crc32(_core.kit.envelope_hilbert(rows[n]).tobytes()) for n in lengths]

before = held()
expected = [zlib.crc32(_core.kit.envelope_hilbert(rows[n]).tobytes()) for n in lengths]
got = _parallel.map_qubits(qubit, range(16))
print((held() - before) / 2**20, all(g == expected for g in got))
"""


def test_transform_plans_kept_by_idle_threads_stay_within_one_bound(tmp_path):
    child = subprocess.run([sys.executable, "-c", PLANS], capture_output=True, text=True,
                           timeout=300, cwd=tmp_path, env=package_env(TESSIVAR_THREADS="16"))
    assert child.returncode == 0, child.stderr[-3000:]
    grown, same = child.stdout.split()
    assert same == "True"
    assert float(grown) < 200, grown  # MiB; unbounded, each thread kept 12 lengths: ~400
