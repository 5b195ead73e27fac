#include "tessivar/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "avx2_clones.hpp"
#include "tessivar/cancel.hpp"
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

// Symmetric correlation in the order of SciPy's symmetric-kernel loop: per output, the centre
// tap first, then the mirrored pairs (left + right) from the outermost inwards. The loops run
// across outputs so they vectorise (AVX2 where the processor has it; plain multiplies and adds
// either way, so every width gives the same bits); each output still sums in that order.
void correlate_line(const double* line, std::size_t n, const double* w, std::size_t r, double* out) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        const double* c = line + r;
        for (std::size_t i = 0; i < n; ++i) out[i] = c[i] * w[r];
        for (std::size_t k = r; k > 0; --k) {
            const double wk = w[r - k];
            const double* lo = c - k;
            const double* hi = c + k;
            for (std::size_t i = 0; i < n; ++i) out[i] += (lo[i] + hi[i]) * wk;
        }
    });
}

// The same across a block of `width` neighbouring lines stored as rows of the extended slab.
void correlate_rows(const double* centre, std::size_t width, const double* w, std::size_t r, double* out) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        for (std::size_t j = 0; j < width; ++j) out[j] = centre[j] * w[r];
        for (std::size_t k = r; k > 0; --k) {
            const double wk = w[r - k];
            const double* lo = centre - k * width;
            const double* hi = centre + k * width;
            for (std::size_t j = 0; j < width; ++j) out[j] += (lo[j] + hi[j]) * wk;
        }
    });
}

}  // namespace

std::vector<double> gaussian_kernel1d(double sigma, std::size_t radius) {
    const double sigma2 = sigma * sigma;
    if (sigma2 == 0.0) throw std::invalid_argument("sigma must not be zero");
    const double c = -0.5 / sigma2;
    const auto r = static_cast<std::ptrdiff_t>(radius);
    std::vector<double> phi(2 * radius + 1);
    for (std::ptrdiff_t k = -r; k <= r; ++k)
        phi[static_cast<std::size_t>(k + r)] = std::exp(c * static_cast<double>(k * k));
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
    // Each block of n x inner samples is copied, extended by r reflected rows at both ends, into
    // a buffer of doubles before its outputs are written, so in-place filtering is safe.
    // Polled once per line, or per row of a block of lines, as it is copied and filtered: the
    // buffer is left unset until then, as a block may be the whole map.
    const CancelPoll poll;
    const auto slab = std::make_unique_for_overwrite<double[]>((n + 2 * r) * inner);
    std::vector<double> result(inner == 1 ? n : inner);
    for (std::size_t o = 0; o < outer; ++o) {
        const T* src = in.data() + o * n * inner;
        T* dst = out.data() + o * n * inner;
        const std::size_t step = inner > 1 ? inner : n;  // a row of a block, or the whole line
        for (std::size_t i = 0; i < n * inner; i += step) {
            poll();
            for (std::size_t j = i; j < i + step; ++j) slab[r * inner + j] = static_cast<double>(src[j]);
        }
        for (std::size_t k = 0; k < r; ++k) {
            const std::size_t before = reflect_index(-1 - static_cast<std::ptrdiff_t>(k), n);
            const std::size_t after = reflect_index(static_cast<std::ptrdiff_t>(n + k), n);
            std::copy_n(&slab[(r + before) * inner], inner, &slab[(r - 1 - k) * inner]);
            std::copy_n(&slab[(r + after) * inner], inner, &slab[(r + n + k) * inner]);
        }
        if (inner == 1) {
            correlate_line(slab.get(), n, w.data(), r, result.data());
            for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(result[i]);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            poll();
            correlate_rows(&slab[(r + i) * inner], inner, w.data(), r, result.data());
            for (std::size_t j = 0; j < inner; ++j) dst[i * inner + j] = static_cast<T>(result[j]);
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
    auto partial = [&](std::ptrdiff_t t) {
        const std::ptrdiff_t k0 = std::max<std::ptrdiff_t>(0, t - (n2 - 1)), k1 = std::min(n1 - 1, t);
        double s = 0.0;
        for (std::ptrdiff_t k = k0; k <= k1; ++k)
            s += a[static_cast<std::size_t>(k)] * v[static_cast<std::size_t>(t - k)];
        return s;
    };
    // Positions where the kernel lies wholly inside `a` run kernel tap by tap across the outputs,
    // which vectorises and keeps each output's order of additions; the others sum one by one.
    const std::ptrdiff_t lo = std::max(first, n2 - 1), hi = std::min(first + count, n1);
    for (std::ptrdiff_t t = first; t < std::min(lo, first + count); ++t)
        out[static_cast<std::size_t>(t - first)] = partial(t);
    if (lo < hi) {
        double* o = out.data() + (lo - first);
        const std::size_t m = static_cast<std::size_t>(hi - lo);
        std::fill_n(o, m, 0.0);
        for (std::ptrdiff_t j = 0; j < n2; ++j) {
            const double* src = a.data() + (lo - (n2 - 1) + j);
            const double vj = v[static_cast<std::size_t>(n2 - 1 - j)];
            for (std::size_t i = 0; i < m; ++i) o[i] += src[i] * vj;
        }
    }
    for (std::ptrdiff_t t = std::max(hi, first); t < first + count; ++t)
        out[static_cast<std::size_t>(t - first)] = partial(t);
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
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(before));
    for (std::size_t k = 0; k < before; ++k) out[before - 1 - k] = x[map(-1 - static_cast<std::ptrdiff_t>(k))];
    for (std::size_t k = 0; k < after; ++k)
        out[before + x.size() + k] = x[map(static_cast<std::ptrdiff_t>(x.size() + k))];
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
                    [last](std::ptrdiff_t i) {
                        return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, last));
                    });
}

}  // namespace tessivar
