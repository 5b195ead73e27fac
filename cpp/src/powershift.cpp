/*
 * Reports at most one magnitude dip per power row, kept only where the phase changes with it,
 * together with its column and a confidence. The phase map is prepared once as a whole, because
 * unwrapping and detrending run across the rows; after that each row is handled alone. A row is
 * trimmed of flat edges, smoothed and searched for a first candidate, which is then scored from
 * its magnitude height, its phase height and the local phase slope. Indices within a row count
 * from the trimmed start, so the trim offset is added back before a column is stored.
 */
#include "tessivar/powershift.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>

#include "tessivar/array_ops.hpp"
#include "tessivar/cancel.hpp"
#include "tessivar/filter.hpp"
#include "tessivar/linalg_error.hpp"
#include "tessivar/peaks.hpp"
#include "tessivar/polynomial.hpp"
#include "tessivar/spectral.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::powershift {

namespace {

constexpr std::size_t kSmoothLength = 16;  // filtfilt's 15-sample padding needs more than 15

// Designed on the first call and kept in a function-local static, so later rows reuse the same
// coefficients.
const TransferFunction& lowpass() {
    static const TransferFunction tf = butter_lowpass(4, 0.5);
    return tf;
}

// Sum of the steps taken from idx outward while each step has the walk's sign (a zero step
// continues). The left walk's step is y[l-1] - y[l], the right walk's y[r+1] - y[r]; `sign`
// +1 takes steps >= 0, -1 takes steps <= 0 and adds their magnitude.
double walk_left(std::span<const double> y, std::size_t idx, double sign) {
    double height = 0.0;
    for (std::size_t l = idx; l >= 1; --l) {
        const double step = sign * (y[l - 1] - y[l]);
        // Written as a negation so that a NaN step ends the walk too. With y = 5, 3, 1, 2, idx 2
        // and sign +1 the steps are 2 and 2, so the height is 4.
        if (!(step >= 0)) break;
        height += step;
    }
    return height;
}

double walk_right(std::span<const double> y, std::size_t idx, double sign) {
    double height = 0.0;
    for (std::size_t r = idx; r + 1 < y.size(); ++r) {
        const double step = sign * (y[r + 1] - y[r]);
        if (!(step >= 0)) break;
        height += step;
    }
    return height;
}

double larger(double left, double right) { return right > left ? right : left; }

double range_of(std::span<const double> y) { return amax(y) - amin(y); }

// Gaussian score of the phase slope around +-90 degrees; an undefined slope scores 0.
double slope_score(std::span<const double> x_cut, std::span<const double> phi_cut) {
    double slope;
    try {
        // polyfit orders coefficients by falling power, so index 0 of a degree 1 fit is the slope.
        slope = polyfit(x_cut, phi_cut, 1).coefficients[0];
    } catch (const LinAlgError&) {
        return 0.0;  // a flat frequency window cannot be normalised
    }
    const double angle = std::atan(slope) * (180.0 / std::numbers::pi);
    // A slope of 1 is 45 degrees and scores exp(-2025 / 5000), about 0.67; a slope of 0 scores
    // exp(-8100 / 5000), about 0.20.
    if (angle >= 0) return std::exp(-((angle - 90) * (angle - 90)) / 5000.0);
    if (angle < 0) return std::exp(-((angle + 90) * (angle + 90)) / 5000.0);
    return 0.0;
}

// Equal neighbours or a NaN fail in both directions; fewer than two values pass.
bool strictly_monotone(std::span<const double> v, bool increasing) {
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
        if (!(increasing ? v[i] < v[i + 1] : v[i] > v[i + 1])) return false;
    return true;
}

double phase_height(std::span<const double> phi, std::size_t idx, std::span<const double> phi_cut) {
    // The scaled window only picks the case; heights come from the unscaled phase. On a fall the
    // left walk climbs and the right walk descends, so the sum is the whole drop through idx: phi
    // = 3, 2, 1, 0 with idx 1 gives 1 + 2 = 3.
    if (strictly_monotone(phi_cut, false)) return walk_left(phi, idx, 1) + walk_right(phi, idx, -1);
    if (strictly_monotone(phi_cut, true)) return walk_left(phi, idx, -1) + walk_right(phi, idx, 1);
    // From here idx must have a neighbour on both sides. At a local low or high only the taller
    // flank counts.
    const double left = phi[idx - 1] - phi[idx], right = phi[idx + 1] - phi[idx];
    if (left >= 0 && right >= 0) return larger(walk_left(phi, idx, 1), walk_right(phi, idx, 1));
    if (left <= 0 && right <= 0) return larger(walk_left(phi, idx, -1), walk_right(phi, idx, -1));
    return 0.0;
}

// Gives 0.5 at a ratio of 0.3. dip_confidence passes only ratios above 0.5, so each of its two
// factors exceeds 0.88.
double sigmoid_confidence(double ratio) { return 1 / (1 + std::exp(-10.0 * (ratio - 0.3))); }

// The first dip candidate of the smoothed magnitude whose |z-score| reaches 1; -1 if none.
Index first_candidate(std::span<const double> amp) {
    // Negation turns dips into peaks for find_peaks and leaves the standard deviation unchanged.
    std::vector<double> negated(amp.size());
    for (std::size_t i = 0; i < amp.size(); ++i) negated[i] = -amp[i];
    FindPeaksOptions options;
    options.prominence = Bounds{std_dev(negated) / 10, std::nullopt};
    const FindPeaksResult found = find_peaks(negated, options);
    const double m = mean(amp), s = std_dev(amp);
    for (const Index idx : found.peaks)
        if (std::fabs((amp[static_cast<std::size_t>(idx)] - m) / s) >= 1) return idx;
    return -1;
}

// The three traces share one index; offset is the full-row column of their element 0.
struct RowTraces {
    std::vector<double> freq, amp, phi;
    std::size_t offset = 0;
};

RowTraces row_traces(std::span<const double> freq, std::span<const double> magnitude,
                     std::span<const double> phase, std::size_t j) {
    const std::size_t n = freq.size();
    const std::span<const double> mag = magnitude.subspan(j * n, n);
    RowTraces row;
    if (n == 0) {
        row.amp = smooth_trace(mag);  // throws: an empty trace cannot be smoothed
        return row;
    }
    // The magnitude alone decides the range, and frequency and phase are cut to the same one so
    // that indices stay aligned. keep.end is inclusive, hence the + 1 below.
    const TrimRange keep = trim_flat_edges(mag);
    const std::size_t len = keep.end - keep.start + 1;
    row.offset = keep.start;
    row.freq.assign(freq.begin() + keep.start, freq.begin() + keep.end + 1);
    const std::span<const double> phi = phase.subspan(j * n + keep.start, len);
    row.phi.assign(phi.begin(), phi.end());
    row.amp = smooth_trace(mag.subspan(keep.start, len));
    return row;
}

// Confidence of the row's dip at idx; nothing when the dip is rejected.
std::optional<double> dip_confidence(const RowTraces& row, std::size_t idx) {
    const std::span<const double> amp(row.amp), phi(row.phi), freq(row.freq);
    const double amp_height = larger(walk_left(amp, idx, 1), walk_right(amp, idx, 1));
    // The window is idx and its direct neighbours, clipped at the ends of the trace.
    const std::size_t start = idx == 0 ? 0 : idx - 1;
    const std::size_t end = std::min(amp.size() - 1, idx + 1);
    const std::vector<double> phi_cut = minmax_scale(phi.subspan(start, end - start + 1));
    const std::vector<double> x_cut = minmax_scale(freq.subspan(start, end - start + 1));
    if (x_cut.size() < 2) return std::nullopt;
    const double score = slope_score(x_cut, phi_cut);
    const double phy_ratio = phase_height(phi, idx, phi_cut) / range_of(phi);
    const double amp_ratio = amp_height / range_of(amp);
    // The negated form also rejects NaN ratios, such as 0 / 0 from a phase that is flat over the
    // whole row.
    if (!(phy_ratio > 0.5 && amp_ratio > 0.5 && range_of(amp) > 10)) return std::nullopt;
    return sigmoid_confidence(phy_ratio) * sigmoid_confidence(amp_ratio) * score;
}

}  // namespace

