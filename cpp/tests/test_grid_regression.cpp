#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tessivar/grid_regression.hpp"

namespace {

using tessivar::GridScanStatus;

std::vector<double> linspace(double a, double b, std::size_t n) {
    std::vector<double> v(n);
    const double step = n > 1 ? (b - a) / static_cast<double>(n - 1) : 0.0;
    for (std::size_t i = 0; i < n; ++i) v[i] = a + static_cast<double>(i) * step;
    if (n > 1) v[n - 1] = b;
    return v;
}

std::vector<double> sinusoid(const std::vector<double>& x, double amp, double w, double phi,
                             double offset) {
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = amp * std::sin(w * x[i] + phi) + offset;
    return y;
}

TEST(GridLinearScan, RecoversNoiselessSinusoidOnTheGrid) {
    const auto x = linspace(0.0, 10.0, 200);
    const auto grid = linspace(0.5, 5.0, 91);  // step 0.05, no alias within the grid
    const double w = grid[50];
    const auto y = sinusoid(x, 1.7, w, 0.4, -0.3);

    const auto r = tessivar::grid_linear_scan(x, y, grid);
    ASSERT_EQ(r.status, GridScanStatus::ok);
    EXPECT_EQ(r.index, 50);
    EXPECT_EQ(r.freq, w);
    EXPECT_NEAR(r.amplitude, 1.7, 1e-12);
    EXPECT_NEAR(r.phase, 0.4, 1e-12);
    EXPECT_NEAR(r.c, -0.3, 1e-12);
    EXPECT_LT(r.rss, 1e-24);
    // A·sin(wx + φ) = A·sin φ·cos(wx) + A·cos φ·sin(wx)
    EXPECT_NEAR(r.a, 1.7 * std::sin(0.4), 1e-12);
    EXPECT_NEAR(r.b, 1.7 * std::cos(0.4), 1e-12);
}

TEST(GridLinearScan, ProfileHoldsEveryFrequency) {
    const auto x = linspace(0.0, 6.0, 40);
    const auto y = sinusoid(x, 2.0, 1.3, -1.0, 0.5);
    const auto grid = linspace(0.2, 3.0, 15);
    std::vector<double> rss(grid.size()), coef(3 * grid.size());
    const auto best = tessivar::grid_linear_scan(x, y, grid, rss, coef);
    ASSERT_EQ(best.status, GridScanStatus::ok);
    for (std::size_t j = 0; j < grid.size(); ++j) {
        const auto one = tessivar::sinusoid_lstsq(x, y, grid[j]);
        EXPECT_NEAR(rss[j], one.rss, 1e-12 * (1.0 + one.rss));
        EXPECT_NEAR(coef[3 * j], one.a, 1e-12);
        EXPECT_NEAR(coef[3 * j + 1], one.b, 1e-12);
        EXPECT_NEAR(coef[3 * j + 2], one.c, 1e-12);
        EXPECT_GE(rss[j], best.rss);
    }
}

TEST(GridLinearScan, LongEvenGridStaysOnTheDirectDesign) {
    // the scan rotates the design between exact evaluations; over a long grid the result must
    // not drift from solving each frequency on its own, and an uneven grid value is evaluated
    // directly
    const auto x = linspace(-2.0, 40.0, 300);
    std::vector<double> y = sinusoid(x, 0.7, 2.2, 1.0, 3.0);
    for (std::size_t i = 0; i < y.size(); i += 3) y[i] += 0.05 * std::cos(7.0 * x[i]);
    auto grid = linspace(0.01, 12.0, 1001);
    grid[500] += 1e-7;
    std::vector<double> rss(grid.size()), coef(3 * grid.size());
    tessivar::grid_linear_scan(x, y, grid, rss, coef);
    for (std::size_t j = 0; j < grid.size(); ++j) {
        const auto one = tessivar::sinusoid_lstsq(x, y, grid[j]);
        ASSERT_NEAR(rss[j], one.rss, 1e-10 * one.rss) << j;
        const double size = 1.0 + std::abs(one.a) + std::abs(one.b) + std::abs(one.c);
        ASSERT_NEAR(coef[3 * j], one.a, 1e-10 * size) << j;
        ASSERT_NEAR(coef[3 * j + 1], one.b, 1e-10 * size) << j;
        ASSERT_NEAR(coef[3 * j + 2], one.c, 1e-10 * size) << j;
    }
    const auto at = tessivar::sinusoid_lstsq(x, y, grid[500]);
    EXPECT_EQ(rss[500], at.rss);
    EXPECT_EQ(coef[1500], at.a);
}

TEST(GridLinearScan, LargePhasesAreEvaluatedDirectly) {
    // x far from zero (time stamps): a rotated design would drift by ulps of ω·x, far more than
    // the rounding of cos/sin; the scan must give what one frequency solved alone gives
    auto x = linspace(0.0, 100.0, 100);
    for (double& v : x) v += 1.7e9;
    std::vector<double> y = sinusoid(x, 1.0, 1.3, 0.2, 0.1);
    for (std::size_t i = 0; i < y.size(); i += 2) y[i] += 0.1;
    const auto grid = linspace(0.5, 2.0, 200);
    std::vector<double> rss(grid.size()), coef(3 * grid.size());
    tessivar::grid_linear_scan(x, y, grid, rss, coef);
    for (std::size_t j = 0; j < grid.size(); ++j) {
        const auto one = tessivar::sinusoid_lstsq(x, y, grid[j]);
        ASSERT_EQ(rss[j], one.rss) << j;
        ASSERT_EQ(coef[3 * j], one.a) << j;
    }
}

TEST(GridLinearScan, OverflowingPhaseIsANonFiniteDesign) {
    // ω·x overflows from grid index 7 (4·5e307) on, as np.cos(ω·x) sees it
    const std::vector<double> x = {0.0, 1e306, 5e307};
    const std::vector<double> y = {1.0, 2.0, 3.0};
    const auto r = tessivar::grid_linear_scan(x, y, linspace(0.5, 4.0, 8));
    EXPECT_EQ(r.status, GridScanStatus::nonfinite_design);
    EXPECT_EQ(r.index, 7);
}

TEST(GridLinearScan, TiesKeepTheFirstGridIndex) {
    // y = 0 fits exactly at every frequency: rss 0 everywhere, the first index wins
    const auto x = linspace(0.0, 5.0, 30);
    const std::vector<double> y(x.size(), 0.0);
    const std::vector<double> descending = {3.0, 2.0, 1.0};
    const auto r = tessivar::grid_linear_scan(x, y, descending);
    ASSERT_EQ(r.status, GridScanStatus::ok);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.freq, 3.0);
    EXPECT_EQ(r.rss, 0.0);
    EXPECT_EQ(r.amplitude, 0.0);
}

