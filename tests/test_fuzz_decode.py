"""The decoder fuzzer in the tree: a short run over the real decoder finds nothing, and each
kind of finding is reported when a planted decoder misbehaves."""
import os
import re
import subprocess
import sys
import time
import zlib
from pathlib import Path

from conftest import package_env
from tessivar._taskfile import decode_task_file

ROOT = Path(__file__).resolve().parents[1]
FUZZ = ROOT / "scripts" / "fuzz-decode"


def fuzz(tmp_path, *args):
    env = package_env(PYTHON=sys.executable)
    env["PYTHONPATH"] += os.pathsep + str(Path(__file__).parent)  # the planted decoder
    return subprocess.run([str(FUZZ), *args, "--out", str(tmp_path / "found"), "--quiet"],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)


def counts(summary):
    """Findings by kind, from the summary's tail "crash 0, hang 0, ..."."""
    tail = summary.strip().rsplit("; ", 1)[1]
    return {kind: int(n) for kind, n in (part.rsplit(" ", 1) for part in tail.split(", "))}


def test_short_run_finds_nothing(tmp_path):
    done = fuzz(tmp_path, "3000", "--jobs", "2", "--seed", "7")
    assert done.returncode == 0, done.stderr + done.stdout
    summary = done.stdout.strip()
    assert summary.startswith("fuzz-decode: 3000 inputs (seed 7, 2 workers)")
    decoded, refused = map(int, re.search(r"(\d+) decoded, (\d+) refused", summary).groups())
    assert decoded + refused == 3000 and decoded > 0
    assert set(counts(summary).values()) == {0}
    assert not (tmp_path / "found").exists()


def faulty(content):
    """A decoder with one planted fault of each kind, chosen by the input's checksum."""
    case = zlib.crc32(content) % 64
    if case < 4:
        raise KeyError("planted")
    if case < 8:
        return {"image": {1, 2}}
    if case < 12:
        return bytearray(256 * 2**20)  # beyond the worker's memory cap
    if case == 12:
        os.abort()
    if case == 13:
        time.sleep(60)
    if case in (14, 15):  # keys of one hash that no pre-scan counted
        return {k * (2**61 - 1): None for k in range(1000)}
    return decode_task_file(content)


def test_planted_faults_are_each_reported(tmp_path):
    done = fuzz(tmp_path, "200", "--jobs", "2", "--seed", "3", "--timeout", "0.5",
                "--memory-mib", "128", "--target", "test_fuzz_decode:faulty")
    assert done.returncode == 1
    found = counts(done.stdout)
    assert found.pop("code executed") == 0
    assert all(n > 0 for n in found.values()), found
    saved = sorted(p.name.rsplit("-", 1)[0] for p in (tmp_path / "found").iterdir())
    assert set(saved) == {"crash", "hang", "out-of-memory", "uncaught-exception", "foreign-type",
                          "hash-under-count"}
    assert len(saved) == sum(found.values())
    # a saved input is the very input that misbehaved
    sample = next((tmp_path / "found").glob("uncaught-exception-*.bin")).read_bytes()
    assert zlib.crc32(sample) % 64 < 4
