// DRAG calibration: degree-8 polynomial fits of two curves with fit confidences, the real
// crossings of the fits inside the measured range, and a confidence per crossing from the
// slopes of the measured curves around it.
#pragma once

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace tessivar::pulse {

inline constexpr int kDragDegree = 8;
inline constexpr std::size_t kDragGridPoints = 1000;

struct PolyCurve {
    std::vector<double> params;       // highest power first
    bool rank_deficient = false;      // polyfit would warn that the fit may be poorly conditioned
    double loss = 0.0;                // mean squared error over the samples
    double confidence = 0.0;          // rounded to 4 decimal places
    std::vector<double> grid_values;  // the polynomial on the common grid
};

struct DragCrossings {
    std::vector<double> grid;         // 1000 points from min(x) to max(x)
    PolyCurve curve0, curve1;
    std::vector<std::array<double, 2>> intersections;  // (x, curve 0 at x), in root order
    std::vector<double> confidences;  // one per crossing
};

// Confidence of a polynomial fit from its errors: share of close samples, error density, largest
// error and the correlation of the sorted values, rounded to 4 decimal places.
double poly_fit_confidence(std::span<const double> y, std::span<const double> y_pred);

// [first, last) of the window around sample `closest` of n: n div 4 samples on either side,
// shifted to n div 2 samples where it meets an end of the curve.
std::pair<std::size_t, std::size_t> crossing_window(std::size_t n, std::size_t closest);

// How closely curve 0 falls and curve 1 rises at 45 degrees in the window of about half the
// samples around x_intersect, each window scaled to the unit square; 0 below 4 samples.
double crossing_confidence(std::span<const double> x, std::span<const double> y0,
                           std::span<const double> y1, double x_intersect);

// Fits both curves (equal lengths to x required) and finds and scores their crossings.
DragCrossings detect_drag_crossings(std::span<const double> x, std::span<const double> y0,
                                    std::span<const double> y1);

}  // namespace tessivar::pulse
