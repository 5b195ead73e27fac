"""Memory settings of a server process.

Every request allocates and frees answers and log lines of a few megabytes. With glibc's
defaults such blocks go back to the system as soon as they are freed (mapped apart, or trimmed
off the top of the heap), so the next request touches fresh pages and pays a page fault for
each. The heap settings here keep freed blocks below a few tens of megabytes for reuse.
That keeps, as well, what a large upload's analysis freed (hundreds of thousands of blocks of a
few hundred kilobytes, gigabytes in all): the analysis gives those pages back itself
(``tessivar._heap``).

A request also makes thousands of lists (a 100-qubit answer holds hundreds of them, its record
as many again). With Python's default of a young-generation collection every 700 new
containers, several collections run during each request and walk those lists while they are
still alive; reference counting frees them right after. Collecting less often finds the same
garbage for less work.
"""
import ctypes
import gc
import sys

# mallopt parameters, from glibc's malloc.h.
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3

# Blocks above this size are still mapped apart and go back to the system when freed.
MMAP_THRESHOLD = 32 << 20
# Free memory at the top of a heap beyond this is given back. A thread's heap is 64 MB at most
# and only the top of the main one is trimmed on demand: what stays at the top of each thread's
# heap is below this, for each thread that once analysed a large file (at 64 MB, a thread's
# heap was never trimmed, and kept gigabytes across the file threads).
TRIM_THRESHOLD = 16 << 20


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


def keep_freed_memory() -> bool:
    """Applies the settings in this process; False where the C library has no such settings."""
    mallopt = _c_function("mallopt", (ctypes.c_int, ctypes.c_int))
    if mallopt is None:
        return False
    return bool(mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD)) and bool(mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD))


# New containers between two collections of the youngest generation.
YOUNG_THRESHOLD = 20_000


def collect_less_often() -> None:
    """Raises the young-generation threshold of the cyclic garbage collector in this process;
    the older generations keep theirs, and a threshold of 0 (collection off) stays."""
    young, older, oldest = gc.get_threshold()
    if young:
        gc.set_threshold(max(YOUNG_THRESHOLD, young), older, oldest)
