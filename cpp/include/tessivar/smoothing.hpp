// Smoothing and padding with the semantics of scipy.ndimage.gaussian_filter(1d), numpy.convolve
// and numpy.pad.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tessivar {

// Normalised Gaussian taps exp(-0.5 k^2 / sigma^2) / sum for k = -radius ... radius (pairwise
// sum). Throws std::invalid_argument when sigma^2 is 0 (SciPy divides by zero there).
std::vector<double> gaussian_kernel1d(double sigma, std::size_t radius);

// int(truncate * sigma + 0.5): the kernel radius gaussian_filter uses. Throws
// std::invalid_argument when it is negative ("Radius must be a nonnegative integer.") or NaN.
std::size_t gaussian_radius(double sigma, double truncate = 4.0);

// Gaussian smoothing along one axis of a row-major array of the given shape, boundary mode
// "reflect" (d c b a | a b c d | d c b a, repeated for lines shorter than the radius).
// Sums in double as SciPy does (centre tap first, then the mirrored pairs from the outermost
// inwards) and stores into T with a C cast, so an integer array stays integer (truncated).
// `in` and `out` may be the same array. Throws std::invalid_argument for a shape that does not
// match the data or an axis out of range. T: double, float and the integer types.
template <class T>
void gaussian_filter1d(std::span<const T> in, std::span<const std::size_t> shape, std::size_t axis, double sigma,
                       std::span<T> out, double truncate = 4.0, std::optional<std::size_t> radius = std::nullopt);

// scipy.ndimage.gaussian_filter: one 1-D pass per axis in axis order, each written back into T
// before the next; axes with sigma <= 1e-15 are skipped (all skipped: a plain copy). `sigma`
// holds one value for every axis, or one per axis.
template <class T>
void gaussian_filter(std::span<const T> in, std::span<const std::size_t> shape, std::span<const double> sigma,
                     std::span<T> out, double truncate = 4.0);

// The 1-D row forms.
std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma, double truncate = 4.0);
std::vector<double> gaussian_filter(std::span<const double> x, double sigma, double truncate = 4.0);

enum class ConvolveMode { full, same, valid };

// numpy.convolve: the shorter row slides over the longer one; each output is the dot product
// summed in kernel order. Throws std::invalid_argument for an empty row ("a cannot be empty",
// "v cannot be empty").
void convolve(std::span<const double> a, std::span<const double> v, ConvolveMode mode, std::vector<double>& out);
std::vector<double> convolve(std::span<const double> a, std::span<const double> v,
                             ConvolveMode mode = ConvolveMode::full);

// numpy.pad mode "reflect" (c b | a b c d | c b, the edge not repeated; wider pads reflect
// again) and mode "edge". A one-sample row repeats its sample; an empty row with a pad throws
// std::invalid_argument.
std::vector<double> pad_reflect(std::span<const double> x, std::size_t before, std::size_t after);
std::vector<double> pad_edge(std::span<const double> x, std::size_t before, std::size_t after);

}  // namespace tessivar
