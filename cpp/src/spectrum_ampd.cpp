// Simplified AMPD. Every scale k up to n/2 is counted, so a curve costs about n^2/4 tests. The
// tests are strict comparisons only, so they run on dense ranks of the samples instead of the
// doubles: 16-bit ranks put sixteen tests in one AVX2 instruction, exactly as the doubles would
// decide them. Scales stop once no larger scale can beat the best count.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tessivar/cancel.hpp"
#include "tessivar/dispatch.hpp"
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

struct Sample {
    double value;
    std::size_t index;
};

// Order-preserving unsigned key of a value rounded to float: rounding is monotone, so samples
// with different keys are already in the order of their values.
std::uint32_t float_key(double v) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    return (bits >> 31) ? ~bits : bits | 0x80000000u;
}

// The non-NaN samples in ascending order of value. A comparison sort of random values misses
// a branch on about every other comparison; instead the samples are bucketed by their float
// keys (three 11-bit radix passes, no comparisons) and only the runs of equal keys are then
// sorted by their exact values.
std::vector<Sample> sorted_samples(std::span<const double> x) {
    struct Keyed {
        std::uint32_t key;
        std::uint32_t index;
    };
    std::vector<Keyed> a, tmp;
    a.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isnan(x[i])) a.push_back({float_key(x[i]), static_cast<std::uint32_t>(i)});
    tmp.resize(a.size());
    for (int shift = 0; shift < 32; shift += 11) {
        std::array<std::uint32_t, 2048> count{};
        for (const Keyed& k : a) ++count[(k.key >> shift) & 2047];
        std::uint32_t start = 0;
        for (auto& c : count) start += std::exchange(c, start);
        for (const Keyed& k : a) tmp[count[(k.key >> shift) & 2047]++] = k;
        a.swap(tmp);
    }
    std::vector<Sample> out(a.size());
    for (std::size_t j = 0; j < a.size(); ++j) out[j] = {x[a[j].index], a[j].index};
    auto by_value = [](const Sample& l, const Sample& r) { return l.value < r.value; };
    for (std::size_t b = 0, e = 0; b < a.size(); b = e) {
        for (e = b + 1; e < a.size() && a[e].key == a[b].key;) ++e;
        if (e - b > 1) std::sort(out.begin() + static_cast<std::ptrdiff_t>(b), out.begin() + static_cast<std::ptrdiff_t>(e), by_value);
    }
    return out;
}

// `sorted` holds the non-NaN samples in ascending order of value.
template <class T>
Ranks<T> dense_ranks(std::size_t n, std::span<const Sample> sorted) {
    Ranks<T> r{std::vector<T>(n, T(-1)), std::vector<T>(n)};
    T rank = 0;
    for (std::size_t j = 0; j < sorted.size(); ++j) {
        if (j > 0 && sorted[j].value != sorted[j - 1].value) ++rank;
        r.as_peak[sorted[j].index] = rank;
        r.as_side[sorted[j].index] = rank;
    }
    const T top = static_cast<T>(rank + 1);
    for (std::size_t i = 0; i < n; ++i)
        if (r.as_peak[i] == T(-1)) r.as_side[i] = top;
    return r;
}

template <class T>
std::size_t count_scale_portable(const T* peak, const T* side, std::size_t n, std::size_t k) {
    std::size_t count = 0;
    for (std::size_t i = k; i + k < n; ++i)
        count += static_cast<std::size_t>(peak[i] > std::max(side[i - k], side[i + k]));
    return count;
}

#ifdef TESSIVAR_AMPD_AVX2
// A sample is a maximum at scale k when it is above the larger of its two neighbours at k.
__attribute__((target("avx2"))) inline __m256i hits16(const std::int16_t* peak, const std::int16_t* side,
                                                       std::size_t i, std::size_t k) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(peak + i));
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side + i - k));
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side + i + k));
    return _mm256_cmpgt_epi16(c, _mm256_max_epi16(l, r));
}

