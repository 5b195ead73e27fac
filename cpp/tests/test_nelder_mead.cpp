/*
 * Pins the Nelder-Mead minimiser to SciPy's behaviour: evaluation and iteration counts, messages,
 * the first simplex and the handling of NaN. Two helpers are tested on their own, the ordering of
 * simplex vertices and a sum that follows NumPy's order of additions. Both matter for the counts,
 * because a different tie order or a last-bit difference in a cost can change which step is taken
 * next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessivar/nelder_mead.hpp"
#include "tessivar/optimize_problems.hpp"

using tessivar::nelder_mead;
using tessivar::NelderMeadOptions;

namespace {

// At the start (-1.2, 1) used below, a = -0.44 and b = 2.2, which gives 19.36 + 4.84 = 24.2.
double rosen(std::span<const double> x) {
    const double a = x[1] - x[0] * x[0], b = 1 - x[0];
    return 100.0 * (a * a) + b * b;
}

}  // namespace

TEST(NelderMead, RosenbrockMatchesScipyCounts) {
    // SciPy from (-1.2, 1): 159 evaluations, 85 iterations.
    const std::vector<double> x0{-1.2, 1.0};
    const auto r = nelder_mead(rosen, x0);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.message, "Optimization terminated successfully.");
    EXPECT_EQ(r.nfev, 159);
    EXPECT_EQ(r.nit, 85);
    EXPECT_NEAR(r.x[0], 1.0, 1e-4);
    EXPECT_NEAR(r.x[1], 1.0, 1e-4);
}

TEST(NelderMead, CapsStopWithoutError) {
    const std::vector<double> x0{-1.2, 1.0};
    NelderMeadOptions fev;
    // The cap is exact: the run stops at 10 evaluations even if that falls inside an iteration,
    // and returns status 1 instead of throwing.
    fev.maxfev = 10;
    auto r = nelder_mead(rosen, x0, fev);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.nfev, 10);
    EXPECT_EQ(r.message, "Maximum number of function evaluations has been exceeded.");

    NelderMeadOptions it;
    it.maxiter = 5;
    r = nelder_mead(rosen, x0, it);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.nit, 5);
    EXPECT_EQ(r.message, "Maximum number of iterations has been exceeded.");
}

TEST(NelderMead, InitialSimplexUsesFivePercentAndZeroDelta) {
    std::vector<std::vector<double>> seen;
    auto f = [&](std::span<const double> x) {
        // Copies the point, because the span only views memory that the minimiser may overwrite
        // later.
        seen.emplace_back(x.begin(), x.end());
        return x[0] * x[0] + x[1] * x[1];
    };
    const std::vector<double> x0{2.0, 0.0};
    NelderMeadOptions o;
    // A simplex in two dimensions has three vertices, so the cap ends the run once the first
    // simplex is evaluated.
    o.maxfev = 3;
    nelder_mead(f, x0, o);
    ASSERT_EQ(seen.size(), 3u);
    // A nonzero coordinate grows by 5 %, 2.0 to 2.1. Five percent of zero would give a flat
    // simplex, so a zero coordinate is set to 0.00025 instead.
    EXPECT_EQ(seen[1], (std::vector<double>{2.1, 0.0}));
    EXPECT_EQ(seen[2], (std::vector<double>{2.0, 0.00025}));
}

TEST(NelderMead, NanCostIsReportedAsNumpyMinDoes) {
    // A NaN vertex sorts last and makes fun NaN (np.min propagates it).
    auto f = [](std::span<const double> x) {
        return x[0] > 1 ? std::numeric_limits<double>::quiet_NaN() : x[0] * x[0] + x[1] * x[1];
    };
    // The first coordinate is 2 or 2.1 at each starting vertex, so the whole first simplex is NaN.
    // Comparisons with NaN are false, the convergence test cannot pass, and the run ends on the
    // evaluation cap.
    const std::vector<double> x0{2.0, 1.0, 0.0};
    const auto r = nelder_mead(f, x0);
    EXPECT_TRUE(std::isnan(r.fun));
    EXPECT_EQ(r.status, 1);
}

// The order lists vertex indices from lowest value to highest: {3, 1, 2} gives {1, 2, 0}.
struct TieCase {
    std::vector<double> f;
    std::vector<std::size_t> order;
};

class SimplexArgsort : public ::testing::TestWithParam<TieCase> {};

TEST_P(SimplexArgsort, OrdersByValueThenIndex) {
    EXPECT_EQ(tessivar::simplex_argsort(GetParam().f), GetParam().order);
}

// Tied values keep their index order; NaN goes last (numpy.argsort(f, kind="stable")).
INSTANTIATE_TEST_SUITE_P(
    Ties, SimplexArgsort,
    ::testing::Values(TieCase{{1, 1, 0, 1}, {2, 0, 1, 3}}, TieCase{{2, 2, 1, 1}, {2, 3, 0, 1}},
                      TieCase{{1, 1, 1, 1}, {0, 1, 2, 3}}, TieCase{{3, 1, 2}, {1, 2, 0}},
                      TieCase{{0, NAN, 1, NAN}, {0, 2, 1, 3}},
                      TieCase{{2, 2, 2, 2, 1}, {4, 0, 1, 2, 3}}),
    [](const ::testing::TestParamInfo<TieCase>& info) { return "case" + std::to_string(info.index); });

TEST(NumpySum, PairwiseOrder) {
    std::vector<double> v(100);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 1);
    double r[8] = {};
    // NumPy adds a block of up to 128 values in eight interleaved sums. For 100 values these take
    // the first 96, and the last four are added singly afterwards.
    for (std::size_t i = 0; i < 96; ++i) r[i % 8] += v[i];
    // The brackets matter: floating-point addition is not associative, and the check below asks
    // for exact equality.
    double expect = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (std::size_t i = 96; i < 100; ++i) expect += v[i];
    EXPECT_EQ(tessivar::problems::numpy_sum(v), expect);
}
