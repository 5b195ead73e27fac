// Cubic interpolation with the semantics of scipy.interpolate.interp1d(kind="cubic").
#pragma once

#include <span>
#include <vector>

namespace tessivar {

// Not-a-knot cubic spline through (x, y); x is sorted internally, duplicates rejected, n >= 4.
class CubicInterpolator {
public:
    CubicInterpolator(std::span<const double> x, std::span<const double> y);
    double operator()(double xi) const;
    std::vector<double> operator()(std::span<const double> xi) const;

private:
    std::vector<double> x_, c0_, c1_, c2_, c3_;
};

}  // namespace tessivar
