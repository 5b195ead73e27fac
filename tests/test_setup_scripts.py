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


def fake_tool(bin_dir, name, body):
    tool = bin_dir / name
    tool.write_text(f"#!/bin/bash\n{body}\n")
    tool.chmod(0o755)
    return tool


@pytest.mark.parametrize("from_distribution", [True, False], ids=["distribution", "pyenv"])
def test_the_system_step_adds_venv_and_headers_for_a_distribution_interpreter(bare_path, tmp_path,
                                                                               from_distribution):
    """With the build's packages there, the system step installs python3.11-venv and
    python3.11-dev when python3.11 belongs to a distribution package, and nothing when it
    comes from pyenv. dpkg-query and apt-get are stand-ins that answer and record."""
    bin_dir = Path(bare_path["PATH"])
    for tool in ("readlink", "grep", "id"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    fake_tool(bin_dir, "sudo", 'exec "$@"')  # for a run as another user than root
    if from_distribution:
        python = fake_tool(bin_dir, "python3.11", "")
    else:
        target = tmp_path / "pyenv" / "versions" / "3.11.9" / "bin"
        target.mkdir(parents=True)
        python = fake_tool(target, "python3.11", "")
    owned = str(python) if from_distribution else "/nowhere"
    fake_tool(bin_dir, "dpkg-query", f"""
if [ "$1" = -S ]; then [ "$2" = "{owned}" ] && echo "python3.11-minimal: $2" && exit 0; exit 1; fi
case "${{@: -1}}" in python3.11-venv|python3.11-dev) exit 1;; esac
echo "install ok installed\"""")
    calls = tmp_path / "apt-calls"
    fake_tool(bin_dir, "apt-get", f'echo "$*" >> {calls}')
    run = subprocess.run(["scripts/install-system"], cwd=ROOT, env=bare_path, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    if from_distribution:
        assert calls.read_text().splitlines() == ["update -qq",
                                                  "install -y -qq python3.11-venv python3.11-dev"]
    else:
        assert not calls.exists()
