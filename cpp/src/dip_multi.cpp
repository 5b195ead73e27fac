/*
 * Finds the dips of a sweep by pairing amplitude minima with a steep local phase step.
 * detect_multi_dip takes the prominent dips of the normalised amplitude, skips those whose
 * smoothed curvature is too low and hands the rest to score_candidate, which tests phase, flanks
 * and smoothing and gives a record or nothing. Several candidates can describe one dip, so
 * dedupe_multi thins the records afterwards. Positions and confidences come out as parallel lists,
 * ordered by smoothed minimum.
 */
#include "tessivar/dip_multi.hpp"

#include <algorithm>
#include <cmath>

#include "tessivar/cancel.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::dips {

namespace {

constexpr std::size_t kStepWindow = 3;      // half width of the phase-step search
constexpr std::size_t kRelocateWindow = 5;  // half width of the relocation window

// Returns a unless b compares greater, so a NaN in a is kept and a NaN in b is passed over.
double first_max(double a, double b) { return b > a ? b : a; }

// Keeps, of each run of equal keys in `order` (already sorted by key), the record with the
// lowest yvalue: the first on ties, a NaN replaced by any number.
template <class Key>
std::vector<std::size_t> lowest_per_key(std::span<const MultiRecord> records, const std::vector<std::size_t>& order,
                                        Key key) {
    std::vector<std::size_t> out;
    for (std::size_t k : order) {
        if (out.empty() || key(records[out.back()]) != key(records[k])) {
            out.push_back(k);
            continue;
        }
        const double best = records[out.back()].yvalue, y = records[k].yvalue;
        if ((std::isnan(best) && !std::isnan(y)) || y < best) out.back() = k;
    }
    return out;
}

// Steps taken from m while the smoothed amplitude does not fall (step -1 leftwards, +1 rightwards).
std::size_t rise_steps(std::span<const double> amp_smooth, std::size_t m, int step) {
    std::size_t count = 0;
    if (step < 0) {
        // Flat steps count as rising and a NaN difference ends the walk. Testing l >= 1 first
        // keeps l - 1 from wrapping.
        for (std::size_t l = m; l >= 1 && amp_smooth[l - 1] - amp_smooth[l] >= 0; --l) ++count;
    } else {
        for (std::size_t r = m; r + 1 < amp_smooth.size() && amp_smooth[r + 1] - amp_smooth[r] >= 0; ++r) ++count;
    }
    return count;
}

// Angle of the flank line through `len` samples from idx outward (step -1 or +1).
double flank_angle(const DipCurves& c, std::size_t idx, std::size_t len, int step) {
    std::vector<double> xs(len), ys(len);
    for (std::size_t k = 0; k < len; ++k) {
        const std::size_t i = step < 0 ? idx - k : idx + k;
        xs[k] = c.x_norm[i];
        ys[k] = c.amp_norm[i];
    }
    return angle_deg(line_slope(xs, ys));
}

// Smaller amplitude range over the larger. Two zero ranges give NaN, which fails the >= 0.4 test
// in accept_multi.
double range_ratio(const DipCurves& c) {
    const double smooth = amax(c.amp_smooth) - amin(c.amp_smooth);
    const double raw = amax(c.amp) - amin(c.amp);
    return raw > smooth ? smooth / raw : raw / smooth;
}

// The record of candidate idx, or none when it is dropped after its phase score.
std::optional<MultiRecord> score_candidate(const DipCurves& c, std::size_t idx, double ratio) {
    const std::size_t n = c.amp_norm.size();
    const PhaseStep step = steepest_phase_step(c.x_norm, c.phi_norm, idx);
    double score = step.score;
    // A score of -1 is below the 0.1 limit in accept_multi, so a step that the smoothed phase does
    // not confirm drops the candidate.
    if (step.left >= 0 && step.right >= step.left && !smoothed_phase_agrees(c.x_norm, c.phi_smooth_norm, step))
        score = -1.0;
    const std::optional<std::size_t> m = rightmost_minimum(c.amp_smooth, idx);
    if (!m) return std::nullopt;
    // The rise is counted from the smoothed minimum, but the fit starts at idx. The caps keep idx
    // - k and idx + k in flank_angle inside the arrays; idx = 0 leaves no left points and is
    // rejected below.
    const std::size_t left_points = std::min(rise_steps(c.amp_smooth, *m, -1) + 1, idx);
    const std::size_t right_points = std::min(rise_steps(c.amp_smooth, *m, +1) + 1, n - 1 - idx);
    if (!accept_multi(left_points, right_points, score, ratio)) return std::nullopt;
    const std::size_t left_len = multi_fit_length(left_points), right_len = multi_fit_length(right_points);
    if (left_len < 2 || right_len < 2) return std::nullopt;
    const double sharpness_norm =
        flank_sharpness_multi(flank_angle(c, idx, left_len, -1), flank_angle(c, idx, right_len, +1));
    return MultiRecord{idx, sharpness_norm * score, c.amp[idx], step.left, step.right, *m};
}

}  // namespace

