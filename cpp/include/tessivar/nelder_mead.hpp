// Nelder-Mead simplex minimiser with the behaviour of scipy.optimize.minimize(method="Nelder-Mead").
#pragma once

#include <functional>
#include <cstddef>
#include <span>
#include <vector>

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

// Unbounded; stops at a cap without error (success false, status 1 evaluations or 2 iterations).
// maxiter/maxfev both 0: 200*n each; one of them 0: that one unlimited, as in SciPy.
// fun is NaN when any vertex of the final simplex is NaN (np.min), x the first vertex.
OptimizeResult nelder_mead(const ScalarCost& f, std::span<const double> x0,
                           const NelderMeadOptions& options = {});

// The order in which the minimiser keeps its vertices: by value, NaN last, tied values by index
// (numpy.argsort(f, kind="stable")). NumPy's default sort orders ties differently from one
// machine to the next; a stable order makes every run take the same path.
std::vector<std::size_t> simplex_argsort(std::span<const double> f);

}  // namespace tessivar
