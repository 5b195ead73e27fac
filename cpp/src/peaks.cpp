/*
 * Finds peaks in a row of doubles, measures them and drops those outside the caller's bounds.
 * find_peaks takes its candidates from local_maxima_1d, then filters by plateau size, height,
 * threshold, distance, prominence and width, in that order, so each step measures only what the
 * earlier ones left. Each filter sets one keep flag per peak and compacts the filled vectors
 * together, so position k names the same peak in all of them. Widths are measured from prominences
 * and their bases, which must come first. The argrel functions stand apart and only compare each
 * sample with its neighbours.
 */
#include "tessivar/peaks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace tessivar {

namespace {

// Both ends are inclusive and an unset end always passes. NaN fails any end that is set, because
// its comparisons are false.
bool within(double value, const Bounds& b) {
    return (!b.lo || *b.lo <= value) && (!b.hi || value <= *b.hi);
}

// Moves kept elements forward in place, in order: {5, 7, 9} with flags {1, 0, 1} becomes {5, 9}.
// An empty vector is a property not filled yet and is skipped; any other must be as long as
// `keep`.
template <class T>
void compress(std::vector<T>& v, const std::vector<char>& keep) {
    if (v.empty()) return;
    std::size_t n = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (keep[i]) v[n++] = v[i];
    v.resize(n);
}

// Drops every peak (and every property filled so far) whose keep flag is 0.
void apply_keep(FindPeaksResult& r, const std::vector<char>& keep) {
    compress(r.peaks, keep);
    compress(r.plateau_sizes, keep);
    compress(r.left_edges, keep);
    compress(r.right_edges, keep);
    compress(r.peak_heights, keep);
    compress(r.left_thresholds, keep);
    compress(r.right_thresholds, keep);
    compress(r.prominences, keep);
    compress(r.left_bases, keep);
    compress(r.right_bases, keep);
    compress(r.widths, keep);
    compress(r.width_heights, keep);
    compress(r.left_ips, keep);
    compress(r.right_ips, keep);
}

// The flags are all set before any vector shrinks, so `property` may be one of r's own.
template <class T>
void keep_within(FindPeaksResult& r, const std::vector<T>& property, const Bounds& b, std::vector<char>& keep) {
    keep.resize(property.size());
    for (std::size_t i = 0; i < property.size(); ++i) keep[i] = within(static_cast<double>(property[i]), b);
    apply_keep(r, keep);
}

// wlen as SciPy reads it: unset -> -1 (whole row), else ceil(wlen) when above 1.
Index window_length(std::optional<double> wlen) {
    if (!wlen) return -1;
    // Written as a negation so that NaN is refused too. A wlen of 1.2 passes and becomes 2, so a
    // window that is set never falls below 2, which prominences_into relies on.
    if (!(*wlen > 1.0)) {
        char shown[32];
        const auto end = std::to_chars(shown, shown + sizeof shown, *wlen).ptr;
        throw std::invalid_argument("`wlen` must be larger than 1, was " + std::string(shown, end));
    }
    return static_cast<Index>(std::ceil(*wlen));
}

// Neighbour differences of every peak; min/max of the pair propagate NaN as numpy's min/max.
void select_by_threshold(std::span<const double> x, FindPeaksResult& r, const Bounds& b, std::vector<char>& keep) {
    const std::size_t n = r.peaks.size();
    r.left_thresholds.resize(n);
    r.right_thresholds.resize(n);
    keep.assign(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto p = static_cast<std::size_t>(r.peaks[i]);
        // Both neighbours exist, since local_maxima_1d never reports the first or last sample.
        // Inside a plateau such as 1 4 4 4 1 the midpoint's differences are both 0.
        const double left = x[p] - x[p - 1];
        const double right = x[p] - x[p + 1];
        r.left_thresholds[i] = left;
        r.right_thresholds[i] = right;
        const bool nan = std::isnan(left) || std::isnan(right);
        // The lower bound is held against the smaller difference and the upper against the larger,
        // so both sides must fit. A peak of 5 between 2 and 4 has differences 3 and 1: a lower
        // bound of 2 drops it, and so does an upper bound of 2.
        if (b.lo && !(nan ? false : *b.lo <= std::min(left, right))) keep[i] = 0;
        if (b.hi && !(nan ? false : std::max(left, right) <= *b.hi)) keep[i] = 0;
    }
    apply_keep(r, keep);
}

// Highest peaks first; each removes its lower neighbours closer than ceil(distance).
void select_by_distance(std::span<const double> x, FindPeaksResult& r, double distance, std::vector<char>& keep) {
    const std::size_t n = r.peaks.size();
    // Gaps are whole numbers, so rounding up changes no outcome: with 2.5, peaks 2 samples apart
    // conflict and peaks 3 apart do not.
    const auto d = static_cast<Index>(std::ceil(distance));
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto height = [&](std::size_t i) { return x[static_cast<std::size_t>(r.peaks[i])]; };
    // Sorted ascending and read from the back, so of two equal heights the later peak goes first.
    // Heights are never NaN here, because a local maximum had to compare greater than its left
    // neighbour; the sort needs that for a valid ordering.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return height(a) < height(b); });
    keep.assign(n, 1);
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t j = order[i];
        // A peak already removed removes nobody. With d = 3 and peaks at 10, 12 and 14 of heights
        // 3, 2 and 1, the first drops 12, and 14 survives because 12 is skipped.
        if (!keep[j]) continue;
        // Peaks ascend by sample index, so each scan can stop at the first one far enough away.
        for (std::size_t k = j; k-- > 0 && r.peaks[j] - r.peaks[k] < d;) keep[k] = 0;
        for (std::size_t k = j + 1; k < n && r.peaks[k] - r.peaks[j] < d; ++k) keep[k] = 0;
    }
    apply_keep(r, keep);
}

