/*
 * Fits A * p^x + B by bounded least squares. The start comes from a straight line through the
 * logarithm of the shifted data, with a fixed second start if the first gives residuals that are
 * not finite. A fixed B overrides the second parameter inside the model, yet the parameter vector
 * keeps its length of three throughout. The residual function remembers the powers of the last p,
 * since many evaluations change only A or B.
 */
#include "tessivar/fit_rb.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "tessivar/least_squares.hpp"
#include "tessivar/row_to_ripe.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::kit {

void rb_model(std::span<const double> x, std::span<const double> paras,
              std::optional<double> fixed_b, std::span<double> out) {
    check_unpack(paras.size(), 3);
    const double A = paras[0], p = paras[2];
    const double B = fixed_b ? *fixed_b : paras[1];
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = A * std::pow(p, x[i]) + B;
}

std::vector<double> rb_residuals(std::span<const double> paras, std::span<const double> x,
                                 std::span<const double> y, std::optional<double> fixed_b) {
    return residuals_of([&](auto xs, auto out) { rb_model(xs, paras, fixed_b, out); }, x, y);
}

std::array<double, 3> guess_rb(std::span<const double> x, std::span<const double> y,
                               std::optional<double> fixed_b) {
    const double B = fixed_b ? *fixed_b : amin(y);
    std::vector<double> shifted(y.begin(), y.end());
    for (double& v : shifted) v -= B;
    // Raises the minimum, and points below a fixed B, to a small positive value so that each has a
    // finite logarithm.
    shifted = clip(shifted, 1e-10, std::numeric_limits<double>::infinity());
    const double top = amax(shifted);
    std::vector<bool> mask(shifted.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < shifted.size(); ++i) {
        mask[i] = shifted[i] > 0.05 * top;
        count += mask[i] ? 1 : 0;
    }
    // Fewer than five points above the 5% cut are not used alone; the line then goes through the
    // whole row, clipped points included.
    if (count < 5) std::fill(mask.begin(), mask.end(), true);
    const double p = guarded(
        [&] {
            std::vector<double> logs = masked(shifted, mask);
            for (double& v : logs) v = std::log(v);
            const std::vector<double> a = checked_polyfit(masked(x, mask), logs, 1);
            const double decay_rate = -a[0];
            // The slope of the line is ln p, so a slope of -0.02 gives p of about 0.980. The clamp
            // keeps the start inside the 0 to 1.1 range that fit_rb allows.
            const double q = std::exp(-decay_rate);
            return std::isnan(q) ? q : std::clamp(q, 1e-06, 1.05);
        },
        [] { return 0.99; });
    // Scales A so that the curve without B equals top at the smallest x: top = 0.5, p = 0.5 and a
    // smallest x of 1 give A = 1.
    const double A = top / std::pow(p, amin(x));
    return {A, B, p};
}

OptimizeResult fit_rb(std::span<const double> x, std::span<const double> y,
                      std::optional<double> fixed_b) {
    const std::array<double, 3> guess = guess_rb(x, y, fixed_b);
    std::vector<double> p0(guess.begin(), guess.end());
    check_same_length(x.size(), y.size());

    // p^x of the last decay factor: the start check, the Jacobian's steps in A and B and the
    // step after a trial point keep p and reuse the same powers (the same values as rb_model,
    // without the pow calls).
    struct Powers {
        // Zero is also the bit pattern of p = 0.0, so the valid flag is what tells an empty cache
        // from a stored one.
        std::uint64_t p_bits = 0;
        bool valid = false;
        std::vector<double> values;
    };
    // Shared ownership lets copies of the residual function use one cache and keeps it alive as
    // long as any of them. Evaluations write to it, so they must not run at the same time.
    auto powers = std::make_shared<Powers>();
    powers->values.resize(x.size());
    const ResidualFn residuals = [x, y, fixed_b, powers](std::span<const double> p,
                                                         std::span<double> out) {
        check_unpack(p.size(), 3);
        const double A = p[0], decay = p[2];
        const double B = fixed_b ? *fixed_b : p[1];
        // Comparing bits makes a repeated NaN a cache hit and keeps 0.0 apart from -0.0, whose
        // negative powers can differ in sign.
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(decay);
        if (!powers->valid || powers->p_bits != bits) {
            for (std::size_t i = 0; i < x.size(); ++i) powers->values[i] = std::pow(decay, x[i]);
            powers->p_bits = bits;
            powers->valid = true;
        }
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = (A * powers->values[i] + B) - y[i];
    };
    const auto finite_at = [&](const std::vector<double>& p) {
        std::vector<double> r(x.size());
        residuals(p, r);
        return std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); });
    };

    bool finite = finite_at(p0);
    if (!finite) {
        p0 = {0.5, tessivar::mean(y), 0.98};
        finite = finite_at(p0);
    }
    const double inf = std::numeric_limits<double>::infinity();
    LeastSquaresOptions options;
    options.lb = {0.0, -inf, 0.0};
    options.ub = {inf, inf, 1.1};
    options.ftol = 1e-10;
    options.xtol = 1e-10;
    for (std::size_t i = 0; i < p0.size(); ++i) {
        // Written as a negation so that a NaN start is rejected too. This runs before the
        // finiteness check, so a start that fails both is reported as infeasible.
        if (!(options.lb[i] <= p0[i] && p0[i] <= options.ub[i])) {
            throw std::invalid_argument("`x0` is infeasible.");
        }
    }
    if (!finite) throw std::invalid_argument("Residuals are not finite in the initial point.");
    return least_squares(residuals, p0, x.size(), options);
}

}  // namespace tessivar::kit
