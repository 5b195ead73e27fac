/*
 * Finds at most one dip in a sweep, the most confident candidate that passes the depth and phase
 * tests. detect_single_dip filters prominent dips by curvature, scores the phase slope around
 * each, and looks up the nearest smoothed minimum. measure_depth walks up both sides from that
 * minimum, depth_ratios relates the heights to the whole sweep, and accept_single decides on those
 * ratios. Accepted candidates get a confidence from flanks, phase and depth, and choose_single
 * reduces them to one.
 */
#include "tessivar/dip_single.hpp"

#include <algorithm>
#include <cmath>

#include "tessivar/cancel.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::dips {

namespace {

// Python's max(a, b): the first unless the second compares greater (so a NaN first wins).
double first_max(double a, double b) { return b > a ? b : a; }

// Both ends are included, matching the inclusive bounds of PhaseWindow.
std::span<const double> part(std::span<const double> v, std::size_t first, std::size_t last) {
    return v.subspan(first, last - first + 1);
}

// x_norm and amp_norm from idx outward over `points` samples (step -1 or +1).
void side_points(const DipCurves& c, std::size_t idx, std::size_t points, int step, std::vector<double>& xs,
                 std::vector<double>& ys) {
    xs.clear();
    ys.clear();
    for (std::size_t k = 0; k < points; ++k) {
        const std::size_t i = step < 0 ? idx - k : idx + k;
        xs.push_back(c.x_norm[i]);
        ys.push_back(c.amp_norm[i]);
    }
}

// Angle of the flank line through the first `len` side points.
double flank_angle(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t len) {
    return angle_deg(line_slope(std::span(xs).first(len), std::span(ys).first(len)));
}

struct SweepHeights {
    double amp_height_ori = 0.0;
    double smooth_ratio = 0.0;  // smaller of the smoothed and raw amplitude ranges over the larger
};

SweepHeights sweep_heights(const DipCurves& c) {
    const double smooth = amax(c.amp_smooth_norm) - amin(c.amp_smooth_norm);
    const double raw = amax(c.amp_norm) - amin(c.amp_norm);
    return {raw, raw > smooth ? smooth / raw : raw / smooth};
}

// Phase-slope score of candidate idx: the line through its monotone phase window.
double candidate_slope_score(const DipCurves& c, std::size_t idx) {
    const PhaseWindow w = phase_window(c.phi_smooth_norm, idx);
    // Only a sweep of one sample gives a window this short; a line needs two.
    if (w.right - w.left + 1 < 2) return 0.0;
    const double slope = line_slope(part(c.x_norm, w.left, w.right), part(c.phi_smooth_norm, w.left, w.right));
    return phase_slope_score(angle_deg(slope));
}

// Confidence of an accepted candidate from its flanks, phase score and depths.
double candidate_confidence(const DipCurves& c, std::size_t idx, const Depth& d, const DepthRatios& r,
                            double slope_norm) {
    const double n = static_cast<double>(c.amp_norm.size());
    std::vector<double> xs, ys;
    side_points(c, idx, d.left_points, -1, xs, ys);
    // The step count becomes a share of the whole sweep, which selects the fit rule in
    // flank_fit_length. Acceptance has already ensured that each side has at least two points.
    const double left = flank_angle(xs, ys, flank_fit_length(xs, static_cast<double>(d.left_steps) / n));
    side_points(c, idx, d.right_points, +1, xs, ys);
    const double right = flank_angle(xs, ys, flank_fit_length(xs, static_cast<double>(d.right_steps) / n));
    const double sharpness_norm = flank_sharpness(left, right);
    // Each side counts with the better of its smoothed and raw depth, then the two sides are
    // averaged.
    const double height_norm = (first_max(height_confidence(r.L), height_confidence(r.LO)) +
                                first_max(height_confidence(r.R), height_confidence(r.RO))) / 2.0;
    return (sharpness_norm * slope_norm) * height_norm;
}

}  // namespace

