// Common maximum of several cosine-like curves measured over one axis: each curve is smoothed,
// fitted with the kit's cosine, scored by R²; the valid curves' smoothed sum gives the candidate,
// which stands when every valid fit has a maximum within a quarter period of it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tessivar::pulse {

// Gaussian smoothing of a curve before its fit: none when sigma <= 0. `integer_output` keeps
// an integer curve integer (truncated toward zero), as the filter does for integer input.
struct Smoothing {
    double sigma = 1.5;
    bool integer_output = false;
};

// One curve's cosine fit A*cos(2*pi*freq*x + phase) + C.
struct CurveFit {
    bool success = false;             // the refinement's success flag
    std::array<double, 4> params{};   // A, C, freq, phase
    double r2 = 0.0;                  // against the raw curve
    std::vector<double> y_fit;        // fitted cosine at x
    std::vector<double> y_filt;       // smoothed curve (a copy of the raw one without smoothing)
};

// Smooths y (errors of the smoothing propagate), fits the cosine to the smoothed curve and
// scores it against y (R², 0 when SS_tot <= 1e-12); any failure of the fit, model or score gives nullopt.
std::optional<CurveFit> fit_curve(std::span<const double> x, std::span<const double> y,
                                  const Smoothing& smoothing);

struct CommonPeakSettings {
    Smoothing smoothing;
    double r2_threshold = 0.5;
    std::vector<double> weights;      // per-curve confidence weights; used when one per curve
    double dist_penalty_k = 4.0;
};

struct CommonPeak {
    bool found = false;
    double position = 0.0;            // a sample of x
    double confidence = 0.0;          // in [0, 1] (NaN passes through)
};

// The common maximum of the rows of `curves` (rows x len(x), row-major), each fitted on its own.
CommonPeak find_common_peak(std::span<const double> x, std::span<const double> curves,
                            std::size_t rows, const CommonPeakSettings& settings);

// The decision on already fitted curves (nullopt = a fit that failed): candidate, agreement test
// and confidence.
CommonPeak judge_common_peak(std::span<const double> x,
                             const std::vector<std::optional<CurveFit>>& fits,
                             const CommonPeakSettings& settings);

}  // namespace tessivar::pulse
