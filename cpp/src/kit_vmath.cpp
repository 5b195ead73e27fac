// Vectorised exponential limits and cosine of the kit models (AVX2/FMA when the processor has it).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstddef>
#include <span>

#include "tessivar/kit_common.hpp"
#include "tessivar/vexp.hpp"

#include "simd_lanes.hpp"
#ifdef TESSIVAR_SIMD_LANES
// Guards both the vector kernels and their call sites below; without it the public functions use
// only their scalar paths.
#define TESSIVAR_VCOS_AVX2 1
#endif

namespace tessivar::kit {

namespace {

#ifdef TESSIVAR_VCOS_AVX2

// Lanes beyond |x| <= 1e5 (or NaN) go to std::cos (std::sin).
template <bool Sine>
__attribute__((target("avx2,fma"))) void vtrig_avx2(double* v, std::size_t n) {
    // Works in place, so a lane's input has to be saved before its result is stored. The sine
    // shares the range test of the cosine.
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(v + i);
        const __m256d res = Sine ? simd::sin_lanes(x) : simd::cos_lanes(x);
        if (simd::cos_ok(x) != 0xF) {
            // The original arguments are kept here because the store below overwrites them before
            // the library calls need them.
            alignas(32) double in[4];
            _mm256_store_pd(in, x);
            _mm256_storeu_pd(v + i, res);
            for (std::size_t j = 0; j < 4; ++j)
                if (!(std::abs(in[j]) <= 1e5)) v[i + j] = Sine ? std::sin(in[j]) : std::cos(in[j]);
        } else {
            _mm256_storeu_pd(v + i, res);
        }
    }
    for (; i < n; ++i) v[i] = Sine ? std::sin(v[i]) : std::cos(v[i]);
}

// exp in place, blocks of 256: lanes below -746 or above 710 (exp certainly 0 or inf) are parked
// at 0 while the block goes through the vectorised exponential, then given their limits.
__attribute__((target("avx2"))) void exp_limits_avx2(double* v, std::size_t n) {
    // A multiple of 4, so only the last block can have a scalar tail. The masks hold one byte per
    // group of four and are rewritten for each group in use, hence no clearing between blocks.
    constexpr std::size_t kBlock = 256;
    const __m256d under = _mm256_set1_pd(kExpUnder);
    const __m256d over = _mm256_set1_pd(kExpOver);
    std::array<unsigned char, kBlock / 4> low{}, high{};
    for (std::size_t start = 0; start < n; start += kBlock) {
        double* b = v + start;
        const std::size_t m = std::min(kBlock, n - start);
        const std::size_t groups = m / 4;
        int parked = 0;
        for (std::size_t g = 0; g < groups; ++g) {
            const __m256d x = _mm256_loadu_pd(b + 4 * g);
            // The ordered comparisons are false for NaN, so NaN is not parked and goes through
            // vexp like an ordinary value.
            const __m256d lt = _mm256_cmp_pd(x, under, _CMP_LT_OQ);
            const __m256d gt = _mm256_cmp_pd(x, over, _CMP_GT_OQ);
            low[g] = static_cast<unsigned char>(_mm256_movemask_pd(lt));
            high[g] = static_cast<unsigned char>(_mm256_movemask_pd(gt));
            if (low[g] | high[g]) {
                // Sets the parked lanes to 0 and keeps the others. For -800, 1, 720, 2 the masks
                // are low = 0001 and high = 0100 in binary, the block holds 0, 1, 0, 2, and the
                // end result is 0, e, inf, e squared.
                _mm256_storeu_pd(b + 4 * g, _mm256_andnot_pd(_mm256_or_pd(lt, gt), x));
                parked += __builtin_popcount(low[g] | high[g]);
            }
        }
        unsigned char tail_low = 0, tail_high = 0;
        for (std::size_t i = 4 * groups; i < m; ++i) {
            // Tail bits count from the first leftover element: with m = 10, elements 8 and 9 take
            // bits 0 and 1.
            const unsigned bit = 1u << (i - 4 * groups);
            if (b[i] < kExpUnder) tail_low |= bit;
            if (b[i] > kExpOver) tail_high |= bit;
            if ((tail_low | tail_high) & bit) {
                b[i] = 0.0;
                ++parked;
            }
        }
        // When every element is parked the exponential is skipped, as settle overwrites all of
        // them anyway.
        if (static_cast<std::size_t>(parked) < m) tessivar::vexp({b, m}, {b, m});
        if (parked == 0) continue;
        // Has to run after vexp, which turns each parked 0 into 1.
        const auto settle = [b](std::size_t first, unsigned lo, unsigned hi, std::size_t lanes) {
            for (std::size_t j = 0; j < lanes; ++j) {
                if ((lo >> j) & 1u) b[first + j] = 0.0;
                if ((hi >> j) & 1u) b[first + j] = std::numeric_limits<double>::infinity();
            }
        };
        for (std::size_t g = 0; g < groups; ++g) {
            if (low[g] | high[g]) settle(4 * g, low[g], high[g], 4);
        }
        settle(4 * groups, tail_low, tail_high, m - 4 * groups);
    }
}

#endif

}  // namespace

// Returns true when v has been fully processed. On false v is untouched, and exp_in_place goes on
// with its scalar loop.
bool exp_limits_vectorised(std::span<double> v) {
#ifdef TESSIVAR_VCOS_AVX2
    if (tessivar::vexp_vectorised()) {
        exp_limits_avx2(v.data(), v.size());
        return true;
    }
#endif
    return false;
}

void sin_in_place(std::span<double> v) {
#ifdef TESSIVAR_VCOS_AVX2
    if (tessivar::vexp_vectorised()) {
        vtrig_avx2<true>(v.data(), v.size());
        return;
    }
#endif
    for (double& a : v) a = std::sin(a);
}

void cos_in_place(std::span<double> v) {
#ifdef TESSIVAR_VCOS_AVX2
    if (tessivar::vexp_vectorised()) {  // the same AVX2 + FMA check
        vtrig_avx2<false>(v.data(), v.size());
        return;
    }
#endif
    for (double& a : v) a = std::cos(a);
}

// Here out is input as well as output: on entry it holds the factor for each sample, such as a
// decay, and it is replaced by A * out * cos(omega * x + phi) + B. It needs at least as many
// elements as x.
void apply_cosine(std::span<const double> x, double omega, double phi, double A, double B,
                  std::span<double> out) {
    // Keeps the phases on the stack. Being a multiple of 4, it leaves a scalar tail only in the
    // last chunk: 70 samples run as 64 and 6, the final 2 through std::cos.
    constexpr std::size_t kChunk = 64;
    std::array<double, kChunk> phase;
    for (std::size_t start = 0; start < x.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, x.size() - start);
        for (std::size_t i = 0; i < n; ++i) phase[i] = omega * x[start + i] + phi;
        cos_in_place(std::span<double>(phase.data(), n));
        // Multiplies A by the old value before the cosine, the same order as in the fused costs.
        for (std::size_t i = 0; i < n; ++i) out[start + i] = A * out[start + i] * phase[i] + B;
    }
}

}  // namespace tessivar::kit
