"""Ctrl-C of `make test` while the Python suite runs with the builds beside it: everything the
run started ends, the builds too, though a shell without a terminal starts them deaf to
Ctrl-C. The Makefile is the project's own, in a tree of its own: the environment there sees
this one's packages and counts as installed, the suite is one slow test, and the builds' scripts
are stand-ins that run until they are stopped."""
import os
import shutil
import site
import subprocess
import sys
import time
from pathlib import Path

import pytest

from terminal import Terminal, wait_until

ROOT = Path(__file__).resolve().parent.parent

SLOW_SUITE = """import pathlib, time
def test_slow():
    pathlib.Path("../suite-running").touch()
    time.sleep(300)
"""
# A build: a script whose commands run in the background and in the foreground.
BUILD = """#!/usr/bin/env bash
touch "$(dirname "$0")/../builds-running"
sleep 300 &
sleep 300
wait
"""


def installed_tree(tree):
    """``tree`` with the Makefile's environment in ``.venv``, up to date with what it is
    installed from: an environment that reads this process's packages."""
    venv = tree / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    [packages] = venv.glob("lib/python*/site-packages")
    (packages / "this_environment.pth").write_text("\n".join(site.getsitepackages()) + "\n")
    old = time.time() - 3600
    for source in ("requirements-dev.txt", "CMakeLists.txt", "pyproject.toml"):
        (tree / source).touch()
        os.utime(tree / source, (old, old))
    for stamp in (".requirements-installed", ".tessivar-installed"):
        (venv / stamp).touch()


@pytest.fixture
def tree(tmp_path):
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    installed_tree(tmp_path)
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_slow.py").write_text(SLOW_SUITE)
    (tmp_path / "scripts").mkdir()
    for name, text in (("install-system", "#!/bin/sh\n"), ("check-pythons", BUILD),
                       ("sanitize", BUILD)):
        script = tmp_path / "scripts" / name
        script.write_text(text)
        script.chmod(0o755)
    return tmp_path


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
def test_ctrl_c_of_make_test_ends_the_builds_beside_the_suite(tree):
    env = {name: value for name, value in os.environ.items()
           if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    with Terminal(tree, env) as terminal:
        terminal.type("make pytest-beside-builds")
        wait_until(lambda: (tree / "suite-running").exists() and (tree / "builds-running").exists(),
                   120, terminal.output)
        terminal.press_ctrl_c()

        def suite():
            return [pid for pid, command in terminal.processes().items() if "-m pytest" in command]

        wait_until(lambda: not suite(), 30, terminal.output)
        wait_until(lambda: not terminal.processes(), 5, terminal.processes)
