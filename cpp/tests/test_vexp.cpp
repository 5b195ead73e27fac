/*
 * Holds the array exponential against std::exp, allowing 2 units in the last place, first over
 * dense ranges with normal results and then at overflow, underflow and special values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tessivar/vexp.hpp"

namespace {

// Neighbouring doubles of equal sign have consecutive bit patterns, so the integer difference
// counts the steps between them. Exponentials are not negative, so signs agree here, and infinity
// lies one step above the largest finite double.
std::int64_t ulp_distance(double a, double b) {
    std::int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    return ia > ib ? ia - ib : ib - ia;
}

}  // namespace

TEST(Vexp, WithinTwoUlpOfStdExpOverTheRange) {
    std::vector<double> x;
    for (double v = -707.5; v <= 707.5; v += 0.0137) x.push_back(v);
    for (double v = -1e-3; v <= 1e-3; v += 1.3e-6) x.push_back(v);
    std::vector<double> out(x.size());
    tessivar::vexp(x, out);
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulp_distance(out[i], std::exp(x[i])));
    EXPECT_LE(worst, 2);
}

TEST(Vexp, EdgeValuesAndAliasingBehaveAsStdExp) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x{0.0, -0.0, inf, -inf, NAN, 709.9, 710.0, -745.2, -740.0, -708.5, 708.5, 1.0, -1.0};
    std::vector<double> expect(x.size());
    // Reference values must be taken first, since the in-place call replaces the inputs.
    for (std::size_t i = 0; i < x.size(); ++i) expect[i] = std::exp(x[i]);
    tessivar::vexp(x, x);  // in place
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(expect[i])) {
            EXPECT_TRUE(std::isnan(x[i])) << i;
        } else {
            EXPECT_LE(ulp_distance(x[i], expect[i]), 2) << i;
        }
    }
}
