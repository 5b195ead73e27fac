// Single-shot readout of one qubit: how far apart the state-0 and state-1 clouds of IQ points
// lie (Mahalanobis separation score) and the threshold discriminator between them.
#pragma once

#include <array>
#include <complex>
#include <span>
#include <vector>

namespace tessivar::readout {

using cplx = std::complex<double>;

// 1 - exp(-d / 5) with d the Mahalanobis distance of the two cloud means under the mean of the
// two clouds' covariances (numpy.cov of the real and imaginary rows, each cloud weighing alike).
// Clamped to [0, 1] with NaN kept (NaN shots give NaN). Throws std::invalid_argument for a cloud
// of fewer than 2 shots and LinAlgError("Singular matrix") for an exactly singular pooled
// covariance (two purely real clouds, for instance).
double separation_score(std::span<const cplx> s0, std::span<const cplx> s1);

// Gaussian fit of one cloud in the discrimination frame (frame point u lies at u e^{j phi}).
struct CloudFit {
    double along_mean = 0, across_mean = 0;  // centre in the frame
    double along_std = 0, across_std = 0;    // maximum-likelihood widths of the projections
    double major = 0, minor = 0;             // standard deviations along the cloud's own axes
    double angle = 0;                        // of the major axis within the frame, in (-pi/2, pi/2]
};

// The threshold discriminator. The frame is turned by phi, the angle of the line from the
// state-0 centre to the state-1 centre, so state 1 lies at larger positions along it; each
// projected cloud gets a Gaussian along and across that axis, and the threshold is the point on
// the axis that maximises the assignment fidelity (P(0|0) + P(1|1)) / 2 of the two Gaussians:
// the crossing of the two weighted densities between the centres, or the midpoint when the
// Gaussians are degenerate.
struct ThresholdInfo {
    double threshold = 0, phi = 0;
    std::vector<double> signal0, signal1;  // positions along the axis, shot by shot
    std::vector<double> idle0, idle1;      // positions across it
    cplx center0{}, center1{};             // cloud means in the IQ plane
    CloudFit fit0, fit1;
    double fidelity = 0;                   // of the Gaussians at the threshold
    std::array<double, 4> assignment{};    // measured P(0|0), P(1|0), P(0|1), P(1|1) at the threshold
    // Threshold scan over the span of all positions: x, the fraction of state-0 and of state-1
    // shots at or below x, and the assignment fidelity a threshold at x gives on the shots.
    std::vector<double> cdf_x, cdf0, cdf1, cdf_fidelity;
};

inline constexpr std::size_t kCdfPoints = 201;

// Throws std::invalid_argument for a cloud of fewer than 2 shots.
ThresholdInfo threshold_info(std::span<const cplx> s0, std::span<const cplx> s1);

// One qubit's whole readout analysis: the score first (its errors come first), then the
// threshold information.
struct ShotAnalysis {
    double score;
    ThresholdInfo info;
};
ShotAnalysis analyse(std::span<const cplx> s0, std::span<const cplx> s1);

}  // namespace tessivar::readout
