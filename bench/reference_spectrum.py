"""Spectroscopy and single-shot analyses the NumPy/SciPy way: the reference of the task bench.

The code is the oracle of the test suite (tests/spectrum_reference.py); this module offers it
to the bench under the bench's naming.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from spectrum_reference import (  # noqa: E402,F401
    ampd, detect, separation_score, singleshot_record, spectrum_record, threshold_info)
