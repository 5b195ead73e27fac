/*
 * Fits an exponential decay with a scaled offset to one row, or to each row of a map that shares
 * one axis. The revision chooses only how the start is found; the bounded basin hopping after it
 * is the same for all. T1 is a time here, dividing x, and the limit from the settings both caps
 * the guess and bounds the search.
 */
#include "tessivar/fit_t1.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tessivar/kit_costs.hpp"
#include "tessivar/row_to_ripe.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::kit {

void t1_model(std::span<const double> x, std::span<const double> paras, double b_lim,
              std::span<double> out) {
    check_unpack(paras.size(), 3);
    // The third parameter is a multiplier of b_lim, not the offset itself: 0.5 with b_lim = 0.2
    // adds 0.1. Readers of the fitted vector need the same b_lim to get the offset back.
    const double A = paras[0], T1 = paras[1], offset = paras[2] * b_lim;
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = -x[i] / T1;
    exp_in_place(out.first(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = A * out[i] + offset;
}

double t1_cost(std::span<const double> paras, std::span<const double> x,
               std::span<const double> y, double b_lim) {
    return sum_of_squares(residuals_of([&](auto xs, auto out) { t1_model(xs, paras, b_lim, out); }, x, y));
}

namespace {

// Revisions A and C: log-line through the shifted smoothed row (C clips it before the log).
std::vector<double> guess_t1_line(std::span<const double> x, std::span<const double> y,
                                  double T1_limt, bool clip_first) {
    const double A = amax(y);
    std::vector<double> row(y.begin(), y.end());
    for (double& v : row) v /= A;
    row = smooth(row, 0.25);
    const double B = amin(row);
    for (double& v : row) v -= B;
    if (clip_first) row = safe_log_data(row, 1e-10, Revision::C);
    for (double& v : row) v = std::log(v);
    const std::vector<double> a = checked_polyfit(x, row, 1);
    // The slope of the log line is -1/T1, so -0.05 gives 20; the absolute value also turns a
    // rising line into a positive time.
    const double inverse = std::abs(1 / a[0]);
    // With a limit of 100, an inverse of 120 starts at 99, just inside the search bound. A NaN
    // inverse fails the comparison and takes the cap as well.
    const double T1 = inverse < T1_limt ? inverse : 0.99 * T1_limt;
    return {A, T1, B};
}

std::vector<double> guess_t1_guarded(std::span<const double> x, std::span<const double> y,
                                     double T1_limt) {
    const double y_max = amax(y);
    std::vector<double> normalized(y.begin(), y.end());
    for (double& v : normalized) v /= y_max;
    const double lowest = amin(normalized);
    std::vector<double> offset(normalized);
    // Lifts the lowest point off zero so that the row is positive before smoothing and the
    // logarithm.
    for (double& v : offset) v = v - lowest + 1e-10;
    // Computed outside log_line, so an exception from the smoothing or the logarithm is not
    // covered by guarded.
    const std::vector<double> y_log =
        safe_log_data(smooth(offset, 0.25), 1e-10, Revision::B);
    const auto log_line = [&] {
        const std::vector<double> a = checked_polyfit(x, y_log, 1);
        const double inverse = std::abs(1 / a[0]);
        // Unlike the line guess, values between 99% and 100% of the limit are lowered too: with a
        // limit of 100, 99.5 becomes 99.
        const double cap = 0.99 * T1_limt;
        // numpy.minimum keeps NaN.
        const double T1 = std::isnan(inverse) ? inverse : std::min(inverse, cap);
        return std::vector<double>{std::exp(a[1]), T1, amin(y) / y_max};
    };
    // The half-height point of the normalised row.
    const auto half_height = [&] {
        // Takes the x of the sample closest to 0.5 as T1: 1, 0.7, 0.45, 0.2 at x = 0, 10, 20, 30
        // give 20. If y is longer than x and the index falls past the axis, a tenth of the last x
        // is used.
        std::vector<double> distance(normalized.size());
        for (std::size_t i = 0; i < normalized.size(); ++i) {
            distance[i] = std::abs(normalized[i] - 0.5);
        }
        const std::size_t half_life_idx = argmin(distance);
        if (x.empty()) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
        const double T1_est = half_life_idx < x.size() ? x[half_life_idx] : 0.1 * x.back();
        return std::vector<double>{1.0, T1_est, 0.0};
    };
    return guarded(log_line, half_height);
}

}  // namespace

std::vector<double> guess_t1(std::span<const double> x, std::span<const double> y,
                             double T1_limt, Revision revision) {
    switch (revision) {
        case Revision::A: return guess_t1_line(x, y, T1_limt, false);
        case Revision::B: return guess_t1_guarded(x, y, T1_limt);
        case Revision::C: return guess_t1_line(x, y, T1_limt, true);
    }
    // Reached only by a revision value that matches no case above.
    return {};
}

namespace {

OptimizeResult hop_t1(std::span<const double> x, std::span<const double> y,
                      std::span<const double> p0, const T1Settings& settings) {
    // The order A, T1, offset multiplier matches t1_model and the guesses.
    const Bounds bounds{{0.95, 0.0, 0.0}, {1.1, settings.T1_limt, settings.b_lim}};
    const double b_lim = settings.b_lim;
    const ScalarCost cost = model_cost(
        CostModel::T1, x, y, b_lim,
        [b_lim](std::span<const double> p, std::span<const double> xs, std::span<double> out) {
            t1_model(xs, p, b_lim, out);
        });
    return run_basinhopping(cost, p0, 50, &bounds);
}

}  // namespace

OptimizeResult fit_t1(std::span<const double> x, std::span<const double> y,
                      const T1Settings& settings, Revision revision) {
    const std::vector<double> p0 = guess_t1(x, y, settings.T1_limt, revision);
    return hop_t1(x, y, p0, settings);
}

std::vector<OptimizeResult> fit_t1_map(std::span<const double> y, std::span<const double> s,
                                       std::size_t rows, const T1Settings& settings,
                                       Revision revision) {
    std::vector<OptimizeResult> out;
    // Returns before the division by rows below.
    if (rows == 0) return out;
    // The rows lie one after another in s, and a remainder is ignored: 10 values in 3 rows give 3
    // per row and leave the last value unused.
    const std::size_t n = s.size() / rows;
    for (std::size_t i = 0; i < rows; ++i) {
        std::span<const double> row = s.subspan(i * n, n);
        const double top = amax(row);
        std::vector<double> data(row.begin(), row.end());
        for (double& v : data) v /= top;
        const std::vector<double> p0 = guess_t1(y, data, settings.T1_limt, revision);
        out.push_back(hop_t1(y, row, p0, settings));
    }
    return out;
}

}  // namespace tessivar::kit
