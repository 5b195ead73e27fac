// Levenberg-Marquardt (MINPACK lmdif) with the semantics of scipy.optimize.curve_fit(method="lm").
#pragma once

#include <array>
#include <span>
#include <stdexcept>
#include <vector>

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

// More parameters than residuals (TypeError in Python, as leastsq and curve_fit raise it).
struct ParameterCountError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The last QR factorisation of the Jacobian, J P = Q R, as MINPACK leaves it in fjac and ipvt:
// leastsq builds its covariance from it.
struct LmFactor {
    std::vector<double> r;     // n*n row-major, upper triangular
    std::vector<long> perm;    // column j of R belongs to parameter perm[j]
};

// status carries MINPACK's info and message leastsq's text for it; success is status in {1, 2, 3, 4}
// (curve_fit raises "Optimal parameters not found: " + message otherwise). nfev counts the difference
// evaluations, as MINPACK does. fvec holds the residuals at x and fun 0.5*sum(r^2).
// Throws ParameterCountError for fewer residuals than parameters; std::invalid_argument for a
// non-finite x0 or non-finite residuals at x0 (MINPACK would return such a start unchanged with
// info 4, a success).
OptimizeResult levenberg_marquardt(const ResidualFn& f, std::span<const double> x0, std::size_t m,
                                   const LevenbergMarquardtOptions& options = {},
                                   LmFactor* factor = nullptr);

}  // namespace tessivar

namespace tessivar {

// A least-squares problem of exactly four parameters for levenberg_marquardt4.
class Residuals4 {
public:
    using Point = std::array<double, 4>;
    virtual ~Residuals4() = default;
    // The m residuals at p.
    virtual void residuals(const Point& p, std::span<double> out) = 0;
    // The forward difference (f(p + h e_j) - f(p)) / h of parameter j, f(p) given as fp. A model
    // may override it to reuse work of f(p) where a parameter enters linearly, provided the values
    // are those of a full evaluation at the shifted point.
    virtual void difference(const Point& p, std::span<const double> fp, int j, double h, std::span<double> col);
};

// levenberg_marquardt for four parameters with fixed-size factorisations and no allocation per
// step: the same steps, tests, counts and statuses (fvec, fun, x, nfev, status, message). For
// small models fitted many times.
OptimizeResult levenberg_marquardt4(Residuals4& f, const Residuals4::Point& x0, std::size_t m,
                                    const LevenbergMarquardtOptions& options = {});

}  // namespace tessivar
