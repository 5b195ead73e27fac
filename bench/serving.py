"""Starting and stopping the task service for the benchmarks, on a free loopback port.

Children run by this interpreter import the very package this process imported (installed or a
development tree); children run by another build's interpreter import that build's own.
"""

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import tessivar_serving

PACKAGE_DIR = Path(tessivar_serving.__file__).resolve().parents[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env(python, env=None):
    """The environment of a child run by `python`: this package first on its path where it is
    this interpreter, no path of ours where it is another build's."""
    env = dict(os.environ if env is None else env)
    if python == sys.executable:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PACKAGE_DIR), env.get("PYTHONPATH"))
                                            if p)
    else:
        env.pop("PYTHONPATH", None)
    return env


def start(command, probe, env=None, cwd=None, timeout=60, prefix=()):
    """Starts `command` (after `prefix`, `prlimit ...` say) and waits until `probe()` answers
    200; returns the process."""
    env = child_env(command[0], env)
    proc = subprocess.Popen([*prefix, *command], env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if probe().status_code == 200:
                return proc
        except httpx.TransportError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit(f"{' '.join(command[2:4])} did not come up")


def start_service(*args, env=None, cwd=None, python=sys.executable, prefix=()):
    """`brenmoor run` with the service's router table and `args`, run by `python` (this
    interpreter by default) after `prefix`: (process, base URL)."""
    base = f"http://127.0.0.1:{free_port()}"
    port = base.rsplit(":", 1)[1]
    proc = start([python, "-m", "brenmoor", "run", "--host", "127.0.0.1", "--port", port,
                  "-m", "tessivar_serving.api.router.ROUTERS", "--log-level", "warning", *args],
                 lambda: httpx.get(f"{base}/orrel/1", timeout=1), env=env, cwd=cwd,
                 prefix=prefix)
    return proc, base


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
