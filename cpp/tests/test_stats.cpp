/*
 * Checks the basic statistics: summation order, moments, evenly spaced axes, clipping, the
 * coefficient of determination and extrema. Much of it pins down edge behaviour, such as how NaN
 * travels, what empty input gives and which of several equal values is reported. Exact comparison
 * is used where the rounding itself is part of the expectation.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tessivar/stats.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Sum, PairwiseOrderAboveEightAndAboveTheBlock) {
    // 1 + 1e16 + ... : plain left-to-right summation loses the ones, pairwise blocks keep some.
    std::vector<double> x(16, 1.0);
    // Samples 0 and 8 feed the same accumulator, so the huge values cancel before touching a one.
    // Adding from left to right would absorb the first seven ones and return 7.
    x[0] = 1e16;
    x[8] = -1e16;
    // eight accumulators: r0 = 1e16 - 1e16 = 0, the other seven hold 2 each
    EXPECT_EQ(tessivar::sum(x), 14.0);
    std::vector<double> big(1000, 0.1);
    double naive = 0.0;
    for (double v : big) naive += v;
    // The inequality is deliberate: equal results would mean the sum had fallen back to
    // left-to-right order.
    EXPECT_NE(tessivar::sum(big), naive);
    EXPECT_NEAR(tessivar::sum(big), 100.0, 1e-12);
    EXPECT_EQ(tessivar::sum(std::vector<double>{}), 0.0);
}

// The squared deviations add up to 5, divided by 4 or, with ddof 1, by 3. With ddof 2 on two
// samples the divisor is 0 and the result infinite.
TEST(Moments, DdofAndEdgeCases) {
    const std::vector<double> x{1.0, 2.0, 3.0, 4.0};
    EXPECT_DOUBLE_EQ(tessivar::mean(x), 2.5);
    EXPECT_DOUBLE_EQ(tessivar::var(x), 1.25);
    EXPECT_DOUBLE_EQ(tessivar::var(x, 1), 5.0 / 3.0);
    EXPECT_DOUBLE_EQ(tessivar::std_dev(x), std::sqrt(1.25));
    EXPECT_TRUE(std::isnan(tessivar::mean(std::vector<double>{})));
    EXPECT_TRUE(std::isinf(tessivar::var(std::vector<double>{1.0, 2.0}, 2)));  // division by zero dof
    EXPECT_TRUE(std::isnan(tessivar::mean(std::vector<double>{1.0, kNaN})));
}

TEST(Linspace, NumpyFormula) {
    const auto y = tessivar::linspace(0.0, 1.0, 5);
    const std::vector<double> want{0.0, 0.25, 0.5, 0.75, 1.0};
    EXPECT_EQ(y, want);
    EXPECT_EQ(tessivar::linspace(0.0, 1.0, 4, false), (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
    EXPECT_EQ(tessivar::linspace(2.0, 3.0, 1), std::vector<double>{2.0});
    EXPECT_TRUE(tessivar::linspace(2.0, 3.0, 0).empty());
    const auto axis = tessivar::linspace(1e-7, 3.3e-5, 200);
    // Both ends must match exactly, although start + 199 * step could miss the stop value by
    // rounding.
    EXPECT_EQ(axis.front(), 1e-7);
    EXPECT_EQ(axis.back(), 3.3e-5);
}

TEST(Clip, KeepsNan) {
    const std::vector<double> x{kNaN, -1.0, 0.5, 2.0, kInf};
    const auto c = tessivar::clip(x, 0.0, 1.0);
    EXPECT_TRUE(std::isnan(c[0]));
    EXPECT_EQ(c[1], 0.0);
    EXPECT_EQ(c[2], 0.5);
    EXPECT_EQ(c[3], 1.0);
    EXPECT_EQ(c[4], 1.0);
    EXPECT_EQ(tessivar::clip(std::vector<double>{0.0}, 1e-10, kInf)[0], 1e-10);
    // A NaN bound also makes the result NaN, which plain comparisons against the bounds would not
    // ensure.
    EXPECT_TRUE(std::isnan(tessivar::clip(std::vector<double>{0.5}, kNaN, 1.0)[0]));
}

struct R2Case {
    std::vector<double> y, fit;
    double want;
};

void PrintTo(const R2Case& c, std::ostream* os) { *os << c.y.size() << " points, expect " << c.want; }

class RSquaredTable : public ::testing::TestWithParam<R2Case> {};

TEST_P(RSquaredTable, Values) {
    const R2Case& c = GetParam();
    const double r2 = tessivar::r_squared(c.y, c.fit);
    // NaN differs from itself, so an expected NaN needs its own check.
    if (std::isnan(c.want))
        EXPECT_TRUE(std::isnan(r2));
    else
        EXPECT_DOUBLE_EQ(r2, c.want);
}

// The reversed row has a residual sum of 8 against a total of 2, giving 1 - 4 = -3. A flat row
// scores 0 by rule, avoiding division by zero.
INSTANTIATE_TEST_SUITE_P(Cases, RSquaredTable,
                         ::testing::Values(R2Case{{1, 2, 3}, {1, 2, 3}, 1.0},
                                           R2Case{{1, 2, 3}, {2, 2, 2}, 0.0},
                                           R2Case{{1, 2, 3}, {3, 2, 1}, -3.0},
                                           R2Case{{0.5, 0.5}, {0.1, 0.9}, 0.0},        // flat row
                                           R2Case{std::vector<double>(10, 0.3), std::vector<double>(10, 0.31), 0.0},  // flat, rounded mean
                                           R2Case{{1, kNaN, 3}, {1, 2, 3}, 0.0},       // NaN SS_tot
                                           R2Case{{1, 2, 3}, {1, kNaN, 3}, kNaN}));    // NaN SS_res

}  // namespace

namespace {

// The first NaN wins for both extremes, even ahead of the larger 7 behind it.
TEST(Extrema, FirstIndexAndNanWins) {
    const std::vector<double> x{1.0, 5.0, 5.0, -2.0, -2.0};
    EXPECT_EQ(tessivar::argmax(x), 1u);
    EXPECT_EQ(tessivar::argmin(x), 3u);
    EXPECT_EQ(tessivar::amax(x), 5.0);
    const std::vector<double> with_nan{1.0, kNaN, 7.0, kNaN};
    EXPECT_EQ(tessivar::argmax(with_nan), 1u);
    EXPECT_EQ(tessivar::argmin(with_nan), 1u);
    EXPECT_TRUE(std::isnan(tessivar::amin(with_nan)));
    EXPECT_THROW(tessivar::argmax(std::vector<double>{}), std::invalid_argument);
}

}  // namespace
