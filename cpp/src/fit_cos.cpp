/*
 * Fits a constant-offset cosine to samples in two stages: basin hopping inside bounds, started
 * from a guess read off the data, then a least squares polish from the point the hopping reached.
 * Model, guess, bounds and polish all use the parameter order A, C, W, phi, so a change of order
 * has to be made in each of them. W is in cycles per unit of x, not radians.
 */
#include "tessivar/fit_cos.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "tessivar/kit_costs.hpp"
#include "tessivar/least_squares.hpp"
#include "tessivar/row_to_ripe.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::kit {

void cos_model(std::span<const double> x, std::span<const double> paras, std::span<double> out) {
    check_unpack(paras.size(), 4);
    const double A = paras[0], C = paras[1], W = paras[2], phi = paras[3];
    const double omega = (2 * std::numbers::pi) * W;
    // The angle is written to out first and replaced by its cosine in place, so no scratch buffer
    // is needed; out must hold at least x.size() values.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = omega * x[i] + phi;
    cos_in_place(out.first(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = A * out[i] + C;
}

std::vector<double> cos_residuals(std::span<const double> paras, std::span<const double> x,
                                  std::span<const double> y) {
    return residuals_of([&](auto xs, auto out) { cos_model(xs, paras, out); }, x, y);
}

double cos_cost(std::span<const double> paras, std::span<const double> x,
                std::span<const double> y) {
    return sum_of_squares(cos_residuals(paras, x, y));
}

std::array<double, 4> guess_cos(std::span<const double> x, std::span<const double> y) {
    const double Cg = tessivar::mean(y);
    std::vector<double> deviation(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) deviation[i] = std::abs(y[i] - Cg);
    const double Ag = amax(deviation);
    const double x_max = amax(x);
    const double x_min = amin(x);
    // Mean spacing of the axis, which presumes even sampling: 11 points from 0 to 10 give 1.
    const double sample = (x_max - x_min) / (static_cast<double>(x.size()) - 1);
    const double Wg = fourier(sample, y, 1).f[0];
    return {Ag, Cg, Wg, 0.0};
}

OptimizeResult polish_cos(std::span<const double> x, std::span<const double> y,
                          std::span<const double> p0) {
    check_same_length(x.size(), y.size());
    const std::vector<double> r0 = cos_residuals(p0, x, y);
    // One NaN or infinity in the data or the start is enough to stop here, before the solver runs.
    for (double v : r0) {
        if (!std::isfinite(v)) {
            throw std::invalid_argument("Residuals are not finite in the initial point.");
        }
    }
    const ResidualFn residuals = [x, y](std::span<const double> p, std::span<double> out) {
        cos_model(x, p, out);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] -= y[i];
    };
    return least_squares(residuals, p0, x.size());
}

OptimizeResult fit_cos(std::span<const double> x, std::span<const double> y,
                       std::optional<double> phi) {
    if (x.empty()) throw std::out_of_range("index 0 is out of bounds for axis 0 with size 0");
    if (x[0] / 1e9 > 1) {
        throw type_error("横轴数值超出范围：第一个值大于 1e9，无法拟合余弦");
    }
    std::array<double, 4> p0 = guess_cos(x, y);
    // A given phi only moves the start; the search may still change it.
    if (phi) p0[3] = *phi;
    const double pi = std::numbers::pi;
    const double inf = std::numeric_limits<double>::infinity();
    // The frequency ceiling scales with the guess: a guess of 0.2 limits the search to 0.3. A may
    // take either sign.
    const Bounds bounds{{-inf, -inf, 0.0, -pi}, {inf, inf, 1.5 * p0[2], pi}};
    const ScalarCost cost = model_cost(
        CostModel::Cos, x, y, 0.0,
        [](std::span<const double> p, std::span<const double> xs, std::span<double> out) {
            cos_model(xs, p, out);
        });
    const OptimizeResult global = run_basinhopping(cost, p0, 80, &bounds);
    return polish_cos(x, y, global.x);
}

}  // namespace tessivar::kit
