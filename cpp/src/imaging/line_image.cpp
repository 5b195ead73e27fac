/*
 * Filters a row-major image along its rows, turns a float image into a 0/255 mask, and cleans such
 * a mask and traces its outer contours. Each stage returns a new buffer and keeps no state. The
 * morphology works down columns only, and the traced points, stored as x then y, are what the row
 * extent is measured from.
 */
#include "tessivar/line_image.hpp"

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tessivar/stats.hpp"

namespace tessivar::line_image {

namespace {

double window_sum(std::span<const double> row, std::size_t j, std::span<const double> kernel,
                  std::vector<double>& products) {
    const std::size_t k = kernel.size(), half = k / 2, cols = row.size();
    const std::size_t start = j >= half ? j - half : 0;
    const std::size_t end = std::min(cols, j + half + 1);
    const std::size_t len = end - start, pad = k - len;
    for (std::size_t t = 0; t < k; ++t) {
        double v;
        // Near the left edge the missing samples repeat row[0]: with k = 5 and j = 1 in a row of
        // 10, pad is 1 and the samples are columns 0, 0, 1, 2, 3.
        if (start == 0) v = t < pad ? row[0] : row[t - pad];
        else v = t < len ? row[start + t] : row[end - 1];
        products[t] = v * kernel[t];
    }
    return sum(products);
}

cv::Mat rect(int tall) { return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, tall)); }

}  // namespace

std::vector<double> row_filter(std::span<const double> image, std::size_t rows, std::size_t cols,
                               std::span<const double> kernel) {
    std::vector<double> out(rows * cols);
    std::vector<double> products(kernel.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const std::span<const double> row = image.subspan(i * cols, cols);
        for (std::size_t j = 0; j < cols; ++j) out[i * cols + j] = window_sum(row, j, kernel, products);
    }
    return out;
}

std::vector<std::uint8_t> threshold_above(std::span<const float> image, double threshold) {
    std::vector<std::uint8_t> out(image.size());
    // Strict comparison in double: a pixel equal to the threshold gives 0, and so does NaN.
    std::transform(image.begin(), image.end(), out.begin(),
                   [threshold](float v) { return double(v) > threshold ? std::uint8_t{255} : std::uint8_t{0}; });
    return out;
}

Traced clean_and_trace(std::span<const std::uint8_t> binary, std::size_t rows, std::size_t cols) {
    Traced traced;
    traced.morph.assign(binary.begin(), binary.end());
    if (rows == 0 || cols == 0) return traced;
    const cv::Mat in(static_cast<int>(rows), static_cast<int>(cols), CV_8UC1, const_cast<std::uint8_t*>(binary.data()));
    cv::Mat eroded, denoised, closed;
    // Erosion then dilation drops vertical runs under 3 rows away from the border; the closing
    // then bridges short vertical gaps.
    cv::erode(in, eroded, rect(3));
    cv::dilate(eroded, denoised, rect(3));
    cv::morphologyEx(denoised, closed, cv::MORPH_CLOSE, rect(5));
    cv::Mat morph(static_cast<int>(rows), static_cast<int>(cols), CV_8UC1, traced.morph.data());
    // Lengthens each run by 2 rows at both ends, so 3 rows become 7.
    cv::dilate(closed, morph, rect(5));  // writes into traced.morph: same size and type
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(morph.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& c : contours) {
        Contour& out = traced.contours.emplace_back();
        for (const cv::Point& p : c) out.push_back({p.x, p.y});
    }
    return traced;
}

int row_extent(const Contour& contour) {
    if (contour.empty()) return 0;
    const auto [lo, hi] = std::minmax_element(contour.begin(), contour.end(),
                                              [](const auto& a, const auto& b) { return a[1] < b[1]; });
    // Both end rows count: rows 4 to 10 give 7.
    return (*hi)[1] - (*lo)[1] + 1;
}

}  // namespace tessivar::line_image
