#include "tessivar/dip_conditioning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "tessivar/array_ops.hpp"
#include "tessivar/cancel.hpp"
#include "tessivar/filter.hpp"
#include "tessivar/polynomial.hpp"
#include "tessivar/smoothing.hpp"
#include "tessivar/spectral.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::dips {

namespace {

constexpr double kSharpCandidate = 0.0001;  // curvature a candidate must exceed to count as sharp
constexpr int kFilterOrder = 4;

// The samples of `v` at the positions where `known` is false, linearly interpolated over the
// sample positions between the nearest known neighbours. The ends continue the line through the
// two nearest known samples: a phase with cable delay keeps its slope there, where a constant
// would leave a kink the dip search reads as a dip. With one known sample the ends take its
// value. At least one position must be known.
std::vector<double> fill_gaps(std::vector<double> v, const std::vector<char>& known) {
    const std::size_t n = v.size();
    std::size_t first = n, second = n, last = n, before_last = n;  // n while not seen
    for (std::size_t i = 0; i < n; ++i) {
        if (!known[i]) continue;
        if (first == n) first = i;
        else if (second == n) second = i;
        if (last != n && i > last + 1) {
            const double slope = (v[i] - v[last]) / static_cast<double>(i - last);
            for (std::size_t j = last + 1; j < i; ++j) v[j] = slope * static_cast<double>(j - last) + v[last];
        }
        before_last = last;
        last = i;
    }
    const auto extend = [&](std::size_t from, std::size_t to, std::size_t begin, std::size_t end) {
        const double slope = to == n ? 0.0 : (v[to] - v[from]) / (static_cast<double>(to) - static_cast<double>(from));
        for (std::size_t j = begin; j < end; ++j)
            v[j] = v[from] + slope * (static_cast<double>(j) - static_cast<double>(from));
    };
    extend(first, second, 0, first);
    extend(last, before_last, last + 1, n);
    return v;
}

// numpy.unwrap of the finite samples alone, put back in their places: a missing sample next to
// a wrap must not leave a false 2*pi step. The non-finite samples are left as they are.
std::vector<double> unwrap_finite(std::span<const double> phi, const std::vector<char>& finite) {
    std::vector<double> kept;
    kept.reserve(phi.size());
    for (std::size_t i = 0; i < phi.size(); ++i)
        if (finite[i]) kept.push_back(phi[i]);
    const std::vector<double> unwrapped = unwrap(kept);
    std::vector<double> out(phi.begin(), phi.end());
    for (std::size_t i = 0, k = 0; i < phi.size(); ++i)
        if (finite[i]) out[i] = unwrapped[k++];
    return out;
}

// Peaks of `signed_curve` whose prominence reaches spread / 10; none when the spread is NaN.
std::vector<Index> prominent_peaks(std::span<const double> signed_curve, double spread) {
    CancelPoll{}();
    const double least = spread / 10.0;
    if (std::isnan(least)) return {};
    FindPeaksOptions options;
    options.prominence = Bounds{least, std::nullopt};
    return find_peaks(signed_curve, options).peaks;
}

std::size_t count_sharp(std::span<const double> curvature_row, std::span<const Index> peaks) {
    std::size_t count = 0;
    for (Index p : peaks)
        if (curvature_row[static_cast<std::size_t>(p)] > kSharpCandidate) ++count;
    return count;
}

// Number of sharp prominent dips of v.
std::size_t sharp_dips(std::span<const double> v) {
    const std::vector<double> curv = curvature(v);
    const std::vector<Index> peaks = prominent_dips(v);
    return count_sharp(curv, peaks);
}

void check_lengths(std::span<const double> x, std::span<const double> amp, std::span<const double> phi) {
    if (x.size() != amp.size() || x.size() != phi.size())
        throw std::invalid_argument("x, amp and phi must have the same length");
}

// Trims the three curves as the amplitude says and scales them to [0, 1].
Sweep trimmed_and_scaled(std::span<const double> x, std::span<const double> amp, std::span<const double> phi,
                         double threshold_ratio) {
    check_lengths(x, amp, phi);
    Sweep s;
    s.trim = edge_trim(amp, threshold_ratio);
    const auto cut = [&](std::span<const double> v) {
        return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(s.trim.start),
                                   v.begin() + static_cast<std::ptrdiff_t>(s.trim.stop));
    };
    s.x = cut(x);
    s.amp = cut(amp);
    s.phi = cut(phi);
    s.amp_norm = minmax_scale(s.amp);
    s.phi_norm = minmax_scale(s.phi);
    s.x_norm = minmax_scale(s.x);
    return s;
}

}  // namespace

