/*
 * Writes the exponential of each input element, using a four-lane AVX2 loop where the build and
 * processor allow it and std::exp otherwise. The choice is made once and cached, and the vector
 * loop hands its leftover elements to the scalar one.
 */
#include "tessivar/vexp.hpp"

#include <cmath>
#include <cstddef>

#include "simd_lanes.hpp"
#include "tessivar/dispatch.hpp"
#ifdef TESSIVAR_SIMD_LANES
#define TESSIVAR_VEXP_AVX2 1
#endif

namespace tessivar {

namespace {

void vexp_scalar(const double* in, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

#ifdef TESSIVAR_VEXP_AVX2

// Lanes outside |x| <= 708 (or NaN) go to std::exp.
__attribute__((target("avx2,fma"))) void vexp_avx2(const double* in, double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d xin = _mm256_loadu_pd(in + i);
        const __m256d r = simd::exp_lanes(xin);
        if (simd::exp_ok(xin) != 0xF) {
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
    // For n = 10 two vectors cover eight elements and this call does the last two.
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
    // Initialised on the first call, so a later change in what scalar_forced returns has no
    // effect.
    static const bool has = !scalar_forced() && detect_avx2();
    return has;
#else
    return false;
#endif
}

void vexp(std::span<const double> in, std::span<double> out) {
    // The shorter span sets the count, so neither is overrun.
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
