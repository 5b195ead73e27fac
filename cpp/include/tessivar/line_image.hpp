// Image steps of the power-shift line detector: row smoothing, thresholding, morphology and
// outer contours. Images are row-major (rows x cols). The morphology and contours use OpenCV,
// so this family lives in its own library and Python module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessivar::line_image {

// Correlates every row with `kernel` (odd length k). Each output pixel sums, in NumPy's
// pairwise order, the k products of its window of the row and the kernel; a window cut short
// by an end of the row is completed with copies of an outer value: of the row's first value
// in front when the window starts at column 0, else of its last value behind.
std::vector<double> row_filter(std::span<const double> image, std::size_t rows, std::size_t cols,
                               std::span<const double> kernel);

// 255 where a pixel is strictly above `threshold`, else 0.
std::vector<std::uint8_t> threshold_above(std::span<const float> image, double threshold);

using Contour = std::vector<std::array<int, 2>>;  // vertices as (column, row)

struct Traced {
    std::vector<std::uint8_t> morph;  // the cleaned binary image
    std::vector<Contour> contours;    // outer borders, OpenCV's order, simple chain approximation
};

// Opens the binary image with a 1x3 (wide x tall) rectangle, closes it with a 1x5 one and
// dilates it once more with that one, then traces the outer contours of its white regions.
Traced clean_and_trace(std::span<const std::uint8_t> binary, std::size_t rows, std::size_t cols);

// Number of image rows a contour spans (0 for an empty one).
int row_extent(const Contour& contour);

}  // namespace tessivar::line_image
