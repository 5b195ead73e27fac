// Search for the single best resonator dip of a conditioned sweep: candidates by prominence and
// curvature, a phase-slope score, relocation to the nearest smoothed minimum, depth walks up both
// flanks, acceptance, flank-angle sharpness, then spacing, one candidate per minimum and the most
// confident one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "tessivar/dip_conditioning.hpp"

namespace tessivar::dips {

// A depth walk that took no step leaves its side with no height and no raw depth, and their
// ratio undefined (Python's ZeroDivisionError "division by zero").
struct WalkWithoutStep : std::domain_error {
    using std::domain_error::domain_error;
};

// Widest stretch [left, right] around idx over which the phase is monotone in the direction its
// two neighbours give (falling when phase[idx-1] > phase[idx+1], else rising; flat steps count),
// never narrower than the neighbours themselves.
struct PhaseWindow {
    std::size_t left = 0;
    std::size_t right = 0;
};
PhaseWindow phase_window(std::span<const double> phase, std::size_t idx);

// exp(-(|angle| - 90)^2 / 800): 1 for a vertical phase line; 0 for a flat line or NaN.
double phase_slope_score(double angle);

// Strict local minimum of amp_smooth nearest to idx within [idx - half, idx + half] (the lower
// index on equal distance); none when the window has no strict minimum.
std::optional<std::size_t> nearest_minimum(std::span<const double> amp_smooth, std::size_t idx, std::size_t half);

// Depth walks from the relocated minimum up the smoothed scaled amplitude (flat steps continue,
// the first falling or NaN step stops) and the raw depth at the walks' ends seen from idx.
struct Depth {
    std::size_t left_steps = 0, right_steps = 0;
    double left_height = 0.0, right_height = 0.0;  // summed smoothed rise
    std::size_t left_end = 0, right_end = 0;       // where the walks stopped (valid with steps)
    std::size_t left_points = 0, right_points = 0; // points of the side lists from idx; 0: empty
    double left_raw = 0.0, right_raw = 0.0;        // amp_norm at the end minus amp_norm[idx]
};
Depth measure_depth(const DipCurves& c, std::size_t idx, std::size_t minimum);

// The depths over the raw amplitude's range (L, R, LO, RO) and, per side, the smaller of the
// smoothed and raw depth over the larger. Throws WalkWithoutStep for a side without a step.
struct DepthRatios {
    double L = 0.0, R = 0.0, LO = 0.0, RO = 0.0;
    double left_abs = 0.0, right_abs = 0.0;
};
DepthRatios depth_ratios(const Depth& d, double amp_height_ori);

// The two acceptance rules: a deep side with close smoothed/raw agreement, or a steep phase
// with shallower sides. `sides`: both side point lists are non-empty.
bool accept_single(const DepthRatios& r, bool sides, double smooth_ratio, double slope_norm);

// 1 / (1 + exp(-10 (ratio - 0.3))): confidence of a depth ratio.
double height_confidence(double ratio);

// Number of side points (outward from idx) the flank line is fitted to.
std::size_t flank_fit_length(std::span<const double> side_x, double sum_ratio);

// Mean of the two logistic flank confidences (gain 0.2 per degree, centre 20 degrees): a left
// flank falling towards the dip and a right flank rising away from it score high.
double flank_sharpness(double angle_left, double angle_right);

// One accepted candidate.
struct DipRecord {
    std::size_t index = 0;      // candidate index in the trimmed sweep
    double confidence = 0.0;
    double yvalue = 0.0;        // raw amplitude at the candidate
    std::size_t peakindex = 0;  // relocated minimum
};

// The reported record: records closer than int(0.01 n) samples to the last kept one dropped,
// the lowest yvalue kept per peakindex (first on ties), then the highest confidence (first on
// ties, NaN skipped). Returns its position in `records`, none when there is no record.
std::optional<std::size_t> choose_single(std::span<const DipRecord> records, std::size_t n);

// The whole search; at most one dip.
Dips detect_single_dip(const DipCurves& c, double min_sharpness = 1e-05);

}  // namespace tessivar::dips
