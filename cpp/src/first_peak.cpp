#include "tessivar/first_peak.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tessivar/fit_cos.hpp"
#include "tessivar/smoothing.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::pulse {

namespace {

// The lowest sample of the monotone descent from the peak towards one side, or the peak
// value when the descent cannot start; the edge sample itself never counts.
double left_base(std::span<const double> y, long peak_idx, double top) {
    double base = top;
    long i = peak_idx - 1;
    while (i > 0 && y[i] <= y[i + 1]) {
        base = std::min(base, y[i]);
        --i;
    }
    if (i > 0 && y[i] > y[i + 1]) base = std::min(base, y[i]);
    return base;
}

double right_base(std::span<const double> y, long peak_idx, double top) {
    const long last = static_cast<long>(y.size()) - 1;
    double base = top;
    long i = peak_idx + 1;
    while (i < last && y[i] <= y[i - 1]) {
        base = std::min(base, y[i]);
        ++i;
    }
    if (i < last && y[i] > y[i - 1]) base = std::min(base, y[i]);
    return base;
}

// The rise from the first fitted sample to the peak as a share of the swing 2|A|, applied only
// when the fitted curve does not rise at its first step.
double start_penalty(std::span<const double> y_pred, std::size_t peak_idx, double A) {
    if (y_pred.size() < 2 || y_pred[1] > y_pred[0]) return 1.0;
    const double penalty =
        std::abs(A) > 1e-8 ? (y_pred[peak_idx] - y_pred[0]) / (2 * std::abs(A)) : 0.0;
    return std::isnan(penalty) ? penalty : std::clamp(penalty, 0.0, 1.0);
}

// Floor modulo as Python's %, so the result has the sign of the period.
double floor_mod(double a, double period) {
    double m = std::fmod(a, period);
    if (m != 0 && ((period < 0) != (m < 0))) m += period;
    return m;
}

}  // namespace

double baseline_ratio(std::span<const double> y_fit, long peak_idx, double A) {
    if (peak_idx < 0 || peak_idx >= static_cast<long>(y_fit.size())) return 0.0;
    const double peak_value = y_fit[peak_idx];
    const double top = A < 0 ? std::max(peak_value, amax(y_fit)) : peak_value;
    const double lb = left_base(y_fit, peak_idx, top);
    const double rb = right_base(y_fit, peak_idx, top);
    const double numerator = top - std::max(lb, rb);
    const double denominator = top - std::min(lb, rb);
    if (!(denominator > 1e-8)) return 0.0;
    return std::clamp(numerator / denominator, 0.0, 1.0);
}

FirstPeak judge_first_peak(std::span<const double> x, std::span<const double> amp,
                           std::span<const double> params, const FirstPeakSettings& settings) {
    kit::check_unpack(params.size(), 4);
    double A = params[0], W = params[2], phi = params[3];
    const double C = params[1];
    std::vector<double> y_pred(x.size());
    kit::cos_model(x, params, y_pred);
    const double r2 = r_squared(amp, y_pred);

    FirstPeak out;
    out.confidence = r2;
    // cos(-u) = cos(u): a negative frequency is the mirrored phase at the positive frequency.
    if (W < 0) {
        W = -W;
        phi = -phi;
    }
    if (r2 < settings.r2_threshold || std::abs(A) < 1e-8 || W <= 1e-10) return out;

    const double two_pi = 2 * std::numbers::pi;
    const double peak_phase = A > 0 ? -phi : -phi + std::numbers::pi;
    const double period = 1.0 / W;
    // The first maximum at or after x[0], whatever period the fitted phase pointed into.
    const double t0 = x[0] + floor_mod(peak_phase / (two_pi * W) - x[0], period);
    if (t0 < x[0] || t0 > x[x.size() - 1]) return out;

    std::vector<double> distance(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) distance[i] = std::abs(x[i] - t0);
    const std::size_t peak_idx = argmin(distance);
    out.baseline_ratio = baseline_ratio(y_pred, static_cast<long>(peak_idx), A);
    out.start_penalty = start_penalty(y_pred, peak_idx, A);
    const double combined =
        settings.cos_weight * r2 + (1 - settings.cos_weight) * out.baseline_ratio;
    out.has_peak = true;
    out.position = t0;
    out.amplitude = C + std::abs(A);
    out.confidence = combined * out.start_penalty;
    out.r2 = r2;
    return out;
}

FirstPeak detect_first_peak(std::span<const double> x, std::span<const double> amp,
                            const FirstPeakSettings& settings) {
    std::vector<double> processed(amp.begin(), amp.end());
    if (settings.apply_filter && settings.sigma > 0) {
        processed = tessivar::gaussian_filter(amp, settings.sigma);
    }
    const OptimizeResult res = kit::fit_cos(x, processed, std::nullopt);
    return judge_first_peak(x, amp, res.x, settings);
}

}  // namespace tessivar::pulse
