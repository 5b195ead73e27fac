// Rabi fitter: A*exp(-x/T1)*cos(2*pi*w*x + phi) + B with paras [A, B, T1, w, phi].
#pragma once

#include <span>
#include <vector>

#include "tessivar/fit_t2.hpp"

namespace tessivar::kit {

void rabi_model(std::span<const double> x, std::span<const double> paras, std::span<double> out);
double rabi_cost(std::span<const double> paras, std::span<const double> x,
                 std::span<const double> y);
std::vector<double> guess_rabi(std::span<const double> x, std::span<const double> y_new,
                               std::span<const double> y, const OscillationSettings& settings);
OscillationFit fit_rabi(std::span<const double> x, std::span<const double> y,
                        const OscillationSettings& settings);

}  // namespace tessivar::kit