TEST(GridLinearScan, NoWinnerForEmptyGridOrNonFiniteResiduals) {
    const auto x = linspace(0.0, 1.0, 10);
    auto y = sinusoid(x, 1.0, 2.0, 0.0, 0.0);
    EXPECT_EQ(tessivar::grid_linear_scan(x, y, std::vector<double>{}).status,
              GridScanStatus::no_winner);
    y[3] = std::numeric_limits<double>::quiet_NaN();
    const auto r = tessivar::grid_linear_scan(x, y, linspace(1.0, 3.0, 5));
    EXPECT_EQ(r.status, GridScanStatus::no_winner);
    EXPECT_EQ(r.index, -1);
    y[3] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(tessivar::grid_linear_scan(x, y, linspace(1.0, 3.0, 5)).status,
              GridScanStatus::no_winner);
}

TEST(GridLinearScan, ReportsTheFirstNonFiniteDesign) {
    auto x = linspace(0.0, 1.0, 10);
    const auto y = sinusoid(x, 1.0, 2.0, 0.0, 0.0);
    x[4] = std::numeric_limits<double>::infinity();
    const auto r = tessivar::grid_linear_scan(x, y, std::vector<double>{1.0, 2.0});
    EXPECT_EQ(r.status, GridScanStatus::nonfinite_design);
    EXPECT_EQ(r.index, 0);
}

TEST(SinusoidLstsq, RankDeficientDesignGivesTheMinimumNormSolution) {
    // At ω = 0 the design is (1, 0, 1): rank 1, and the constant splits evenly between the
    // cosine and constant columns.
    const auto x = linspace(0.0, 3.0, 8);
    std::vector<double> y = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
    const auto r = tessivar::sinusoid_lstsq(x, y, 0.0);
    EXPECT_EQ(r.rank, 1);
    EXPECT_NEAR(r.a, 2.25, 1e-13);
    EXPECT_EQ(r.b, 0.0);
    EXPECT_NEAR(r.c, 2.25, 1e-13);
    EXPECT_NEAR(r.rss, 42.0, 1e-11);  // Σ (y − 4.5)²

    // ω = π on integer x: sin(πk) is rounding noise below the cut-off
    const std::vector<double> k = {0, 1, 2, 3, 4, 5};
    const std::vector<double> yk = {1.0, -1.0, 1.5, -0.5, 1.0, -1.0};
    const auto p = tessivar::sinusoid_lstsq(k, yk, std::numbers::pi);
    EXPECT_EQ(p.rank, 2);
    EXPECT_NEAR(p.a, 1.0, 1e-13);  // mean of ±-alternated values
    EXPECT_NEAR(p.c, 1.0 / 6.0, 1e-13);
    EXPECT_NEAR(p.b, 0.0, 1e-12);
}

TEST(SinusoidLstsq, FewPointsAreFittedExactly) {
    // n ≤ 3: lstsq reports no residual; it is computed from the solution and is ~0.
    for (std::size_t n : {1u, 2u, 3u}) {
        const auto x = linspace(0.1, 0.9, n);
        const auto y = linspace(2.0, -1.0, n);
        const auto r = tessivar::sinusoid_lstsq(x, y, 1.7);
        EXPECT_EQ(r.rank, static_cast<int>(n)) << n;
        EXPECT_LT(r.rss, 1e-24) << n;
        for (std::size_t i = 0; i < n; ++i) {
            const double fit = r.a * std::cos(1.7 * x[i]) + r.b * std::sin(1.7 * x[i]) + r.c;
            EXPECT_NEAR(fit, y[i], 1e-12) << n;
        }
    }
}

TEST(GridLinearScan, RejectsMismatchedSizes) {
    const std::vector<double> x = {0.0, 1.0, 2.0};
    const std::vector<double> y = {0.0, 1.0};
    const std::vector<double> grid = {1.0};
    EXPECT_THROW(tessivar::grid_linear_scan(x, y, grid), std::invalid_argument);
    EXPECT_THROW(tessivar::sinusoid_lstsq(x, y, 1.0), std::invalid_argument);
    std::vector<double> rss(2);
    EXPECT_THROW(tessivar::grid_linear_scan(x, x, grid, rss), std::invalid_argument);
}

}  // namespace
