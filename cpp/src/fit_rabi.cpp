/*
 * Fits a decaying cosine in three steps: the row is interpolated to a denser axis, a start is put
 * together from its envelope and its frequency, and a bounded basin hopping refines it. The
 * envelope supplies amplitude, offset and decay, while the oscillating row itself supplies the
 * frequency. The returned fit carries the denser row along with the result.
 */
#include "tessivar/fit_rabi.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "tessivar/fit_cos.hpp"
#include "tessivar/kit_costs.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::kit {

void rabi_model(std::span<const double> x, std::span<const double> paras, std::span<double> out) {
    check_unpack(paras.size(), 5);
    const double A = paras[0], B = paras[1], T1 = paras[2], w = paras[3], phi = paras[4];
    const double omega = 2 * std::numbers::pi * w;
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = -x[i] / T1;
    exp_in_place(out.first(x.size()));
    apply_cosine(x, omega, phi, A, B, out);
}

double rabi_cost(std::span<const double> paras, std::span<const double> x,
                 std::span<const double> y) {
    return sum_of_squares(residuals_of([&](auto xs, auto out) { rabi_model(xs, paras, out); }, x, y));
}

std::vector<double> guess_rabi(std::span<const double> x, std::span<const double> y_new,
                               std::span<const double> y, const OscillationSettings& settings) {
    // Three parameters are expected, so the decay has to be the one without the quadratic term;
    // with settings.gauss set the length check fails.
    const std::vector<double> decay = decay_of_envelope(trim_ends(x), trim_ends(y_new), settings, 3);
    // The decay fit returns a rate and this model divides by T1, hence the inverse: 0.01 becomes
    // 100. A T1 from the settings takes precedence.
    const double T1 = settings.T1 ? *settings.T1 : 1 / decay[2];
    const std::array<double, 4> cos = guess_cos(x, y);
    return {decay[0], decay[1], T1, cos[2], cos[3]};
}

OscillationFit fit_rabi(std::span<const double> x, std::span<const double> y,
                        const OscillationSettings& settings) {
    OscillationFit fit;
    fit.densified = interpolate(x, y, 2);
    const std::vector<double>& xi = fit.densified.x;
    const std::vector<double>& yi = fit.densified.y;
    const std::vector<double> out = oscillation_envelope(yi, settings.hilbert);
    std::vector<double> p0 = guess_rabi(xi, out, yi, settings);

    const double amp = (amax(yi) - amin(yi)) / 2;
    // The negated test also replaces a NaN guess. With amp = 0.4 a guess of 0.43 stays, while 0.45
    // gives way to 0.4.
    if (!(std::abs(p0[0] - amp) < 0.1 * amp)) p0[0] = amp;
    const double level = tessivar::mean(yi);
    // For a mean of zero or below the tolerance is not positive, so the mean always replaces the
    // guess.
    if (!(std::abs(p0[1] - level) < 0.1 * level)) p0[1] = level;
    p0[4] = settings.phi;

    const double inf = std::numeric_limits<double>::infinity();
    // Built after the guess because the frequency ceiling is 1.5 times its start value.
    const Bounds bounds{{0, -inf, 100, 0, 0},
                        {inf, inf, 100000.0, 1.5 * p0[3], 2 * std::numbers::pi}};
    const ScalarCost cost = model_cost(
        CostModel::Rabi, xi, yi, 0.0,
        [](std::span<const double> p, std::span<const double> xs, std::span<double> o) {
            rabi_model(xs, p, o);
        });
    fit.result = run_basinhopping(cost, p0, 30, &bounds);
    check_unpack(fit.result.x.size(), 5);
    return fit;
}

}  // namespace tessivar::kit
