// Vectorised exponential limits and cosine of the kit models (AVX2/FMA when the processor has it).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstddef>
#include <span>

#include "tessivar/kit_common.hpp"
#include "tessivar/vexp.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSIVAR_VCOS_AVX2 1
#include <immintrin.h>
#endif

namespace tessivar::kit {

namespace {

#ifdef TESSIVAR_VCOS_AVX2

// x = k*pi/2 + r with |r| <= pi/4 (two-part Cody-Waite with FMA), then the Cephes sine and cosine
// polynomials of r chosen and signed by the quadrant k mod 4. Lanes beyond |x| <= 1e5 (or NaN)
// go to std::cos.
__attribute__((target("avx2,fma"))) void vcos_avx2(double* v, std::size_t n) {
    const __m256d two_over_pi = _mm256_set1_pd(0.63661977236758134308);
    const __m256d p1 = _mm256_set1_pd(1.5707963267948966192);
    const __m256d p2 = _mm256_set1_pd(6.123233995736766036e-17);
    const __m256d s0 = _mm256_set1_pd(1.58962301576546568060e-10);
    const __m256d s1 = _mm256_set1_pd(-2.50507477628578072866e-8);
    const __m256d s2 = _mm256_set1_pd(2.75573136213857245213e-6);
    const __m256d s3 = _mm256_set1_pd(-1.98412698295895385996e-4);
    const __m256d s4 = _mm256_set1_pd(8.33333333332211858878e-3);
    const __m256d s5 = _mm256_set1_pd(-1.66666666666666307295e-1);
    const __m256d c0 = _mm256_set1_pd(-1.13585365213876817300e-11);
    const __m256d c1 = _mm256_set1_pd(2.08757008419747316778e-9);
    const __m256d c2 = _mm256_set1_pd(-2.75573141792967388112e-7);
    const __m256d c3 = _mm256_set1_pd(2.48015872888517045348e-5);
    const __m256d c4 = _mm256_set1_pd(-1.38888888888730564116e-3);
    const __m256d c5 = _mm256_set1_pd(4.16666666666665929218e-2);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d limit = _mm256_set1_pd(1e5);
    const __m256d sign_mask = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(v + i);
        const __m256d ok = _mm256_cmp_pd(_mm256_andnot_pd(sign_mask, x), limit, _CMP_LE_OQ);
        const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, two_over_pi),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m256d r = _mm256_fnmadd_pd(k, p1, x);
        r = _mm256_fnmadd_pd(k, p2, r);
        const __m256d z = _mm256_mul_pd(r, r);
        __m256d ps = _mm256_fmadd_pd(s0, z, s1);
        ps = _mm256_fmadd_pd(ps, z, s2);
        ps = _mm256_fmadd_pd(ps, z, s3);
        ps = _mm256_fmadd_pd(ps, z, s4);
        ps = _mm256_fmadd_pd(ps, z, s5);
        const __m256d sin_r = _mm256_fmadd_pd(_mm256_mul_pd(r, z), ps, r);
        __m256d pc = _mm256_fmadd_pd(c0, z, c1);
        pc = _mm256_fmadd_pd(pc, z, c2);
        pc = _mm256_fmadd_pd(pc, z, c3);
        pc = _mm256_fmadd_pd(pc, z, c4);
        pc = _mm256_fmadd_pd(pc, z, c5);
        const __m256d cos_r =
            _mm256_fmadd_pd(_mm256_mul_pd(z, z), pc, _mm256_fnmadd_pd(half, z, one));
        // Quadrant q = k mod 4: cos, -sin, -cos, sin.
        const __m128i q32 = _mm256_cvtpd_epi32(_mm256_and_pd(k, _mm256_castsi256_pd(
                                                  _mm256_set1_epi64x(-1))));
        const __m256i q = _mm256_cvtepi32_epi64(_mm_and_si128(q32, _mm_set1_epi32(3)));
        const __m256d use_sin = _mm256_castsi256_pd(
            _mm256_cmpeq_epi64(_mm256_and_si256(q, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(1)));
        const __m256i negate = _mm256_or_si256(
            _mm256_cmpeq_epi64(q, _mm256_set1_epi64x(1)), _mm256_cmpeq_epi64(q, _mm256_set1_epi64x(2)));
        __m256d res = _mm256_blendv_pd(cos_r, sin_r, use_sin);
        res = _mm256_xor_pd(res, _mm256_and_pd(_mm256_castsi256_pd(negate), sign_mask));
        if (_mm256_movemask_pd(ok) != 0xF) {
            alignas(32) double in[4];
            _mm256_store_pd(in, x);
            _mm256_storeu_pd(v + i, res);
            for (std::size_t j = 0; j < 4; ++j)
                if (!(std::abs(in[j]) <= 1e5)) v[i + j] = std::cos(in[j]);
        } else {
            _mm256_storeu_pd(v + i, res);
        }
    }
    for (; i < n; ++i) v[i] = std::cos(v[i]);
}

// exp in place, blocks of 256: lanes below -746 or above 710 (exp certainly 0 or inf) are parked
// at 0 while the block goes through the vectorised exponential, then given their limits.
__attribute__((target("avx2"))) void exp_limits_avx2(double* v, std::size_t n) {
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
            const __m256d lt = _mm256_cmp_pd(x, under, _CMP_LT_OQ);
            const __m256d gt = _mm256_cmp_pd(x, over, _CMP_GT_OQ);
            low[g] = static_cast<unsigned char>(_mm256_movemask_pd(lt));
            high[g] = static_cast<unsigned char>(_mm256_movemask_pd(gt));
            if (low[g] | high[g]) {
                _mm256_storeu_pd(b + 4 * g, _mm256_andnot_pd(_mm256_or_pd(lt, gt), x));
                parked += __builtin_popcount(low[g] | high[g]);
            }
        }
        unsigned char tail_low = 0, tail_high = 0;
        for (std::size_t i = 4 * groups; i < m; ++i) {
            const unsigned bit = 1u << (i - 4 * groups);
            if (b[i] < kExpUnder) tail_low |= bit;
            if (b[i] > kExpOver) tail_high |= bit;
            if ((tail_low | tail_high) & bit) {
                b[i] = 0.0;
                ++parked;
            }
        }
        if (static_cast<std::size_t>(parked) < m) tessivar::vexp({b, m}, {b, m});
        if (parked == 0) continue;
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

bool exp_limits_vectorised(std::span<double> v) {
#ifdef TESSIVAR_VCOS_AVX2
    if (tessivar::vexp_vectorised()) {
        exp_limits_avx2(v.data(), v.size());
        return true;
    }
#endif
    return false;
}

void cos_in_place(std::span<double> v) {
#ifdef TESSIVAR_VCOS_AVX2
    if (tessivar::vexp_vectorised()) {  // the same AVX2 + FMA check
        vcos_avx2(v.data(), v.size());
        return;
    }
#endif
    for (double& a : v) a = std::cos(a);
}

void apply_cosine(std::span<const double> x, double omega, double phi, double A, double B,
                  std::span<double> out) {
    constexpr std::size_t kChunk = 64;
    std::array<double, kChunk> phase;
    for (std::size_t start = 0; start < x.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, x.size() - start);
        for (std::size_t i = 0; i < n; ++i) phase[i] = omega * x[start + i] + phi;
        cos_in_place(std::span<double>(phase.data(), n));
        for (std::size_t i = 0; i < n; ++i) out[start + i] = A * out[start + i] * phase[i] + B;
    }
}

}  // namespace tessivar::kit
