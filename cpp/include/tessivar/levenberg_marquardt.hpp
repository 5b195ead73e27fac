// Levenberg-Marquardt (MINPACK lmdif) with the semantics of scipy.optimize.curve_fit(method="lm").
#pragma once

#include <span>

#include "tessivar/least_squares.hpp"
#include "tessivar/optimize_result.hpp"

namespace tessivar {

struct LevenbergMarquardtOptions {
    double ftol = 1.49012e-8;
    double xtol = 1.49012e-8;
    double gtol = 0.0;
    long maxfev = 0;  // 0: 200 * (n + 1), as curve_fit without a Jacobian
    double epsfcn = 0.0;
};

// status carries MINPACK's info; success is status in {1, 2, 3, 4}. Throws std::invalid_argument
// for fewer residuals than parameters or non-finite input.
OptimizeResult levenberg_marquardt(const ResidualFn& f, std::span<const double> x0, std::size_t m,
                                   const LevenbergMarquardtOptions& options = {});

}  // namespace tessivar
