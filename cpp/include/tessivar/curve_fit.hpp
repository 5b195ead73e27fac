// Model fitting with the semantics of scipy.optimize.curve_fit (no sigma): Levenberg-Marquardt for
// unbounded problems, trust-region reflective least squares (robust loss allowed) for bounded ones,
// and the parameter covariance computed as curve_fit computes it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessivar/levenberg_marquardt.hpp"
#include "tessivar/optimize_result.hpp"

namespace tessivar {

// Writes the model at every x for the parameters p into out (out.size() == x.size()).
using CurveModel =
    std::function<void(std::span<const double> x, std::span<const double> p, std::span<double> out)>;

struct CurveFitOptions {
    std::vector<double> lb;       // empty: -inf on every parameter; one value: the same on every one
    std::vector<double> ub;       // empty: +inf on every parameter; one value: the same on every one
    std::string method;           // "lm", "trf", or empty: "lm" unless some bound is finite
    long maxfev = 0;              // 0: the engine's default (lm 200*(n+1), trf 100*n)
    std::string loss = "linear";  // trf only: "linear" or "huber"
    double f_scale = 1.0;
};

struct CurveFitResult {
    std::vector<double> popt;
    std::vector<double> pcov;     // n*n, row-major; every entry inf when it cannot be estimated
    bool pcov_estimated = false;  // false: curve_fit warns "Covariance of the parameters could not be estimated"
    OptimizeResult info;          // the engine's record: fvec (model - y), nfev, status, message
};

// The engine stopped without converging (RuntimeError in Python):
// "Optimal parameters not found: " + the engine's message.
struct OptimalParametersNotFound : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Refusals, in curve_fit's order and with its texts (std::invalid_argument unless noted):
// bounds of the wrong length; "lm" with a finite bound; non-finite y or x ("array must not contain
// infs or NaNs"); empty y; for "lm" more parameters than points (ParameterCountError); the
// engines' own refusals (start outside the bounds, non-finite residuals at the start); no
// convergence (OptimalParametersNotFound).
CurveFitResult curve_fit(const CurveModel& f, std::span<const double> xdata,
                         std::span<const double> ydata, std::span<const double> p0,
                         const CurveFitOptions& options = {});

// A*sin(freq*x + phi) + offset, parameters [A, freq, phi, offset]: the sinusoid of the flux models.
void sine_curve(std::span<const double> x, std::span<const double> p, std::span<double> out);

}  // namespace tessivar