// Direction comes from the two neighbours of idx, and each walk goes on while the phase keeps that
// direction or stays flat. The neighbours remain in the window even if a walk stops at once: for
// phase {3, 2, 2.5, 1} and idx = 1, 3 > 2.5 means falling, the right walk stops on the rise to
// 2.5, and the window is still 0 to 2.
PhaseWindow phase_window(std::span<const double> phase, std::size_t idx) {
    const std::size_t n = phase.size();
    PhaseWindow w{idx > 0 ? idx - 1 : 0, std::min(n - 1, idx + 1)};
    const bool falling = phase[w.left] > phase[w.right];
    for (std::size_t l = idx; l >= 1; --l) {
        const double d = phase[l - 1] - phase[l];
        if (!(falling ? d >= 0 : d <= 0)) break;
        w.left = l - 1;
    }
    for (std::size_t r = idx; r + 1 < n; ++r) {
        const double d = phase[r + 1] - phase[r];
        if (!(falling ? d <= 0 : d >= 0)) break;
        w.right = r + 1;
    }
    return w;
}

// Gaussian around 90 or -90 with a sigma of 20: an angle of 70 scores 0.607, and the 0.9 asked for
// by accept_single takes about 80.8. Zero and NaN score 0.
double phase_slope_score(double angle) {
    constexpr double two_sigma_sq = 2.0 * 20.0 * 20.0;
    double score = 0.0;
    if (angle > 0) score = std::exp(-((angle - 90.0) * (angle - 90.0)) / two_sigma_sq);
    if (angle < 0) score = std::exp(-((angle + 90.0) * (angle + 90.0)) / two_sigma_sq);
    return score;
}

// Searches up to half samples either side of idx. The strict < keeps the first minimum met when
// two are equally far, and nothing is returned when the window holds none.
std::optional<std::size_t> nearest_minimum(std::span<const double> amp_smooth, std::size_t idx, std::size_t half) {
    const std::size_t start = idx > half ? idx - half : 0;
    const std::size_t end = std::min(amp_smooth.size(), idx + half + 1);
    std::optional<std::size_t> best;
    double best_distance = 1e100;
    for (std::size_t m : strict_minima(amp_smooth.subspan(start, end - start))) {
        const std::size_t at = start + m;
        const double distance = static_cast<double>(at > idx ? at - idx : idx - at);
        if (distance < best_distance) {
            best_distance = distance;
            best = at;
        }
    }
    return best;
}

// Heights add up the rising steps of the smoothed curve from minimum, but points and raw depth are
// taken from idx, which may lie elsewhere. With idx = 10, minimum = 12 and a left walk ending at
// 7, there are 5 left steps but 4 left points, 7 to 10. A walk that does not get past idx leaves
// that side's points and raw depth at their defaults, which the caller reads as a missing side.
Depth measure_depth(const DipCurves& c, std::size_t idx, std::size_t minimum) {
    const std::span<const double> s = c.amp_smooth_norm;
    const std::size_t n = s.size();
    Depth d;
    for (std::size_t l = minimum; l >= 1; --l) {
        const double step = s[l - 1] - s[l];
        if (!(step >= 0)) break;
        d.left_height += step;
        ++d.left_steps;
        d.left_end = l - 1;
    }
    for (std::size_t r = minimum; r + 1 < n; ++r) {
        const double step = s[r + 1] - s[r];
        if (!(step >= 0)) break;
        d.right_height += step;
        ++d.right_steps;
        d.right_end = r + 1;
    }
    if (d.left_steps > 0 && d.left_end < idx) {
        d.left_points = idx - d.left_end + 1;
        d.left_raw = c.amp_norm[d.left_end] - c.amp_norm[idx];
    }
    if (d.right_steps > 0 && d.right_end > idx) {
        d.right_points = d.right_end - idx + 1;
        d.right_raw = c.amp_norm[d.right_end] - c.amp_norm[idx];
    }
    return d;
}