TrimRange trim_flat_edges(std::span<const double> y, double threshold_ratio) {
    if (!std::isfinite(threshold_ratio))
        throw std::invalid_argument("threshold_ratio 必须是有限数，收到 " + std::to_string(threshold_ratio));
    const auto n = static_cast<long>(y.size());
    if (n <= 1) return {};
    // Compared as a double: a huge ratio keeps both runs instead of overflowing the cast.
    const double threshold_len = std::trunc(static_cast<double>(n) * threshold_ratio);
    auto same = [&](long i) { return y[static_cast<std::size_t>(i) + 1] - y[static_cast<std::size_t>(i)] == 0; };
    // Counts equal neighbour pairs, so a run of k equal samples counts k - 1.
    long first_false = 0;
    while (first_false < n - 1 && same(first_false)) ++first_false;
    long from_end = 0;
    while (from_end < n - 1 && same(n - 2 - from_end)) ++from_end;
    long start = 0, end = n - 1;
    // For 0, 0, 0, 1, 2 with a threshold_len of 2 the count is 2 and start becomes 3, the first
    // sample past the run. A count of 0 trims nothing, even when threshold_len is 0.
    if (static_cast<double>(first_false) >= threshold_len) start = first_false == 0 ? 0 : first_false + 1;
    if (static_cast<double>(from_end) >= threshold_len) end = from_end == 0 ? n - 1 : n - from_end - 2;
    // A constant trace pushes start past the last sample and end below zero; the clamps leave just
    // the last sample.
    start = std::max(0L, std::min(start, n - 1));
    end = std::max(start, std::min(end, n - 1));
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

std::vector<double> smooth_trace(std::span<const double> y) {
    if (y.empty()) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
    const TransferFunction& tf = lowpass();
    if (y.size() >= kSmoothLength) return filtfilt(tf.b, tf.a, y);
    std::vector<double> extended(y.begin(), y.end());
    // A short trace is held at its last value up to the filter's minimum length, and the added
    // samples are cut off again after filtering.
    extended.resize(kSmoothLength, y.back());
    std::vector<double> out = filtfilt(tf.b, tf.a, extended);
    out.resize(y.size());
    return out;
}

std::vector<double> prepare_phase_map(std::span<const double> phase, std::size_t n_power, std::size_t n_freq) {
    std::vector<double> out(phase.size());
    unwrap(phase, n_power, n_freq, 0, std::nullopt, 2.0 * std::numbers::pi, out);
    // Non-finite values become 0 before the detrend, where a single NaN would spread through its
    // column's line fit.
    if (std::any_of(out.begin(), out.end(), [](double v) { return !std::isfinite(v); }))
        nan_to_num(std::span<double>(out), 0.0, 0.0, 0.0);
    detrend_linear(out, n_power, n_freq, 0);
    return out;
}

ShiftDips detect_shift_rows(std::span<const double> freq, std::span<const double> magnitude,
                            std::span<const double> phase, std::size_t n_power, std::size_t n_freq) {
    if (freq.size() != n_freq || magnitude.size() != n_freq * n_power || phase.size() != n_freq * n_power)
        throw std::invalid_argument("frequency axis and maps disagree in size");
    ShiftDips dips;
    if (n_power == 0) return dips;
    const std::vector<double> prepared = prepare_phase_map(phase, n_power, n_freq);
    const CancelPoll cancelled;
    for (std::size_t j = 0; j < n_power; ++j) {
        cancelled();
        const RowTraces row = row_traces(freq, magnitude, prepared, j);
        // A dip needs a sample on each side, so rows trimmed below three samples are skipped.
        if (row.amp.size() < 3) continue;
        const Index idx = first_candidate(row.amp);
        if (idx < 0) continue;
        const std::optional<double> confidence = dip_confidence(row, static_cast<std::size_t>(idx));
        if (!confidence) continue;
        // The three vectors grow together and stay parallel; rows without an accepted dip have no
        // entry.
        dips.rows.push_back(static_cast<long>(j));
        dips.columns.push_back(static_cast<long>(row.offset) + idx);
        dips.confidences.push_back(*confidence);
    }
    return dips;
}

}  // namespace tessivar::powershift
