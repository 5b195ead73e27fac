// TEMPORARY stand-ins until the shared kernels land on main; replaced by smoothing.hpp,
// polynomial.hpp's roots and covariance.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <span>
#include <vector>

#include <Eigen/Dense>

namespace tessivar::pending {

inline std::vector<double> gaussian_filter1d(std::span<const double> in, double sigma) {
    // The kernel reaches four sigma, rounded to whole samples: sigma 1 gives r = 4 and nine
    // weights.
    const long r = static_cast<long>(4.0 * sigma + 0.5);
    std::vector<double> w(2 * r + 1);
    double s = 0;
    for (long i = -r; i <= r; ++i) {
        w[i + r] = std::exp(-0.5 / (sigma * sigma) * double(i * i));
        s += w[i + r];
    }
    for (double& v : w) v /= s;
    const long n = static_cast<long>(in.size());
    // Mirrors the signal at its ends with the edge sample repeated. For n = 3 the period is 6:
    // index -1 wraps to 5 and reads in[0], index 3 reads in[2].
    auto at = [&](long i) {
        if (n == 1) return in[0];
        const long period = 2 * n;
        i %= period;
        // The remainder of a negative index is negative or zero in C++, so it is shifted into the
        // period.
        if (i < 0) i += period;
        return in[i < n ? i : period - 1 - i];
    };
    std::vector<double> out(in.size());
    for (long i = 0; i < n; ++i) {
        double t = in[i] * w[r];
        for (long j = 1; j <= r; ++j) t += (at(i - j) + at(i + j)) * w[r + j];
        out[i] = t;
    }
    return out;
}

inline std::vector<std::complex<double>> roots(std::span<const double> p) {
    std::size_t a = 0, b = p.size();
    while (a < b && p[a] == 0) ++a;
    while (b > a && p[b - 1] == 0) --b;
    // Each stripped trailing zero is a root at 0, added back at the end: 1, -3, 2, 0 gives the
    // roots 2 and 1 from the matrix, plus 0.
    const std::size_t trailing = p.size() - b;
    std::vector<std::complex<double>> out;
    const long N = static_cast<long>(b - a);
    if (N > 1) {
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(N - 1, N - 1);
        for (long i = 1; i < N - 1; ++i) A(i, i - 1) = 1;
        for (long j = 0; j < N - 1; ++j) A(0, j) = -p[a + 1 + j] / p[a];
        Eigen::EigenSolver<Eigen::MatrixXd> es(A, false);
        for (long i = 0; i < N - 1; ++i) out.push_back(es.eigenvalues()[i]);
    }
    out.insert(out.end(), trailing, 0.0);
    return out;
}

inline double corrcoef(std::span<const double> x, std::span<const double> y) {
    const double n = double(x.size());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) { mx += x[i]; my += y[i]; }
    mx /= n; my /= n;
    double sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    // Dividing by the roots one after the other keeps sxx * syy from overflowing or underflowing.
    const double c = sxy / std::sqrt(sxx) / std::sqrt(syy);
    // Rounding can push the ratio just past 1, hence the clamp; zero spread gives NaN, which is
    // returned as it is.
    return std::isnan(c) ? c : std::clamp(c, -1.0, 1.0);
}

}  // namespace tessivar::pending