// Both sides need at least one step; otherwise this throws, and since detect_single_dip does not
// catch it, the whole detection ends. left_abs and right_abs divide the smaller of smoothed and
// raw depth by the larger, so values near 1 mean that the two agree.
DepthRatios depth_ratios(const Depth& d, double amp_height_ori) {
    if (d.left_steps == 0 || d.right_steps == 0) throw WalkWithoutStep("division by zero");
    DepthRatios r;
    r.L = d.left_height / amp_height_ori;
    r.R = d.right_height / amp_height_ori;
    r.LO = d.left_raw / amp_height_ori;
    r.RO = d.right_raw / amp_height_ori;
    r.left_abs = d.left_height < d.left_raw ? d.left_height / d.left_raw : d.left_raw / d.left_height;
    r.right_abs = d.right_height < d.right_raw ? d.right_height / d.right_raw : d.right_raw / d.right_height;
    return r;
}

// The first condition takes a dip that is deep on one side: L = 0.6 and R = 0.1 pass with
// smooth_ratio 0.5 and left_abs 0.5. The second lets a steep phase make up for little depth: L =
// 0.12 and R = 0.02 pass with slope_norm 0.95, smooth_ratio 0.4 and left_abs 0.4. A NaN fails
// whichever comparison it enters.
bool accept_single(const DepthRatios& r, bool sides, double smooth_ratio, double slope_norm) {
    if (!sides) return false;
    const auto deep = [](double smoothed, double raw, double level) { return smoothed > level || raw > level; };
    const auto reaches = [](double smoothed, double raw, double level) { return smoothed >= level || raw >= level; };
    const bool condition1 = ((deep(r.L, r.LO, 0.5) && reaches(r.R, r.RO, 0.05)) ||
                             (deep(r.R, r.RO, 0.5) && reaches(r.L, r.LO, 0.05)) ||
                             (deep(r.L, r.LO, 0.9) && reaches(r.R, r.RO, 0.0)) ||
                             (deep(r.R, r.RO, 0.9) && reaches(r.L, r.LO, 0.0))) &&
                            smooth_ratio > 0.45 && (r.left_abs > 0.4 || r.right_abs > 0.4);
    const bool condition2 = slope_norm >= 0.9 &&
                            ((reaches(r.L, r.LO, 0.1) && reaches(r.R, r.RO, 0.0)) ||
                             (reaches(r.R, r.RO, 0.1) && reaches(r.L, r.LO, 0.0))) &&
                            smooth_ratio > 0.35 && (r.left_abs > 0.35 || r.right_abs > 0.35);
    return condition1 || condition2;
}

// Logistic in the depth ratio: 0.3 gives 0.5 and 0.6 gives 0.953.
double height_confidence(double ratio) { return 1.0 / (1.0 + std::exp(-10.0 * (ratio - 0.3))); }

// Of two candidate lengths, the one ending at the larger x wins. With x ascending along the sweep,
// that is the longer fit on the right side and the shorter on the left: 20 points and a sum_ratio
// of 0.1 give lengths 10 and 5, so 10 on the right and 5 on the left. Neither length can exceed n,
// because n is at least 6 here.
std::size_t flank_fit_length(std::span<const double> side_x, double sum_ratio) {
    const std::size_t n = side_x.size();
    if (n <= 5) return n;
    const auto ceil_div = [n](std::size_t d) { return static_cast<std::size_t>(std::ceil(static_cast<double>(n) / static_cast<double>(d))); };
    const std::size_t floor_len = sum_ratio >= 0.4 ? 5 : 2;
    const std::size_t len1 = std::max(ceil_div(sum_ratio >= 0.4 ? 8 : 2), floor_len);
    const std::size_t len2 = std::max(ceil_div(4), floor_len);
    return side_x[len1 - 1] > side_x[len2 - 1] ? len1 : len2;
}