std::vector<double> condition_phase(std::span<const double> phi) {
    std::vector<char> finite(phi.size());
    std::transform(phi.begin(), phi.end(), finite.begin(), [](double v) { return std::isfinite(v); });
    if (std::find(finite.begin(), finite.end(), 1) == finite.end())
        throw NoFinitePhase("相位数据中没有有限值，无法分析");
    std::vector<double> unwrapped = fill_gaps(unwrap_finite(phi, finite), finite);
    // Unwrapping huge finite values can still overflow; such samples count as 0.
    nan_to_num(std::span<double>(unwrapped), 0.0, 0.0, 0.0);
    return detrend(unwrapped, "linear");
}

Trim edge_trim(std::span<const double> y, double threshold_ratio) {
    if (!std::isfinite(threshold_ratio))
        throw std::invalid_argument("threshold_ratio 必须是有限数，收到 " + std::to_string(threshold_ratio));
    const std::size_t n = y.size();
    if (n == 0) return {0, 0};
    // Compared as a double: a huge ratio keeps both runs instead of overflowing the cast.
    const double threshold = std::max(std::trunc(static_cast<double>(n) * threshold_ratio), 1.0);
    long start = 0;
    long end = static_cast<long>(n) - 1;
    if (n > 1) {
        std::size_t lead = n - 1;  // equal steps at the front
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (!(y[i + 1] == y[i])) { lead = i; break; }
        std::size_t tail = n - 1;  // equal steps at the back
        for (std::size_t j = 0; j + 1 < n; ++j)
            if (!(y[n - 1 - j] == y[n - 2 - j])) { tail = j; break; }
        if (static_cast<double>(lead) >= threshold) start = static_cast<long>(lead) + 1;
        if (static_cast<double>(tail) >= threshold) end = static_cast<long>(n) - static_cast<long>(tail) - 2;
    }
    const long last = static_cast<long>(n) - 1;
    start = std::clamp(start, 0L, last);
    end = std::clamp(end, 0L, last);
    if (start <= end) return {static_cast<std::size_t>(start), static_cast<std::size_t>(end) + 1};
    return {0, n};
}

std::vector<double> curvature(std::span<const double> v) {
    CancelPoll{}();  // each stage of the conditioning is a pass over the whole sweep
    const std::vector<double> dv = gradient(v);
    const std::vector<double> d2v = gradient(dv);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::abs(d2v[i]) / std::pow(1.0 + dv[i] * dv[i], 1.5);
    return out;
}

std::vector<Index> prominent_dips(std::span<const double> v) {
    std::vector<double> negated(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) negated[i] = -v[i];
    return prominent_peaks(negated, std_dev(v));
}

std::vector<double> lowpass(std::span<const double> y, double cutoff, std::size_t pad_to) {
    if (y.empty()) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
    CancelPoll{}();
    const TransferFunction tf = butter_lowpass(kFilterOrder, cutoff);
    if (y.size() > pad_to) return filtfilt(tf.b, tf.a, y);
    std::vector<double> padded(y.begin(), y.end());
    padded.resize(pad_to, y.back());
    std::vector<double> out = filtfilt(tf.b, tf.a, padded);
    out.resize(y.size());
    return out;
}

std::vector<double> moving_average(std::span<const double> y, std::size_t window, int passes) {
    const std::vector<double> weights(window, 1.0 / static_cast<double>(window));
    std::vector<double> row(y.begin(), y.end());
    std::vector<double> out;
    for (int p = 0; p < passes; ++p) {
        const std::vector<double> padded = pad_reflect(row, window / 2, window / 2);
        convolve(padded, weights, ConvolveMode::valid, out);
        row.swap(out);
    }
    return row;
}

std::vector<std::size_t> strict_minima(std::span<const double> a) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i + 1 < a.size(); ++i)
        if (a[i] < a[i - 1] && a[i] < a[i + 1]) out.push_back(i);
    return out;
}

