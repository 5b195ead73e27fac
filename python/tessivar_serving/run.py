"""Launcher: starts the serving framework through ``uv`` with the service's defaults.

    python -m tessivar_serving.run [--host H] [--port P] [-m package.module.ROUTERS] ...

Every option the operator gives is passed on; "--host 0.0.0.0", "--port 9001" and
"-m tessivar_serving.api.router.ROUTERS" are added for the ones not given. The
launcher ends with the exit status of the server.
"""
import os
import shutil
import signal
import subprocess
import sys

DEFAULTS = (
    (("--host",), "--host", "0.0.0.0"),
    (("--port",), "--port", "9001"),
    (("-m", "--module"), "-m", "tessivar_serving.api.router.ROUTERS"),
)


def find_uv() -> str:
    """Path of the ``uv`` executable: beside a packaged build first, then on PATH."""
    candidates = [
        os.path.join(os.path.dirname(sys.executable), "uv.dist", "uv"),
        os.path.join(sys.prefix, "uv.dist", "uv"),
    ]
    on_path = shutil.which("uv")
    if on_path:
        candidates.append(on_path)
    for candidate in candidates:
        if candidate and os.path.isfile(candidate):
            return candidate
    raise RuntimeError("uv executable not found! Packaged failed.")


def _given(args, words):
    """Whether an option is among ``args``, alone ("--port") or joined to its value
    ("--port=8000"; "-mpkg.mod.T" for the short form)."""
    for arg in args:
        for word in words:
            if arg == word or arg.startswith(word + "="):
                return True
            if not word.startswith("--") and len(arg) > len(word) and arg.startswith(word) \
                    and not arg.startswith("--"):
                return True
    return False


def build_command(uv: str, args) -> list:
    command = [uv, "run", "brenmoor", "run", *args]
    for words, option, value in DEFAULTS:
        if not _given(args, words):
            command += [option, value]
    return command


def _death_signal():
    """A function for the child's side of the fork that has the child sent SIGTERM when the
    launcher dies (Linux), or None; resolved before the fork."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    PR_SET_PDEATHSIG = 1
    return lambda: prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM))


def start(command, cwd):
    """Starts the server's chain in a process group of its own. A terminal's Ctrl-C goes to
    the whole foreground group, and ``uv`` hands every SIGINT it gets on to the server: a
    server in the terminal's group would take one key press as two and cut its running
    requests as for a second Ctrl-C. Out of that group the server gets each press once, from
    the launcher through ``uv``; and since signals to the launcher's group no longer reach
    it, ``uv`` is sent SIGTERM (which it hands on) when the launcher dies."""
    return subprocess.Popen(command, cwd=cwd, process_group=0, preexec_fn=_death_signal())


def main() -> int:
    uv = find_uv()
    command = build_command(uv, sys.argv[1:])
    RUN_DIR = os.path.abspath(os.getcwd())
    print("Starting tessivar server with: " + " ".join(command), flush=True)
    print(f"Run folder: {RUN_DIR}", flush=True)
    child = start(command, RUN_DIR)

    def forward(signum, frame):
        child.send_signal(signum)

    # Ctrl-C (once: a first lets running requests finish, a second ends the server) and a
    # SIGTERM sent to the launcher are handed on, so the server never outlives it.
    signal.signal(signal.SIGINT, forward)
    signal.signal(signal.SIGTERM, forward)
    status = child.wait()
    # A child ended by a signal reports it the way a shell does.
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
