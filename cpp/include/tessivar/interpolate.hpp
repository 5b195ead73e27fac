// Cubic interpolation with the semantics of scipy.interpolate.interp1d(kind="cubic").
#pragma once

#include <span>
#include <vector>

namespace tessivar {

// Not-a-knot cubic spline through (x, y); x is sorted internally (stable), duplicates rejected,
// n >= 4 (std::invalid_argument otherwise). A NaN anywhere in x or y makes every value NaN.
// Evaluation outside [min x, max x] throws std::invalid_argument (interp1d's bounds_error);
// a NaN abscissa evaluates to NaN.
class CubicInterpolator {
public:
    CubicInterpolator(std::span<const double> x, std::span<const double> y);
    double operator()(double xi) const;
    std::vector<double> operator()(std::span<const double> xi) const;

private:
    double eval(double xi) const;
    void check_bounds(double xi) const;

    std::vector<double> x_, c0_, c1_, c2_, c3_;
    bool all_nan_ = false;
};

}  // namespace tessivar
