// T1 fitter: A*exp(-x/T1) + B*b_lim with paras [A, T1, B].
#pragma once

#include <span>
#include <vector>

#include "tessivar/kit_common.hpp"

namespace tessivar::kit {

struct T1Settings {
    double T1_limt = 100000.0;
    double b_lim = 0.0;
};

void t1_model(std::span<const double> x, std::span<const double> paras, double b_lim,
              std::span<double> out);
double t1_cost(std::span<const double> paras, std::span<const double> x,
               std::span<const double> y, double b_lim);
std::vector<double> guess_t1(std::span<const double> x, std::span<const double> y,
                             double T1_limt, Revision revision);
// Basin hopping, niter 50, box [0.95, 0, 0] .. [1.1, T1_limt, b_lim].
OptimizeResult fit_t1(std::span<const double> x, std::span<const double> y,
                      const T1Settings& settings, Revision revision);

// One fit per row of the row-major map s (rows x y.size()): guess on the normalised row, cost
// on the raw row.
std::vector<OptimizeResult> fit_t1_map(std::span<const double> y, std::span<const double> s,
                                       std::size_t rows, const T1Settings& settings,
                                       Revision revision);

}  // namespace tessivar::kit
