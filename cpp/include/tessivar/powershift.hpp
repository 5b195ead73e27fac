// Power-shift detection: the resonator dip of every power row of a frequency-by-power map.
// Maps are row-major P x F arrays (P power settings, F frequency points): row j is the
// frequency trace measured at power j, as the measurement stores it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tessivar::powershift {

// Inclusive index range [start, end] of a trace left after its flat end runs are cut.
struct TrimRange {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Cuts a run of equal samples at either end of y (its equal neighbouring pairs counted, and
// cut only when there are at least trunc(n * threshold_ratio) of them). At least one sample
// stays: a wholly flat trace keeps its last sample. Empty and one-sample traces are kept whole
// (end = n - 1 clamps to 0 for n = 0). NaN never equals its neighbour. A NaN or infinite
// ratio throws std::invalid_argument.
TrimRange trim_flat_edges(std::span<const double> y, double threshold_ratio = 0.0);

// Zero-phase fourth-order Butterworth low-pass at half the Nyquist frequency; a trace shorter
// than 16 samples is extended with its last sample to 16 before filtering and cut back.
// Throws std::out_of_range for an empty trace.
std::vector<double> smooth_trace(std::span<const double> y);

// The phase map the dip test reads: unwrapped along the power axis; every non-finite value
// then 0 when there is any; the least-squares line of each frequency's P values removed.
std::vector<double> prepare_phase_map(std::span<const double> phase, std::size_t n_power, std::size_t n_freq);

// Accepted dips, one per power row at most, in row order.
struct ShiftDips {
    std::vector<long> rows;          // power row j
    std::vector<long> columns;       // column in the untrimmed frequency axis
    std::vector<double> confidences;
};

// Runs the dip test on every power row: trim, smooth, dip candidates of the smoothed
// magnitude in index order until one passes the z-score test, then the amplitude and phase
// heights, the phase-slope score and the acceptance. `phase` is the raw phase map (prepared
// here once). Throws std::invalid_argument when the sizes disagree and std::out_of_range for
// an empty frequency axis with at least one power row.
ShiftDips detect_shift_rows(std::span<const double> freq, std::span<const double> magnitude,
                            std::span<const double> phase, std::size_t n_power, std::size_t n_freq);

}  // namespace tessivar::powershift
