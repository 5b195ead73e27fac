// Peaks of a qubit spectroscopy curve: three peak finders (SciPy's find_peaks, a simplified
// automatic multiscale-based detection and M. Duarte's detect_peaks), the width- and SNR-based
// confidence of every candidate, and the whole per-curve detection in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessivar/peaks.hpp"

namespace tessivar::spectrum {

// Simplified AMPD: L is the scale k (1 <= k <= n/2) with the most samples i that are strict
// local maxima at that scale (x[i] > x[i-k] and x[i] > x[i+k]), the smallest such scale on
// ties; the peaks are the samples that are local maxima at every scale 1 ... L, ascending.
// Empty for fewer than 3 samples. NaN is never a maximum and never below a sample.
std::vector<Index> ampd(std::span<const double> x);

// Which samples of a flat top count as peaks in `duarte_peaks`.
enum class Edge { none, rising, falling, both, other };

struct DuarteOptions {
    std::optional<double> mph;  // lowest peak height (after negation for valleys)
    double mpd = 1;             // minimum distance between peaks, acts above 1
    double threshold = 0;       // lowest rise over both neighbours, acts above 0
    Edge edge = Edge::rising;
    bool kpsh = false;          // keep equal heights within mpd
    bool valley = false;        // search minima
};

// M. Duarte's detect_peaks: candidates from the signs of the steps before and after each
// sample, NaN samples (and their neighbours) excluded, the two ends excluded, then the height,
// threshold and minimum-distance tests (tallest first; among equal heights the later sample
// comes first). Ascending indices; empty for fewer than 3 samples.
std::vector<Index> duarte_peaks(std::span<const double> x, const DuarteOptions& options = {});

// Per-peak confidence in [0, 1] and width at the noise-mean level (in units of x), in the order
// of `peaks`. The noise level comes from the samples outside p-5 ... p+4 of every peak (95th
// percentile cut, mean, interquartile range / 1.5); each peak is scored from its half-height
// width (walked from zero), its height over the noise mean and its SNR, then the scores are
// adjusted across the peaks (non-maximum, similar-height, crowding, dominance and height
// weights). Throws std::out_of_range for an index outside amp or a walk outside x, and
// std::domain_error when no noise value survives the percentile cut (non-finite noise).
struct WidthConfidence {
    std::vector<double> confidences;
    std::vector<double> mean_cut_widths;
};
WidthConfidence width_confidence(std::span<const double> x, std::span<const double> amp,
                                 std::span<const Index> peaks);

enum class Finder { scipy, ampd, duarte };

// How the smoothed amplitude is stored: as SciPy stores a filtered array in the input's type.
enum class Storage { float64, float32, int8, int16, int32, int64, uint8, uint16, uint32, uint64, boolean };

struct DetectOptions {
    Finder finder = Finder::scipy;
    double sigma = 2;  // Gaussian smoothing in samples; <= 0: none
    Storage storage = Storage::float64;
    FindPeaksOptions scipy{};  // prominence, width, rel_height for the "scipy" finder
    DuarteOptions duarte{};
};

struct SpectrumPeaks {
    std::vector<double> positions, confidences, widths;
    bool zero_prominence = false, zero_width = false;  // find_peaks' property warnings ("scipy")
};

// Smoothed amplitude as the detector sees it: Gaussian-filtered (mode reflect, truncate 4) and
// stored in `storage`, or a copy when sigma <= 0.
std::vector<double> working_amplitude(std::span<const double> amp, double sigma, Storage storage);

// One curve: smoothing, the finder, the confidences, and the peaks with confidence >= 0.1
// (positions are x at the peak, ascending by index). Throws as the finder and width_confidence
// do, and std::out_of_range for a peak beyond the end of x.
SpectrumPeaks detect(std::span<const double> x, std::span<const double> amp, const DetectOptions& options);

}  // namespace tessivar::spectrum
