// Simplified AMPD. Every scale k up to n/2 is counted, so a curve costs about n^2/4 tests. The
// tests are strict comparisons only, so they run on dense ranks of the samples instead of the
// doubles: 16-bit ranks put sixteen tests in one AVX2 instruction, exactly as the doubles would
// decide them. Scales stop once no larger scale can beat the best count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "tessivar/spectrum_peaks.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSIVAR_AMPD_AVX2 1
#endif

namespace tessivar::spectrum {

namespace {

// Dense ranks of the samples in two roles: `as_peak[i]` is compared as the centre sample and
// `as_side[i]` as a neighbour. A NaN takes -1 as centre and the top rank as neighbour, so every
// comparison that involves it is false, as for the doubles.
template <class T>
struct Ranks {
    std::vector<T> as_peak, as_side;
};

template <class T>
Ranks<T> dense_ranks(std::span<const double> x, std::span<const std::size_t> order, std::size_t finite) {
    const std::size_t n = x.size();
    Ranks<T> r{std::vector<T>(n, T(-1)), std::vector<T>(n, T(0))};
    T rank = 0;
    for (std::size_t j = 0; j < finite; ++j) {
        if (j > 0 && x[order[j]] != x[order[j - 1]]) ++rank;
        r.as_peak[order[j]] = rank;
        r.as_side[order[j]] = rank;
    }
    const T top = static_cast<T>(rank + 1);
    for (std::size_t j = finite; j < n; ++j) r.as_side[order[j]] = top;
    return r;
}

template <class T>
std::size_t count_scale_portable(const T* peak, const T* side, std::size_t n, std::size_t k) {
    std::size_t count = 0;
    for (std::size_t i = k; i + k < n; ++i)
        count += static_cast<std::size_t>((peak[i] > side[i - k]) & (peak[i] > side[i + k]));
    return count;
}

#ifdef TESSIVAR_AMPD_AVX2
__attribute__((target("avx2"))) std::size_t count_scale_avx2(const std::int16_t* peak, const std::int16_t* side,
                                                              std::size_t n, std::size_t k) {
    std::size_t i = k, count = 0;
    const std::size_t end = n - k;
    const __m256i ones = _mm256_set1_epi16(1);
    while (i + 16 <= end) {
        // 16-bit lane counters hold at most 4096 hits before they are widened into `count`.
        __m256i acc = _mm256_setzero_si256();
        for (std::size_t block = 0; block < 4096 && i + 16 <= end; ++block, i += 16) {
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(peak + i));
            const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side + i - k));
            const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side + i + k));
            acc = _mm256_sub_epi16(acc, _mm256_and_si256(_mm256_cmpgt_epi16(c, l), _mm256_cmpgt_epi16(c, r)));
        }
        const __m256i wide = _mm256_madd_epi16(acc, ones);
        alignas(32) std::int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), wide);
        for (std::int32_t v : lanes) count += static_cast<std::size_t>(v);
    }
    for (; i < end; ++i) count += static_cast<std::size_t>((peak[i] > side[i - k]) & (peak[i] > side[i + k]));
    return count;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

template <class T>
std::size_t count_scale(const Ranks<T>& r, std::size_t k) {
#ifdef TESSIVAR_AMPD_AVX2
    if constexpr (std::is_same_v<T, std::int16_t>) {
        if (has_avx2()) return count_scale_avx2(r.as_peak.data(), r.as_side.data(), r.as_peak.size(), k);
    }
#endif
    return count_scale_portable(r.as_peak.data(), r.as_side.data(), r.as_peak.size(), k);
}

// The scale with the most maxima, the smallest on ties. A scale k has at most (n - k) / 2
// maxima (no two neighbours along a chain i, i+k, i+2k... are both maxima, and the chain ends
// are not tested) and at most n - 2k; both bounds fall with k, so the scan stops once they
// cannot exceed the best count.
template <class T>
std::size_t best_scale(const Ranks<T>& r) {
    const std::size_t n = r.as_peak.size();
    std::size_t best = 0, scale = 1;
    for (std::size_t k = 1; k <= n / 2; ++k) {
        if (k > 1 && std::min((n - k) / 2, n - 2 * k) <= best) break;
        const std::size_t c = count_scale(r, k);
        if (c > best) best = c, scale = k;
    }
    return scale;
}

template <class T>
std::vector<Index> maxima_at_every_scale(const Ranks<T>& r, std::size_t scale) {
    const std::size_t n = r.as_peak.size();
    std::vector<Index> out;
    for (std::size_t i = scale; i + scale < n; ++i) {
        std::size_t k = 1;
        while (k <= scale && r.as_peak[i] > r.as_side[i - k] && r.as_peak[i] > r.as_side[i + k]) ++k;
        if (k > scale) out.push_back(static_cast<Index>(i));
    }
    return out;
}

template <class T>
std::vector<Index> ampd_ranked(std::span<const double> x, std::span<const std::size_t> order, std::size_t finite) {
    const Ranks<T> r = dense_ranks<T>(x, order, finite);
    return maxima_at_every_scale(r, best_scale(r));
}

}  // namespace

std::vector<Index> ampd(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n < 3) return {};
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // finite (and infinite) samples first, ascending; NaN last
    const auto nan_begin =
        std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return !std::isnan(x[i]); });
    std::sort(order.begin(), nan_begin, [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    const auto finite = static_cast<std::size_t>(nan_begin - order.begin());
    if (finite + 1 < static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
        return ampd_ranked<std::int16_t>(x, order, finite);
    return ampd_ranked<std::int32_t>(x, order, finite);
}

}  // namespace tessivar::spectrum
