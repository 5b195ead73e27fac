#include "tessivar/interpolate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "tessivar/float_repr.hpp"

namespace tessivar {

namespace {

// Python's repr of a float, for the bounds messages.
std::string repr(double v) {
    std::string out;
    text::append_float_repr(out, v);
    return out;
}

// Tridiagonal solve with partial pivoting (LAPACK's gtsv scheme): the not-a-knot end rows
// are not diagonally dominant, so plain Thomas elimination is not safe.
// dl: sub-diagonal (n-1), d: diagonal (n), du: super-diagonal (n-1); b is overwritten.
void solve_tridiagonal(std::vector<double> dl, std::vector<double> d, std::vector<double> du,
                       std::vector<double>& b) {
    const std::size_t n = d.size();
    std::vector<double> du2(n > 2 ? n - 2 : 0, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (std::fabs(d[i]) >= std::fabs(dl[i])) {
            // no row interchange
            const double fact = dl[i] / d[i];
            d[i + 1] -= fact * du[i];
            b[i + 1] -= fact * b[i];
            dl[i] = 0.0;
        } else {
            // interchange rows i and i+1
            const double fact = d[i] / dl[i];
            d[i] = dl[i];
            const double temp = d[i + 1];
            d[i + 1] = du[i] - fact * temp;
            if (i + 2 < n) {
                dl[i] = du[i + 1];
                du[i + 1] = -fact * dl[i];
            }
            du[i] = temp;
            std::swap(b[i], b[i + 1]);
            b[i + 1] -= fact * b[i];
            if (i + 2 < n) du2[i] = dl[i];
        }
    }
    // back substitution with the second super-diagonal
    b[n - 1] /= d[n - 1];
    if (n > 1) b[n - 2] = (b[n - 2] - du[n - 2] * b[n - 1]) / d[n - 2];
    for (std::size_t ii = n >= 2 ? n - 2 : 0; ii-- > 0;)
        b[ii] = (b[ii] - du[ii] * b[ii + 1] - du2[ii] * b[ii + 2]) / d[ii];
}

}  // namespace

CubicInterpolator::CubicInterpolator(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    if (y.size() != n) throw std::invalid_argument("x and y arrays must be equal in length along interpolation axis.");
    if (n < 4) throw std::invalid_argument("x and y arrays must have at least 4 entries");

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        // NaN sorts last, as numpy's argsort
        if (std::isnan(x[i])) return false;
        if (std::isnan(x[j])) return true;
        return x[i] < x[j];
    });
    x_.resize(n);
    std::vector<double> ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        x_[i] = x[order[i]];
        ys[i] = y[order[i]];
    }

    bool nan_x = false, nan_y = false;
    for (std::size_t i = 0; i < n; ++i) {
        nan_x = nan_x || std::isnan(x_[i]);
        nan_y = nan_y || std::isnan(ys[i]);
    }
    if (nan_x) {
        // scipy fits a stand-in grid from nanmin to nanmax; it only fails when that grid collapses.
        std::size_t finite = 0;
        while (finite < n && !std::isnan(x_[finite])) ++finite;
        if (finite == 0) throw std::invalid_argument("`x` array is all-nan");
        if (x_[0] == x_[finite - 1]) throw std::invalid_argument("Expect x to not have duplicates");
        all_nan_ = true;
        return;
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (x_[i + 1] == x_[i]) throw std::invalid_argument("Expect x to not have duplicates");
    if (nan_y) {
        all_nan_ = true;
        return;
    }

    // Slopes s at the knots from the tridiagonal system of a C2 cubic with not-a-knot ends.
    const std::size_t m = n - 1;
    std::vector<double> dx(m), slope(m);
    for (std::size_t i = 0; i < m; ++i) {
        dx[i] = x_[i + 1] - x_[i];
        slope[i] = (ys[i + 1] - ys[i]) / dx[i];
    }
    std::vector<double> dl(n - 1), d(n), du(n - 1), b(n);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        d[i] = 2.0 * (dx[i - 1] + dx[i]);
        du[i] = dx[i - 1];
        dl[i - 1] = dx[i];
        b[i] = 3.0 * (dx[i] * slope[i - 1] + dx[i - 1] * slope[i]);
    }
    const double d0 = x_[2] - x_[0];
    d[0] = dx[1];
    du[0] = d0;
    b[0] = ((dx[0] + 2.0 * d0) * dx[1] * slope[0] + dx[0] * dx[0] * slope[1]) / d0;
    const double dn = x_[n - 1] - x_[n - 3];
    d[n - 1] = dx[m - 2];
    dl[n - 2] = dn;
    b[n - 1] = (dx[m - 1] * dx[m - 1] * slope[m - 2] + (2.0 * dn + dx[m - 1]) * dx[m - 2] * slope[m - 1]) / dn;
    solve_tridiagonal(dl, d, du, b);

    c0_.resize(m);
    c1_.resize(m);
    c2_.resize(m);
    c3_.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double t = (b[i] + b[i + 1] - 2.0 * slope[i]) / dx[i];
        c0_[i] = t / dx[i];
        c1_[i] = (slope[i] - b[i]) / dx[i] - t;
        c2_[i] = b[i];
        c3_[i] = ys[i];
    }
}

void CubicInterpolator::check_bounds(double xi) const {
    if (xi < x_.front())
        throw std::invalid_argument("A value (" + repr(xi) + ") in x_new is below the interpolation range's minimum value (" +
                                repr(x_.front()) + ").");
    if (xi > x_.back())
        throw std::invalid_argument("A value (" + repr(xi) + ") in x_new is above the interpolation range's maximum value (" +
                                repr(x_.back()) + ").");
}

double CubicInterpolator::eval(double xi) const {
    if (all_nan_ || std::isnan(xi)) return std::numeric_limits<double>::quiet_NaN();
    // interval i with x_[i] <= xi < x_[i+1]; the last interval is closed at the right end
    const auto it = std::upper_bound(x_.begin(), x_.end(), xi);
    std::size_t i = it == x_.begin() ? 0 : static_cast<std::size_t>(it - x_.begin()) - 1;
    if (i >= c0_.size()) i = c0_.size() - 1;
    const double s = xi - x_[i];
    return ((c0_[i] * s + c1_[i]) * s + c2_[i]) * s + c3_[i];
}

double CubicInterpolator::operator()(double xi) const {
    check_bounds(xi);
    return eval(xi);
}

std::vector<double> CubicInterpolator::operator()(std::span<const double> xi) const {
    // Like interp1d: the first offending value below the range is reported before any above it.
    for (double v : xi)
        if (v < x_.front()) check_bounds(v);
    for (double v : xi)
        if (v > x_.back()) check_bounds(v);
    std::vector<double> out(xi.size());
    for (std::size_t k = 0; k < xi.size(); ++k) out[k] = eval(xi[k]);
    return out;
}

}  // namespace tessivar
