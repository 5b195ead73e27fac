"""The stubs of the compiled core type what a script does with its results: mypy passes a
small script over the core's main functions (arrays of a known dtype, records as
dict[str, Any], tuples with their item types) and flags a misuse of them."""

import subprocess
import sys
import textwrap

import pytest

from conftest import PACKAGE_DIR

pytest.importorskip("mypy")

SCRIPT = textwrap.dedent("""\
    from typing import Any, assert_type

    import numpy as np
    from numpy.typing import NDArray

    from tessivar._core import arrays, kit, pulse, readout, signal, smoothing

    x = np.linspace(0.0, 1.0, 64)
    b, a = signal.butter_lowpass(4, 0.2)
    assert_type(signal.filtfilt(b, a, x), NDArray[np.float64])
    top = float(signal.filtfilt(b, a, x).max())
    assert_type(signal.rfft(x), NDArray[np.complex128])
    assert_type(signal.hilbert(x), NDArray[np.complex128])
    assert_type(signal.detrend(x), NDArray[np.float64])
    assert_type(arrays.percentile(x, 50.0), float | NDArray[np.float64])
    assert_type(pulse.drag_crossings(x, 1 - x, x), dict[str, Any])
    shots = x.astype(np.complex128)
    score, info = readout.analyse(shots, shots + 1j)
    assert_type(score, float)
    assert_type(info, dict[str, Any])
    fit = pulse.fit_curve(x, np.cos(x), 1.0, False)
    r2 = fit["r2"] if fit is not None else 0.0
    dense_x, dense_y = kit.interpolate(x, x, 4)
    assert_type(dense_y, NDArray[np.float64])
    smoothed = smoothing.gaussian_filter(np.ones((4, 4)), 1.0)
    found, position, confidence = pulse.common_peak(x, np.ones((3, 64)), 1.0, False, 0.5, None, 4.0)
    assert_type(found, bool)
    """)
MISUSE = "signal.filtfilt(b, a, x).no_such_attribute\n"


def mypy(tmp_path, script):
    path = tmp_path / "uses_core.py"
    path.write_text(script)
    env = {"MYPYPATH": str(PACKAGE_DIR)} if "site-packages" not in str(PACKAGE_DIR) else {}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", sys.executable, "--follow-imports=silent",
         "--cache-dir", str(tmp_path / "cache"), str(path)],
        capture_output=True, text=True, cwd=tmp_path, env={**env, "PATH": "/usr/bin:/bin"})


def test_script_over_the_core_type_checks(tmp_path):
    clean = mypy(tmp_path, SCRIPT)
    assert clean.returncode == 0, clean.stdout + clean.stderr
    flagged = mypy(tmp_path, SCRIPT + MISUSE)
    assert flagged.returncode == 1 and "no_such_attribute" in flagged.stdout, flagged.stdout