// Averages both flanks, so one steep side cannot carry the score alone: left -40 and right 20 give
// 0.982 and 0.5, hence 0.741.
double flank_sharpness(double angle_left, double angle_right) {
    const double right = 1.0 / (1.0 + std::exp(-0.2 * (angle_right - 20.0)));
    const double left = 1.0 / (1.0 + std::exp(-0.2 * (-angle_left - 20.0)));
    return (left + right) / 2.0;
}

// Returns a position in records, not a sample index. Records closer than 1% of the sweep to the
// last kept one are dropped first, whatever their confidence: with a spacing of 5, indices 100,
// 103 and 106 leave 100 and 106. Below 100 samples the spacing truncates to 0 and drops nothing.
std::optional<std::size_t> choose_single(std::span<const DipRecord> records, std::size_t n) {
    if (records.empty()) return std::nullopt;
    const long spacing = static_cast<long>(0.01 * static_cast<double>(n));
    std::vector<std::size_t> kept{0};
    for (std::size_t i = 1; i < records.size(); ++i) {
        const long gap = static_cast<long>(records[i].index) - static_cast<long>(records[kept.back()].index);
        if (std::labs(gap) >= spacing) kept.push_back(i);
    }
    // One record per peakindex, groups in ascending peakindex: the lowest yvalue, first on ties.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](std::size_t a, std::size_t b) { return records[a].peakindex < records[b].peakindex; });
    std::vector<std::size_t> groups;
    for (std::size_t k : kept) {
        if (groups.empty() || records[groups.back()].peakindex != records[k].peakindex) {
            groups.push_back(k);
            continue;
        }
        const double best = records[groups.back()].yvalue, y = records[k].yvalue;
        if ((std::isnan(best) && !std::isnan(y)) || y < best) groups.back() = k;
    }
    // The most confident group, first on ties, NaN passed over.
    std::size_t chosen = groups.front();
    for (std::size_t g : groups) {
        const double best = records[chosen].confidence, conf = records[g].confidence;
        if ((std::isnan(best) && !std::isnan(conf)) || conf > best) chosen = g;
    }
    return chosen;
}

Dips detect_single_dip(const DipCurves& c, double min_sharpness) {
    const std::size_t n = c.amp_norm.size();
    const std::vector<double> sharpness = curvature(c.amp_norm);
    const std::vector<Index> candidates = prominent_dips(c.amp_norm);
    if (candidates.empty()) return {};
    // 15% of the sweep, but at least 5 samples: 210 samples give 31, and 20 give 5.
    const std::size_t half = std::max(static_cast<std::size_t>(0.15 * static_cast<double>(n)), std::size_t{5});
    const SweepHeights heights = sweep_heights(c);

    std::vector<DipRecord> records;
    const CancelPoll cancelled;
    for (Index candidate : candidates) {
        cancelled();
        const auto idx = static_cast<std::size_t>(candidate);
        if (!(sharpness[idx] > min_sharpness)) continue;
        const double slope_norm = candidate_slope_score(c, idx);
        const std::optional<std::size_t> minimum = nearest_minimum(c.amp_smooth, idx, half);
        if (!minimum) continue;
        const Depth depth = measure_depth(c, idx, *minimum);
        const DepthRatios ratios = depth_ratios(depth, heights.amp_height_ori);
        const bool sides = depth.left_points > 0 && depth.right_points > 0;
        if (!accept_single(ratios, sides, heights.smooth_ratio, slope_norm)) continue;
        records.push_back({idx, candidate_confidence(c, idx, depth, ratios, slope_norm), c.amp[idx], *minimum});
    }
    Dips out;
    if (const auto chosen = choose_single(records, n)) {
        out.index.push_back(records[*chosen].index);
        out.confidence.push_back(records[*chosen].confidence);
    }
    return out;
}

}  // namespace tessivar::dips
