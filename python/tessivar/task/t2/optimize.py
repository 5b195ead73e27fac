"""Fitting kit of the t2 task package (revision B)."""

from tessivar._kit import build_kit

(MyBounds, RowToRipe, Exp_Fit, Cos_Fit, T1_Fit, T2_Fit, T2Envelope_Fit,
 Rabi_Fit) = build_kit("B", __name__)

del build_kit

__all__ = ["MyBounds", "RowToRipe", "Exp_Fit", "Cos_Fit", "T1_Fit", "T2_Fit",
           "T2Envelope_Fit", "Rabi_Fit"]
