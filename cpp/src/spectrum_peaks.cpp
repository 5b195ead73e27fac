// M. Duarte's detect_peaks and the per-curve detection of the spectrum peak detector.
#include "tessivar/spectrum_peaks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "tessivar/cancel.hpp"
#include "tessivar/smoothing.hpp"

namespace tessivar::spectrum {

namespace {

// Stands in for NaN samples, and for the steps that touch them, in duarte_peaks.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Candidates from the step after (a) and before (b) each sample: strict peaks, or the rising
// and/or falling edge of a flat top.
std::vector<Index> edge_candidates(std::span<const double> dx, Edge edge) {
    const std::size_t n = dx.size() + 1;
    std::vector<Index> ind;
    for (std::size_t i = 0; i < n; ++i) {
        // The first sample has no step before it and the last none after it; both count as 0, so
        // an end can pass as the edge of a flat top until duarte_peaks drops it.
        const double a = i + 1 < n ? dx[i] : 0.0;
        const double b = i > 0 ? dx[i - 1] : 0.0;
        bool hit = false;
        // For 1, 3, 3, 1 the steps are 2, 0, -2: rising takes index 1, falling index 2, both takes
        // the two and none takes neither. A flat stretch that climbs again, as in 1, 3, 3, 5,
        // still gives a rising edge.
        switch (edge) {
            case Edge::none: hit = a < 0 && b > 0; break;
            case Edge::rising: hit = a <= 0 && b > 0; break;
            case Edge::falling: hit = a < 0 && b >= 0; break;
            case Edge::both: hit = (a <= 0 && b > 0) || (a < 0 && b >= 0); break;
            case Edge::other: break;
        }
        if (hit) ind.push_back(static_cast<Index>(i));
    }
    return ind;
}

// Removes candidates on, or next to, a NaN sample.
void drop_near_nan(std::vector<Index>& ind, const std::vector<bool>& was_nan) {
    const auto n = static_cast<Index>(was_nan.size());
    auto near = [&](Index i) {
        for (Index j = i - 1; j <= i + 1; ++j)
            if (j >= 0 && j < n && was_nan[static_cast<std::size_t>(j)]) return true;
        return false;
    };
    std::erase_if(ind, near);
}

// Tallest first (ascending by height, reversed), each unflagged peak flags the others within
// mpd of it (only lower ones when kpsh); the survivors come back ascending.
void keep_apart(std::vector<Index>& ind, std::span<const double> x, double mpd, bool kpsh) {
    auto h = [&](Index i) { return x[static_cast<std::size_t>(i)]; };
    // Reversing a stable ascending sort puts the later of two equal peaks first, so without kpsh
    // the later one survives; a descending stable sort would keep the earlier.
    std::stable_sort(ind.begin(), ind.end(), [&](Index a, Index b) { return h(a) < h(b); });
    std::reverse(ind.begin(), ind.end());
    std::vector<bool> del(ind.size(), false);
    const CancelPoll cancelled;
    for (std::size_t p = 0; p < ind.size(); ++p) {
        // A peak already flagged flags nothing itself, so it cannot remove a neighbour that lies
        // beyond the reach of the taller one.
        if (del[p]) continue;
        cancelled();
        const double lo = static_cast<double>(ind[p]) - mpd, hi = static_cast<double>(ind[p]) + mpd;
        for (std::size_t j = 0; j < ind.size(); ++j) {
            const auto at = static_cast<double>(ind[j]);
            if (at >= lo && at <= hi && (!kpsh || h(ind[p]) > h(ind[j]))) del[j] = true;
        }
        // Without kpsh the loop above also flags the peak itself, which lies in its own window.
        del[p] = false;
    }
    std::vector<Index> kept;
    for (std::size_t p = 0; p < ind.size(); ++p)
        if (!del[p]) kept.push_back(ind[p]);
    std::sort(kept.begin(), kept.end());
    ind = std::move(kept);
}

}  // namespace

// Finds candidates from the signs of the steps, then filters them by NaN, ends, height, threshold
// and distance, in that order. Distance comes last so that a peak rejected earlier cannot suppress
// a valid neighbour.
std::vector<Index> duarte_peaks(std::span<const double> series, const DuarteOptions& o) {
    const std::size_t n = series.size();
    if (n < 3) return {};
    std::vector<double> x(series.begin(), series.end());
    // Valleys become peaks of the negated copy, so mph applies to negated values: mph = 1 keeps
    // valleys at -1 or below.
    if (o.valley)
        for (double& v : x) v = -v;
    std::vector<double> dx(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) dx[i] = x[i + 1] - x[i];
    std::vector<bool> was_nan(n);
    bool any_nan = false;
    for (std::size_t i = 0; i < n; ++i) any_nan |= (was_nan[i] = std::isnan(x[i]));
    if (any_nan) {
        // The steps were taken before this replacement, so those beside a NaN are NaN and become
        // +inf here. The sample after a gap then seems to follow a rise and may become a
        // candidate, which drop_near_nan removes.
        for (std::size_t i = 0; i < n; ++i)
            if (was_nan[i]) x[i] = kInf;
        for (double& d : dx)
            if (std::isnan(d)) d = kInf;
    }
    std::vector<Index> ind = edge_candidates(dx, o.edge);
    if (!ind.empty() && any_nan) drop_near_nan(ind, was_nan);
    // Candidates are ascending, so only the front and back can be ends. The threshold test below
    // reads both neighbours and relies on this.
    if (!ind.empty() && ind.front() == 0) ind.erase(ind.begin());
    if (!ind.empty() && ind.back() == static_cast<Index>(n - 1)) ind.pop_back();
    auto at = [&](Index i) { return x[static_cast<std::size_t>(i)]; };
    if (!ind.empty() && o.mph) std::erase_if(ind, [&](Index i) { return !(at(i) >= *o.mph); });
    if (!ind.empty() && o.threshold > 0) {
        std::erase_if(ind, [&](Index i) {
            const double l = at(i) - at(i - 1), r = at(i) - at(i + 1);
            // The smaller rise decides: 1, 4, 2 rises by 3 and 2, so a threshold of 2.5 rejects
            // it. An undefined rise (inf - inf) compares false and keeps the peak.
            const double rise = (std::isnan(l) || std::isnan(r)) ? std::nan("") : std::min(l, r);
            return rise < o.threshold;
        });
    }
    if (!ind.empty() && o.mpd > 1) keep_apart(ind, x, o.mpd, o.kpsh);
    return ind;
}

std::vector<double> working_amplitude(std::span<const double> amp, double sigma, Storage storage) {
    // A zero, negative or NaN sigma returns the samples as they are, without the storage
    // conversion.
    if (!(sigma > 0)) return {amp.begin(), amp.end()};
    std::vector<double> out = gaussian_filter(amp, sigma);
    // The argument only selects the type. Integer types cut the fraction (2.7 becomes 2), which
    // can turn a smooth top into a flat one; bool maps every nonzero value to 1.
    auto store = [&out]<class T>(T) {
        for (double& v : out) v = static_cast<double>(static_cast<T>(v));
    };
    switch (storage) {
        case Storage::float64: break;
        case Storage::float32: store(float{}); break;
        case Storage::int8: store(std::int8_t{}); break;
        case Storage::int16: store(std::int16_t{}); break;
        case Storage::int32: store(std::int32_t{}); break;
        case Storage::int64: store(std::int64_t{}); break;
        case Storage::uint8: store(std::uint8_t{}); break;
        case Storage::uint16: store(std::uint16_t{}); break;
        case Storage::uint32: store(std::uint32_t{}); break;
        case Storage::uint64: store(std::uint64_t{}); break;
        case Storage::boolean: store(bool{}); break;
    }
    return out;
}

namespace {

std::vector<Index> find(std::span<const double> amp, const DetectOptions& o, SpectrumPeaks& out) {
    switch (o.finder) {
        case Finder::scipy: {
            FindPeaksResult r = find_peaks(amp, o.scipy);
            // Only this finder sets the two flags; the others leave them as `out` had them.
            out.zero_prominence = r.zero_prominence;
            out.zero_width = r.zero_width;
            return std::move(r.peaks);
        }
        case Finder::ampd: return ampd(amp);
        case Finder::duarte: return duarte_peaks(amp, o.duarte);
    }
    return {};
}

}  // namespace

// Peak finding and scoring both use the smoothed curve, while positions and widths are read from
// x.
SpectrumPeaks detect(std::span<const double> x, std::span<const double> amp, const DetectOptions& o) {
    SpectrumPeaks out;
    const std::vector<double> work = working_amplitude(amp, o.sigma, o.storage);
    const std::vector<Index> peaks = find(work, o, out);
    for (Index p : peaks)
        if (static_cast<std::size_t>(p) >= x.size())
            throw std::out_of_range("index " + std::to_string(p) + " is out of bounds for axis 0 with size " +
                                    std::to_string(x.size()));
    const WidthConfidence wc = width_confidence(x, work, peaks);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        // The negated test also drops a NaN confidence. Skipping before the three pushes keeps the
        // output vectors parallel.
        if (!(wc.confidences[i] >= 0.1)) continue;
        out.positions.push_back(x[static_cast<std::size_t>(peaks[i])]);
        out.confidences.push_back(wc.confidences[i]);
        out.widths.push_back(wc.mean_cut_widths[i]);
    }
    return out;
}

}  // namespace tessivar::spectrum
