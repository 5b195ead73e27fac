"""Fitting kit of the rb task package (revision C, with RB_Fit)."""

from tessivar._kit import Revision, bind_kit

(MyBounds, RowToRipe, Exp_Fit, Cos_Fit, T1_Fit, T2_Fit, T2Envelope_Fit, Rabi_Fit,
 RB_Fit) = bind_kit(__name__, Revision.C, with_rb=True)

del Revision, bind_kit

__all__ = ["MyBounds", "RowToRipe", "Exp_Fit", "Cos_Fit", "T1_Fit", "T2_Fit",
           "T2Envelope_Fit", "Rabi_Fit", "RB_Fit"]
