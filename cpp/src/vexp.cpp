#include "tessivar/vexp.hpp"

#include <cmath>
#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSIVAR_VEXP_AVX2 1
#include <immintrin.h>
#endif

namespace tessivar {

namespace {

void vexp_scalar(const double* in, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

#ifdef TESSIVAR_VEXP_AVX2

// Cody-Waite reduction x = k ln2 + r and the (3,3) rational approximation of exp(r) of the Cephes
// library; 2^k is put in the exponent bits. Lanes outside |x| <= 708 (or NaN) go to std::exp.
__attribute__((target("avx2,fma"))) void vexp_avx2(const double* in, double* out, std::size_t n) {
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
    const __m256d limit = _mm256_set1_pd(708.0);
    const __m256d sign_mask = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d xin = _mm256_loadu_pd(in + i);
        __m256d x = xin;
        // |x| <= 708 is false for NaN too.
        const __m256d ok = _mm256_cmp_pd(_mm256_andnot_pd(sign_mask, x), limit, _CMP_LE_OQ);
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
        // 2^fx through the exponent field; fx lies in [-1022, 1022] here.
        const __m128i k = _mm256_cvtpd_epi32(fx);
        const __m256i k64 = _mm256_cvtepi32_epi64(k);
        const __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(k64, _mm256_set1_epi64x(1023)), 52);
        r = _mm256_mul_pd(r, _mm256_castsi256_pd(bits));
        if (_mm256_movemask_pd(ok) != 0xF) {
            // in and out may alias: keep the arguments before storing.
            alignas(32) double v[4];
            _mm256_store_pd(v, xin);
            _mm256_storeu_pd(out + i, r);
            for (std::size_t j = 0; j < 4; ++j)
                if (!(std::abs(v[j]) <= 708.0)) out[i + j] = std::exp(v[j]);
        } else {
            _mm256_storeu_pd(out + i, r);
        }
    }
    vexp_scalar(in + i, out + i, n - i);
}

bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#endif

}  // namespace

bool vexp_vectorised() {
#ifdef TESSIVAR_VEXP_AVX2
    static const bool has = detect_avx2();
    return has;
#else
    return false;
#endif
}

void vexp(std::span<const double> in, std::span<double> out) {
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
#ifdef TESSIVAR_VEXP_AVX2
    if (vexp_vectorised()) {
        vexp_avx2(in.data(), out.data(), n);
        return;
    }
#endif
    vexp_scalar(in.data(), out.data(), n);
}

}  // namespace tessivar
