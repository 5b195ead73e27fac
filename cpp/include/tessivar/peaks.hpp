// Peak finding with the semantics of scipy.signal: find_peaks, peak_prominences, peak_widths,
// the local-maxima scan behind them and argrelmax/argrelmin.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tessivar {

using Index = std::ptrdiff_t;

// A condition on a peak property, as SciPy's (min, max) pair: an unset end does not limit,
// both ends are inclusive, and a NaN property never passes a set end.
struct Bounds {
    std::optional<double> lo;
    std::optional<double> hi;
};

// Unset conditions are not applied and their properties are not computed, as in find_peaks.
struct FindPeaksOptions {
    std::optional<Bounds> height;
    std::optional<Bounds> threshold;     // vertical distance to both direct neighbours
    std::optional<double> distance;      // >= 1 samples; higher peaks are kept first, of equal ones the later
    std::optional<Bounds> prominence;
    std::optional<Bounds> width;         // measured at rel_height of the prominence
    std::optional<double> wlen;          // prominence window (> 1 samples); unset: whole row
    std::optional<Bounds> plateau_size;  // in samples
    double rel_height = 0.5;
};

// Indices of the peaks kept and the properties find_peaks reports for them, all of one length.
// A property vector is filled only when the condition that needs it was given (the keys of
// SciPy's property dict): plateau_size -> plateau_sizes, left_edges, right_edges;
// height -> peak_heights; threshold -> left/right_thresholds; prominence or width ->
// prominences, left/right_bases; width -> widths, width_heights, left/right_ips.
struct FindPeaksResult {
    std::vector<Index> peaks;
    std::vector<Index> plateau_sizes, left_edges, right_edges;
    std::vector<double> peak_heights;
    std::vector<double> left_thresholds, right_thresholds;
    std::vector<double> prominences;
    std::vector<Index> left_bases, right_bases;
    std::vector<double> widths, width_heights, left_ips, right_ips;
    bool zero_prominence = false;  // some peak has prominence 0 (SciPy's PeakPropertyWarning)
    bool zero_width = false;       // some peak has width 0
};

// Local maxima of a row: samples higher than the left neighbour and higher than the first
// different right neighbour, ends excluded; a flat top reports its midpoint (left + right) / 2
// (rounded down) and its two edges. NaN is never a maximum and ends a plateau.
struct LocalMaxima {
    std::vector<Index> midpoints, left_edges, right_edges;
};
void local_maxima_1d(std::span<const double> x, LocalMaxima& out);
LocalMaxima local_maxima_1d(std::span<const double> x);

// scipy.signal.find_peaks. Throws std::invalid_argument for distance < 1, wlen <= 1 or
// rel_height < 0 (SciPy's ValueError texts). The first form reuses the capacity of `out`, so a
// loop over many rows allocates only while its rows grow.
void find_peaks(std::span<const double> x, const FindPeaksOptions& options, FindPeaksResult& out);
FindPeaksResult find_peaks(std::span<const double> x, const FindPeaksOptions& options = {});

struct Prominences {
    std::vector<double> prominences;
    std::vector<Index> left_bases, right_bases;
    bool zero_prominence = false;
};

// scipy.signal.peak_prominences: bases are the lowest samples reached walking away from each
// peak until a higher sample (or the window edge, wlen samples centred on the peak). Throws
// std::invalid_argument for a peak index outside x or wlen <= 1.
void peak_prominences(std::span<const double> x, std::span<const Index> peaks, std::optional<double> wlen,
                      Prominences& out);
Prominences peak_prominences(std::span<const double> x, std::span<const Index> peaks,
                             std::optional<double> wlen = std::nullopt);

struct Widths {
    std::vector<double> widths, width_heights, left_ips, right_ips;
    bool zero_width = false;
};

// scipy.signal.peak_widths from given prominence data: the evaluation height is
// x[peak] - prominence * rel_height; each side walks to the first sample not above it (within
// the bases) and interpolates linearly between that sample and the one before. Throws
// std::invalid_argument for rel_height < 0, unequal lengths or bases that do not enclose
// their peak.
void peak_widths(std::span<const double> x, std::span<const Index> peaks, double rel_height,
                 const Prominences& prominence_data, Widths& out);
Widths peak_widths(std::span<const double> x, std::span<const Index> peaks, double rel_height = 0.5,
                   const Prominences* prominence_data = nullptr, std::optional<double> wlen = std::nullopt);

// scipy.signal.argrelmax / argrelmin on a row (mode "clip"): samples strictly above (below)
// each of their `order` neighbours on both sides; the ends compare with themselves and so are
// never extrema. Throws std::invalid_argument for order < 1.
std::vector<Index> argrelmax(std::span<const double> x, int order = 1);
std::vector<Index> argrelmin(std::span<const double> x, int order = 1);

}  // namespace tessivar