// Lowest sample of the stretch a walk from each peak covers towards one side: the samples up
// to (not including) the nearest strictly higher one or NaN. The position kept is the one
// nearest the peak, since the walk replaces its minimum only by a smaller value.
struct Base {
    double min;
    Index at;
};

// The samples a walk can stop on or take its minimum from: all but those strictly inside a
// strictly monotone stretch (such a sample has a lower neighbour inside any stretch that holds
// it, and a higher one before any stop beyond it), plus the peaks asked about. NaN samples and
// their neighbours compare false and so stay.
void key_samples(std::span<const double> x, std::span<const Index> sorted_peaks, std::vector<Index>& keys) {
    const auto n = static_cast<Index>(x.size());
    keys.resize(x.size());
    std::size_t m = 0, q = 0;
    for (Index i = 0; i < n; ++i) {
        bool key = i == 0 || i == n - 1;
        if (!key) {
            const double a = x[static_cast<std::size_t>(i - 1)], v = x[static_cast<std::size_t>(i)],
                         c = x[static_cast<std::size_t>(i + 1)];
            // In 1 2 3 2 the 2 at index 1 is dropped and the 3 is kept. Samples equal to a
            // neighbour fail both tests and stay.
            key = !((a < v && v < c) || (a > v && v > c));
        }
        while (q < sorted_peaks.size() && sorted_peaks[q] < i) ++q;
        key = key || (q < sorted_peaks.size() && sorted_peaks[q] == i);
        // The slot is written every time but m advances only for a key, so the next sample
        // overwrites a rejected one. m never exceeds i, so the write stays inside `keys`.
        keys[m] = i;
        m += key;
    }
    keys.resize(m);
}

// One pass over the key samples with a stack of falling values answers every peak at once;
// Dir +1 scans left to right and so answers walks leftwards, Dir -1 walks rightwards.
// `order` lists the positions of `peaks` sorted by sample index; out[k] answers peaks[k].
template <int Dir>
void walk_minima(std::span<const double> x, std::span<const Index> keys, std::span<const Index> peaks,
                 std::span<const std::size_t> order, std::vector<Base>& out) {
    // A sample still able to stop a later walk, with the lowest sample among itself and all
    // entries it has absorbed.
    struct Entry {
        double value;
        Base base;
    };
    const std::size_t n = keys.size();
    out.resize(peaks.size());
    std::vector<Entry> stack;
    std::size_t q = Dir > 0 ? 0 : order.size();
    for (std::size_t s = 0; s < n; ++s) {
        const Index i = keys[Dir > 0 ? s : n - 1 - s];
        const double v = x[static_cast<std::size_t>(i)];
        Base b{v, i};
        // Entries not higher than v cannot stop its walk, so they are absorbed; a strictly higher
        // one stays and blocks. NaN compares false, so it neither absorbs nor is absorbed.
        // Scanning 5 1 3 2 4, the final 4 absorbs 2, then 3, which already carries the 1 at index
        // 1, and stops at 5: its base is 1 at index 1. Each key is pushed once and popped at most
        // once, so the pass is linear.
        while (!stack.empty() && stack.back().value <= v) {
            // Entries come off nearest first, so the strict comparison keeps the nearer position
            // when minima tie.
            if (stack.back().base.min < b.min) b = stack.back().base;
            stack.pop_back();
        }
        stack.push_back({v, b});
        if constexpr (Dir > 0) {
            // A loop rather than a single test, so that repeated peaks each get the answer. None
            // is missed, because key_samples keeps every peak as a key.
            for (; q < order.size() && peaks[order[q]] == i; ++q) out[order[q]] = b;
        } else {
            for (; q > 0 && peaks[order[q - 1]] == i; --q) out[order[q - 1]] = b;
        }
    }
}

