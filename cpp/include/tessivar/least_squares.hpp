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
    std::vector<double> lb;  // empty: -inf on every parameter
    std::vector<double> ub;  // empty: +inf on every parameter
    double ftol = 1e-8;
    double xtol = 1e-8;
    double gtol = 1e-8;
    long max_nfev = 0;       // 0: SciPy's default (100 * n)
    std::string loss = "linear";  // "linear" or "huber"
    double f_scale = 1.0;
};

// m: number of residuals. fvec holds the residuals at x, fun the cost 0.5*sum(rho(r^2)).
OptimizeResult least_squares(const ResidualFn& f, std::span<const double> x0, std::size_t m,
                             const LeastSquaresOptions& options = {});

}  // namespace tessivar
