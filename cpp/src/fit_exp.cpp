/*
 * Fits an exponential decay with offset, optionally with an extra quadratic term in the exponent,
 * by basin hopping from a start that comes from a polynomial fit to the logarithm of the data. T1
 * and T2 multiply x here, so they are rates, and callers that want times have to invert them.
 * Revision B selects the start with a fallback; the other revisions share the plain one. The
 * length of the start vector, three or four, follows the gauss flag and must agree with the
 * model's unpacking.
 */
#include "tessivar/fit_exp.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "tessivar/kit_costs.hpp"
#include "tessivar/row_to_ripe.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::kit {

void exp_model(std::span<const double> x, std::span<const double> paras, bool gauss,
               std::span<double> out) {
    check_unpack(paras.size(), gauss ? 4 : 3);
    const double A = paras[0], B = paras[1], T1 = paras[2];
    if (gauss) {
        const double T2 = paras[3];
        for (std::size_t i = 0; i < x.size(); ++i) out[i] = -T2 * (x[i] * x[i]) - x[i] * T1;
    } else {
        for (std::size_t i = 0; i < x.size(); ++i) out[i] = -x[i] * T1;
    }
    exp_in_place(out.first(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = A * out[i] + B;
}

double exp_cost(std::span<const double> paras, std::span<const double> x,
                std::span<const double> y, bool gauss) {
    return sum_of_squares(residuals_of([&](auto xs, auto out) { exp_model(xs, paras, gauss, out); }, x, y));
}

namespace {

// The coefficients run from the highest power down, and the model's exponent is the negated
// polynomial without its constant. With gauss, a = {-0.5, -2, 0} gives T1 = 2 and T2 = 0.5;
// without it, the slope a[0] gives T1 alone.
std::vector<double> from_log_fit(const std::vector<double>& a, double amplitude, double ymin,
                                 bool gauss) {
    if (gauss) return {amplitude, ymin, -a[1], -a[0]};
    return {amplitude, ymin, -a[0]};
}

std::vector<double> guess_form_a(std::span<const double> x, std::span<const double> y,
                                 bool gauss) {
    const double ymin = amin(y);
    std::vector<double> shifted(y.begin(), y.end());
    for (double& v : shifted) v -= ymin;
    const double threshold = 0.05 * amax(shifted);
    std::vector<bool> mask(shifted.size());
    // The strict comparison drops the minimum, which is zero after the shift and has no finite
    // logarithm. With a peak of 2 above the minimum, points up to 0.1 are left out.
    for (std::size_t i = 0; i < shifted.size(); ++i) mask[i] = shifted[i] > threshold;
    const std::vector<double> xs = masked(x, mask);
    std::vector<double> logs = masked(shifted, mask);
    for (double& v : logs) v = std::log(v);
    const std::vector<double> a = checked_polyfit(xs, logs, gauss ? 2 : 1);
    return from_log_fit(a, std::exp(a.back()), ymin, gauss);
}

std::vector<double> guess_form_b(std::span<const double> x, std::span<const double> y,
                                 bool gauss) {
    const double ymin = amin(y);
    std::vector<double> normalized(y.begin(), y.end());
    // The small offset keeps top above zero for a constant row, so the division below stays
    // defined and such a row becomes all ones.
    for (double& v : normalized) v = (v - ymin) + 1e-10;
    const double top = amax(normalized);
    for (double& v : normalized) v /= top;
    std::vector<bool> mask(normalized.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < normalized.size(); ++i) {
        mask[i] = normalized[i] > 0.05;
        count += mask[i] ? 1 : 0;
    }
    // Too few points for a usable fit lower the cut from 5% to 1% of the top: for 1, 0.04, 0.02
    // and 0 the first cut keeps one point and the second keeps three.
    if (count < 3) {
        for (std::size_t i = 0; i < normalized.size(); ++i) mask[i] = normalized[i] > 0.01;
    }
    const auto log_line = [&] {
        const std::vector<double> log_y =
            safe_log_data(masked(normalized, mask), 1e-10, Revision::B);
        const std::vector<double> a = checked_polyfit(masked(x, mask), log_y, gauss ? 2 : 1);
        const double amplitude = std::exp(a.back());
        // numpy.maximum keeps NaN.
        const double floored = std::isnan(amplitude) ? amplitude : std::max(amplitude, 1e-10);
        return from_log_fit(a, floored, ymin, gauss);
    };
    // The alternative start handed to guarded; it keeps the measured minimum as offset and has the
    // same length as the log fit's result.
    const auto fixed = [&] {
        return gauss ? std::vector<double>{0.5, ymin, 0.001, 0.001} : std::vector<double>{0.5, ymin, 0.001};
    };
    return guarded(log_line, fixed);
}

}  // namespace

std::vector<double> guess_exp(std::span<const double> x, std::span<const double> y, bool gauss,
                              Revision revision) {
    return revision == Revision::B ? guess_form_b(x, y, gauss) : guess_form_a(x, y, gauss);
}

OptimizeResult fit_exp(std::span<const double> x, std::span<const double> y, bool gauss,
                       Revision revision) {
    const std::vector<double> p0 = guess_exp(x, y, gauss, revision);
    const ScalarCost cost = model_cost(
        gauss ? CostModel::ExpGauss : CostModel::Exp, x, y, 0.0,
        [gauss](std::span<const double> p, std::span<const double> xs, std::span<double> out) {
            exp_model(xs, p, gauss, out);
        });
    // The null pointer means that this search has no bounds, so the rates may also turn negative.
    return run_basinhopping(cost, p0, 500, nullptr);
}

}  // namespace tessivar::kit
