/*
 * Exercises curve_fit on a sinusoid and a straight line, covering recovered parameters, the
 * covariance and the refusals. The data are computed without random numbers, so each run fits the
 * same values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tessivar/curve_fit.hpp"

using tessivar::curve_fit;
using tessivar::CurveFitOptions;

namespace {

struct SineData {
    std::vector<double> x, y;
    explicit SineData(int n) {
        for (int i = 0; i < n; ++i) {
            x.push_back(3.0 * i);
            // The small cosine is a repeatable disturbance the model cannot follow, so residuals
            // stay nonzero and the variances come out positive.
            y.push_back(300 * std::sin(0.08 * x.back() + 0.3) + 250 + 2 * std::cos(11.0 * i));
        }
    }
};

void line(std::span<const double> x, std::span<const double> p, std::span<double> out) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = p[0] * x[i] + p[1];
}

}  // namespace

TEST(CurveFit, LevenbergMarquardtRecoversTheSinusoidWithACovariance) {
    const SineData d(60);
    const std::vector<double> p0{550, 0.08, 0, 323};
    CurveFitOptions o;
    o.method = "lm";
    o.maxfev = 5000;
    const auto r = curve_fit(tessivar::sine_curve, d.x, d.y, p0, o);
    EXPECT_NEAR(r.popt[1], 0.08, 1e-4);
    EXPECT_NEAR(r.popt[3], 250, 1.0);
    ASSERT_TRUE(r.pcov_estimated);
    // In a flattened 4 by 4 matrix the diagonal lies at 0, 5, 10 and 15, while 1 and 4 mirror each
    // other.
    for (int i = 0; i < 4; ++i) EXPECT_GT(r.pcov[static_cast<std::size_t>(i * 5)], 0.0);
    EXPECT_DOUBLE_EQ(r.pcov[1], r.pcov[4]);  // symmetric
}

TEST(CurveFit, AsManyPointsAsParametersGiveAnInfiniteCovariance) {
    const std::vector<double> x{0, 1}, y{1, 3}, p0{1, 0};
    for (const char* method : {"lm", "trf"}) {
        CurveFitOptions o;
        o.method = method;
        const auto r = curve_fit(line, x, y, p0, o);
        EXPECT_NEAR(r.popt[0], 2, 1e-6) << method;
        EXPECT_FALSE(r.pcov_estimated) << method;
        for (double c : r.pcov) EXPECT_EQ(c, std::numeric_limits<double>::infinity()) << method;
    }
}

TEST(CurveFit, RefusalsFollowCurveFit) {
    // Three samples cannot determine four parameters with the lm method.
    const SineData d(3);
    const std::vector<double> p0{200, 0.02, 0, 256};
    CurveFitOptions lm;
    lm.method = "lm";
    lm.maxfev = 5000;
    EXPECT_THROW(curve_fit(tessivar::sine_curve, d.x, d.y, p0, lm), tessivar::ParameterCountError);
    std::vector<double> y = SineData(10).y, x = SineData(10).x;
    y[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(curve_fit(tessivar::sine_curve, x, y, p0, lm), std::invalid_argument);
    CurveFitOptions bounded_lm = lm;
    // The start lies within these bounds, so the refusal comes from combining bounds with lm.
    bounded_lm.lb = {0, 0.001, -M_PI, -2000};
    EXPECT_THROW(curve_fit(tessivar::sine_curve, x, SineData(10).y, p0, bounded_lm), std::invalid_argument);
    CurveFitOptions capped;
    // Three evaluations are too few to converge, which must raise an error instead of returning a
    // partial fit.
    capped.maxfev = 3;
    EXPECT_THROW(curve_fit(tessivar::sine_curve, x, SineData(10).y, p0, capped),
                 tessivar::OptimalParametersNotFound);
}
