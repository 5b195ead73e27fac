"""An interactive shell in a pseudo-terminal, for the tests of what a key press does: a command
typed there runs as the terminal's foreground job, and Ctrl-C written to the terminal has the
kernel signal that job's process group, as a press of the key does."""
import fcntl
import os
import pty
import signal
import subprocess
import termios
import threading
import time
from pathlib import Path

CTRL_C = b"\x03"


def session_processes(session):
    """The processes of ``session`` (its leader aside) that have not ended: ``{pid: command}``."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == session:
            continue
        try:
            fields = (entry / "stat").read_text().rpartition(")")[2].split()
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            found[int(entry.name)] = command.strip()
    return found


def end_session(session):
    """Kills what still runs in ``session``: the processes a failed test left behind."""
    for pid in session_processes(session):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_until(done, within, what):
    """Polls ``done`` until it holds; fails after ``within`` seconds, saying ``what``."""
    deadline = time.monotonic() + within
    while not (result := done()):
        assert time.monotonic() < deadline, what() if callable(what) else what
        time.sleep(0.05)
    return result


def _controlling_terminal():
    # In the child, after its new session began: standard input becomes its terminal.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """``bash -i`` on a new pseudo-terminal, as the leader of a new session, in ``cwd`` with
    ``env``; everything it writes is kept (``output``)."""

    def __init__(self, cwd, env):
        self.master, follower = pty.openpty()
        try:
            self.shell = subprocess.Popen(
                ["bash", "--norc", "--noprofile", "-i"], stdin=follower, stdout=follower,
                stderr=follower, cwd=cwd, env={**env, "PS1": "$ ", "TERM": "dumb"},
                start_new_session=True, preexec_fn=_controlling_terminal)
        finally:
            os.close(follower)
        self.written = bytearray()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.written += data

    def output(self):
        return self.written.decode(errors="replace")

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def press_ctrl_c(self):
        os.write(self.master, CTRL_C)

    def processes(self):
        """What runs in the terminal's session, the shell aside."""
        return session_processes(self.shell.pid)

    def close(self):
        end_session(self.shell.pid)
        self.shell.kill()
        self.shell.wait()
        os.close(self.master)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
