/*
 * Builds cubic interpolators from node and value vectors and evaluates them at single points or
 * over a vector. Results are held to fixed reference numbers and to a known polynomial; bad nodes
 * and points outside the node range must throw. NaN is the exception: it comes back as NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "tessivar/interpolate.hpp"

namespace {

TEST(CubicInterpolator, MatchesInterp1dOnUnevenGrid) {
    const std::vector<double> x{0.0, 1.0, 2.5, 3.0, 4.2}, y{1.0, -2.0, 0.5, 4.0, 1.0};
    const tessivar::CubicInterpolator f(x, y);
    const std::vector<double> xi{0.5, 2.0, 3.7, 4.2};
    const std::vector<double> want{-0.735605486829925, -1.7287890263401495, 5.981984347387024, 1.0};
    const auto got = f(xi);
    for (std::size_t i = 0; i < xi.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-13);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(f(x[i]), y[i], 1e-14);
}

TEST(CubicInterpolator, SortsInputAndReproducesCubics) {
    const std::vector<double> x{2.0, 0.0, 3.5, 1.0, 5.0};
    std::vector<double> y;
    // The second derivative of this cubic is 6t, which is 30 at t = 5, so end conditions that
    // force it to zero would fail the comparison below.
    for (double v : x) y.push_back(v * v * v - 2.0 * v);
    const tessivar::CubicInterpolator f(x, y);
    for (double t = 0.0; t <= 5.0; t += 0.25) EXPECT_NEAR(f(t), t * t * t - 2.0 * t, 1e-12);
}

TEST(CubicInterpolator, RejectsBadInput) {
    EXPECT_THROW(tessivar::CubicInterpolator(std::vector<double>{0, 1, 2}, std::vector<double>{0, 1, 2}),
                 std::invalid_argument);
    // The node 1 occurs twice, which would leave an interval of width zero.
    EXPECT_THROW(tessivar::CubicInterpolator(std::vector<double>{0, 1, 1, 2}, std::vector<double>{0, 1, 2, 3}),
                 std::invalid_argument);
    const tessivar::CubicInterpolator f(std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, 1, 0, 1});
    EXPECT_THROW(f(-0.1), std::invalid_argument);
    EXPECT_THROW(f(3.1), std::invalid_argument);
    // NaN is neither below 0 nor above 3, so it yields NaN instead of the range error.
    EXPECT_TRUE(std::isnan(f(std::vector<double>{NAN})[0]));
}

TEST(CubicInterpolator, NanInYMakesEveryValueNan) {
    const tessivar::CubicInterpolator f(std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, NAN, 0, 1});
    EXPECT_TRUE(std::isnan(f(0.5)));
}

}  // namespace