std::vector<double> smooth_single(std::span<const double> y, std::span<const double> stats, std::size_t n_x,
                                  Curve curve) {
    // Ceiling H and depth D of the cutoff, by curve and sweep length; centre C of the second pass.
    const bool amplitude = curve == Curve::amplitude;
    double high = amplitude ? 0.1 : 0.2;
    double depth = amplitude ? 0.08 : 0.18000000000000002;
    if (stats.size() < 50) {
        high = 0.4;
        depth = 0.38;
    }
    const double centre = amplitude ? 13.0 : 10.0;

    const double ratio = static_cast<double>(sharp_dips(stats)) / static_cast<double>(n_x);
    const double first = high - depth / (1.0 + std::exp(35.0 * ((1.0 - ratio) - 0.75)));
    const std::vector<double> y1 = moving_average(lowpass(y, first), 3, 3);
    const double count = static_cast<double>(sharp_dips(y1));
    const double second = high - depth / (1.0 + std::exp(-(count - centre)));
    return moving_average(lowpass(y, second), 3, 3);
}

std::vector<double> smooth_multi(std::span<const double> y, std::span<const double> stats, std::size_t n_x) {
    const std::vector<double> curv = curvature(stats);
    const std::vector<Index> peaks = prominent_peaks(stats, std_dev(stats));
    const double r = static_cast<double>(count_sharp(curv, peaks)) / static_cast<double>(n_x);
    const double cutoff = 0.4 - 0.38 * (1.0 / (1.0 + std::exp(60.0 * ((1.0 - r) - 0.8))));
    return lowpass(y, cutoff);
}

Sweep condition_single(std::span<const double> x, std::span<const double> amp, std::span<const double> phi) {
    Sweep s = trimmed_and_scaled(x, amp, phi, 0.1);
    const std::size_t n = s.x.size();
    s.amp_smooth = smooth_single(s.amp, s.amp_norm, n, Curve::amplitude);
    s.phi_smooth = smooth_single(s.phi, s.phi_norm, n, Curve::phase);
    s.amp_smooth_norm = minmax_scale(s.amp_smooth, s.amp);
    s.phi_smooth_norm = minmax_scale(s.phi_smooth, s.phi);
    return s;
}

Sweep condition_multi(std::span<const double> x, std::span<const double> amp, std::span<const double> phi) {
    Sweep s = trimmed_and_scaled(x, amp, phi, 0.01);
    const std::size_t n = s.x.size();
    s.amp_smooth = smooth_multi(s.amp, s.amp_norm, n);
    s.phi_smooth = smooth_multi(s.phi, s.phi_norm, n);
    s.amp_smooth_norm = minmax_scale(s.amp_smooth);
    s.phi_smooth_norm = minmax_scale(s.phi_smooth);
    return s;
}

DipCurves Sweep::curves() const {
    return {x_norm, amp, amp_norm, amp_smooth, amp_smooth_norm, phi_norm, phi_smooth_norm};
}

double line_slope(std::span<const double> x, std::span<const double> y) {
    const std::size_t k = x.size();
    bool finite = k >= 2 && y.size() == k;
    double sx = 0.0, sy = 0.0, sxx_raw = 0.0;
    for (std::size_t i = 0; finite && i < k; ++i) {
        finite = std::isfinite(x[i]) && std::isfinite(y[i]);
        sx += x[i];
        sy += y[i];
        sxx_raw += x[i] * x[i];
    }
    if (finite) {
        const double xm = sx / static_cast<double>(k), ym = sy / static_cast<double>(k);
        double sxx = 0.0, sxy = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double dx = x[i] - xm;
            sxx += dx * dx;
            sxy += dx * (y[i] - ym);
        }
        // A spread the least-squares solver would call rank-deficient goes the general way.
        const double tiny = 4.0 * static_cast<double>(k) * std::numeric_limits<double>::epsilon();
        if (sxx > tiny * tiny * sxx_raw) return sxy / sxx;
    }
    return polyfit(x, y, 1).coefficients[0];
}

double angle_deg(double slope) { return std::atan(slope) * (180.0 / std::numbers::pi); }

}  // namespace tessivar::dips
