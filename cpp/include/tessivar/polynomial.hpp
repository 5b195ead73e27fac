// Polynomial least squares and evaluation with the semantics of numpy.polyfit and numpy.polyval.
#pragma once

#include <span>
#include <vector>

namespace tessivar {

struct PolyfitResult {
    std::vector<double> coefficients;  // highest power first
    long rank = 0;
    bool rank_deficient = false;       // numpy would warn RankWarning
};

PolyfitResult polyfit(std::span<const double> x, std::span<const double> y, int deg);
double polyval(std::span<const double> p, double x);
std::vector<double> polyval(std::span<const double> p, std::span<const double> x);

}  // namespace tessivar
