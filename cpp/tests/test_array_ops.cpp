/*
 * Checks unwrapping, percentiles, matrix inversion and polynomial roots through properties the
 * results must have, not stored outputs. The array routines share one reproducible phase sequence,
 * and their bulk forms are compared exactly with the single-lane or single-value forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tessivar/array_ops.hpp"
#include "tessivar/covariance.hpp"
#include "tessivar/polynomial.hpp"

namespace {

using namespace tessivar;

std::vector<double> wrapped(std::size_t n) {
    std::vector<double> p(n);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Steps stay below 2.9 in size, under pi, while the squared index makes them irregular
        // enough to wrap often.
        phase += 2.9 * std::sin(0.7 * static_cast<double>(i * i));
        p[i] = std::remainder(phase, 2 * std::numbers::pi);
    }
    return p;
}

TEST(Unwrap, StepsEndWithinHalfAPeriodAndDifferByWholePeriods) {
    const std::vector<double> p = wrapped(200);
    const std::vector<double> u = unwrap(p);
    for (std::size_t i = 1; i < u.size(); ++i) {
        EXPECT_LE(std::fabs(u[i] - u[i - 1]), std::numbers::pi + 1e-12);
        // Unwrapping may add only whole periods, so this quotient has to be an integer up to
        // rounding.
        const double turns = (u[i] - p[i]) / (2 * std::numbers::pi);
        EXPECT_NEAR(turns, std::round(turns), 1e-9);
    }
}

TEST(Unwrap, MapAlongEitherAxisEqualsItsLanes) {
    const std::vector<double> p = wrapped(6 * 5);
    std::vector<double> by_row(p.size()), by_col(p.size());
    // Axis 1 unwraps each row of five and axis 0 each column of six; the column check below takes
    // column 2 as its sample.
    unwrap(p, 6, 5, 1, std::nullopt, 2 * std::numbers::pi, by_row);
    unwrap(p, 6, 5, 0, std::nullopt, 2 * std::numbers::pi, by_col);
    for (std::size_t r = 0; r < 6; ++r) {
        const std::vector<double> lane = unwrap(std::span<const double>(p).subspan(r * 5, 5));
        for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(by_row[r * 5 + c], lane[c]);
    }
    std::vector<double> column(6);
    for (std::size_t r = 0; r < 6; ++r) column[r] = p[r * 5 + 2];
    const std::vector<double> lane = unwrap(column);
    for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(by_col[r * 5 + 2], lane[r]);
}

TEST(Percentile, SeveralAtOnceEqualOneByOne) {
    const std::vector<double> a = wrapped(501);
    // The unsorted order shows that answers come back in the order asked: out[1], out[5] and
    // out[2] are the 25th, 50th and 75th percentiles.
    const std::vector<double> q{95, 25, 75, 0, 100, 50};
    std::vector<double> out(q.size()), scratch;
    percentile(a, q, out, scratch);
    for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(out[i], percentile(a, q[i]));
    EXPECT_LE(out[1], out[5]);
    EXPECT_LE(out[5], out[2]);
}

TEST(Inverse, TimesTheMatrixIsTheIdentity) {
    Eigen::MatrixXd a(4, 4);
    a << 0, 2, 1, 3, 1, 0, 4, 1, 2, 1, 0, 5, 3, 1, 1, 0;  // a zero first pivot needs a row swap
    const Eigen::MatrixXd i = inv(a) * a;
    EXPECT_TRUE(i.isApprox(Eigen::MatrixXd::Identity(4, 4), 1e-13)) << i;
}

TEST(Roots, RebuildThePolynomial) {
    const std::vector<double> p{2, -3, -11, 6, 0};  // 2 (x - 3)(x + 2)(x - 1/2) x
    const auto r = roots(p);
    ASSERT_EQ(r.size(), 4u);
    // The zero constant term yields a root of exactly zero, which is expected last.
    EXPECT_EQ(r.back(), std::complex<double>(0, 0));
    for (const auto& z : r) {
        EXPECT_EQ(z.imag(), 0.0);
        EXPECT_NEAR(polyval(p, z.real()), 0.0, 1e-12);
    }
}

}  // namespace
