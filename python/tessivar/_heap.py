"""Giving the free pages of the heap back to the system after a file that held much memory.

A server keeps freed blocks of up to tens of megabytes for reuse (``brenmoor.memory``), so
after files that held gigabytes the process would keep them, free, where the memory budget no
longer counts them. ``trim_then`` has the heap trimmed on a thread of its own before it lets
the caller go on. A trim costs more than its call: whatever it gives back, the next files touch
afresh, a page fault per page. So the heap is trimmed only where what it keeps free matters:

- what it keeps free is the resident memory grown since the last trim beyond what the files'
  charges grew (the files' charges stand for what they hold); below KEEP_FREE it is left, but
  for the next rule;
- where what the files hold and what it keeps free of theirs pass PRESSED_SHARE of the
  process's budget, the budget would lend memory the process still has, free: the heap is
  trimmed at once, and the memory of the files that asked is room for others only then;
- where it keeps far more free than the files hold, past LARGE_FREE (after a burst of large
  files), it is trimmed at once;
- else at most once every TRIM_INTERVAL seconds, the caller let go at once: under steady
  traffic the free blocks are what the next files reuse, and after a burst they are given back
  within moments.

Where no thread can be started (the process at its limit of threads), the caller goes on at
once untrimmed, and the trim is owed to the next ask that finds a thread.
"""
import ctypes
import os
import sys
import threading
import time
import traceback

# Free memory at the top of a heap beyond this is given back as it is freed (the server's
# setting): a file that held more may leave free blocks amid others.
TRIM_THRESHOLD = 16 << 20
# Free memory the heap may keep: what a trim would give back below this costs more to fault in
# again than it is worth.
KEEP_FREE = 2 * TRIM_THRESHOLD
# Free memory the heap keeps that has it trimmed at once, where that is this many times what
# the files hold: the memory of a burst of large files, once they have ended.
LARGE_FREE = 256 << 20
FAR_MORE = 2
# Share of the process's budget the heap may keep free beyond what the budget counts. What the
# files that ask hold may all be free once they give it back: where what the files hold and
# the heap keeps free of theirs passes this share, the heap is trimmed first.
PRESSED_SHARE = 0.125
# Seconds between two trims, at least, where the budget is not pressed.
TRIM_INTERVAL = 5.0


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


# What the files hold and the most they may hold together (or None): set by the budget that
# counts them (``count_files_with``), so that this module needs none of its own.
_files_hold = lambda: (0, None)  # noqa: E731


def count_files_with(files_hold):
    """``files_hold()`` gives the bytes the files hold and the most they may hold together."""
    global _files_hold
    _files_hold = files_hold


class _Trimmer:
    """The asks waiting for a trim, and the thread that serves them."""

    def __init__(self):
        self.asked = threading.Condition(threading.Lock())
        self.waiting = []  # what to call once the next trim is done (or found needless)
        self.thread = None  # set once it has started
        self.owed = False  # a trim was asked where no thread could run it
        self.since = None  # (resident, held) after the last trim
        self.last = None  # when the last trim ended
        self.put_off = False  # a trim is due once TRIM_INTERVAL has passed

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
                    if not self.put_off:
                        self.asked.wait()
                        continue
                    left = self.last + TRIM_INTERVAL - time.monotonic()
                    if left <= 0:
                        break
                    self.asked.wait(left)
                served = self.waiting[:]
                self.waiting.clear()
                owed, self.owed = self.owed, False
            trimmed = False
            try:
                # What the files served hold is room for others once a trim the budget needs
                # is done; a trim that only what they held calls for comes after.
                if owed or self.now():
                    _malloc_trim(0)
                    trimmed = True
                self.let_go(served)
                served = None
                if not trimmed and self.now():
                    _malloc_trim(0)
                    trimmed = True
            except Exception:  # this thread serves every later ask: it goes on
                traceback.print_exc()
                self.since, self.put_off = None, False
            finally:
                if served:
                    self.let_go(served)
                served = None
            if trimmed:
                self.trimmed()

    @staticmethod
    def let_go(served):
        for done in served:
            try:
                done()
            except Exception:  # the others are still called
                traceback.print_exc()

    def trimmed(self):
        # Measured once the files served have given their memory back.
        try:
            self.since = (_private_resident(), _files_hold()[0])
        except Exception:
            traceback.print_exc()
            self.since = None
        self.last = time.monotonic()
        self.put_off = False

    def now(self):
        """Whether the heap is to be trimmed now; where it is only to be within TRIM_INTERVAL,
        the trim is put off."""
        resident = _private_resident()
        held, limit = _files_hold()
        self.put_off = False
        if self.since is None or resident is None or self.since[0] is None:
            return True
        # What the files hold and what the heap keeps free of theirs: the resident memory
        # beyond what the process held apart from its files at the last trim.
        files = resident - (self.since[0] - self.since[1])
        if limit is not None and files > PRESSED_SHARE * limit:
            return True
        free = files - held
        if free <= KEEP_FREE:
            return False
        if free > max(FAR_MORE * held, LARGE_FREE):
            return True
        if time.monotonic() - self.last >= TRIM_INTERVAL:
            return True
        self.put_off = True
        return False


_trimmer = _Trimmer()


def trim_then(done) -> bool:
    """Calls ``done()`` once, on the trimming thread, once the heap is trimmed where it is to be
    now (see above), else as soon as that is known; asks that come while a trim runs are served
    together after it. Where the C library cannot trim, or no thread can be started for the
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