// A `wlen` below 2 means no window. Peaks may come unsorted or repeated; results are stored in the
// order given. `zero` reports that at least one prominence is 0.
void prominences_into(std::span<const double> x, std::span<const Index> peaks, Index wlen, std::vector<double>& prom,
                      std::vector<Index>& left_bases, std::vector<Index>& right_bases, bool& zero) {
    const std::size_t n = peaks.size();
    prom.resize(n);
    left_bases.resize(n);
    right_bases.resize(n);
    zero = false;
    const auto last = static_cast<Index>(x.size()) - 1;
    for (Index peak : peaks)
        if (peak < 0 || peak > last)
            throw std::invalid_argument("peak " + std::to_string(peak) + " is not a valid index for `x`");
    // Without a window, the stretches of every sample come from two passes; with one, each peak
    // walks within its window.
    std::vector<Base> leftwards, rightwards;
    if (wlen < 2 && n > 0) {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        if (!std::is_sorted(peaks.begin(), peaks.end()))
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return peaks[a] < peaks[b]; });
        std::vector<Index> sorted(n), keys;
        for (std::size_t k = 0; k < n; ++k) sorted[k] = peaks[order[k]];
        key_samples(x, sorted, keys);
        walk_minima<+1>(x, keys, peaks, order, leftwards);
        walk_minima<-1>(x, keys, peaks, order, rightwards);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Index peak = peaks[k];
        const double top = x[static_cast<std::size_t>(peak)];
        double left_min = top, right_min = top;
        left_bases[k] = right_bases[k] = peak;
        if (wlen < 2) {
            left_min = leftwards[k].min;
            left_bases[k] = leftwards[k].at;
            right_min = rightwards[k].min;
            right_bases[k] = rightwards[k].at;
        } else {
            // Half the window, rounded down, goes to each side and is clipped to the row: for a
            // peak at 10, wlen 4 and 5 both give 8 to 12.
            const Index i_min = std::max(peak - wlen / 2, Index{0}), i_max = std::min(peak + wlen / 2, last);
            // The index test comes before the read, since i reaches -1 when the window starts at
            // sample 0.
            for (Index i = peak; i_min <= i && x[static_cast<std::size_t>(i)] <= top; --i)
                if (x[static_cast<std::size_t>(i)] < left_min) {
                    left_min = x[static_cast<std::size_t>(i)];
                    left_bases[k] = i;
                }
            for (Index i = peak; i <= i_max && x[static_cast<std::size_t>(i)] <= top; ++i)
                if (x[static_cast<std::size_t>(i)] < right_min) {
                    right_min = x[static_cast<std::size_t>(i)];
                    right_bases[k] = i;
                }
        }
        // The higher of the two minima counts: a peak of 9 with minima 2 and 4 has prominence 9 -
        // 4 = 5. A peak on the first sample has only itself on its left, so its prominence is 0.
        prom[k] = top - (right_min > left_min ? right_min : left_min);
        if (prom[k] == 0) zero = true;
    }
}

