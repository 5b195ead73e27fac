// First maximum of a Rabi-like curve: a cosine fitted to the smoothed curve, its first maximum
// inside the sampled range, and a confidence from R², the baseline ratio and a start penalty.
#pragma once

#include <span>

namespace tessivar::pulse {

struct FirstPeakSettings {
    double sigma = 2.0;
    bool apply_filter = true;         // smooth with sigma (when sigma > 0)
    double r2_threshold = 0.5;
    double cos_weight = 0.6;          // weight of R²; the baseline ratio gets the rest
};

struct FirstPeak {
    bool has_peak = false;
    double confidence = 0.0;          // R² alone when there is no peak
    double position = 0.0;
    double amplitude = 0.0;           // C + |A|
    double r2 = 0.0;
    double baseline_ratio = 0.0;
    double start_penalty = 0.0;
};

// Rise of the fitted peak above the higher of its neighbouring valleys, as a fraction of its
// rise above the lower one, in [0, 1]; 0 for an index outside y_fit or a flat neighbourhood.
double baseline_ratio(std::span<const double> y_fit, long peak_idx, double A);

// The peak reading of a fitted cosine params = [A, C, W, phi] against the raw curve amp.
FirstPeak judge_first_peak(std::span<const double> x, std::span<const double> amp,
                           std::span<const double> params, const FirstPeakSettings& settings);

// Smooths amp, fits the cosine and reads its peak: the first maximum at or after x[0] of the fitted cosine (a negative frequency read as the
// mirrored phase), reported when it lies in [x[0], x[-1]] and the fit is good and not degenerate.
// Errors of the fit propagate.
FirstPeak detect_first_peak(std::span<const double> x, std::span<const double> amp,
                            const FirstPeakSettings& settings);

}  // namespace tessivar::pulse
