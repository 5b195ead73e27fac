// Decay fitter: A*exp(-x*T1) + B, or with the "gauss" form A*exp(-T2*x^2 - x*T1) + B (rates).
#pragma once

#include <span>
#include <vector>

#include "tessivar/kit_common.hpp"

namespace tessivar::kit {

// paras [A, B, T1] (plain) or [A, B, T1, T2] (gauss).
void exp_model(std::span<const double> x, std::span<const double> paras, bool gauss,
               std::span<double> out);
double exp_cost(std::span<const double> paras, std::span<const double> x,
                std::span<const double> y, bool gauss);
// Form A (revisions A, C): log-linear or log-parabola fit; form B: normalised and guarded.
std::vector<double> guess_exp(std::span<const double> x, std::span<const double> y, bool gauss,
                              Revision revision);
// Basin hopping, niter 500, no accept test.
OptimizeResult fit_exp(std::span<const double> x, std::span<const double> y, bool gauss,
                       Revision revision);

}  // namespace tessivar::kit
