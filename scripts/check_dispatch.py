"""What the dispatch lane's settings did, in a process started as the lane starts its tests.

    NPY_DISABLE_CPU_FEATURES=... OPENBLAS_CORETYPE=Sandybridge GLIBC_TUNABLES=glibc.cpu.hwcaps=... \
        TESSIVAR_SCALAR=1 python scripts/check_dispatch.py

Prints, one line per layer, what took effect: NumPy's dispatch groups still enabled, the core
each loaded OpenBLAS runs, the glibc hwcaps in use for AVX2, FMA and AVX512F, and the variants
the core picked. Exit status 1 when a layer still runs a variant the lane meant to turn off, or
when the layer cannot tell.
"""
import ctypes
import sys
from pathlib import Path

OPENBLAS_CORE = "Sandybridge"
# glibc's feature words (sys/platform/x86.h): (cpuid leaf index, register, bit).
HWCAPS = {"AVX2": (1, 1, 5), "FMA": (0, 2, 12), "AVX512F": (1, 1, 16)}


def numpy_groups():
    from numpy._core import _multiarray_umath as umath

    groups = list(umath.__cpu_dispatch__)
    enabled = [g for g in groups if umath.__cpu_features__.get(g)]
    text = f"enabled: {' '.join(enabled) or 'none'} (dispatched: {' '.join(groups) or 'none'})"
    return text, [f"NumPy dispatch group {g} is still enabled" for g in enabled]


def openblas_cores():
    import numpy  # noqa: F401  (loads NumPy's OpenBLAS)
    import scipy.linalg  # noqa: F401  (loads SciPy's)

    paths = sorted({line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
                    if "openblas" in line.rsplit("/", 1)[-1].lower()})
    found, faults = [], []
    for path in paths:
        lib = ctypes.CDLL(path)
        names = ("openblas_get_corename", "scipy_openblas_get_corename", "scipy_openblas_get_corename64_",
                 "openblas_get_corename64_")
        corename = next((getattr(lib, n) for n in names if hasattr(lib, n)), None)
        if corename is None:
            faults.append(f"{path}: no get_corename")
            continue
        corename.restype = ctypes.c_char_p
        core = corename().decode()
        found.append(f"{core} ({Path(path).name})")
        if core.lower() != OPENBLAS_CORE.lower():
            faults.append(f"OpenBLAS {Path(path).name} runs {core}, not {OPENBLAS_CORE}")
    if not paths:
        faults.append("no OpenBLAS loaded")
    return ", ".join(found) or "none", faults


class _FeatureLeaf(ctypes.Structure):
    _fields_ = [("cpuid", ctypes.c_uint * 4), ("active", ctypes.c_uint * 4)]


def glibc_hwcaps():
    # The dynamic loader's own record of what the processor has and what glibc's variants use,
    # after GLIBC_TUNABLES (glibc 2.33 and later).
    try:
        leaf = ctypes.CDLL(None).__x86_get_cpuid_feature_leaf
    except AttributeError:
        return "unknown", ["this glibc does not report its hwcaps"]
    leaf.restype = ctypes.POINTER(_FeatureLeaf)
    found, faults = [], []
    for name, (index, register, bit) in HWCAPS.items():
        words = leaf(index).contents
        present = words.cpuid[register] >> bit & 1
        active = words.active[register] >> bit & 1
        found.append(f"{name} {'on' if active else 'off'}{'' if present else ' (not on this processor)'}")
        if active:
            faults.append(f"glibc still uses {name}")
    return ", ".join(found), faults


def core_variants():
    from tessivar import _core

    choices = _core.dispatch()
    faults = [f"the core's {family} family runs {variant}" for family, variant in choices.items()
              if variant != "default"]
    return ", ".join(f"{family} {variant}" for family, variant in choices.items()), faults


def main():
    faults = []
    for layer, check in [("NumPy", numpy_groups), ("OpenBLAS", openblas_cores), ("glibc hwcaps", glibc_hwcaps),
                         ("tessivar core", core_variants)]:
        text, found = check()
        print(f"dispatch check: {layer}: {text}", flush=True)
        faults += found
    for fault in faults:
        print(f"dispatch check: {fault}: a setting of the lane did nothing", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
