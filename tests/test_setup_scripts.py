"""The set-up on a machine without the interpreters it needs: one line that says what to
install, from the script and from the Makefile's rules that call it."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# What the scripts and the Makefile's parse need on PATH, and no Python.
TOOLS = ("bash", "env", "make", "find", "nproc", "dirname")


@pytest.fixture
def bare_path(tmp_path):
    """An environment whose PATH holds the shell tools only, and whose pyenv root is empty."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    return {"PATH": str(bin_dir), "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "pyenv"),
            "LANG": "C"}


def the_line(version):
    return (f"python{version} not found: install CPython {version} with pyenv (pyenv install "
            f"{version}) or the distribution's packages (apt-get install python{version} "
            f"python{version}-venv python{version}-dev), then run make again")


@pytest.mark.parametrize("command, version", [
    (["scripts/find-python"], "3.11"),
    (["scripts/find-python", "3.13"], "3.13"),
    (["make", "--no-print-directory", "VENV=__VENV__", "__VENV__/bin/python"], "3.11"),
    (["make", "--no-print-directory", "pythons"], "3.12"),
], ids=["script", "script, other version", "make's environment", "make test's interpreters"])
def test_a_missing_interpreter_says_what_to_install(bare_path, tmp_path, command, version):
    command = [part.replace("__VENV__", str(tmp_path / "venv")) for part in command]
    run = subprocess.run(command, cwd=ROOT, env=bare_path, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode != 0
    lines = [line for line in run.stderr.splitlines() if not line.startswith("make: ***")]
    assert lines == [the_line(version)]
    assert not (tmp_path / "venv").exists()


def test_an_interpreter_there_is_printed(tmp_path):
    """pyenv's interpreter is found first, then PATH's."""
    fake = tmp_path / "pyenv" / "versions" / "3.11.9" / "bin" / "python3.11"
    fake.parent.mkdir(parents=True)
    fake.write_text("#!/bin/sh\n")
    fake.chmod(0o755)
    env = {**os.environ, "PYENV_ROOT": str(tmp_path / "pyenv")}
    run = subprocess.run(["scripts/find-python", "3.11"], cwd=ROOT, env=env, capture_output=True,
                         text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, f"{fake}\n", "")
