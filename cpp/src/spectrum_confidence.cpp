// Width- and SNR-based confidence of spectrum peaks. The clamps and extrema follow Python's
// min/max (the first argument wins unless the second compares beyond it), so a NaN score ends
// where the scoring rules put it rather than where std::min would.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "tessivar/array_ops.hpp"
#include "tessivar/spectrum_peaks.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::spectrum {

namespace {

double py_min(double a, double b) { return b < a ? b : a; }
double py_max(double a, double b) { return b > a ? b : a; }
double clamp01(double c) { return py_max(0.0, py_min(1.0, c)); }

double py_max_of(std::span<const double> v) {
    double m = v[0];
    for (double e : v.subspan(1)) m = py_max(m, e);
    return m;
}
double py_min_of(std::span<const double> v) {
    double m = v[0];
    for (double e : v.subspan(1)) m = py_min(m, e);
    return m;
}

struct Noise {
    double mean, std;
};

// Samples away from every peak window p-5 ... p+4: kept up to their 95th percentile, their mean
// and interquartile range / 1.5 (1 when the range is not positive).
Noise noise_level(std::span<const double> amp, std::span<const Index> peaks) {
    const auto n = static_cast<Index>(amp.size());
    std::vector<bool> in_peak(amp.size(), false);
    for (Index p : peaks)
        for (Index i = std::max<Index>(0, p - 5); i < std::min(n, p + 5); ++i) in_peak[static_cast<std::size_t>(i)] = true;
    std::vector<double> noise;
    for (std::size_t i = 0; i < amp.size(); ++i)
        if (!in_peak[i]) noise.push_back(amp[i]);
    if (noise.empty()) noise.push_back(0.0);
    const double cut = percentile(noise, 95.0);
    std::erase_if(noise, [cut](double v) { return !(v <= cut); });
    if (noise.empty()) throw std::domain_error("曲线噪声水平无法估计：峰区之外的振幅含 NaN 或无穷大");
    const std::array<double, 2> q{25.0, 75.0};
    std::array<double, 2> quartiles{};
    std::vector<double> scratch;
    percentile(noise, q, quartiles, scratch);
    const double iqr = quartiles[1] - quartiles[0];
    return {mean(noise), iqr > 0 ? iqr / 1.5 : 1.0};
}

struct PeakMeasures {
    std::vector<double> half_widths, mean_cut_widths, heights, snrs, snr_levels, height_levels;
};

// x at a walk's end, read as Python reads x[i] (a step back past the start reads from the end).
double x_at(std::span<const double> x, Index i) {
    const Index j = i < 0 ? i + static_cast<Index>(x.size()) : i;
    if (j < 0 || j >= static_cast<Index>(x.size()))
        throw std::out_of_range("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                std::to_string(x.size()));
    return x[static_cast<std::size_t>(j)];
}

double snr_level(double snr) {
    if (snr <= 0) return 0.1;
    if (snr < 1) return 0.3;
    if (snr < 2) return 0.5;
    if (snr < 3) return 0.8;
    return 1.0;
}

void measure_peak(std::span<const double> x, std::span<const double> amp, Index p, Noise noise, PeakMeasures& m) {
    const auto last = static_cast<Index>(amp.size()) - 1;
    auto y = [&](Index i) { return amp[static_cast<std::size_t>(i)]; };
    const double a = y(p), half = 0.5 * a;
    Index l = p, r = p;
    while (l > 0 && y(l) >= half) --l;
    while (r < last && y(r) >= half) ++r;
    m.half_widths.push_back(x_at(x, r) - x_at(x, l));

    l = p, r = p;
    while (l > 0 && y(l) >= noise.mean) --l;
    if (l > 0 && y(l) < noise.mean) ++l;
    while (r < last && y(r) >= noise.mean) ++r;
    if (r < last && y(r) < noise.mean) --r;
    m.mean_cut_widths.push_back(std::abs(x_at(x, r) - x_at(x, l)));

    const double h = a - noise.mean;
    const double snr = noise.std != 0 ? h / noise.std : 0.0;
    m.heights.push_back(h);
    m.snrs.push_back(snr);
    m.snr_levels.push_back(snr_level(snr));
    m.height_levels.push_back(py_max(0.0, h));
}

std::vector<double> normalize_widths(std::span<const double> w) {
    if (w.empty()) return {};
    const double lo = py_min_of(w), hi = py_max_of(w);
    std::vector<double> out(w.size(), 0.5);
    if (lo == hi) return out;
    for (std::size_t i = 0; i < w.size(); ++i) out[i] = (w[i] - lo) / (hi - lo);
    return out;
}

std::vector<double> normalize_heights(std::span<const double> h) {
    std::vector<double> out(h.size(), 0.0);
    if (h.empty()) return out;
    const double top = py_max_of(h);
    if (top == 0) return out;
    for (std::size_t i = 0; i < h.size(); ++i) out[i] = h[i] / top;
    return out;
}

// Own score of each peak from its width, height and SNR, damped for a low SNR.
std::vector<double> own_scores(const PeakMeasures& m) {
    const std::vector<double> ws = normalize_widths(m.half_widths), hs = normalize_heights(m.height_levels);
    std::vector<double> c(ws.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double s = m.snr_levels[i];
        double v = 0.3 * ws[i] + 0.2 * hs[i] + 0.5 * s;
        if (s < 0.5) v *= 0.8;
        v = clamp01(v);
        const double snr = m.snrs[i];
        if (snr < 3) v = py_max(0.0, v * (snr < 1 ? 0.4 : snr < 2 ? 0.55 : 0.7));
        c[i] = v;
    }
    return c;
}

// Peaks that are neither the tallest nor the widest (half-height) lose by their mean ratio.
void non_maximum_penalty(const PeakMeasures& m, std::vector<double>& c) {
    const double max_h = py_max_of(m.heights), max_w = py_max_of(m.half_widths);
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (m.heights[i] == max_h || m.half_widths[i] == max_w) continue;
        const double hr = max_h > 0 ? m.heights[i] / max_h : 0.0;
        const double wr = max_w > 0 ? m.half_widths[i] / max_w : 0.0;
        c[i] = py_max(0.0, c[i] * (1 - 0.5 * (1 - (hr + wr) / 2)));
    }
}

// Each peak of positive height loses `step` per rival (the factor floored at 0). The rivals of
// peak i are the other peaks whose height h passes `rival(h, H_i)`; the test holds on one run
// of the ascending heights (its rounding is monotone in h), so the run is found by bisection
// and a curve with hundreds of candidates costs k log k instead of k^2.
template <class Rival>
void rival_penalty(std::span<const double> h, std::vector<double>& c, double step, Rival rival) {
    std::vector<double> sorted;
    for (double v : h)
        if (!std::isnan(v)) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double hi = h[i];
        if (!(hi > 0)) continue;
        const auto mid = std::lower_bound(sorted.begin(), sorted.end(), hi);
        const auto first = std::partition_point(sorted.begin(), mid, [&](double v) { return !rival(v, hi); });
        const auto last = std::partition_point(mid, sorted.end(), [&](double v) { return rival(v, hi); });
        const auto others = static_cast<std::size_t>(last - first) - 1;  // peak i itself is in the run
        if (others >= 1) c[i] = py_max(0.0, c[i] * (1 - py_min(step * static_cast<double>(others), 1.0)));
    }
}

