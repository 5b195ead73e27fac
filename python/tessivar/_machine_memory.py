"""The memory this process may use at most, as the machine and its limits tell it."""
import functools
import os
import resource

# Limits of the process's control group, version 2 then version 1; a bound beyond any
# machine's memory means none.
_CGROUP_LIMITS = ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")


def _physical():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None


def _cgroup():
    for path in _CGROUP_LIMITS:
        try:
            with open(path) as limit:
                text = limit.read().strip()
        except OSError:
            continue
        if text.isdigit():
            return int(text)
    return None


def _address_space():
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    return None if soft == resource.RLIM_INFINITY else soft


@functools.cache
def available_bytes():
    """The least of the machine's physical memory, the control group's limit and the address
    space limit, those that are set, as they were first asked; None where none is known."""
    known = [n for n in (_physical(), _cgroup(), _address_space()) if n]
    return min(known) if known else None
