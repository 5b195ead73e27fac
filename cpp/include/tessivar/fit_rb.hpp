// Randomized-benchmarking fitter: A*p^x + B with paras [A, B, p]; a fixed offset replaces B.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "tessivar/kit_common.hpp"

namespace tessivar::kit {

void rb_model(std::span<const double> x, std::span<const double> paras,
              std::optional<double> fixed_b, std::span<double> out);
std::vector<double> rb_residuals(std::span<const double> paras, std::span<const double> x,
                                 std::span<const double> y, std::optional<double> fixed_b);
std::array<double, 3> guess_rb(std::span<const double> x, std::span<const double> y,
                               std::optional<double> fixed_b);
// Bounded least squares ([0, -inf, 0] .. [inf, inf, 1.1], ftol = xtol = 1e-10).
OptimizeResult fit_rb(std::span<const double> x, std::span<const double> y,
                      std::optional<double> fixed_b);

}  // namespace tessivar::kit
