// Nelder-Mead simplex minimiser with the behaviour of scipy.optimize.minimize(method="Nelder-Mead").
#pragma once

#include <functional>
#include <span>

#include "tessivar/optimize_result.hpp"

namespace tessivar {

using ScalarCost = std::function<double(std::span<const double>)>;

struct NelderMeadOptions {
    double xatol = 1e-4;
    double fatol = 1e-4;
    long maxiter = 0;  // 0: 200 * n
    long maxfev = 0;   // 0: 200 * n
    bool adaptive = false;
};

// Unbounded; stops at a cap without error (success false, status 1 or 2).
OptimizeResult nelder_mead(const ScalarCost& f, std::span<const double> x0,
                           const NelderMeadOptions& options = {});

}  // namespace tessivar
