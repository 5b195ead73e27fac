// Conditioning of a resonator transmission sweep (frequency, amplitude, phase) before the dip
// searches: phase preparation, flat-edge trimming, min-max scaling and the curvature-adaptive
// low-pass smoothers of the single-dip and multi-dip detectors.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "tessivar/peaks.hpp"

namespace tessivar::dips {

// A phase without any finite sample cannot be conditioned.
struct NoFinitePhase : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Measured phase made ready for the search: the finite samples unwrapped (numpy.unwrap at its
// defaults), the non-finite samples then filled by linear interpolation between their finite
// neighbours in the unwrapped phase (ends continue the line through the two nearest finite
// samples, or take the value of a single one), and the least-squares
// line over the sample positions removed. Throws
// NoFinitePhase when no sample is finite (an empty phase included).
std::vector<double> condition_phase(std::span<const double> phi);

// Kept samples [start, stop) of the edge trim; start is the number of samples cut at the front.
struct Trim {
    std::size_t start = 0;
    std::size_t stop = 0;
};

// Cuts a run of exactly equal values of y at either end of the sweep when the run has at least
// max(int(n * threshold_ratio), 1) equal steps (the whole run goes, its last sample included).
// When nothing would remain, nothing is cut. An empty y gives {0, 0}. A NaN or infinite ratio
// throws std::invalid_argument.
Trim edge_trim(std::span<const double> y, double threshold_ratio);

// Curvature |v''| / (1 + v'^2)^1.5 with unit-spacing numpy.gradient for v' and v''.
std::vector<double> curvature(std::span<const double> v);

// Indices of the dips of v that find_peaks(-v, prominence=std(v)/10) reports, ascending.
std::vector<Index> prominent_dips(std::span<const double> v);

// Butterworth order-4 low-pass at `cutoff` (fraction of Nyquist) run forwards and backwards;
// a row of at most `pad_to` samples is first extended with its last sample to `pad_to` samples
// and the result cut back to its length.
std::vector<double> lowpass(std::span<const double> y, double cutoff, std::size_t pad_to = 16);

// `passes` runs of a `window`-point mean over the row extended by reflection (numpy.pad
// "reflect") by window // 2 samples at each end, keeping the fully overlapping positions.
std::vector<double> moving_average(std::span<const double> y, std::size_t window, int passes);

// Every index 1 <= i <= n - 2 whose value is strictly below both neighbours, ascending.
std::vector<std::size_t> strict_minima(std::span<const double> a);

enum class Curve { amplitude, phase };

// Smoother of the single-dip detector: two low-pass passes whose cutoffs follow the number of
// sharp dips, first of `stats` (the scaled curve), then of the first smoothed result; each
// filter is followed by a three-pass 3-point mean. `n_x` is the sweep length the first-pass
// ratio divides by.
std::vector<double> smooth_single(std::span<const double> y, std::span<const double> stats, std::size_t n_x,
                                  Curve curve);

// Smoother of the multi-dip detector: one low-pass whose cutoff follows the density of sharp
// maxima of `stats`, without a moving mean.
std::vector<double> smooth_multi(std::span<const double> y, std::span<const double> stats, std::size_t n_x);

// What the dip searches read of a conditioned sweep; every curve has the trimmed length.
struct DipCurves {
    std::span<const double> x_norm, amp, amp_norm, amp_smooth, amp_smooth_norm, phi_norm, phi_smooth_norm;
};

// Dips found by a search: indices into the trimmed sweep and their confidences, in report order.
struct Dips {
    std::vector<std::size_t> index;
    std::vector<double> confidence;
};

// A conditioned sweep: the trimmed float64 curves and everything derived from them, all of the
// trimmed length and sharing its indices.
struct Sweep {
    Trim trim;
    std::vector<double> x, amp, phi;
    std::vector<double> amp_norm, phi_norm, x_norm;
    std::vector<double> amp_smooth, phi_smooth;
    std::vector<double> amp_smooth_norm, phi_smooth_norm;

    DipCurves curves() const;
};

// Single-dip conditioning: trim ratio 0.1, smoothed curves on the scale of the raw curves.
Sweep condition_single(std::span<const double> x, std::span<const double> amp, std::span<const double> phi);
// Multi-dip conditioning: trim ratio 0.01, smoothed curves scaled by their own range.
Sweep condition_multi(std::span<const double> x, std::span<const double> amp, std::span<const double> phi);

// Slope of the least-squares straight line through (x, y), as numpy.polyfit(x, y, 1)[0]: closed
// form for a well-spread finite x, the general solver otherwise (so a NaN x raises LinAlgError).
double line_slope(std::span<const double> x, std::span<const double> y);

// Inclination in degrees of a line of the given slope, numpy.degrees(numpy.arctan(slope)).
double angle_deg(double slope);

}  // namespace tessivar::dips
