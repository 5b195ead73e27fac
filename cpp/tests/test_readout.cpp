/*
 * Checks the scoring of two readout states given as clouds of complex samples. The separation
 * score is tested on small sets that can be worked by hand, while threshold_info gets seeded
 * Gaussian clouds of known centres and widths, so its angle, threshold and fidelity can be held
 * against closed-form values within statistical tolerances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "tessivar/linalg_error.hpp"
#include "tessivar/readout.hpp"

namespace {

using namespace tessivar::readout;
using C = std::vector<cplx>;

C gaussian_cloud(std::mt19937_64& gen, cplx centre, double sigma, std::size_t n) {
    std::normal_distribution<double> g(0.0, sigma);
    C out(n);
    for (auto& z : out) z = centre + cplx(g(gen), g(gen));
    return out;
}

// Both sets have variance 2/3 on each axis and no covariance, and their means lie 3 apart, so the
// squared distance is 9 / (2/3) = 13.5. The two-point sets lie on the real axis, which makes their
// covariance singular.
TEST(SeparationScore, PublishedExampleAndFaults) {
    const C s0{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, s1{{4, 0}, {2, 0}, {3, 1}, {3, -1}};
    EXPECT_NEAR(separation_score(s0, s1), 1 - std::exp(-std::sqrt(13.5) / 5), 1e-15);
    EXPECT_EQ(separation_score(s1, s1), 0.0);
    EXPECT_THROW(separation_score(C{{1, 0}, {2, 0}}, C{{3, 0}, {5, 0}}), tessivar::LinAlgError);
    EXPECT_THROW(separation_score(C{{1, 1}}, s1), std::invalid_argument);
    C with_nan = s0;
    with_nan[1] = {std::numeric_limits<double>::quiet_NaN(), 0};
    EXPECT_TRUE(std::isnan(separation_score(with_nan, s1)));
}

TEST(ThresholdInfo, GaussianCloudsOfKnownSeparation) {
    std::mt19937_64 gen(3);
    const cplx dir = std::polar(1.0, -2.0);
    const C s0 = gaussian_cloud(gen, {1, 1}, 1.0, 20000), s1 = gaussian_cloud(gen, cplx(1, 1) + 3.0 * dir, 1.0, 20000);
    const ThresholdInfo t = threshold_info(s0, s1);
    EXPECT_NEAR(t.phi, -2.0, 0.03);
    // Equal widths put the best cut halfway, 1.5 sigma from either centre, so the expected
    // fidelity is Phi(1.5), about 0.933.
    const double analytic = 0.5 * std::erfc(-1.5 / std::sqrt(2.0));  // Phi(d / 2)
    EXPECT_NEAR(t.fidelity, analytic, 0.01 * analytic);
    EXPECT_NEAR(t.threshold - t.fit0.along_mean, 1.5, 0.05);
    EXPECT_NEAR(0.5 * (t.assignment[0] + t.assignment[3]), analytic, 0.01 * analytic);
    EXPECT_EQ(t.cdf_x.size(), kCdfPoints);
    EXPECT_EQ(t.cdf0.back(), 1.0);
    EXPECT_NEAR(t.fit0.major, 1.0, 0.03);
    EXPECT_THROW(threshold_info(s0, C{{1, 1}}), std::invalid_argument);
}

// With widths 0.5 and 1.5 the densities meet near u = 1.0, short of the midpoint 1.5.
TEST(ThresholdInfo, UnequalWidthsPutTheThresholdNearerTheNarrowCloud) {
    std::mt19937_64 gen(5);
    const C s0 = gaussian_cloud(gen, {0, 0}, 0.5, 20000), s1 = gaussian_cloud(gen, {3, 0}, 1.5, 20000);
    const ThresholdInfo t = threshold_info(s0, s1);
    EXPECT_LT(t.threshold, 1.5);
    EXPECT_GT(t.threshold, t.fit0.along_mean);
    // the fidelity is stationary at the threshold: the two weighted densities meet there
    auto density = [](double u, const CloudFit& f) {
        const double z = (u - f.along_mean) / f.along_std;
        return std::exp(-0.5 * z * z) / f.along_std;
    };
    EXPECT_NEAR(density(t.threshold, t.fit0), density(t.threshold, t.fit1), 1e-9);
}

}  // namespace
