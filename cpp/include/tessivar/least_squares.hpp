// Trust-region reflective least squares with the semantics of scipy.optimize.least_squares.
#pragma once

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "tessivar/optimize_result.hpp"

namespace tessivar {

// Writes the m residuals at x into out.
using ResidualFn = std::function<void(std::span<const double> x, std::span<double> out)>;

struct LeastSquaresOptions {
    std::vector<double> lb;  // empty: -inf on every parameter; one value: the same on every parameter
    std::vector<double> ub;  // empty: +inf on every parameter; one value: the same on every parameter
    double ftol = 1e-8;
    double xtol = 1e-8;
    double gtol = 1e-8;
    long max_nfev = 0;       // 0: SciPy's default (100 * n)
    std::string loss = "linear";  // "linear" or "huber"
    double f_scale = 1.0;
};

// m: number of residuals. fvec holds the residuals at x, fun the cost 0.5*sum(rho(r^2)), jac the
// Jacobian at x (scaled by the loss, as SciPy returns it), optimality the first-order optimality.
// status: 0 evaluation cap, 1 gtol, 2 ftol, 3 xtol, 4 ftol and xtol; success is status > 0.
// Throws std::invalid_argument with SciPy's texts: x0 outside the bounds (or NaN), a lower bound not
// strictly below its upper bound, residuals not finite at x0, an unknown loss.
// curve_fit with bounds is this with max_nfev = maxfev, raising
// "Optimal parameters not found: " + message when success is false.
OptimizeResult least_squares(const ResidualFn& f, std::span<const double> x0, std::size_t m,
                             const LeastSquaresOptions& options = {});

}  // namespace tessivar
