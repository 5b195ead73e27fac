"""Fitting kit of the t1 task package (revision C)."""

from tessivar._kit import Revision, bind_kit

(MyBounds, RowToRipe, Exp_Fit, Cos_Fit, T1_Fit, T2_Fit, T2Envelope_Fit,
 Rabi_Fit) = bind_kit(__name__, Revision.C)

del Revision, bind_kit

__all__ = ["MyBounds", "RowToRipe", "Exp_Fit", "Cos_Fit", "T1_Fit", "T2_Fit",
           "T2Envelope_Fit", "Rabi_Fit"]
