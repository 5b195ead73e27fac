"""Serves as ``brenmoor run`` does, with the process's limit of threads in a test's hands:
SIGUSR1 lowers the limit (RLIMIT_NPROC) to one, so that the system refuses every new thread as
at a process limit, and SIGUSR2 puts it back. Started as
``python -c "import thread_limit; thread_limit.main()" run ...`` with this directory on the path.

The limit counts the threads of the process's real user, and binds no process that has
CAP_SYS_ADMIN or CAP_SYS_RESOURCE, nor root: run as root, the server is started with another
real user and without those capabilities (``demote``)."""
import ctypes
import os
import resource
import signal
import sys

NOBODY = 65534
PR_CAPBSET_DROP = 24
CAP_SYS_ADMIN, CAP_SYS_RESOURCE = 21, 24


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    signal.signal(signal.SIGUSR1,
                  lambda *_: resource.setrlimit(resource.RLIMIT_NPROC, (1, hard)))
    signal.signal(signal.SIGUSR2,
                  lambda *_: resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard)))
    from brenmoor.cli import main as serve
    sys.argv[0] = "brenmoor"
    sys.exit(serve())


def demote():
    """In a child before it runs the server (``preexec_fn``): a real user other than root, the
    two capabilities dropped from what the server's program may have; files are still opened
    as root."""
    if os.getuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in (CAP_SYS_ADMIN, CAP_SYS_RESOURCE):
        if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            return  # left as it is: ``binds`` tells
    os.setresuid(NOBODY, 0, 0)


def binds(pid):
    """Whether the limit can bind the process: its real user is not root."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Uid:"):
                return line.split()[1] != "0"
    return False


def threads_limited(pid):
    """Whether the process's limit of threads is the one SIGUSR1 sets."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max processes"):
                return line.split()[2] == "1"
    return False
