"""Common maximum of several cosine-like curves of each qubit, and its confidence."""

from tessivar.task._common_peak import build_peak_detector

from .optimize import Cos_Fit

PeakDetector = build_peak_detector(Cos_Fit, __name__)

del build_peak_detector
