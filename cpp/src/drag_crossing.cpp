/*
 * Fits one polynomial to each of two curves over the same x and reports where the fits cross
 * within the measured range. detect_drag_crossings gets the crossings as roots of the difference
 * of the two coefficient lists, then rates each with crossing_confidence, which goes back to the
 * measured points around it. Cancellation is polled between these stages. Each fit also carries
 * its loss, its own confidence and its values on a shared grid for the caller.
 */
#include "tessivar/drag_crossing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "tessivar/array_ops.hpp"
#include "tessivar/cancel.hpp"
#include "tessivar/covariance.hpp"
#include "tessivar/kit_common.hpp"
#include "tessivar/polynomial.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::pulse {

namespace {

// Ascending, NaN last (numpy.sort).
std::vector<double> sorted(std::span<const double> v) {
    std::vector<double> s(v.begin(), v.end());
    // NaN must be set aside first, because std::sort needs a consistent ordering and NaN breaks
    // it.
    const auto nan_start = std::partition(s.begin(), s.end(), [](double a) { return !std::isnan(a); });
    std::sort(s.begin(), nan_start);
    return s;
}

// Each value scaled onto [0, 1] by the row's own minimum and maximum; all zeros for a flat row.
std::vector<double> unit_scaled(std::span<const double> v) {
    const double lo = amin(v), hi = amax(v);
    std::vector<double> out(v.size(), 0.0);
    if (hi != lo) {
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = (v[i] - lo) / (hi - lo);
    }
    return out;
}

double slope_angle(double slope) { return std::atan(slope) * (180.0 / std::numbers::pi); }

PolyCurve fit_poly_curve(std::span<const double> x, std::span<const double> y,
                         std::span<const double> grid) {
    if (x.size() != y.size()) {
        throw std::invalid_argument("x and the curve differ in length");
    }
    PolyfitResult fit = polyfit(x, y, kDragDegree);
    throw_if_cancelled();
    PolyCurve curve;
    curve.params = std::move(fit.coefficients);
    curve.rank_deficient = fit.rank_deficient;
    const std::vector<double> y_pred = polyval(curve.params, x);
    std::vector<double> squares(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) squares[i] = (y[i] - y_pred[i]) * (y[i] - y_pred[i]);
    curve.loss = tessivar::sum(squares) / static_cast<double>(y.size());
    curve.confidence = poly_fit_confidence(y, y_pred);
    curve.grid_values = polyval(curve.params, grid);
    return curve;
}

}  // namespace

// Blends four measures with weights that add up to 1: the share of points within 5% of the range
// of y, the mean squared error, the agreement of the sorted values, and the worst error. An exact
// fit of a curve that is not flat scores 1 on each. A flat y fitted exactly divides 0 by 0, and
// that NaN is carried past the clamp.
double poly_fit_confidence(std::span<const double> y, std::span<const double> y_pred) {
    const std::size_t n = y_pred.size();
    std::vector<double> errors(n);
    for (std::size_t i = 0; i < n; ++i) errors[i] = std::abs(y_pred[i] - y[i]);
    const double max_range = amax(y) - amin(y);

    const double dynamic_threshold = 0.05 * max_range;
    const double close = static_cast<double>(std::count_if(
        errors.begin(), errors.end(), [&](double e) { return e <= dynamic_threshold; }));
    const double close_ratio = close / static_cast<double>(n);

    std::vector<double> scaled(n);
    for (std::size_t i = 0; i < n; ++i) scaled[i] = (errors[i] / max_range) * (errors[i] / max_range);
    const double density_factor = std::exp(-50 * mean(scaled));

    const double largest = amax(errors);
    const double max_error = largest > 0 ? largest / max_range : 0.0;
    const double outlier_penalty = std::exp(-15 * max_error);

    // Both lists are sorted separately, so this compares the spread of values, not which x they
    // belong to.
    const double rank_correlation = tessivar::corrcoef(sorted(y), sorted(y_pred));
    const double rank_factor = std::isnan(rank_correlation) ? 0.0 : (rank_correlation + 1) / 2;

    const double base = 0.5 * close_ratio + 0.2 * density_factor + 0.2 * rank_factor +
                        0.1 * outlier_penalty;
    const double clipped = std::isnan(base) ? base : std::clamp(base, 0.0, 1.0);
    return numpy_round(clipped, 4);
}