// Walks from each peak towards its bases until the signal is no longer above the evaluation
// height; the distance between the two crossings is the width. The prominence arrays are matched
// to `peaks` by position.
void widths_into(std::span<const double> x, std::span<const Index> peaks, double rel_height,
                 std::span<const double> prom, std::span<const Index> left_bases, std::span<const Index> right_bases,
                 Widths& w) {
    if (rel_height < 0) throw std::invalid_argument("`rel_height` must be greater or equal to 0.0");
    const std::size_t n = peaks.size();
    if (prom.size() != n || left_bases.size() != n || right_bases.size() != n)
        throw std::invalid_argument("arrays in `prominence_data` must have the same shape as `peaks`");
    w.widths.resize(n);
    w.width_heights.resize(n);
    w.left_ips.resize(n);
    w.right_ips.resize(n);
    w.zero_width = false;
    const auto size = static_cast<Index>(x.size());
    auto at = [&](Index i) { return x[static_cast<std::size_t>(i)]; };
    for (std::size_t p = 0; p < n; ++p) {
        const Index i_min = left_bases[p], i_max = right_bases[p], peak = peaks[p];
        // Bases may come straight from a caller, so they are checked before they bound the walks
        // below.
        if (!(0 <= i_min && i_min <= peak && peak <= i_max && i_max < size))
            throw std::invalid_argument("prominence data is invalid for peak " + std::to_string(peak));
        // A peak of 9 with prominence 5 and rel_height 0.5 is measured at 9 - 2.5 = 6.5.
        const double height = at(peak) - prom[p] * rel_height;
        w.width_heights[p] = height;
        Index i = peak;
        while (i_min < i && height < at(i)) --i;
        double left_ip = static_cast<double>(i);
        // When the walk stopped below the height, the crossing lies between i and i + 1 and is
        // interpolated: at height 6.5 between samples 5 and 9 it is i + 1.5 / 4 = i + 0.375. A
        // walk that ended exactly on the height, or at a base above it, keeps the whole index.
        if (at(i) < height) left_ip += (height - at(i)) / (at(i + 1) - at(i));
        i = peak;
        while (i < i_max && height < at(i)) ++i;
        double right_ip = static_cast<double>(i);
        if (at(i) < height) right_ip -= (height - at(i)) / (at(i - 1) - at(i));
        w.widths[p] = right_ip - left_ip;
        // Happens, for example, when the prominence or rel_height is 0: the height is then the
        // peak's own, and both walks end where they start.
        if (w.widths[p] == 0) w.zero_width = true;
        w.left_ips[p] = left_ip;
        w.right_ips[p] = right_ip;
    }
}

// Every property must be emptied, because compress takes a non-empty vector as filled for the
// current peaks. The vectors keep their capacity for the next call.
void clear(FindPeaksResult& r) {
    for (auto* v : {&r.peaks, &r.plateau_sizes, &r.left_edges, &r.right_edges, &r.left_bases, &r.right_bases})
        v->clear();
    for (auto* v : {&r.peak_heights, &r.left_thresholds, &r.right_thresholds, &r.prominences, &r.widths,
                    &r.width_heights, &r.left_ips, &r.right_ips})
        v->clear();
    r.zero_prominence = r.zero_width = false;
}

// Keeps samples for which `better` holds against all neighbours up to `order` steps away on both
// sides. Positions past an end are clamped to it, so the first and last samples are compared with
// themselves; under a strict comparison they are never reported, and neither are plateaus.
template <class Better>
std::vector<Index> argrel(std::span<const double> x, int order, Better better) {
    if (order < 1) throw std::invalid_argument("Order must be an int >= 1");
    const auto n = static_cast<Index>(x.size());
    std::vector<Index> out;
    for (Index i = 0; i < n; ++i) {
        bool ok = true;
        for (Index s = 1; ok && s <= order; ++s) {
            const Index plus = std::min(i + s, n - 1), minus = std::max(i - s, Index{0});
            ok = better(x[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(plus)]) &&
                 better(x[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(minus)]);
        }
        if (ok) out.push_back(i);
    }
    return out;
}

}  // namespace

// A maximum is a run of equal samples with a lower one directly before and after it, so a run
// touching either end does not count. For 0 2 2 2 1 the edges are 1 and 3 and the midpoint is 2; a
// run of even length takes the left of its two middle samples. Samples next to NaN fail a
// comparison and are not reported.
void local_maxima_1d(std::span<const double> x, LocalMaxima& out) {
    out.midpoints.clear();
    out.left_edges.clear();
    out.right_edges.clear();
    const auto i_max = static_cast<Index>(x.size()) - 1;
    auto at = [&](Index i) { return x[static_cast<std::size_t>(i)]; };
    for (Index i = 1; i < i_max; ++i) {
        if (!(at(i - 1) < at(i))) continue;
        Index ahead = i + 1;
        while (ahead < i_max && at(ahead) == at(i)) ++ahead;
        if (at(ahead) < at(i)) {
            out.left_edges.push_back(i);
            out.right_edges.push_back(ahead - 1);
            out.midpoints.push_back((i + ahead - 1) / 2);
            // The sample at `ahead` is lower than the one before it, so it cannot start a maximum
            // and the loop's increment may skip it.
            i = ahead;
        }
    }
}

LocalMaxima local_maxima_1d(std::span<const double> x) {
    LocalMaxima out;
    local_maxima_1d(x, out);
    return out;
}

