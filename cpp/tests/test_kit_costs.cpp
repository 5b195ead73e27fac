/*
 * Holds the fast cost routines of the fit kit to their plain counterparts, bit for bit. One test
 * draws random parameters for each listed model and compares the fused cost with the model
 * evaluated, the data subtracted and the squares summed in separate steps. The other runs the
 * whole decay fit beside a least-squares run on plain residuals and compares solution, cost and
 * evaluation count. Exact comparison is needed since a difference in the last bit can send an
 * optimiser down another path.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "tessivar/fit_cos.hpp"
#include "tessivar/fit_exp.hpp"
#include "tessivar/fit_rabi.hpp"
#include "tessivar/fit_rb.hpp"
#include "tessivar/fit_t1.hpp"
#include "tessivar/fit_t2.hpp"
#include "tessivar/kit_costs.hpp"
#include "tessivar/least_squares.hpp"

namespace kit = tessivar::kit;
using kit::CostModel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Model = std::function<void(std::span<const double>, std::span<const double>, std::span<double>)>;

// The limit b_lim is handed to the fused cost only; the reference has its own copy built into the
// lambda. For T1 both must be 0.7, or the two sides would compute different models.
struct Case {
    CostModel model;
    Model reference;
    double b_lim;
};

std::vector<Case> cases() {
    return {
        {CostModel::Exp, [](auto x, auto p, auto o) { kit::exp_model(x, p, false, o); }, 0.0},
        {CostModel::ExpGauss, [](auto x, auto p, auto o) { kit::exp_model(x, p, true, o); }, 0.0},
        {CostModel::T1, [](auto x, auto p, auto o) { kit::t1_model(x, p, 0.7, o); }, 0.7},
        {CostModel::Rabi, [](auto x, auto p, auto o) { kit::rabi_model(x, p, o); }, 0.0},
        {CostModel::T2, [](auto x, auto p, auto o) { kit::t2_model(x, p, o); }, 0.0},
        {CostModel::T2Envelope, [](auto x, auto p, auto o) { kit::t2_envelope_model(x, p, o); }, 0.0},
        {CostModel::Cos, [](auto x, auto p, auto o) { kit::cos_model(x, p, o); }, 0.0},
    };
}

// The cost as the model routine, the residuals and NumPy's pairwise sum give it.
double reference_cost(const Case& c, std::span<const double> p, std::span<const double> x,
                      std::span<const double> y) {
    std::vector<double> r(x.size());
    c.reference(x, p, r);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= y[i];
    // The order of additions affects the rounding, so a plain running sum here could differ from
    // the fused cost in the last bits.
    return kit::sum_of_squares(r);
}

// Stricter than == in that 0.0 and -0.0 differ, looser in that two NaNs match whatever their sign
// or payload.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

}  // namespace

// The fused costs must give exactly the bits of the unfused model: the optimisers' paths
// (and so every fit) depend on them. Row lengths cover the scalar tail and the pairwise split,
// parameters the exponential's limits, the library lanes of exp and cos, and NaN.
TEST(KitCosts, FusedCostsEqualTheModelBitForBit) {
    // Without the fused routines there is nothing to compare, so the test is skipped, not failed.
    if (!kit::fused_costs_available()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const Case& c : cases()) {
        const std::size_t np = kit::cost_model_size(c.model);
        // 0 checks the empty row, 3, 4, 7 and 8 the edges of four-wide lanes, and 128 and 129 the
        // two sides of the pairwise sum's block size.
        for (std::size_t n : {0, 1, 3, 4, 7, 8, 51, 70, 128, 129, 162, 301}) {
            std::vector<double> x(n), y(n), scratch(n);
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = 2000.0 * static_cast<double>(i) / 37.0;
                y[i] = 0.5 + 0.4 * u(rng);
            }
            for (int trial = 0; trial < 200; ++trial) {
                // The exponent lies between -4 and 4, so the scale runs from 1e-4 to 1e4.
                std::vector<double> p(np);
                // Scales from gentle to far beyond the exponential's range.
                const double scale = std::pow(10.0, 4 * u(rng));
                for (double& v : p) v = scale * u(rng);
                // The index trial % np moves the special value through the parameters. Trial 0
                // meets all three conditions and ends with infinity, as the last assignment wins;
                // no other trial below 200 meets two, the smallest shared multiple being 17·23 =
                // 391.
                if (trial % 17 == 0) p[trial % np] = kNaN;
                if (trial % 23 == 0) p[trial % np] = 0.0;
                if (trial % 29 == 0) p[trial % np] = kInf;
                const double want = reference_cost(c, p, x, y);
                // The scratch buffer is shared by all trials of one length, so values left from an
                // earlier trial must not affect the result.
                const double got = kit::fused_squared_cost(c.model, p.data(), x, y, c.b_lim,
                                                           scratch.data());
                ASSERT_TRUE(same_bits(got, want))
                    << "model " << static_cast<int>(c.model) << " n " << n << " trial " << trial
                    << ": " << got << " vs " << want;
            }
        }
    }
}

// The decay fit reuses p^x across evaluations that keep p; the result must be the one of the
// plain residuals.
TEST(KitCosts, RbFitEqualsThePlainResiduals) {
    std::vector<double> x, y;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0, 0.004);
    // Gives 34 points, x = 1, 13, ..., 397.
    for (double v = 1; v < 400; v += 12) {
        x.push_back(v);
        y.push_back(0.47 * std::pow(0.988, v) + 0.5 + noise(rng));
    }
    const tessivar::OptimizeResult got = kit::fit_rb(x, y, std::nullopt);
    const std::array<double, 3> guess = kit::guess_rb(x, y, std::nullopt);
    tessivar::LeastSquaresOptions options;
    // Start, bounds and tolerances all steer the path of the solver. If fit_rb changes any of
    // them, the same change is needed here, or the bitwise comparison fails although the reuse of
    // powers is right.
    options.lb = {0.0, -kInf, 0.0};
    options.ub = {kInf, kInf, 1.1};
    options.ftol = 1e-10;
    options.xtol = 1e-10;
    const tessivar::ResidualFn plain = [&](std::span<const double> p, std::span<double> out) {
        kit::rb_model(x, p, std::nullopt, out);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] -= y[i];
    };
    const tessivar::OptimizeResult want =
        tessivar::least_squares(plain, std::vector<double>(guess.begin(), guess.end()), x.size(),
                                options);
    ASSERT_EQ(got.x.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(got.x[i], want.x[i])) << i;
    EXPECT_TRUE(same_bits(got.fun, want.fun));
    // An equal count shows that reusing powers saves work inside an evaluation without dropping or
    // adding one.
    EXPECT_EQ(got.nfev, want.nfev);
}
