// Result record of every optimiser of the core, shaped like SciPy's OptimizeResult.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace tessivar {

struct OptimizeResult {
    std::vector<double> x;                                   // best parameter vector
    double fun = std::numeric_limits<double>::quiet_NaN();   // scalar cost at x (least squares: 0.5*sum(r^2))
    std::vector<double> fvec;                                // residual vector at x (least-squares engines only)
    std::vector<double> jac;                                 // row-major m*n Jacobian at x (least squares only)
    double optimality = std::numeric_limits<double>::quiet_NaN();
    bool success = false;
    int status = 0;
    std::string message;
    long nfev = 0;
    long njev = 0;
    long nit = 0;
};

}  // namespace tessivar
