/*
 * Fits an oscillation whose decay combines a linear and a quadratic exponent, and also the decay
 * alone for data that is already an envelope. For the oscillation, the row is densified, its
 * envelope gives the decay start and the row itself the frequency, and two bounded searches half a
 * turn apart compete on cost. The envelope, trimming and decay helpers defined here also serve the
 * Rabi fit. Decay fits return rates, which the guesses convert to the times these models divide
 * by.
 */
#include "tessivar/fit_t2.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "tessivar/fit_cos.hpp"
#include "tessivar/fit_exp.hpp"
#include "tessivar/kit_costs.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::kit {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

std::vector<double> oscillation_envelope(std::span<const double> y, bool hilbert) {
    return hilbert ? envelope_hilbert(y, 1) : envelope(y, 100);
}

// Returns the vector of fit_exp in its order: amplitude, offset, linear rate and, with gauss,
// quadratic rate. The expected length is thus 4 with settings.gauss and 3 without.
std::vector<double> decay_of_envelope(std::span<const double> x, std::span<const double> y,
                                      const OscillationSettings& settings, std::size_t expected) {
    // The unpacking of the decay vector fails after the start values are computed; checking
    // before the basin hopping gives the same error without the wasted hops.
    const std::vector<double> p0 = guess_exp(x, y, settings.gauss, settings.revision);
    check_unpack(p0.size(), expected);
    return fit_exp(x, y, settings.gauss, settings.revision).x;
}

// Drops five samples from each end, so 12 samples leave 2, and 10 or fewer leave an empty view.
// The result points into the caller's data. Axis and envelope must be trimmed alike to stay
// paired.
std::span<const double> trim_ends(std::span<const double> v) {
    return v.size() > 10 ? v.subspan(5, v.size() - 10) : std::span<const double>{};
}

void t2_model(std::span<const double> x, std::span<const double> para, std::span<double> out) {
    check_unpack(para.size(), 6);
    const double A = para[0], B = para[1], T1 = para[2], T2 = para[3], w = para[4],
                 phi = para[5];
    const double omega = 2 * std::numbers::pi * w;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double g = x[i] / T2;
        // T1 enters with a factor of one half: x = 10, T2 = 10 and T1 = 50 give an exponent of -1
        // - 0.1 = -1.1.
        out[i] = -(g * g) - (x[i] / T1) / 2;
    }
    exp_in_place(out.first(x.size()));
    apply_cosine(x, omega, phi, A, B, out);
}

double t2_cost(std::span<const double> para, std::span<const double> x,
               std::span<const double> y) {
    return sum_of_squares(residuals_of([&](auto xs, auto out) { t2_model(xs, para, out); }, x, y));
}

// y_new is the envelope, used for the decay; y is the oscillating row on the same axis, used for
// the frequency.
std::vector<double> guess_t2(std::span<const double> x, std::span<const double> y_new,
                             std::span<const double> y, const OscillationSettings& settings) {
    const std::vector<double> decay = decay_of_envelope(trim_ends(x), trim_ends(y_new), settings, 4);
    // Matching x / (2 * T1) to the fitted rate times x gives T1 = 1 / (2 * rate), so a rate of
    // 0.01 means 50.
    const double T1 = settings.T1 ? *settings.T1 : 1 / decay[2] / 2;
    // The quadratic rate equals 1 / T2^2, so 0.0004 gives 50. The absolute value keeps the root
    // real when the fitted rate is negative.
    const double T2 = std::sqrt(std::abs(1 / decay[3]));
    const std::array<double, 4> cos = guess_cos(x, y);
    return {decay[0], decay[1], T1, T2, cos[2], cos[3]};
}

