// Polynomial least squares and evaluation with the semantics of numpy.polyfit and numpy.polyval.
#pragma once

#include <span>
#include <vector>

#include "tessivar/linalg_error.hpp"

namespace tessivar {

struct PolyfitResult {
    std::vector<double> coefficients;  // highest power first
    long rank = 0;
    bool rank_deficient = false;       // numpy would warn RankWarning
};

// Column-scaled Vandermonde, SVD least squares with rcond = len(x)*eps, minimum-norm answer.
// Throws std::invalid_argument for deg < 0, empty x or unequal lengths; LinAlgError when the
// scaled design matrix is not finite (x with NaN/inf, or x all zero with deg >= 1).
PolyfitResult polyfit(std::span<const double> x, std::span<const double> y, int deg);
// Horner from y = 0, so an infinite x gives NaN like numpy.polyval.
double polyval(std::span<const double> p, double x);
std::vector<double> polyval(std::span<const double> p, std::span<const double> x);

}  // namespace tessivar
