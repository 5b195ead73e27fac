/*
 * Checks Gaussian smoothing of flattened two-dimensional maps, the kernel behind it, and the two
 * ways of extending a row past its ends. Expected values are exact wherever rounding allows it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tessivar/smoothing.hpp"

namespace {

using namespace tessivar;

TEST(GaussianFilter, InPlaceEqualsOutOfPlace) {
    std::vector<double> map(7 * 11);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = std::sin(0.37 * static_cast<double>(i * i));
    const std::size_t shape[2] = {7, 11};
    const double sigma[2] = {1.3, 2.1};
    std::vector<double> out(map.size());
    gaussian_filter<double>(map, shape, sigma, out);
    // The in-place call has to come second because it overwrites the input that the other call
    // reads.
    gaussian_filter<double>(map, shape, sigma, map);
    EXPECT_EQ(map, out);
}

TEST(GaussianFilter, KernelIsSymmetricAndNormalised) {
    const std::vector<double> w = gaussian_kernel1d(1.5, gaussian_radius(1.5));
    ASSERT_EQ(w.size(), 13u);  // radius int(4 * 1.5 + 0.5) = 6
    double total = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
        EXPECT_EQ(w[k], w[w.size() - 1 - k]);
        total += w[k];
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
}

TEST(GaussianFilter, IntegerPassesStoreTruncatedValues) {
    // a constant map stays constant in double; in integers each pass truncates toward zero
    const std::vector<std::int32_t> map(5 * 5, -7);
    std::vector<std::int32_t> out(map.size());
    const std::size_t shape[2] = {5, 5};
    const double sigma[1] = {1.0};
    gaussian_filter<std::int32_t>(map, shape, sigma, out);
    // Weights summing to just under 1 can turn -7 into -6.999..., which is stored as -6.
    for (auto v : out) EXPECT_TRUE(v == -7 || v == -6) << v;
}

TEST(Padding, ReflectIsPeriodicWithoutRepeatingTheEdge) {
    const std::vector<double> x{1, 2, 3};
    // Padding by 4 exceeds the 2 steps one reflection offers, so the row folds repeatedly with
    // period 2 * (3 - 1) = 4.
    EXPECT_EQ(pad_reflect(x, 4, 4), (std::vector<double>{1, 2, 3, 2, 1, 2, 3, 2, 1, 2, 3}));
    EXPECT_EQ(pad_edge(x, 2, 1), (std::vector<double>{1, 1, 1, 2, 3, 3}));
}

}  // namespace