OscillationFit fit_t2(std::span<const double> x, std::span<const double> y,
                      const OscillationSettings& settings) {
    OscillationFit fit;
    fit.densified = interpolate(x, y, 2);
    const std::vector<double>& xi = fit.densified.x;
    const std::vector<double>& yi = fit.densified.y;
    const long d = space(y);
    const std::vector<double> out = oscillation_envelope(yi, settings.hilbert);
    std::vector<double> p0 = guess_t2(xi, out, yi, settings);

    // Extent rule on the densified axis indexed by the raw count (0 wraps to the last point).
    const double reference = d >= 1 ? xi[static_cast<std::size_t>(d - 1)] : xi.back();
    // A start that is long against the reference is pulled back: with a reference of 100, 90
    // becomes 37 while 70 stays.
    if (p0[3] > 0.8 * reference) p0[3] = 0.37 * reference;
    const double amp = (amax(yi) - amin(yi)) / 2;
    // Keeps the envelope's amplitude only when it lies within 10% of half the peak-to-peak height;
    // a NaN is replaced as well.
    if (!(std::abs(p0[0] - amp) < 0.1 * amp)) p0[0] = amp;
    p0[5] = settings.phi;

    const double pi = std::numbers::pi;
    // The phase range is one full turn centred on zero, so the shifted start further down has to
    // stay between -pi and pi.
    const Bounds bounds{{0, -kInf, 0, 0, 0, -pi}, {kInf, kInf, 100000, 100000, 1.5 * p0[4], pi}};
    const ScalarCost cost = model_cost(
        CostModel::T2, xi, yi, 0.0,
        [](std::span<const double> p, std::span<const double> xs, std::span<double> o) {
            t2_model(xs, p, o);
        });
    fit.result = run_basinhopping(cost, p0, 50, &bounds);
    check_unpack(fit.result.x.size(), 6);
    // The ground-state population (1 - P1) is the same echo with phi moved by pi, and the
    // search seldom turns the phase half a period from the start: fitted again from there,
    // the fit of lower cost is kept.
    p0[5] = settings.phi + pi <= pi ? settings.phi + pi : settings.phi - pi;
    // Only the start phase differs from the first run. A settings phase of 0 restarts at pi, while
    // 1 restarts at 1 - pi, because 1 + pi would leave the bounds.
    OptimizeResult turned = run_basinhopping(cost, p0, 50, &bounds);
    // The strict comparison keeps the first fit on a tie or when the second cost is NaN.
    if (turned.fun < fit.result.fun) fit.result = std::move(turned);
    return fit;
}

void t2_envelope_model(std::span<const double> x, std::span<const double> para,
                       std::span<double> out) {
    check_unpack(para.size(), 4);
    const double A = para[0], B = para[1], T1 = para[2], T2 = para[3];
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double g = x[i] / T2;
        // The same exponent as in t2_model, so T1 and T2 mean the same in both fits.
        out[i] = -(g * g) - (x[i] / T1) / 2;
    }
    exp_in_place(out.first(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = A * out[i] + B;
}

double t2_envelope_cost(std::span<const double> para, std::span<const double> x,
                        std::span<const double> y) {
    return sum_of_squares(residuals_of([&](auto xs, auto out) { t2_envelope_model(xs, para, out); }, x, y));
}

std::vector<double> guess_t2_envelope(std::span<const double> x, std::span<const double> y,
                                      bool gauss, Revision revision) {
    OscillationSettings settings;
    settings.gauss = gauss;
    settings.revision = revision;
    // Only gauss and the revision matter to this call; the other settings keep their defaults.
    // Four parameters are required, so a call without gauss fails the length check.
    const std::vector<double> decay = decay_of_envelope(x, y, settings, 4);
    return {decay[0], decay[1], 1 / decay[2] / 2, std::sqrt(std::abs(1 / decay[3]))};
}

OptimizeResult fit_t2_envelope(std::span<const double> x, std::span<const double> y, bool gauss,
                               Revision revision) {
    const std::vector<double> p0 = guess_t2_envelope(x, y, gauss, revision);
    const Bounds bounds{{0, -kInf, 0, 0}, {kInf, kInf, 100000, 100000}};
    const ScalarCost cost = model_cost(
        CostModel::T2Envelope, x, y, 0.0,
        [](std::span<const double> p, std::span<const double> xs, std::span<double> o) {
            t2_envelope_model(xs, p, o);
        });
    OptimizeResult result = run_basinhopping(cost, p0, 80, &bounds);
    check_unpack(result.x.size(), 4);
    return result;
}

}  // namespace tessivar::kit
