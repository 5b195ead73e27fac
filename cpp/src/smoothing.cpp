#include "tessivar/smoothing.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "tessivar/stats.hpp"

namespace tessivar {

namespace {

// Index into a row of n samples extended by half-sample symmetric reflection, repeated as far
// as needed (period 2n).
std::size_t reflect_index(std::ptrdiff_t i, std::size_t n) {
    const auto period = static_cast<std::ptrdiff_t>(2 * n);
    std::ptrdiff_t m = i % period;
    if (m < 0) m += period;
    const auto k = static_cast<std::size_t>(m);
    return k >= n ? 2 * n - 1 - k : k;
}

// Whole-sample symmetric reflection (numpy.pad "reflect", period 2n - 2); n >= 2.
std::size_t reflect_index_whole(std::ptrdiff_t i, std::size_t n) {
    const auto period = static_cast<std::ptrdiff_t>(2 * n - 2);
    std::ptrdiff_t m = i % period;
    if (m < 0) m += period;
    const auto k = static_cast<std::size_t>(m);
    return k >= n ? 2 * n - 2 - k : k;
}

std::size_t checked_size(std::span<const std::size_t> shape, std::size_t data_size, std::size_t axis) {
    if (axis >= shape.size()) throw std::invalid_argument("axis out of range for the array's dimensions");
    const std::size_t total = std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
    if (total != data_size) throw std::invalid_argument("shape does not match the number of samples");
    return total;
}

// Symmetric correlation of one extended line: centre tap first, then the mirrored pairs from
// the outermost inwards, the order of SciPy's symmetric-kernel loop.
void correlate_symmetric(const double* line, std::size_t n, const double* w, std::size_t r, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double* c = line + r + i;
        double s = c[0] * w[r];
        for (std::size_t k = r; k > 0; --k) s += (c[-static_cast<std::ptrdiff_t>(k)] + c[k]) * w[r - k];
        out[i] = s;
    }
}

}  // namespace

std::vector<double> gaussian_kernel1d(double sigma, std::size_t radius) {
    const double sigma2 = sigma * sigma;
    if (sigma2 == 0.0) throw std::invalid_argument("sigma must not be zero");
    const double c = -0.5 / sigma2;
    const auto r = static_cast<std::ptrdiff_t>(radius);
    std::vector<double> phi(2 * radius + 1);
    for (std::ptrdiff_t k = -r; k <= r; ++k) phi[static_cast<std::size_t>(k + r)] = std::exp(c * static_cast<double>(k * k));
    const double total = sum(phi);
    for (double& p : phi) p /= total;
    return phi;
}

std::size_t gaussian_radius(double sigma, double truncate) {
    const double lw = truncate * sigma + 0.5;
    if (std::isnan(lw)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(lw)) throw std::invalid_argument("cannot convert float infinity to integer");
    if (std::trunc(lw) < 0) throw std::invalid_argument("Radius must be a nonnegative integer.");
    return static_cast<std::size_t>(lw);
}

template <class T>
void gaussian_filter1d(std::span<const T> in, std::span<const std::size_t> shape, std::size_t axis, double sigma,
                       std::span<T> out, double truncate, std::optional<std::size_t> radius) {
    const std::size_t total = checked_size(shape, in.size(), axis);
    if (out.size() != total) throw std::invalid_argument("output size does not match the input");
    const std::size_t r = radius ? *radius : gaussian_radius(sigma, truncate);
    const std::vector<double> w = gaussian_kernel1d(sigma, r);
    const std::size_t n = shape[axis];
    if (total == 0) return;
    std::size_t inner = 1;
    for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
    const std::size_t outer = total / (n * inner);
    std::vector<double> line(n + 2 * r), result(n);
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t j = 0; j < inner; ++j) {
            const std::size_t base = o * n * inner + j;
            for (std::size_t i = 0; i < n; ++i) line[r + i] = static_cast<double>(in[base + i * inner]);
            for (std::size_t k = 0; k < r; ++k) {
                line[r - 1 - k] = line[r + reflect_index(-1 - static_cast<std::ptrdiff_t>(k), n)];
                line[r + n + k] = line[r + reflect_index(static_cast<std::ptrdiff_t>(n + k), n)];
            }
            correlate_symmetric(line.data(), n, w.data(), r, result.data());
            for (std::size_t i = 0; i < n; ++i) out[base + i * inner] = static_cast<T>(result[i]);
        }
    }
}

