// Reductions and array helpers with NumPy's semantics (pairwise summation, ddof, linspace formula).
#pragma once

#include <span>
#include <vector>

namespace tessivar {

double sum(std::span<const double> x);   // numpy's pairwise summation
double mean(std::span<const double> x);  // NaN for an empty row, as numpy
double var(std::span<const double> x, int ddof = 0);
double std_dev(std::span<const double> x, int ddof = 0);
// NaN-propagating extrema and the index of the first extremum (the first NaN when there is
// one), as numpy's max/min/argmax/argmin; std::invalid_argument for an empty row.
double amax(std::span<const double> x);
double amin(std::span<const double> x);
std::size_t argmax(std::span<const double> x);
std::size_t argmin(std::span<const double> x);
std::vector<double> linspace(double start, double stop, std::size_t num, bool endpoint = true);
// (y - min(ref)) / (max(ref) - min(ref)) elementwise: y scaled by the range of ref, itself onto
// [0, 1] when ref is y; NaN everywhere for a flat ref (0/0). std::invalid_argument for an empty ref.
std::vector<double> minmax_scale(std::span<const double> y, std::span<const double> ref);
inline std::vector<double> minmax_scale(std::span<const double> y) { return minmax_scale(y, y); }
// Keeps NaN (numpy.clip semantics).
std::vector<double> clip(std::span<const double> x, double lo, double hi);
// 1 - SS_res/SS_tot; 0 for a flat row (all values equal) and when SS_tot <= min_ss_tot or is NaN.
double r_squared(std::span<const double> y, std::span<const double> y_fit, double min_ss_tot = 0.0);

}  // namespace tessivar
