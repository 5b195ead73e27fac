"""Threshold discriminator of single-shot readout clouds."""

from tessivar._core import readout as _readout

from .complexclassify import _cloud


def _public(info):
    return {
        "threshold": info["threshold"],
        "phi": info["phi"],
        "signal": [info["signal0"], info["signal1"]],
        "idle": [info["idle0"], info["idle1"]],
        "center": info["center"],
        "params": info["params"],
        "std": info["std"],
        "cdf": info["cdf"],
        "fidelity": info["fidelity"],
        "assignment": info["assignment"],
    }


def get_threshold_info(s0, s1):
    """Threshold information of the state-0 shots ``s0`` and state-1 shots ``s1``.

    Algorithm: the centres c0 and c1 are the means of the two clouds; the frame is turned by
    ``phi`` = angle(c1 - c0), so a shot z sits at u = z·e^(-j·phi) and state 1 lies at larger
    Re u than state 0. The real part of u is the shot's position along the discrimination axis
    ("signal"), the imaginary part its position across it ("idle"). Each cloud gets a Gaussian
    fit along and across the axis (sample mean and standard deviation with divisor N) and a
    two-dimensional Gaussian fit whose principal axes give its ellipse. The threshold is the
    position t on the axis that maximises the assignment fidelity
    F(t) = (P(0|0) + P(1|1)) / 2 = (Φ0(t) + 1 - Φ1(t)) / 2 of the two along-axis Gaussians
    (Φk their distribution functions): the point between the centres where the two densities
    meet, or the midpoint when the fits are degenerate. A shot at or below the threshold reads 0.

    Returns a mapping:
        "threshold", "phi": floats (NumPy scalars);
        "signal", "idle": [state-0 array, state-1 array] of positions along / across the axis;
        "center": complex array [c0, c1] in the IQ plane;
        "params": 2 × 7 array. Columns 0-1: centres of clouds 0 and 1 in the frame (row 0 along,
            row 1 across); columns 2-3: their half-widths along their own major axis (row 0) and
            minor axis (row 1), one standard deviation; columns 4-5: their widths along (row 0)
            and across (row 1) the discrimination axis; column 6: the angle of the major axis
            within the frame, of cloud 0 in row 0 and of cloud 1 in row 1;
        "std": 2 × 2 array, row 0 the along-axis and row 1 the across-axis widths of clouds 0, 1;
        "cdf": 4 × 201 array (x, a, b, c): positions x spanning all shots, the fractions a and b
            of state-0 and state-1 shots at or below x, and the fidelity c = (1 + a - b) / 2
            that a threshold at x gives on the shots;
        "fidelity": F at the threshold;
        "assignment": measured [[P(0|0), P(1|0)], [P(0|1), P(1|1)]] at the threshold.

    Raises ValueError for a cloud of fewer than 2 shots.
    """
    return _public(_readout.threshold_info(_cloud(s0), _cloud(s1)))


def analyse_shots(s0, s1):
    """(separation score, threshold information) of one qubit, computed in one core call."""
    score, info = _readout.analyse(_cloud(s0), _cloud(s1))
    return score, _public(info)