// Counts the maxima of the four scales k ... k+3 in one pass, so each centre vector is loaded
// once for four scales. The samples that only the smaller scales test are added one by one.
__attribute__((target("avx2"))) void count_four_scales_avx2(const std::int16_t* peak, const std::int16_t* side,
                                                            std::size_t n, std::size_t k, std::size_t out[4]) {
    const std::size_t begin = k + 3, end = n - k - 3;
    for (std::size_t s = 0; s < 4; ++s) {
        out[s] = 0;
        for (std::size_t i = k + s; i < begin; ++i) out[s] += peak[i] > std::max(side[i - k - s], side[i + k + s]);
        for (std::size_t i = std::max(end, k + s); i + k + s < n; ++i)
            out[s] += peak[i] > std::max(side[i - k - s], side[i + k + s]);
    }
    const __m256i ones = _mm256_set1_epi16(1);
    std::size_t i = begin;
    while (i + 16 <= end) {
        // 16-bit lane counters (minus the hits) hold at most 4096 before they are widened.
        __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                          _mm256_setzero_si256()};
        for (std::size_t block = 0; block < 4096 && i + 16 <= end; ++block, i += 16) {
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(peak + i));
            for (std::size_t s = 0; s < 4; ++s) {
                const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side + i - k - s));
                const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side + i + k + s));
                acc[s] = _mm256_sub_epi16(acc[s], _mm256_cmpgt_epi16(c, _mm256_max_epi16(l, r)));
            }
        }
        for (std::size_t s = 0; s < 4; ++s) {
            alignas(32) std::int32_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_madd_epi16(acc[s], ones));
            for (std::int32_t v : lanes) out[s] += static_cast<std::size_t>(v);
        }
    }
    for (; i < end; ++i)
        for (std::size_t s = 0; s < 4; ++s) out[s] += peak[i] > std::max(side[i - k - s], side[i + k + s]);
}
#endif

// Maxima counts of the scales k, k+1, ... (as many as `out` holds, all within n/2).
template <class T>
void count_scales(const Ranks<T>& r, std::size_t k, std::span<std::size_t> out) {
    const std::size_t n = r.as_peak.size();
#ifdef TESSIVAR_AMPD_AVX2
    if constexpr (std::is_same_v<T, std::int16_t>) {
        if (avx2_loops() && out.size() == 4) return count_four_scales_avx2(r.as_peak.data(), r.as_side.data(), n, k, out.data());
    }
#endif
    for (std::size_t s = 0; s < out.size(); ++s)
        out[s] = count_scale_portable(r.as_peak.data(), r.as_side.data(), n, k + s);
}

// The scale with the most maxima, the smallest on ties. A scale k has at most (n - k) / 2
// maxima (no two neighbours along a chain i, i+k, i+2k... are both maxima, and the chain ends
// are not tested) and at most n - 2k; both bounds fall with k, so the scan stops once they
// cannot exceed the best count.
template <class T>
std::size_t best_scale(const Ranks<T>& r) {
    const std::size_t n = r.as_peak.size();
    std::size_t best = 0, scale = 1;
    std::size_t counts[4];
    const CancelPoll cancelled;
    for (std::size_t k = 1; k <= n / 2;) {
        cancelled();
        if (k > 1 && std::min((n - k) / 2, n - 2 * k) <= best) break;
        const std::size_t m = std::min<std::size_t>(4, n / 2 - k + 1);
        count_scales(r, k, std::span<std::size_t>(counts, m));
        for (std::size_t s = 0; s < m; ++s)
            if (counts[s] > best) best = counts[s], scale = k + s;
        k += m;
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
std::vector<Index> ampd_ranked(std::size_t n, std::span<const Sample> sorted) {
    const Ranks<T> r = dense_ranks<T>(n, sorted);
    return maxima_at_every_scale(r, best_scale(r));
}

}  // namespace

std::vector<Index> ampd(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n < 3) return {};
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("ampd: series too long");
    const std::vector<Sample> sorted = sorted_samples(x);
    if (sorted.size() + 1 < static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
        return ampd_ranked<std::int16_t>(n, sorted);
    return ampd_ranked<std::int32_t>(n, sorted);
}

}  // namespace tessivar::spectrum
