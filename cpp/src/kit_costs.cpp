/*
 * Computes the sum of squared residuals between a decay or cosine model and the samples, without
 * separate arrays for the steps in between. The factory returns a cost closure: where the vector
 * path is available it checks the parameter count and dispatches the model to its own template
 * instance, otherwise the caller's fallback model is wrapped by squared_cost. An instance unpacks
 * the parameters once, handles four samples at a time and the rest one by one, and leaves the
 * squares in a scratch buffer. Only then are they added pairwise. The scalar and vector formulas
 * mirror each other in operation order, because a change in rounding would change the cost.
 */
#include "tessivar/kit_costs.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "tessivar/stats.hpp"
#include "tessivar/vexp.hpp"

#include "simd_lanes.hpp"

namespace tessivar::kit {

// Must stay in step with coefficients(), which reads p without knowing its length: T2 reads up to
// p[5], hence 6.
std::size_t cost_model_size(CostModel model) {
    switch (model) {
        case CostModel::Exp: return 3;
        case CostModel::ExpGauss: return 4;
        case CostModel::T1: return 3;
        case CostModel::Rabi: return 5;
        case CostModel::T2: return 6;
        case CostModel::T2Envelope: return 4;
        case CostModel::Cos: return 4;
    }
    // Reached only for a value that is none of the enumerators.
    return 0;
}

namespace {

// Evaluated at compile time, so the cosine-only instance contains no exponential code at all.
constexpr bool has_exp(CostModel m) { return m != CostModel::Cos; }
constexpr bool has_cos(CostModel m) {
    return m == CostModel::Rabi || m == CostModel::T2 || m == CostModel::Cos;
}

// exp_in_place of one value: the limits answered directly, the rest by the math library.
inline double exp_limited(double a) {
    // NaN fails both comparisons and so reaches std::exp, which hands it on.
    return a < kExpUnder ? 0.0 : a > kExpOver ? std::numeric_limits<double>::infinity() : std::exp(a);
}

// The scalar constants of one evaluation, in the operation order of the model routines.
struct Coefficients {
    // Fields a model does not set stay 0 and are not used by its formula. T1 multiplies x in Exp
    // and ExpGauss but divides it in the other decaying models, so its unit depends on the model.
    double A = 0, B = 0, T1 = 0, T2 = 0, minus_T2 = 0, omega = 0, phi = 0;
};

// Unpacks the parameter vector in the model's own order; the same index can mean different things,
// as p[1] is B for Exp but T1 for the T1 model.
template <CostModel M>
Coefficients coefficients(const double* p, double b_lim) {
    Coefficients c;
    if constexpr (M == CostModel::Exp) {
        c.A = p[0], c.B = p[1], c.T1 = p[2];
    } else if constexpr (M == CostModel::ExpGauss) {
        c.A = p[0], c.B = p[1], c.T1 = p[2], c.minus_T2 = -p[3];
    } else if constexpr (M == CostModel::T1) {
        // The only use of b_lim: the offset is a fraction of it, so p[2] = 0.5 with b_lim = 2
        // gives B = 1.
        c.A = p[0], c.T1 = p[1], c.B = p[2] * b_lim;
    } else if constexpr (M == CostModel::Rabi) {
        c.A = p[0], c.B = p[1], c.T1 = p[2], c.omega = 2 * std::numbers::pi * p[3], c.phi = p[4];
    } else if constexpr (M == CostModel::T2) {
        c.A = p[0], c.B = p[1], c.T1 = p[2], c.T2 = p[3];
        c.omega = 2 * std::numbers::pi * p[4], c.phi = p[5];
    } else if constexpr (M == CostModel::T2Envelope) {
        c.A = p[0], c.B = p[1], c.T1 = p[2], c.T2 = p[3];
    } else {
        c.A = p[0], c.B = p[1], c.omega = (2 * std::numbers::pi) * p[2], c.phi = p[3];
    }
    return c;
}

// The exponent of the decay of one sample.
template <CostModel M>
inline double exponent(const Coefficients& c, double x) {
    if constexpr (M == CostModel::Exp) return -x * c.T1;
    else if constexpr (M == CostModel::ExpGauss) return c.minus_T2 * (x * x) - x * c.T1;
    else if constexpr (M == CostModel::T1 || M == CostModel::Rabi) return -x / c.T1;
    else {
        const double g = x / c.T2;
        // With x = 2, T2 = 2 and T1 = 4 this is -(1) - 0.5 / 2 = -1.25.
        return -(g * g) - (x / c.T1) / 2;
    }
}

// The squared residual of one sample.
template <CostModel M>
inline double squared_residual(const Coefficients& c, double x, double y) {
    // Handles the samples left over after the groups of four, so any change to a formula here has
    // to be made in fused_avx2 as well.
    double m;
    if constexpr (M == CostModel::Cos) {
        m = c.A * std::cos(c.omega * x + c.phi) + c.B;
    } else if constexpr (has_cos(M)) {
        // The amplitude is multiplied by the decay first and by the cosine second, as in the
        // vector code; another grouping could round differently.
        m = c.A * exp_limited(exponent<M>(c, x)) * std::cos(c.omega * x + c.phi) + c.B;
    } else {
        m = c.A * exp_limited(exponent<M>(c, x)) + c.B;
    }
    const double d = m - y;
    return d * d;
}

#ifdef TESSIVAR_SIMD_LANES

// numpy's pairwise_sum (as tessivar::sum) in the same order of additions.
__attribute__((target("avx2,fma"))) double pairwise_avx2(const double* a, std::size_t n) {
    // Short inputs are added left to right from 0.0, so an empty one gives 0.
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        // The eight accumulators r[0..7] as two registers; lane-wise adds keep their order.
        __m256d lo = _mm256_loadu_pd(a);
        __m256d hi = _mm256_loadu_pd(a + 4);
        std::size_t i = 8;
        // Stops at the last full group of eight; with n = 20 the registers take 16 values and the
        // final loop adds the other 4 to the combined result.
        for (; i < n - (n % 8); i += 8) {
            lo = _mm256_add_pd(lo, _mm256_loadu_pd(a + i));
            hi = _mm256_add_pd(hi, _mm256_loadu_pd(a + i + 4));
        }
        alignas(32) double r[8];
        _mm256_store_pd(r, lo);
        _mm256_store_pd(r + 4, hi);
        // The grouping of these additions is part of the result: floating-point addition is not
        // associative, so a plain horizontal add in another order could change the last bits.
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // Rounding the split down to a multiple of 8 keeps the left part in full groups: n = 200
    // splits into 96 and 104, not 100 and 100.
    n2 -= n2 % 8;
    return pairwise_avx2(a, n2) + pairwise_avx2(a + n2, n - n2);
}

// Needs n readable values in x and y, n writable ones in sq, and as many parameters in p as
// cost_model_size gives. The processor must support AVX2 and FMA, which is not checked here.
template <CostModel M>
__attribute__((target("avx2,fma"))) double fused_avx2(const double* p, const double* x,
                                                      const double* y, std::size_t n,
                                                      double b_lim, double* sq) {
    const Coefficients c = coefficients<M>(p, b_lim);
    const __m256d A = _mm256_set1_pd(c.A), B = _mm256_set1_pd(c.B);
    const __m256d T1 = _mm256_set1_pd(c.T1), T2 = _mm256_set1_pd(c.T2);
    const __m256d minus_T2 = _mm256_set1_pd(c.minus_T2);
    const __m256d omega = _mm256_set1_pd(c.omega), phi = _mm256_set1_pd(c.phi);
    // -0.0 has only the sign bit set, so XOR with it negates a lane exactly, zeros included.
    const __m256d sign = _mm256_set1_pd(-0.0), half = _mm256_set1_pd(0.5);
    const __m256d under = _mm256_set1_pd(kExpUnder), over = _mm256_set1_pd(kExpOver);
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d xv = _mm256_loadu_pd(x + i);
        __m256d m;
        __m256d e = _mm256_setzero_pd();
        if constexpr (has_exp(M)) {
            __m256d a;
            const __m256d neg_x = _mm256_xor_pd(xv, sign);
            if constexpr (M == CostModel::Exp) {
                a = _mm256_mul_pd(neg_x, T1);
            } else if constexpr (M == CostModel::ExpGauss) {
                a = _mm256_sub_pd(_mm256_mul_pd(minus_T2, _mm256_mul_pd(xv, xv)),
                                  _mm256_mul_pd(xv, T1));
            } else if constexpr (M == CostModel::T1 || M == CostModel::Rabi) {
                a = _mm256_div_pd(neg_x, T1);
            } else {
                const __m256d g = _mm256_div_pd(xv, T2);
                // Halving by a product is exact, so it equals the model's division by 2.
                a = _mm256_sub_pd(_mm256_xor_pd(_mm256_mul_pd(g, g), sign),
                                  _mm256_mul_pd(_mm256_div_pd(xv, T1), half));
            }
            // One bit per lane, set where the result of exp_lanes can be kept. The tests that
            // follow go from the uniform cases, which need no blending, to the mixed one.
            const int ok = simd::exp_ok(a);
            if (ok == 0xF) {
                e = simd::exp_lanes(a);
            } else if (_mm256_movemask_pd(_mm256_cmp_pd(a, under, _CMP_LT_OQ)) == 0xF) {
                // Every lane underflows, which the hops often ask for: exp is 0 in all four.
                e = _mm256_setzero_pd();
            } else if (_mm256_movemask_pd(_mm256_cmp_pd(a, over, _CMP_GT_OQ)) == 0xF) {
                // Every lane overflows (a growing decay): exp is inf in all four.
                e = inf;
            } else {
                // Mixed group: all four lanes are computed, and those outside the range are
                // overwritten below.
                e = simd::exp_lanes(a);
                // Beyond the exact range: the limits (common during the hops), else the math
                // library (NaN included).
                const __m256d low = _mm256_cmp_pd(a, under, _CMP_LT_OQ);
                const __m256d high = _mm256_cmp_pd(a, over, _CMP_GT_OQ);
                e = _mm256_blendv_pd(e, _mm256_setzero_pd(), low);
                e = _mm256_blendv_pd(e, inf, high);
                // Lanes neither accepted nor at a limit. With ok = 0011 and low = 0100 in binary
                // this leaves 1000, so only lane 3 goes to std::exp.
                const int library = ~(ok | _mm256_movemask_pd(_mm256_or_pd(low, high))) & 0xF;
                if (library != 0) {
                    alignas(32) double av[4], ev[4];
                    _mm256_store_pd(av, a);
                    _mm256_store_pd(ev, e);
                    for (int j = 0; j < 4; ++j)
                        if ((library >> j) & 1) ev[j] = std::exp(av[j]);
                    e = _mm256_load_pd(ev);
                }
            }
        }
        if constexpr (has_cos(M)) {
            const __m256d ph = _mm256_add_pd(_mm256_mul_pd(omega, xv), phi);
            __m256d cv = simd::cos_lanes(ph);
            // Lanes with a large or NaN phase are recomputed one by one. The comparison below is
            // negated so that NaN, which fails every ordering test, is also caught.
            if (simd::cos_ok(ph) != 0xF) {
                alignas(32) double pv[4], cw[4];
                _mm256_store_pd(pv, ph);
                _mm256_store_pd(cw, cv);
                for (int j = 0; j < 4; ++j)
                    if (!(std::abs(pv[j]) <= 1e5)) cw[j] = std::cos(pv[j]);
                cv = _mm256_load_pd(cw);
            }
            if constexpr (M == CostModel::Cos) m = _mm256_add_pd(_mm256_mul_pd(A, cv), B);
            else m = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(A, e), cv), B);
        } else {
            m = _mm256_add_pd(_mm256_mul_pd(A, e), B);
        }
        const __m256d d = _mm256_sub_pd(m, _mm256_loadu_pd(y + i));
        // The squares are kept rather than added up here, since a running four-lane sum would add
        // them in a different order from the pairwise one.
        _mm256_storeu_pd(sq + i, _mm256_mul_pd(d, d));
    }
    // The last n % 4 samples went through the math library in the array routines too.
    for (; i < n; ++i) sq[i] = squared_residual<M>(c, x[i], y[i]);
    // The sum has to wait for the scalar tail, as the pairwise splits depend on the full n.
    return 0.0 + pairwise_avx2(sq, n);
}