// Half-open window of about n / 2 samples around closest. Near an edge it is extended on the other
// side to keep its width: with n = 100, closest = 10 gives 0 to 50 instead of 0 to 35, and closest
// = 90 gives 50 to 100.
std::pair<std::size_t, std::size_t> crossing_window(std::size_t n, std::size_t closest) {
    const long size = static_cast<long>(n), at = static_cast<long>(closest);
    const long half_window = size / 4, window_size = size / 2;
    long left = std::max(0L, at - half_window);
    long right = std::min(size, at + half_window);
    if (at - left < half_window) {
        right = std::min(size, left + window_size);
    } else if (right - at < half_window) {
        left = std::max(0L, right - window_size);
    }
    return {static_cast<std::size_t>(left), static_cast<std::size_t>(right)};
}

double crossing_confidence(std::span<const double> x, std::span<const double> y0,
                           std::span<const double> y1, double x_intersect) {
    if (x.size() / 4 == 0) return 0.0;  // no window to judge the slopes on

    std::vector<double> distance(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) distance[i] = std::abs(x[i] - x_intersect);
    const auto [first, last] = crossing_window(x.size(), argmin(distance));
    const std::size_t count = last - first;
    // Scaling x and both curves to [0, 1] makes the slopes free of units: a straight fall across
    // the window has an angle of -45, a straight rise 45.
    const std::vector<double> xs = unit_scaled(x.subspan(first, count));
    const std::vector<double> s0 = unit_scaled(y0.subspan(first, count));
    const std::vector<double> s1 = unit_scaled(y1.subspan(first, count));

    const double angle0 = slope_angle(polyfit(xs, s0, 1).coefficients[0]);
    const double angle1 = slope_angle(polyfit(xs, s1, 1).coefficients[0]);
    const double sigma = 10;
    // Curve 0 is expected to fall and curve 1 to rise. One angle off by 10 multiplies the result
    // by 0.607, while swapped curves score practically 0.
    const double c0 = std::exp(-((angle0 + 45) * (angle0 + 45)) / (2 * sigma * sigma));
    const double c1 = std::exp(-((angle1 - 45) * (angle1 - 45)) / (2 * sigma * sigma));
    return c0 * c1;
}

DragCrossings detect_drag_crossings(std::span<const double> x, std::span<const double> y0,
                                    std::span<const double> y1) {
    DragCrossings out;
    if (x.empty()) throw kit::type_error("expected non-empty vector for x");  // as numpy.polyfit
    out.grid = linspace(amin(x), amax(x), kDragGridPoints);
    const CancelPoll poll;
    poll();
    out.curve0 = fit_poly_curve(x, y0, out.grid);
    poll();
    out.curve1 = fit_poly_curve(x, y1, out.grid);
    poll();

    std::vector<double> difference(out.curve0.params.size());
    for (std::size_t i = 0; i < difference.size(); ++i) {
        // Both fits use kDragDegree, so their coefficients line up by power.
        difference[i] = out.curve0.params[i] - out.curve1.params[i];
    }
    const double x_min = amin(x), x_max = amax(x);
    for (const auto& root : tessivar::roots(difference)) {
        // Complex roots are no crossings, and roots outside the measured x would rest on
        // extrapolation. The range test includes both ends.
        if (root.imag() != 0 || !(x_min <= root.real() && root.real() <= x_max)) continue;
        const double xi = root.real();
        // At a root the two fits agree up to rounding, so curve0 alone supplies the height.
        out.intersections.push_back({xi, polyval(out.curve0.params, xi)});
        out.confidences.push_back(crossing_confidence(x, y0, y1, xi));
        poll();
    }
    return out;
}

}  // namespace tessivar::pulse
