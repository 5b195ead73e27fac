"""Giving the free pages of the heap back to the system after a file that held much memory.

A server keeps freed blocks of up to tens of megabytes for reuse (``brenmoor.memory``), so
after files that held gigabytes the process would keep them, free, where the memory budget no
longer counts them. ``trim_then`` has the heap trimmed on a thread of its own before it lets
the caller go on. A trim costs more than its call: whatever it gives back, the next files touch
afresh, a page fault per page. So the heap is trimmed only when what it keeps free is far more
than what the files hold: the resident memory that has grown since the last trim beyond what the
files' charges grew. Under steady traffic the heap's free blocks are what the next files reuse,
and it is left alone; after a burst, once the files that held the memory have ended, it is
trimmed.

Where no thread can be started (the process at its limit of threads), the caller goes on at
once untrimmed, and the trim is owed to the next ask that finds a thread.
"""
import ctypes
import os
import sys
import threading
import traceback

# Free memory at the top of a heap beyond this is given back as it is freed (the server's
# setting): a file that held more may leave free blocks amid others.
TRIM_THRESHOLD = 16 << 20
# Free memory the heap may keep however little the files hold: what a trim would give back
# below this costs more to fault in again than it is worth.
KEEP_FREE = 2 * TRIM_THRESHOLD
# The heap is trimmed once what it keeps free passes this share of what the files hold.
KEEP_FREE_SHARE = 0.5


def _c_function(name, argtypes):
    """The C library's function ``name`` taking ``argtypes`` and giving an int; None off Linux
    or where the library has none."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        function = getattr(ctypes.CDLL(None), name)
    except (OSError, AttributeError):
        return None
    function.argtypes = argtypes
    function.restype = ctypes.c_int
    return function


# glibc's malloc_trim(pad): the free pages of every heap go back to the system. ctypes lets go
# of the GIL for the call.
_malloc_trim = _c_function("malloc_trim", (ctypes.c_size_t,))
_PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def _private_resident():
    """Resident bytes of this process not backed by a file (a mapped upload is backed by its
    spooled file), or None where /proc does not tell."""
    try:
        with open("/proc/self/statm", "rb") as statm:
            fields = statm.read().split()
        return (int(fields[1]) - int(fields[2])) * _PAGE
    except (OSError, IndexError, ValueError):
        return None


def _files_hold():
    from . import _process_budget  # the budget trims through this module
    return _process_budget.held()


class _Trimmer:
    """The asks waiting for a trim, and the thread that serves them."""

    def __init__(self):
        self.asked = threading.Condition(threading.Lock())
        self.waiting = []  # what to call once the next trim is done (or found needless)
        self.thread = None  # set once it has started
        self.owed = False  # a trim was asked where no thread could run it
        self.since = None  # (resident, held) after the last trim

    def ask(self, done):
        with self.asked:
            if self.thread is None:
                thread = threading.Thread(target=self.serve, name="tessivar-heap-trim",
                                          daemon=True)
                try:
                    thread.start()
                except RuntimeError:  # no thread can be started now: owed to the next ask
                    self.owed = True
                    thread = None
                self.thread = thread
            if self.thread is not None:
                self.waiting.append(done)
                self.asked.notify()
                return True
        done()
        return False

    def serve(self):
        while True:
            with self.asked:
                while not self.waiting:
                    self.asked.wait()
                served = self.waiting[:]
                self.waiting.clear()
                owed, self.owed = self.owed, False
            try:
                if owed or self.keeps_too_much():
                    _malloc_trim(0)
                    self.since = (_private_resident(), _files_hold())
            except Exception:  # this thread serves every later ask: it goes on
                traceback.print_exc()
                self.since = None
            finally:
                for done in served:
                    try:
                        done()
                    except Exception:  # the others are still called
                        traceback.print_exc()
                served = None

    def keeps_too_much(self):
        """Whether the heap keeps far more free than the files hold: the resident memory grown
        since the last trim, less what the files' charges grew by."""
        resident, held = _private_resident(), _files_hold()
        if self.since is None or resident is None or self.since[0] is None:
            return True
        free = (resident - self.since[0]) - (held - self.since[1])
        return free > max(KEEP_FREE, KEEP_FREE_SHARE * held)


_trimmer = _Trimmer()


def trim_then(done) -> bool:
    """Has the heap trimmed where it keeps far more free than the files hold, then calls
    ``done()``, once, on the trimming thread; asks that come while a trim runs are served
    together by the next. Where the C library cannot trim, or no thread can be started for the
    trim, calls ``done()`` at once and gives False."""
    if _malloc_trim is None:
        done()
        return False
    return _trimmer.ask(done)


def _after_fork_in_child():
    global _trimmer
    _trimmer = _Trimmer()  # the trimming thread is not in the child


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
