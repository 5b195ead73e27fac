/*
 * Holds polynomial fitting to stored numpy answers, and evaluation to values small enough to work
 * out by hand. Each table row passes through one parameterized test that compares the coefficients
 * and the rank flag. Inputs with no usable fit are checked apart, by the type of exception they
 * raise.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tessivar/polynomial.hpp"

namespace {

struct FitCase {
    std::vector<double> x, y;
    int deg;
    std::vector<double> want;  // numpy.polyfit
    bool rank_deficient;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of FitCase.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.x.size() << " points, degree " << c.deg; }

class PolyfitTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(PolyfitTable, MatchesNumpy) {
    const FitCase& c = GetParam();
    const auto r = tessivar::polyfit(c.x, c.y, c.deg);
    ASSERT_EQ(r.coefficients.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(r.coefficients[i], c.want[i], 1e-13);
    EXPECT_EQ(r.rank_deficient, c.rank_deficient);
}

// Coefficients run from the highest power down: {2, 1} is 2x + 1. One point at x = 2 leaves a line
// undetermined; numpy scales the columns to unit length first, so the scaled answer is {1.5, 1.5}
// and dividing the slope by 2 gives 0.75.
INSTANTIATE_TEST_SUITE_P(
    Numpy, PolyfitTable,
    ::testing::Values(FitCase{{0, 1, 2, 3, 4}, {1.0, 2.5, 2.9, 4.2, 5.1}, 2,
                              {-0.021428571428571255, 1.0757142857142852, 1.1171428571428572}, false},
                      FitCase{{1, 2, 3}, {3, 5, 7}, 1, {2.0, 1.0}, false},
                      FitCase{{2}, {3}, 1, {0.75, 1.5}, true},       // minimum-norm answer
                      FitCase{{1, 1, 1}, {1, 2, 3}, 1, {1.0, 1.0}, true}));

TEST(Polyfit, Errors) {
    const std::vector<double> one{1.0}, two{1.0, 2.0};
    EXPECT_THROW(tessivar::polyfit(two, two, -1), std::invalid_argument);
    EXPECT_THROW(tessivar::polyfit(std::vector<double>{}, std::vector<double>{}, 1), std::invalid_argument);
    EXPECT_THROW(tessivar::polyfit(two, one, 1), std::invalid_argument);
    EXPECT_THROW(tessivar::polyfit(std::vector<double>{NAN, 1.0}, two, 1), tessivar::LinAlgError);
    EXPECT_THROW(tessivar::polyfit(std::vector<double>{0.0, 0.0}, two, 1), tessivar::LinAlgError);
}

// Starting from zero, p at 2 goes 0, 1, 4, 11. At infinity the first step is already 0 * inf,
// hence NaN, and with no coefficients the starting zero is returned.
TEST(Polyval, HornerFromZero) {
    const std::vector<double> p{1.0, 2.0, 3.0};
    EXPECT_EQ(tessivar::polyval(p, 2.0), 11.0);
    EXPECT_TRUE(std::isnan(tessivar::polyval(p, std::numeric_limits<double>::infinity())));  // 0*inf, as numpy
    EXPECT_EQ(tessivar::polyval(std::vector<double>{}, 5.0), 0.0);
    const auto v = tessivar::polyval(p, std::vector<double>{0.0, 1.0});
    EXPECT_EQ(v[0], 3.0);
    EXPECT_EQ(v[1], 6.0);
}

}  // namespace
