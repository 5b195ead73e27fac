"""Memory settings of a server process.

Every request allocates and frees answers and log lines of a few megabytes. With glibc's
defaults such blocks go back to the system as soon as they are freed (mapped apart, or trimmed
off the top of the heap), so the next request touches fresh pages and pays a page fault for
each. The heap settings here keep freed blocks below a few tens of megabytes for reuse.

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
# Free memory at the top of a heap beyond this is given back.
TRIM_THRESHOLD = 64 << 20


def keep_freed_memory() -> bool:
    """Applies the settings in this process; False where the C library has no such settings."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    return bool(mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD)) and bool(mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD))


# New containers between two collections of the youngest generation.
YOUNG_THRESHOLD = 20_000


def collect_less_often() -> None:
    """Raises the young-generation threshold of the cyclic garbage collector in this process;
    the older generations keep theirs, and a threshold of 0 (collection off) stays."""
    young, older, oldest = gc.get_threshold()
    if young:
        gc.set_threshold(max(YOUNG_THRESHOLD, young), older, oldest)