// A clearly dominant tallest peak is rewarded; a curve without one is damped as a whole.
void dominance(std::span<const double> h, std::vector<double>& c) {
    std::vector<std::size_t> order(h.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return h[a] > h[b]; });
    const double h1 = h[order[0]], h2 = h[order[1]];
    double reward = 1.0;
    if (!(h2 > 0)) {
        reward = 1.3;
    } else {
        const double ratio = h1 / h2;
        if (ratio > 3.0) {
            reward = 1.05 + py_min(0.1 * (ratio - 3.0) / 2.0, 0.45);
        } else if (ratio < 2.0) {
            const double base = 0.5 + (ratio - 1.0) * 0.5;
            double third = 1.0;
            if (h.size() >= 3 && h[order[2]] >= 0.75 * h2) third = py_max(0.0, py_min(1.0, 1.7 - h[order[2]] / h2));
            for (double& v : c) v = py_max(0.0, v * (base * third));
        }
    }
    if (reward > 1.0) c[order[0]] = py_min(1.0, c[order[0]] * reward);
}

void height_weighting(std::span<const double> h, std::vector<double>& c) {
    const double top = py_max_of(h);
    if (!(top > 0)) return;
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = clamp01(c[i] * (0.3 + 0.7 * (h[i] / top)));
}

}  // namespace

WidthConfidence width_confidence(std::span<const double> x, std::span<const double> amp,
                                 std::span<const Index> peaks) {
    if (peaks.empty()) return {};
    for (Index p : peaks)
        if (p < 0 || static_cast<std::size_t>(p) >= amp.size())
            throw std::out_of_range("index " + std::to_string(p) + " is out of bounds for axis 0 with size " +
                                    std::to_string(amp.size()));
    const Noise noise = noise_level(amp, peaks);
    PeakMeasures m;
    for (Index p : peaks) measure_peak(x, amp, p, noise, m);
    std::vector<double> c = own_scores(m);
    const std::size_t k = c.size();
    if (k > 1) non_maximum_penalty(m, c);
    if (k >= 2)
        rival_penalty(m.heights, c, 0.15, [](double hj, double hi) { return std::abs(hj - hi) <= 0.3 * hi; });
    if (k >= 4) rival_penalty(m.heights, c, 0.1, [](double hj, double hi) { return hj >= 0.8 * hi; });
    if (k >= 2) {
        dominance(m.heights, c);
        height_weighting(m.heights, c);
    }
    return {std::move(c), std::move(m.mean_cut_widths)};
}

}  // namespace tessivar::spectrum
