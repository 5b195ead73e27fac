/*
 * Covers the steps around power-shift detection on small hand-made inputs: trimming flat ends,
 * smoothing, and the clean-up and tracing of line images. Traces are plain vectors, while images
 * are flat row-major arrays, indexed as row * cols + column. Most cases sit at the limits, such as
 * constant or very short traces, no rows at all, and samples at the border of a row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tessivar/line_image.hpp"
#include "tessivar/powershift.hpp"

namespace ps = tessivar::powershift;
namespace li = tessivar::line_image;

TEST(PowerShiftTrim, CutsFlatEndRunsAndKeepsOneSample) {
    struct Case {
        std::vector<double> y;
        double ratio;
        // Both are indices of samples that are kept, so start equal to end means one sample.
        std::size_t start, end;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the first case the runs at 0 to 2 and 5 to 6 go, leaving 3 to 4. For {1, 1, 2, 2} cutting
    // both runs would leave nothing, so the result settles on sample 2.
    const std::vector<Case> cases = {
        {{1, 1, 1, 2, 3, 4, 4}, 0, 3, 4}, {{1, 2, 3}, 0, 0, 2},      {{5, 5, 5}, 0, 2, 2},
        {{1, 1, 2, 2}, 0, 2, 2},          {{1, 1, 1, 2, 3, 4, 4}, 0.5, 0, 6}, {{1, nan, nan, 1}, 0, 0, 3},
    };
    for (const auto& c : cases) {
        const auto r = ps::trim_flat_edges(c.y, c.ratio);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.end, c.end);
    }
}

TEST(PowerShiftTrim, RatioMustBeFiniteAndAHugeOneKeepsBothRuns) {
    const std::vector<double> y{1, 1, 1, 2, 3, 4, 4};
    for (double ratio : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(ps::trim_flat_edges(y, ratio), std::invalid_argument);
    for (double ratio : {1e17, 1e300, std::numeric_limits<double>::max()}) {
        const auto r = ps::trim_flat_edges(y, ratio);
        EXPECT_EQ(r.start, 0u);
        EXPECT_EQ(r.end, 6u);
    }
}

TEST(PowerShiftSmooth, ShortTracesKeepTheirLength) {
    for (std::size_t n : {1u, 2u, 15u, 16u, 30u}) EXPECT_EQ(ps::smooth_trace(std::vector<double>(n, 2.0)).size(), n);
    // An empty trace raises out_of_range, unlike the invalid_argument that a bad ratio gives.
    EXPECT_THROW(ps::smooth_trace(std::vector<double>{}), std::out_of_range);
}

TEST(PowerShiftRows, NoPowerRowsAndSizeMismatch) {
    const std::vector<double> freq = {1, 2, 3};
    EXPECT_TRUE(ps::detect_shift_rows(freq, {}, {}, 0, 3).rows.empty());
    EXPECT_THROW(ps::detect_shift_rows(freq, std::vector<double>(5), std::vector<double>(5), 1, 3),
                 std::invalid_argument);
}

TEST(LineImage, OpeningDropsShortRunsAndContoursSpanTheirRows) {
    const std::size_t rows = 20, cols = 9;
    std::vector<std::uint8_t> image(rows * cols, 0);
    // The stripe fills rows 4 to 13, far enough from the border for two more rows at each end: 10
    // + 2 + 2 = 14.
    for (std::size_t r = 4; r < 14; ++r) image[r * cols + 3] = 255;  // a stripe, 10 rows
    image[2 * cols + 7] = image[3 * cols + 7] = 255;                   // a blob, 2 rows
    const auto traced = li::clean_and_trace(image, rows, cols);
    ASSERT_EQ(traced.contours.size(), 1u);
    EXPECT_EQ(traced.contours[0].size(), 2u);  // a straight stripe keeps its two end vertices
    EXPECT_EQ(li::row_extent(traced.contours[0]), 14);  // grown by two rows at each end
    EXPECT_EQ(traced.morph[3 * cols + 7], 0);
}

TEST(LineImage, RowFilterRepeatsTheOuterValues) {
    // The kernel sums to 1, so a constant row must come back unchanged. Padding with zeros would
    // give 0.5 + 0.25 = 0.75 at both ends.
    const std::vector<double> row = {1, 1, 1, 1, 1};
    const std::vector<double> kernel = {0.25, 0.5, 0.25};
    for (double v : li::row_filter(row, 1, 5, kernel)) EXPECT_DOUBLE_EQ(v, 1.0);
    const auto thresholded = li::threshold_above(std::vector<float>{0.5f, 1.5f}, 1.0);
    EXPECT_EQ(thresholded, (std::vector<std::uint8_t>{0, 255}));
}