#endif

}  // namespace

// Requires both a build with the vector code and a processor that passes the run-time check. Ask
// this before calling fused_squared_cost, which does not test the processor itself.
bool fused_costs_available() {
#ifdef TESSIVAR_SIMD_LANES
    return tessivar::vexp_vectorised();
#else
    return false;
#endif
}

// The lengths of p, y and scratch are not checked here; model_cost does that for its closures.
// Empty x gives 0.
double fused_squared_cost(CostModel model, const double* p, std::span<const double> x,
                          std::span<const double> y, double b_lim, double* scratch) {
#ifdef TESSIVAR_SIMD_LANES
    const std::size_t n = x.size();
    switch (model) {
        case CostModel::Exp: return fused_avx2<CostModel::Exp>(p, x.data(), y.data(), n, b_lim, scratch);
        case CostModel::ExpGauss:
            return fused_avx2<CostModel::ExpGauss>(p, x.data(), y.data(), n, b_lim, scratch);
        case CostModel::T1: return fused_avx2<CostModel::T1>(p, x.data(), y.data(), n, b_lim, scratch);
        case CostModel::Rabi:
            return fused_avx2<CostModel::Rabi>(p, x.data(), y.data(), n, b_lim, scratch);
        case CostModel::T2: return fused_avx2<CostModel::T2>(p, x.data(), y.data(), n, b_lim, scratch);
        case CostModel::T2Envelope:
            return fused_avx2<CostModel::T2Envelope>(p, x.data(), y.data(), n, b_lim, scratch);
        case CostModel::Cos: return fused_avx2<CostModel::Cos>(p, x.data(), y.data(), n, b_lim, scratch);
    }
#endif
    (void)model, (void)p, (void)x, (void)y, (void)b_lim, (void)scratch;
    // Without the vector code, or for a value outside the enumerators, the answer is NaN and not a
    // cost.
    return std::numeric_limits<double>::quiet_NaN();
}

// The spans are captured as views, so the sample arrays must outlive the returned cost on either
// path. The fallback is used only when the vector path is unavailable.
ScalarCost model_cost(CostModel model, std::span<const double> x, std::span<const double> y,
                      double b_lim,
                      std::function<void(std::span<const double> p, std::span<const double> x,
                                         std::span<double> out)> fallback) {
    if (!fused_costs_available()) return squared_cost(std::move(fallback), x, y);
    check_same_length(x.size(), y.size());
    const std::size_t size = cost_model_size(model);
    // One buffer per cost object: the optimisers evaluate it on one thread, one call at a time.
    auto scratch = std::make_shared<std::vector<double>>(x.size());
    // Copies of this closure share the same scratch buffer through the shared_ptr, so two copies
    // must not be evaluated at the same time either.
    return [model, size, x, y, b_lim, scratch](std::span<const double> p) {
        // Checked on each call because only the bare pointer is passed on, and a short p would be
        // read past its end.
        check_unpack(p.size(), size);
        return fused_squared_cost(model, p.data(), x, y, b_lim, scratch->data());
    };
}

}  // namespace tessivar::kit
