"""Fitting kit of the rb task package (revision C, with RB_Fit)."""

from tessivar._kit import build_kit

(MyBounds, RowToRipe, Exp_Fit, Cos_Fit, T1_Fit, T2_Fit, T2Envelope_Fit, Rabi_Fit,
 RB_Fit) = build_kit("C", __name__, with_rb=True)

del build_kit

__all__ = ["MyBounds", "RowToRipe", "Exp_Fit", "Cos_Fit", "T1_Fit", "T2_Fit",
           "T2Envelope_Fit", "Rabi_Fit", "RB_Fit"]
