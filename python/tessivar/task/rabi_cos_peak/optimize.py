"""Fitting kit of the rabi_cos_peak task package (revision A)."""

from tessivar._kit import Revision, bind_kit

(MyBounds, RowToRipe, Exp_Fit, Cos_Fit, T1_Fit, T2_Fit, T2Envelope_Fit,
 Rabi_Fit) = bind_kit(__name__, Revision.A)

del Revision, bind_kit

__all__ = ["MyBounds", "RowToRipe", "Exp_Fit", "Cos_Fit", "T1_Fit", "T2_Fit",
           "T2Envelope_Fit", "Rabi_Fit"]
