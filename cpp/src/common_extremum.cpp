/*
 * Decides whether several curves sampled over the same x share a maximum, and with what
 * confidence. Each curve is optionally smoothed and fitted with a cosine; the smoothed samples of
 * the good fits are summed, and the largest sum gives the candidate position. Every good fit must
 * then have a maximum of its own close to that position, otherwise no peak is reported. The
 * confidence is a weighted sum of the r2 values, reduced by distance.
 */
#include "tessivar/common_extremum.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

#include "tessivar/fit_cos.hpp"
#include "tessivar/smoothing.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::pulse {

namespace {

constexpr double kMinFreq = 1e-8;

std::vector<double> smoothed(std::span<const double> y, const Smoothing& s) {
    // A zero, negative or NaN sigma returns the samples as they are, without the truncation below.
    if (!(s.sigma > 0)) return {y.begin(), y.end()};
    std::vector<double> out = tessivar::gaussian_filter(y, s.sigma);
    if (s.integer_output) {
        for (double& v : out) v = std::trunc(v);
    }
    return out;
}

// Per-curve weights: the given ones scaled to sum 1 when there is one per curve (and their sum
// is not zero, which would leave no usable weights), equal weights otherwise.
std::vector<double> curve_weights(const std::vector<double>& given, std::size_t n) {
    if (given.size() == n) {
        const double total = tessivar::sum(given);
        if (total != 0) {
            std::vector<double> w(n);
            for (std::size_t i = 0; i < n; ++i) w[i] = given[i] / total;
            return w;
        }
    }
    return std::vector<double>(n, 1.0 / static_cast<double>(n));
}

// Distance of the fitted maximum nearest to `pos`, for A*cos(2*pi*f*x + phi) + C.
double nearest_maximum_distance(const CurveFit& fit, double pos) {
    const double A = fit.params[0], f = fit.params[2], phi = fit.params[3];
    const double two_pi = 2 * std::numbers::pi;
    // A negative amplitude has its maxima half a period away. With A = -1, f = 0.5, phi = 0 and
    // pos = 2.6, shift is 0.5, k is 0.8 rounded to 1, and the maximum at 3 gives a distance of
    // 0.4. The division needs a nonzero f, which the caller ensures.
    const double phase_offset = A >= 0 ? 0.0 : std::numbers::pi;
    const double shift = (phase_offset - phi) / two_pi;
    const double k = std::nearbyint(pos * f - shift);  // halves to even
    const double theory_x = (k + shift) / f;
    return std::abs(theory_x - pos);
}

}  // namespace

std::optional<CurveFit> fit_curve(std::span<const double> x, std::span<const double> y,
                                  const Smoothing& smoothing) {
    CurveFit fit;
    fit.y_filt = smoothed(y, smoothing);
    try {
        const OptimizeResult res = kit::fit_cos(x, fit.y_filt, std::nullopt);
        kit::check_unpack(res.x.size(), 4);
        std::copy(res.x.begin(), res.x.end(), fit.params.begin());
        fit.success = res.success;
        fit.y_fit.resize(x.size());
        kit::cos_model(x, res.x, fit.y_fit);
        // Scored against the raw samples although the cosine was fitted to the smoothed ones, so
        // noise lowers r2.
        fit.r2 = r_squared(y, fit.y_fit, 1e-12);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return fit;
}

CommonPeak judge_common_peak(std::span<const double> x,
                             const std::vector<std::optional<CurveFit>>& fits,
                             const CommonPeakSettings& settings) {
    std::vector<const CurveFit*> valid;
    for (const auto& fit : fits) {
        if (fit && fit->success && fit->r2 >= settings.r2_threshold) valid.push_back(&*fit);
    }
    if (valid.size() < 2) return {};

    std::vector<double> total(valid.front()->y_filt);
    for (std::size_t v = 1; v < valid.size(); ++v) {
        const auto& y = valid[v]->y_filt;
        if (y.size() != total.size()) {
            throw std::invalid_argument("operands could not be broadcast together");
        }
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += y[i];
    }
    const double peak_pos = x[argmax(total)];

    double f_max = -1;
    for (const CurveFit* fit : valid) {
        if (fit->params[2] > kMinFreq) f_max = std::max(f_max, fit->params[2]);
    }
    if (f_max < 0) return {};
    // A quarter period of the fastest curve: f_max = 0.5 allows a distance of 0.5 in units of x.
    const double threshold_dist = 1.0 / (4.0 * f_max);

    bool all_valid = true;
    std::vector<double> dist_factors;
    for (const CurveFit* fit : valid) {
        if (fit->params[2] <= kMinFreq) {
            // A nearly constant fit has no usable maximum, so a single one rejects the common
            // peak.
            all_valid = false;
            dist_factors.push_back(1.0);
            continue;
        }
        const double dist = nearest_maximum_distance(*fit, peak_pos);
        if (dist > threshold_dist) all_valid = false;
        // The distance in periods of the fastest curve, at most about 0.25 for an accepted peak; a
        // dist_penalty_k of 4 then at worst halves the share of a curve.
        const double norm_dist = dist / (1.0 / f_max);
        dist_factors.push_back(1.0 / (1.0 + settings.dist_penalty_k * norm_dist));
    }
    if (!all_valid) return {};

    // The weights cover failed fits too: with three equal weights, one failed fit and r2 = 0.9 for
    // the other two, the confidence cannot pass 0.6.
    const std::vector<double> weights = curve_weights(settings.weights, fits.size());
    double conf = 0.0;
    std::size_t v = 0;
    for (std::size_t i = 0; i < fits.size(); ++i) {
        if (!fits[i]) continue;  // a failed fit contributes nothing
        // valid points into fits in the same order, so one running index pairs each good fit with
        // its factor. Fits that missed the r2 threshold still add their r2, with factor 1.
        const bool is_valid = v < valid.size() && valid[v] == &*fits[i];
        const double d = is_valid ? dist_factors[v++] : 1.0;
        conf += fits[i]->r2 * weights[i] * d;
    }
    if (!std::isnan(conf)) conf = std::clamp(conf, 0.0, 1.0);
    return {true, peak_pos, conf};
}

CommonPeak find_common_peak(std::span<const double> x, std::span<const double> curves,
                            std::size_t rows, const CommonPeakSettings& settings) {
    if (rows == 0) return {};
    const std::size_t n = curves.size() / rows;
    std::vector<std::optional<CurveFit>> fits;
    fits.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        fits.push_back(fit_curve(x, curves.subspan(r * n, n), settings.smoothing));
    }
    return judge_common_peak(x, fits, settings);
}

}  // namespace tessivar::pulse
