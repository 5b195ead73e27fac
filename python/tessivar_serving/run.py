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
# How often the launcher looks whether the server's group has ended.
POLL = 0.05


def _children(pid) -> list:
    """The process ids whose parent is ``pid`` (Linux's /proc), oldest first."""
    children = []
    try:
        names = os.listdir("/proc")
    except OSError:
        return children
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue  # gone meanwhile
        if len(fields) > 1 and int(fields[1]) == pid:
            children.append(int(name))
    return sorted(children)


class Chain:
    """``uv`` and the server it starts, in a process group of their own, so that a terminal's
    Ctrl-C reaches only the launcher, which hands each press to the server itself: ``uv``
    drops a SIGINT where it has a terminal (it takes the terminal to have sent it to the
    server too) and passes it on where it has none, so that through ``uv`` the server gets a
    press not at all, or once. The server is ``uv``'s child, looked up when a signal comes.
    Once ``uv`` has ended, however it ended, the server's group is told to stop and waited
    for, so that nothing of the chain outlives the launcher or keeps its port; should the
    launcher itself die, ``uv`` is sent SIGTERM (Linux), which it hands on."""

    def __init__(self, command, cwd):
        prctl = _prctl()
        if prctl is not None:
            # A server whose ``uv`` is gone becomes the launcher's child: it can be waited for.
            prctl(PR_SET_CHILD_SUBREAPER, 1)
        self.uv = subprocess.Popen(
            command, cwd=cwd, process_group=0,
            preexec_fn=None if prctl is None
            else lambda: prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM)))
        self.server = None
        self.groups = {self.uv.pid}
        self.presses = 0

    def signal(self, signum, frame=None):
        """Hands a stop signal to the server: the first lets running requests finish, a second
        SIGINT ends it at once. A server yet to start has nothing running: its group is ended;
        so are the groups of a server already gone at a second press (what it left)."""
        if signum == signal.SIGINT:
            self.presses += 1
        server = self._server()
        if server is None or not _send(os.kill, server, signum):
            for group in self._groups():
                _send(os.killpg, group, signal.SIGKILL if self.presses > 1 else signal.SIGTERM)

    def wait(self) -> int:
        """Waits for ``uv``, then for the server's group; returns ``uv``'s status."""
        status = self.uv.wait()
        self._end_groups()
        return status

    def _server(self):
        """The server's process id once ``uv`` has started it (its child), else None."""
        if self.server is None and self.uv.poll() is None:
            children = _children(self.uv.pid)
            if children:
                self.server = children[0]
                try:
                    self.groups.add(os.getpgid(self.server))
                except OSError:
                    pass
        return self.server

    def _groups(self) -> set:
        """The chain's groups: ``uv``'s, the server's, and those of what the launcher inherited
        as its parents ended (a server whose ``uv`` was killed before it was looked up)."""
        for child in _children(os.getpid()):
            if child != self.uv.pid:
                try:
                    self.groups.add(os.getpgid(child))
                except OSError:
                    pass
        self.groups.discard(os.getpgrp())  # never the launcher's own (make's, a shell's)
        return self.groups

    def _end_groups(self):
        # A server that outlives its ``uv`` (killed, say) stops as on SIGTERM.
        left = {g for g in self._groups() if _send(os.killpg, g, signal.SIGTERM)}
        while left:
            _reap()
            left = {g for g in left if _send(os.killpg, g, 0)}
            if left:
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
