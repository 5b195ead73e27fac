// Cosine fitter: A*cos(2*pi*W*x + phi) + C with paras [A, C, W, phi].
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "tessivar/kit_common.hpp"

namespace tessivar::kit {

void cos_model(std::span<const double> x, std::span<const double> paras, std::span<double> out);
double cos_cost(std::span<const double> paras, std::span<const double> x,
                std::span<const double> y);
std::vector<double> cos_residuals(std::span<const double> paras, std::span<const double> x,
                                  std::span<const double> y);
// (Ag, Cg, Wg, 0): max |y - mean|, mean, dominant frequency of the mean-free row.
std::array<double, 4> guess_cos(std::span<const double> x, std::span<const double> y);
// Unbounded least-squares polish at the library defaults from p0.
OptimizeResult polish_cos(std::span<const double> x, std::span<const double> y,
                          std::span<const double> p0);
// Range check, guess (phi replaces the start phase when given), basin hopping with niter 80 and
// the box 0 <= W <= 1.5*Wg, |phi| <= pi, then the polish; returns the polish.
OptimizeResult fit_cos(std::span<const double> x, std::span<const double> y,
                       std::optional<double> phi);

}  // namespace tessivar::kit
