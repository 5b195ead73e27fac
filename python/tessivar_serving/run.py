"""Launcher: starts the serving framework through ``uv`` with the service's defaults.

    python -m tessivar_serving.run [--host H] [--port P] [-m package.module.ROUTERS] ...

Every option the operator gives is passed on; "--host 0.0.0.0", "--port 9001" and
"-m tessivar_serving.api.router.ROUTERS" are added for the ones not given. The
launcher ends with the exit status of the server.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time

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


def _prctl():
    """Linux's prctl, or None elsewhere; resolved before any fork."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# The server (``brenmoor run``) writes its process id to the descriptor this variable names.
SERVER_PID_FD = "BRENMOOR_PID_FD"
# How often the launcher looks whether what it waits for has ended.
POLL = 0.05


class Chain:
    """``uv`` and the server it starts, in a process group of their own, so that a terminal's
    Ctrl-C reaches only the launcher, which hands each press to the server itself: ``uv``
    drops a SIGINT where it has a terminal (it takes the terminal to have sent it to the
    server too) and passes it on where it has none, so that through ``uv`` the server gets a
    press not at all, or once. The server tells its process id through a pipe. Once ``uv``
    has ended, however it ended, the server's group is told to stop and waited for, so that
    nothing of the chain outlives the launcher or keeps its port; should the launcher itself
    die, ``uv`` is sent SIGTERM (Linux), which it hands on."""

    def __init__(self, command, cwd):
        prctl = _prctl()
        if prctl is not None:
            # A server whose ``uv`` is gone becomes the launcher's child: it can be waited for.
            prctl(PR_SET_CHILD_SUBREAPER, 1)
        reader, writer = os.pipe()
        env = dict(os.environ, **{SERVER_PID_FD: str(writer)})
        try:
            self.uv = subprocess.Popen(
                command, cwd=cwd, env=env, pass_fds=(writer,), process_group=0,
                preexec_fn=None if prctl is None
                else lambda: prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM)))
        finally:
            os.close(writer)
        self.reader = reader
        self.server = None
        self.group = self.uv.pid
        self.presses = 0

    def signal(self, signum, frame=None):
        """Hands a stop signal to the server: the first lets running requests finish, a second
        SIGINT ends it at once. A server yet to tell its id has nothing running: its group is
        ended; so is the group of a server already gone at a second press (what it left)."""
        if signum == signal.SIGINT:
            self.presses += 1
        if self.server is None or not _send(os.kill, self.server, signum):
            _send(os.killpg, self.group,
                  signal.SIGKILL if self.presses > 1 else signal.SIGTERM)

    def wait(self) -> int:
        """Waits for ``uv``, then for the server's group; returns ``uv``'s status."""
        told = False
        while not told and self.uv.poll() is None:
            if select.select([self.reader], [], [], POLL)[0]:
                told = self._read_server()
        status = self.uv.wait()
        os.close(self.reader)
        self._end_group()
        return status

    def _read_server(self) -> bool:
        """Reads the server's id from the pipe; False while it may still come."""
        text = os.read(self.reader, 64)
        if not text:  # every writer closed: uv ends without a server
            return True
        try:
            pid = int(text.split()[0])
            group = os.getpgid(pid)
        except (ValueError, IndexError, OSError):  # a server already gone
            return True
        self.server, self.group = pid, group
        return True

    def _end_group(self):
        # A server that outlives its ``uv`` (killed, say) stops as on SIGTERM.
        if not _send(os.killpg, self.group, signal.SIGTERM):
            return
        while True:
            _reap()
            if not _send(os.killpg, self.group, 0):
                return
            time.sleep(POLL)


def _send(kill, target, signum) -> bool:
    """Sends ``signum`` with ``kill``; False where nothing is left to receive it."""
    try:
        kill(target, signum)
        return True
    except ProcessLookupError:
        return False


def _reap():
    """Collects the processes the launcher inherited as their parents ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main() -> int:
    uv = find_uv()
    command = build_command(uv, sys.argv[1:])
    RUN_DIR = os.path.abspath(os.getcwd())
    print("Starting tessivar server with: " + " ".join(command), flush=True)
    print(f"Run folder: {RUN_DIR}", flush=True)
    chain = Chain(command, RUN_DIR)
    # Ctrl-C (once: a first lets running requests finish, a second ends the server) and a
    # SIGTERM sent to the launcher go to the server, so that it never outlives the launcher.
    signal.signal(signal.SIGINT, chain.signal)
    signal.signal(signal.SIGTERM, chain.signal)
    status = chain.wait()
    # A child ended by a signal reports it the way a shell does.
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