template <class T>
void gaussian_filter(std::span<const T> in, std::span<const std::size_t> shape, std::span<const double> sigma,
                     std::span<T> out, double truncate) {
    if (sigma.size() != 1 && sigma.size() != shape.size())
        throw std::invalid_argument("sequence argument must have length equal to input rank");
    if (!shape.empty()) checked_size(shape, in.size(), 0);
    if (out.size() != in.size()) throw std::invalid_argument("output size does not match the input");
    bool filtered = false;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        const double s = sigma.size() == 1 ? sigma[0] : sigma[axis];
        if (!(s > 1e-15)) continue;
        // every pass after the first reads the previous pass's stored (cast) values
        if (filtered)
            gaussian_filter1d<T>(std::span<const T>(out.data(), out.size()), shape, axis, s, out, truncate);
        else
            gaussian_filter1d<T>(in, shape, axis, s, out, truncate);
        filtered = true;
    }
    if (!filtered && out.data() != in.data()) std::copy(in.begin(), in.end(), out.begin());
}

#define TESSIVAR_GAUSSIAN(T)                                                                                      \
    template void gaussian_filter1d<T>(std::span<const T>, std::span<const std::size_t>, std::size_t, double,     \
                                       std::span<T>, double, std::optional<std::size_t>);                         \
    template void gaussian_filter<T>(std::span<const T>, std::span<const std::size_t>, std::span<const double>,   \
                                     std::span<T>, double);
TESSIVAR_GAUSSIAN(double)
TESSIVAR_GAUSSIAN(float)
TESSIVAR_GAUSSIAN(std::int8_t)
TESSIVAR_GAUSSIAN(std::int16_t)
TESSIVAR_GAUSSIAN(std::int32_t)
TESSIVAR_GAUSSIAN(std::int64_t)
TESSIVAR_GAUSSIAN(std::uint8_t)
TESSIVAR_GAUSSIAN(std::uint16_t)
TESSIVAR_GAUSSIAN(std::uint32_t)
TESSIVAR_GAUSSIAN(std::uint64_t)
#undef TESSIVAR_GAUSSIAN

std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma, double truncate) {
    std::vector<double> out(x.size());
    const std::size_t shape[1] = {x.size()};
    gaussian_filter1d<double>(x, shape, 0, sigma, out, truncate);
    return out;
}

std::vector<double> gaussian_filter(std::span<const double> x, double sigma, double truncate) {
    std::vector<double> out(x.size());
    const std::size_t shape[1] = {x.size()};
    const double s[1] = {sigma};
    gaussian_filter<double>(x, shape, s, out, truncate);
    return out;
}

void convolve(std::span<const double> a, std::span<const double> v, ConvolveMode mode, std::vector<double>& out) {
    if (v.size() > a.size()) std::swap(a, v);
    if (a.empty()) throw std::invalid_argument("a cannot be empty");
    if (v.empty()) throw std::invalid_argument("v cannot be empty");
    const auto n1 = static_cast<std::ptrdiff_t>(a.size()), n2 = static_cast<std::ptrdiff_t>(v.size());
    // positions t of the full result: out[t] = sum over k of a[k] * v[t - k], k ascending
    std::ptrdiff_t first = 0, count = n1 + n2 - 1;
    if (mode == ConvolveMode::valid) {
        first = n2 - 1;
        count = n1 - n2 + 1;
    } else if (mode == ConvolveMode::same) {
        first = n2 - 1 - n2 / 2;
        count = n1;
    }
    out.resize(static_cast<std::size_t>(count));
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const std::ptrdiff_t t = first + i;
        const std::ptrdiff_t k0 = std::max<std::ptrdiff_t>(0, t - (n2 - 1)), k1 = std::min(n1 - 1, t);
        double s = 0.0;
        for (std::ptrdiff_t k = k0; k <= k1; ++k) s += a[static_cast<std::size_t>(k)] * v[static_cast<std::size_t>(t - k)];
        out[static_cast<std::size_t>(i)] = s;
    }
}

std::vector<double> convolve(std::span<const double> a, std::span<const double> v, ConvolveMode mode) {
    std::vector<double> out;
    convolve(a, v, mode, out);
    return out;
}

namespace {

template <class Map>
std::vector<double> pad_with(std::span<const double> x, std::size_t before, std::size_t after, Map map) {
    if (x.empty() && (before > 0 || after > 0))
        throw std::invalid_argument("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
    std::vector<double> out(before + x.size() + after);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = x[map(static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(before))];
    return out;
}

}  // namespace

std::vector<double> pad_reflect(std::span<const double> x, std::size_t before, std::size_t after) {
    const std::size_t n = x.size();
    return pad_with(x, before, after, [n](std::ptrdiff_t i) { return n == 1 ? 0 : reflect_index_whole(i, n); });
}

std::vector<double> pad_edge(std::span<const double> x, std::size_t before, std::size_t after) {
    const auto last = static_cast<std::ptrdiff_t>(x.size()) - 1;
    return pad_with(x, before, after,
                    [last](std::ptrdiff_t i) { return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, last)); });
}

}  // namespace tessivar
