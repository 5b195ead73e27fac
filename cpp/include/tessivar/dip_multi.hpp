// Search for every credible resonator dip of a conditioned sweep: candidates by prominence and
// smoothed curvature, the steepest two-sample phase step near each, relocation to a smoothed
// minimum, rise counts, acceptance, flank sharpness, then one dip per phase step and per minimum.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tessivar/dip_conditioning.hpp"

namespace tessivar::dips {

// 1 / (1 + exp(-2 (|angle| - 87.5))): score of a phase step of the given inclination.
double phase_step_score(double angle);

// The best-scoring two-sample phase step (pairs start, start + 1 with start + 2 <= n - 1) for
// start in [idx - 3, idx + 3]; the first on equal scores, a NaN score never best. score -1 and
// left = right = -1 when no pair was scored.
struct PhaseStep {
    double score = -1.0;
    Index left = -1, right = -1;
    double angle = -1.0;
};
PhaseStep steepest_phase_step(std::span<const double> x_norm, std::span<const double> phi_norm, std::size_t idx);

// Whether the smoothed phase over the step's samples leans within 10 degrees of the step.
bool smoothed_phase_agrees(std::span<const double> x_norm, std::span<const double> phi_smooth_norm,
                           const PhaseStep& step);

// The rightmost strict local minimum of amp_smooth within [idx - 5, idx + 5]; none without one.
std::optional<std::size_t> rightmost_minimum(std::span<const double> amp_smooth, std::size_t idx);

// Points the flank line is fitted to, of a flank of k points: ceil(k / 2) above 5, else k.
std::size_t multi_fit_length(std::size_t k);

// Acceptance: both flanks hold points, the phase score is above 0.1, the range ratio at least 0.4.
bool accept_multi(std::size_t left_points, std::size_t right_points, double score, double range_ratio);

// The larger of the two logistic flank confidences (gain 0.2 per degree, centre 35 degrees).
double flank_sharpness_multi(double angle_left, double angle_right);

// One accepted candidate.
struct MultiRecord {
    std::size_t index = 0;  // candidate index in the trimmed sweep
    double confidence = 0.0;
    double yvalue = 0.0;    // raw amplitude at the candidate
    Index phy_left = -1, phy_right = -1;
    std::size_t peakindex = 0;  // relocated minimum
};

// Positions in `records` of the reported dips: the lowest yvalue per (phy_left, phy_right) in
// ascending key order, then of those the lowest per peakindex in ascending peakindex (the first
// in that order on ties; NaN passed over).
std::vector<std::size_t> dedupe_multi(std::span<const MultiRecord> records);

// The whole search; any number of dips, in ascending relocated minimum.
Dips detect_multi_dip(const DipCurves& c, double min_sharpness = 0.0001);

}  // namespace tessivar::dips