// Logistic in the steepness, whatever its sign: 90 scores 0.993, 87.5 scores 0.5 and 85 about
// 0.007. Passing the 0.1 limit takes roughly 86.4.
double phase_step_score(double angle) { return 1.0 / (1.0 + std::exp(-2.0 * (std::abs(angle) - 87.5))); }

// Fits a line to each pair of neighbours starting within kStepWindow of idx: for idx = 10, pairs
// 7-8 up to 13-14. A start needs two samples after it, and on equal scores the leftmost pair
// stays.
PhaseStep steepest_phase_step(std::span<const double> x_norm, std::span<const double> phi_norm, std::size_t idx) {
    const std::size_t n = x_norm.size();
    PhaseStep best;
    const std::size_t first = idx > kStepWindow ? idx - kStepWindow : 0;
    const std::size_t last = std::min(n - 1, idx + kStepWindow);
    for (std::size_t start = first; start <= last; ++start) {
        const std::size_t end = std::min(n - 1, start + 2);
        if (end < start + 2) continue;
        const double angle = angle_deg(line_slope(x_norm.subspan(start, 2), phi_norm.subspan(start, 2)));
        const double score = phase_step_score(angle);
        if (score > best.score) best = {score, static_cast<Index>(start), static_cast<Index>(end - 1), angle};
    }
    return best;
}

bool smoothed_phase_agrees(std::span<const double> x_norm, std::span<const double> phi_smooth_norm,
                           const PhaseStep& step) {
    const auto first = static_cast<std::size_t>(step.left);
    const std::size_t count = static_cast<std::size_t>(step.right - step.left) + 1;
    const double angle = angle_deg(line_slope(x_norm.subspan(first, count), phi_smooth_norm.subspan(first, count)));
    // The signs count, so 89 against -89 disagrees. The negated test lets a NaN difference pass as
    // agreement.
    return !(std::abs(angle - step.angle) > 10.0);
}

std::optional<std::size_t> rightmost_minimum(std::span<const double> amp_smooth, std::size_t idx) {
    const std::size_t start = idx > kRelocateWindow ? idx - kRelocateWindow : 0;
    const std::size_t end = std::min(amp_smooth.size(), idx + kRelocateWindow + 1);
    const std::vector<std::size_t> minima = strict_minima(amp_smooth.subspan(start, end - start));
    if (minima.empty()) return std::nullopt;
    return start + minima.back();
}

// Short flanks are used whole and longer ones by their inner half, rounded up: 5 gives 5, 6 gives
// 3, 7 gives 4.
std::size_t multi_fit_length(std::size_t k) { return k > 5 ? (k + 1) / 2 : k; }

bool accept_multi(std::size_t left_points, std::size_t right_points, double score, double range_ratio) {
    return left_points > 0 && right_points > 0 && score > 0.1 && range_ratio >= 0.4;
}

// The left flank falls towards the dip, so its angle is negated before scoring. One steep flank is
// enough: left -55 and right 35 score 0.982 and 0.5, and 0.982 is returned.
double flank_sharpness_multi(double angle_left, double angle_right) {
    const double right = 1.0 / (1.0 + std::exp(-0.2 * (angle_right - 35.0)));
    const double left = 1.0 / (1.0 + std::exp(-0.2 * (-angle_left - 35.0)));
    return first_max(left, right);
}

// The passes depend on their order. Take three records: window (10,11) with minimum 12 and yvalue
// 0.3, the same window with minimum 14 and 0.2, and window (13,14) with minimum 14 and 0.1. The
// first pass drops the first record, the second pass drops the second, and only the third is left.
// Stable sorting makes ties go to the earlier entry.
std::vector<std::size_t> dedupe_multi(std::span<const MultiRecord> records) {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto window = [](const MultiRecord& r) { return std::pair{r.phy_left, r.phy_right}; };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return window(records[a]) < window(records[b]); });
    std::vector<std::size_t> per_window = lowest_per_key(records, order, window);
    const auto minimum = [](const MultiRecord& r) { return r.peakindex; };
    std::stable_sort(per_window.begin(), per_window.end(),
                     [&](std::size_t a, std::size_t b) { return records[a].peakindex < records[b].peakindex; });
    return lowest_per_key(records, per_window, minimum);
}

Dips detect_multi_dip(const DipCurves& c, double min_sharpness) {
    const std::vector<double> sharpness = curvature(c.amp_smooth_norm);
    const std::vector<Index> candidates = prominent_dips(c.amp_norm);
    if (candidates.empty()) return {};
    const double ratio = range_ratio(c);

    std::vector<MultiRecord> records;
    const CancelPoll cancelled;
    for (Index candidate : candidates) {
        cancelled();
        const auto idx = static_cast<std::size_t>(candidate);
        if (!(sharpness[idx] > min_sharpness)) continue;
        if (auto record = score_candidate(c, idx, ratio)) records.push_back(*record);
    }
    Dips out;
    for (std::size_t k : dedupe_multi(records)) {
        out.index.push_back(records[k].index);
        out.confidence.push_back(records[k].confidence);
    }
    return out;
}

}  // namespace tessivar::dips
