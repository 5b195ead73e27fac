// Fused least-squares costs of the kit models: model, residual and square in one pass of four-lane
// blocks, then NumPy's pairwise sum. Bit for bit what the model routine, the residuals and
// sum_of_squares give, without their intermediate arrays.
#pragma once

#include <span>

#include "tessivar/kit_common.hpp"

namespace tessivar::kit {

// Parameter layouts as in the model routines:
//   Exp [A, B, T1]              A*exp(-x*T1) + B
//   ExpGauss [A, B, T1, T2]     A*exp(-T2*x^2 - x*T1) + B
//   T1 [A, T1, B]               A*exp(-x/T1) + B*b_lim
//   Rabi [A, B, T1, w, phi]     A*exp(-x/T1)*cos(2*pi*w*x + phi) + B
//   T2 [A, B, T1, T2, w, phi]   A*exp(-(x/T2)^2 - (x/T1)/2)*cos(2*pi*w*x + phi) + B
//   T2Envelope [A, B, T1, T2]   A*exp(-(x/T2)^2 - (x/T1)/2) + B
//   Cos [A, C, W, phi]          A*cos(2*pi*W*x + phi) + C
enum class CostModel { Exp, ExpGauss, T1, Rabi, T2, T2Envelope, Cos };

// Number of parameters of a model.
std::size_t cost_model_size(CostModel model);

// True where the fused kernels run (AVX2 + FMA); elsewhere fused_squared_cost must not be called.
bool fused_costs_available();

// sum((model(x, p) - y)^2); p holds cost_model_size(model) values, x and y have equal length and
// scratch at least as many elements.
double fused_squared_cost(CostModel model, const double* p, std::span<const double> x,
                          std::span<const double> y, double b_lim, double* scratch);

// The kit's scalar cost of a model: the fused kernel where available, else the model routine
// followed by the squared residuals. Checks the parameter count like the model routine.
ScalarCost model_cost(CostModel model, std::span<const double> x, std::span<const double> y,
                      double b_lim,
                      std::function<void(std::span<const double> p, std::span<const double> x,
                                         std::span<double> out)> fallback);

}  // namespace tessivar::kit