void find_peaks(std::span<const double> x, const FindPeaksOptions& o, FindPeaksResult& r) {
    // Checked before r is cleared, so this refusal leaves the earlier result intact. The later
    // checks on wlen and rel_height throw with r partly filled.
    if (o.distance && *o.distance < 1) throw std::invalid_argument("`distance` must be greater or equal to 1");
    clear(r);
    LocalMaxima lm;
    local_maxima_1d(x, lm);
    r.peaks = std::move(lm.midpoints);
    std::vector<char> keep;
    if (o.plateau_size) {
        // The edges are handed over before filtering so that they shrink along with the peaks.
        // Without a plateau condition they stay empty.
        r.left_edges = std::move(lm.left_edges);
        r.right_edges = std::move(lm.right_edges);
        r.plateau_sizes.resize(r.peaks.size());
        for (std::size_t i = 0; i < r.peaks.size(); ++i) r.plateau_sizes[i] = r.right_edges[i] - r.left_edges[i] + 1;
        keep_within(r, r.plateau_sizes, *o.plateau_size, keep);
    }
    if (o.height) {
        r.peak_heights.resize(r.peaks.size());
        for (std::size_t i = 0; i < r.peaks.size(); ++i) r.peak_heights[i] = x[static_cast<std::size_t>(r.peaks[i])];
        keep_within(r, r.peak_heights, *o.height, keep);
    }
    if (o.threshold) select_by_threshold(x, r, *o.threshold, keep);
    // Runs after the height and threshold filters, so a peak they rejected cannot push out its
    // neighbours.
    if (o.distance) select_by_distance(x, r, *o.distance, keep);
    // Widths are built on prominences, so asking for width alone fills the prominences and bases
    // too. wlen is read and checked only here.
    if (o.prominence || o.width) {
        prominences_into(x, r.peaks, window_length(o.wlen), r.prominences, r.left_bases, r.right_bases,
                         r.zero_prominence);
    }
    // Filtering first spares the width step the rejected peaks. zero_prominence was set before
    // this, so it may refer to a peak that is now dropped; zero_width behaves the same way.
    if (o.prominence) keep_within(r, r.prominences, *o.prominence, keep);
    if (o.width) {
        Widths w;
        widths_into(x, r.peaks, o.rel_height, r.prominences, r.left_bases, r.right_bases, w);
        r.widths = std::move(w.widths);
        r.width_heights = std::move(w.width_heights);
        r.left_ips = std::move(w.left_ips);
        r.right_ips = std::move(w.right_ips);
        r.zero_width = w.zero_width;
        keep_within(r, r.widths, *o.width, keep);
    }
}

// Allocates a new result on each call; the overload taking `r` reuses its vectors across many
// rows.
FindPeaksResult find_peaks(std::span<const double> x, const FindPeaksOptions& options) {
    FindPeaksResult r;
    find_peaks(x, options, r);
    return r;
}

void peak_prominences(std::span<const double> x, std::span<const Index> peaks, std::optional<double> wlen,
                      Prominences& out) {
    prominences_into(x, peaks, window_length(wlen), out.prominences, out.left_bases, out.right_bases,
                     out.zero_prominence);
}

Prominences peak_prominences(std::span<const double> x, std::span<const Index> peaks, std::optional<double> wlen) {
    Prominences out;
    peak_prominences(x, peaks, wlen, out);
    return out;
}

// `d` must describe the same peaks in the same order, as peak_prominences returns them.
void peak_widths(std::span<const double> x, std::span<const Index> peaks, double rel_height,
                 const Prominences& d, Widths& out) {
    widths_into(x, peaks, rel_height, d.prominences, d.left_bases, d.right_bases, out);
}

// wlen matters only when no prominence data is given, as it then shapes the prominences computed
// here.
Widths peak_widths(std::span<const double> x, std::span<const Index> peaks, double rel_height,
                   const Prominences* prominence_data, std::optional<double> wlen) {
    Widths out;
    if (prominence_data) {
        peak_widths(x, peaks, rel_height, *prominence_data, out);
    } else {
        peak_widths(x, peaks, rel_height, peak_prominences(x, peaks, wlen), out);
    }
    return out;
}

// A NaN within `order` steps, or at the sample itself, makes a comparison false and rules the
// sample out; the same goes for argrelmin.
std::vector<Index> argrelmax(std::span<const double> x, int order) {
    return argrel(x, order, [](double a, double b) { return a > b; });
}

std::vector<Index> argrelmin(std::span<const double> x, int order) {
    return argrel(x, order, [](double a, double b) { return a < b; });
}

}  // namespace tessivar
