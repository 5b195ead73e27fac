// Elementwise and along-axis array operations with NumPy's semantics: unwrap, nan_to_num,
// gradient, percentile and rounding. Linear detrending is detrend(x, "linear") of spectral.hpp.
// Two-dimensional forms take a row-major array as (data, rows, cols) and an axis 0 or 1
// (negative counts from the end).
#pragma once

#include <cstddef>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace tessivar {

// numpy.unwrap: every step whose magnitude reaches `discont` (default period/2; smaller values
// act as period/2) is brought into [-period/2, period/2) by floor modulo, a step of exactly
// +period/2 staying +period/2, and the corrections accumulate along the row. A NaN or infinite
// sample makes itself and every later sample NaN.
std::vector<double> unwrap(std::span<const double> p, std::optional<double> discont = std::nullopt,
                           double period = 2.0 * std::numbers::pi);
void unwrap(std::span<const double> p, std::size_t rows, std::size_t cols, int axis, std::optional<double> discont,
            double period, std::span<double> out);

// numpy.nan_to_num: NaN -> nan, +inf -> posinf, -inf -> neginf (unset: the largest finite
// double of that sign). In place, or into a new vector.
void nan_to_num(std::span<double> x, double nan = 0.0, std::optional<double> posinf = std::nullopt,
                std::optional<double> neginf = std::nullopt);
std::vector<double> nan_to_num(std::span<const double> x, double nan = 0.0,
                               std::optional<double> posinf = std::nullopt,
                               std::optional<double> neginf = std::nullopt);

// Sample spacing of numpy.gradient: a scalar step, or the coordinates of the samples (their
// length the axis length); evenly spaced coordinates are treated as the scalar step, as NumPy.
struct Spacing {
    double dx = 1.0;
    std::span<const double> coords{};
};

// numpy.gradient with edge_order 1: central differences inside (second-order weights for
// uneven coordinates), one-sided first differences at the two ends. Throws
// std::invalid_argument for fewer than 2 samples along the axis ("Shape of array too small to
// calculate a numerical gradient, at least (edge_order + 1) elements are required.") or
// coordinates of the wrong length.
std::vector<double> gradient(std::span<const double> f, Spacing spacing = {});
void gradient(std::span<const double> f, std::size_t rows, std::size_t cols, int axis, Spacing spacing,
              std::span<double> out);

// numpy.percentile, method "linear": the value at position (n - 1) q / 100 of the sorted row,
// interpolated as numpy's lerp. Any NaN in the row gives NaN. Throws std::invalid_argument for
// q outside [0, 100] ("Percentiles must be in the range [0, 100]"), std::out_of_range for an
// empty row (NumPy's IndexError).
double percentile(std::span<const double> a, double q);
// Several percentiles of one row, sorting it once; `scratch` holds the sorted copy.
void percentile(std::span<const double> a, std::span<const double> q, std::span<double> out,
                std::vector<double>& scratch);

// Python's round(value, ndigits): the double nearest to the exact decimal rounding of value,
// halves (of the exact binary value) to even; negative ndigits round to tens, hundreds...
// Non-finite values come back unchanged.
double round_half_even(double value, int ndigits = 0);
// numpy.round(value, decimals): rint(value * 10^d) / 10^d (divide then multiply for d < 0).
double numpy_round(double value, int decimals = 0);

}  // namespace tessivar
