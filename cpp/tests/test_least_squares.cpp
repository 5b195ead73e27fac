/*
 * Runs two least-squares solvers, one with bounds and robust losses and one of Levenberg-Marquardt
 * type, on the Rosenbrock residuals and on a synthetic decay. Rosenbrock pins the exact evaluation
 * counts and stop codes, so a change in the step logic shows even if the minimum is still found.
 * The decay serves for bounds, evaluation caps, outliers and refused starts. Reaching a cap is
 * reported in the result, while unusable input throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tessivar/least_squares.hpp"
#include "tessivar/levenberg_marquardt.hpp"

using tessivar::least_squares;
using tessivar::LeastSquaresOptions;

namespace {

// The squares add up to the Rosenbrock function, zero at (1, 1). From the start (-1.2, 1) the
// residuals are -4.4 and 2.2, a sum of squares of 24.2.
void rosen_residuals(std::span<const double> x, std::span<double> out) {
    out[0] = 10 * (x[1] - x[0] * x[0]);
    out[1] = 1 - x[0];
}

// Samples 3·exp(-t/2.5) + 0.5 at t = 0 to 9.8. The small sine stands in for noise but is the same
// on each run, and it keeps the best fit from reaching zero residuals.
struct Decay {
    std::vector<double> t, y;
    Decay() {
        for (int i = 0; i < 50; ++i) {
            t.push_back(0.2 * i);
            y.push_back(3 * std::exp(-t.back() / 2.5) + 0.5 + 0.01 * std::sin(7.0 * i));
        }
    }
    void operator()(std::span<const double> p, std::span<double> out) const {
        // Parameters are amplitude, decay time and offset. The loop writes one value per sample
        // whatever the length of the output span, so callers must pass t.size() as the residual
        // count.
        for (std::size_t i = 0; i < t.size(); ++i) out[i] = p[0] * std::exp(-t[i] / p[1]) + p[2] - y[i];
    }
};

}  // namespace

TEST(LeastSquares, RosenbrockMatchesScipyCounts) {
    const std::vector<double> x0{-1.2, 1.0};
    const auto r = least_squares(rosen_residuals, x0, 2);
    // SciPy: status 1 (gtol) after 25 evaluations and 18 Jacobians.
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "`gtol` termination condition is satisfied.");
    EXPECT_EQ(r.nfev, 25);
    EXPECT_EQ(r.njev, 18);
    EXPECT_NEAR(r.x[0], 1.0, 1e-12);
    EXPECT_NEAR(r.x[1], 1.0, 1e-12);
    EXPECT_EQ(r.fvec.size(), 2u);
    EXPECT_NEAR(r.fun, 0.0, 1e-20);
}

TEST(LeastSquares, BoundedFitStopsOnTheBound) {
    const Decay d;
    LeastSquaresOptions o;
    o.lb = {0, 0.5, -1e9};
    o.ub = {10, 2.0, 1e9};  // the true T=2.5 lies outside
    const std::vector<double> x0{1, 1, 0};
    const auto r = least_squares(d, x0, d.t.size(), o);
    EXPECT_TRUE(r.success);
    EXPECT_NEAR(r.x[1], 2.0, 1e-8);
    // The solution may stop just short of the bound, but not even a rounding error beyond it is
    // accepted.
    EXPECT_LE(r.x[1], 2.0);
}

TEST(LeastSquares, EvaluationCapIsStatusZero) {
    const Decay d;
    LeastSquaresOptions o;
    o.max_nfev = 3;
    const std::vector<double> x0{1, 1, 0};
    const auto r = least_squares(d, x0, d.t.size(), o);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.nfev, 3);
    EXPECT_EQ(r.message, "The maximum number of function evaluations is exceeded.");
}

TEST(LeastSquares, HuberDownweightsAnOutlier) {
    Decay d;
    // Sample 10 lies at t = 2, where the curve is about 1.86, so it is raised to about 6.86.
    d.y[10] += 5;
    LeastSquaresOptions o;
    o.loss = "huber";
    // Residuals beyond 0.1 count linearly instead of squared. Near the solution the 0.01 ripple
    // keeps its full weight while the outlier's pull is limited.
    o.f_scale = 0.1;
    const std::vector<double> x0{1, 1, 0};
    const auto robust = least_squares(d, x0, d.t.size(), o);
    const auto plain = least_squares(d, x0, d.t.size());
    EXPECT_TRUE(robust.success);
    EXPECT_LT(std::abs(robust.x[1] - 2.5), std::abs(plain.x[1] - 2.5));
}

TEST(LeastSquares, RefusesBadStarts) {
    const Decay d;
    const std::vector<double> zero_t{1, 0, 0};  // -0/0 is NaN at t = 0
    EXPECT_THROW(least_squares(d, zero_t, d.t.size()), std::invalid_argument);
    LeastSquaresOptions o;
    o.lb = {0, 2, 0};
    o.ub = {1, 3, 1};
    const std::vector<double> outside{1, 1, 0};
    EXPECT_THROW(least_squares(d, outside, d.t.size(), o), std::invalid_argument);
    // The bounds on the decay time now meet at 3 and leave no room between them; the start at 1
    // lies outside as well.
    o.lb = {0, 3, 0};
    EXPECT_THROW(least_squares(d, outside, d.t.size(), o), std::invalid_argument);
}

TEST(LevenbergMarquardt, RosenbrockMatchesMinpackCounts) {
    const std::vector<double> x0{-1.2, 1.0};
    const auto r = tessivar::levenberg_marquardt(rosen_residuals, x0, 2);
    // leastsq: info 2 after 54 evaluations (differences included).
    EXPECT_TRUE(r.success);
    // In MINPACK, info 2 means that the relative change between two iterates fell within xtol.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.nfev, 54);
    EXPECT_NEAR(r.x[0], 1.0, 1e-10);
}

TEST(LevenbergMarquardt, CapAndRefusals) {
    const Decay d;
    tessivar::LevenbergMarquardtOptions o;
    o.maxfev = 10;
    const std::vector<double> x0{1, 1, 0};
    const auto r = tessivar::levenberg_marquardt(d, x0, d.t.size(), o);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.message, "Number of calls to function has reached maxfev = 10.");

    // Two residuals cannot determine three parameters. The refusal has to come before the first
    // call, since Decay would write 50 values into a span of two.
    EXPECT_THROW(tessivar::levenberg_marquardt(d, x0, 2), std::invalid_argument);
    const std::vector<double> nan_start{NAN, 1, 0};
    EXPECT_THROW(tessivar::levenberg_marquardt(d, nan_start, d.t.size()), std::invalid_argument);
}
