// Four-lane AVX2 kernels of exp and cos shared by the array routines and the fused kit costs,
// so both give the same bits. Include only where TESSIVAR_SIMD_LANES is defined.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSIVAR_SIMD_LANES 1
#include <immintrin.h>

namespace tessivar::simd {

// Cody-Waite reduction x = k ln2 + r and the (3,3) rational approximation of exp(r) of the Cephes
// library; 2^k is put in the exponent bits. Exact only for |x| <= 708; exp_ok tells those lanes.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d exp_lanes(__m256d x) {
    const __m256d log2e = _mm256_set1_pd(1.4426950408889634073599);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d c1 = _mm256_set1_pd(6.93145751953125e-1);
    const __m256d c2 = _mm256_set1_pd(1.42860682030941723212e-6);
    const __m256d p0 = _mm256_set1_pd(1.26177193074810590878e-4);
    const __m256d p1 = _mm256_set1_pd(3.02994407707441961300e-2);
    const __m256d p2 = _mm256_set1_pd(9.99999999999999999910e-1);
    const __m256d q0 = _mm256_set1_pd(3.00198505138664455042e-6);
    const __m256d q1 = _mm256_set1_pd(2.52448340349684104192e-3);
    const __m256d q2 = _mm256_set1_pd(2.27265548208155028766e-1);
    const __m256d q3 = _mm256_set1_pd(2.00000000000000000009e0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d fx = _mm256_floor_pd(_mm256_fmadd_pd(x, log2e, half));
    x = _mm256_fnmadd_pd(fx, c1, x);
    x = _mm256_fnmadd_pd(fx, c2, x);
    const __m256d x2 = _mm256_mul_pd(x, x);
    __m256d px = _mm256_fmadd_pd(p0, x2, p1);
    px = _mm256_fmadd_pd(px, x2, p2);
    px = _mm256_mul_pd(px, x);
    __m256d qx = _mm256_fmadd_pd(q0, x2, q1);
    qx = _mm256_fmadd_pd(qx, x2, q2);
    qx = _mm256_fmadd_pd(qx, x2, q3);
    __m256d r = _mm256_div_pd(px, _mm256_sub_pd(qx, px));
    r = _mm256_fmadd_pd(two, r, one);
    // 2^fx through the exponent field; fx lies in [-1022, 1022] for the exact lanes.
    const __m128i k = _mm256_cvtpd_epi32(fx);
    const __m256i k64 = _mm256_cvtepi32_epi64(k);
    const __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(k64, _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(r, _mm256_castsi256_pd(bits));
}

// Lanes where exp_lanes is exact: |x| <= 708 (false for NaN too).
__attribute__((target("avx2,fma"), always_inline)) inline int exp_ok(__m256d x) {
    const __m256d ok = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), x),
                                     _mm256_set1_pd(708.0), _CMP_LE_OQ);
    return _mm256_movemask_pd(ok);
}

// x = k*pi/2 + r with |r| <= pi/4 (two-part Cody-Waite with FMA), then the Cephes sine and cosine
// polynomials of r chosen and signed by the quadrant (k + Shift) mod 4: Shift 0 gives cos(x),
// Shift 3 sin(x) = cos(x - pi/2). Exact only for |x| <= 1e5; cos_ok tells those lanes.
template <int Shift>
__attribute__((target("avx2,fma"), always_inline)) inline __m256d quadrant_lanes(__m256d x) {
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
    const __m256d sign_mask = _mm256_set1_pd(-0.0);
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
    const __m128i q32 =
        _mm256_cvtpd_epi32(_mm256_and_pd(k, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))));
    const __m256i q =
        _mm256_cvtepi32_epi64(_mm_and_si128(_mm_add_epi32(q32, _mm_set1_epi32(Shift)), _mm_set1_epi32(3)));
    const __m256d use_sin = _mm256_castsi256_pd(
        _mm256_cmpeq_epi64(_mm256_and_si256(q, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(1)));
    const __m256i negate = _mm256_or_si256(_mm256_cmpeq_epi64(q, _mm256_set1_epi64x(1)),
                                           _mm256_cmpeq_epi64(q, _mm256_set1_epi64x(2)));
    const __m256d res = _mm256_blendv_pd(cos_r, sin_r, use_sin);
    return _mm256_xor_pd(res, _mm256_and_pd(_mm256_castsi256_pd(negate), sign_mask));
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256d cos_lanes(__m256d x) {
    return quadrant_lanes<0>(x);
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256d sin_lanes(__m256d x) {
    return quadrant_lanes<3>(x);
}

// Lanes where cos_lanes and sin_lanes are exact: |x| <= 1e5 (false for NaN too).
__attribute__((target("avx2,fma"), always_inline)) inline int cos_ok(__m256d x) {
    const __m256d ok = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), x),
                                     _mm256_set1_pd(1e5), _CMP_LE_OQ);
    return _mm256_movemask_pd(ok);
}

}  // namespace tessivar::simd

#endif
