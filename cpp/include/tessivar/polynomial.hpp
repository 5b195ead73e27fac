// Polynomial least squares, evaluation and roots with the semantics of numpy.polyfit, numpy.polyval
// and numpy.roots.
#pragma once

#include <complex>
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

// numpy.roots: leading zeros dropped (all zero: no roots), trailing zeros give zero roots
// appended last, the rest are the eigenvalues of the companion matrix (real ones with an
// imaginary part of exactly 0). Throws LinAlgError("Array must not contain infs or NaNs") for
// non-finite coefficients.
std::vector<std::complex<double>> roots(std::span<const double> p);

}  // namespace tessivar
