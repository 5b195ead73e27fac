#include "tessivar/polynomial.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace tessivar {

PolyfitResult polyfit(std::span<const double> x, std::span<const double> y, int deg) {
    if (deg < 0) throw std::invalid_argument("expected deg >= 0");
    if (x.empty()) throw std::invalid_argument("expected non-empty vector for x");
    if (x.size() != y.size()) throw std::invalid_argument("expected x and y to have same length");
    const Eigen::Index n = static_cast<Eigen::Index>(x.size());
    const Eigen::Index order = deg + 1;
    const double rcond = static_cast<double>(x.size()) * std::numeric_limits<double>::epsilon();

    // Vandermonde with decreasing powers, each power by repeated multiplication.
    Eigen::MatrixXd lhs(n, order);
    for (Eigen::Index i = 0; i < n; ++i) {
        double p = 1.0;
        lhs(i, order - 1) = 1.0;
        for (Eigen::Index j = order - 2; j >= 0; --j) {
            p = j == order - 2 ? x[static_cast<std::size_t>(i)] : p * x[static_cast<std::size_t>(i)];
            lhs(i, j) = p;
        }
    }
    // Scale every column to unit norm (row-by-row accumulation, as a reduction over axis 0).
    Eigen::VectorXd scale = Eigen::VectorXd::Zero(order);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < order; ++j) scale(j) += lhs(i, j) * lhs(i, j);
    for (Eigen::Index j = 0; j < order; ++j) scale(j) = std::sqrt(scale(j));
    for (Eigen::Index j = 0; j < order; ++j) lhs.col(j) /= scale(j);
    if (!lhs.allFinite()) throw LinAlgError("SVD did not converge in Linear Least Squares");

    const Eigen::Map<const Eigen::VectorXd> rhs(y.data(), n);
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(lhs, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    // Singular values at or below rcond * largest count as zero (minimum-norm solution).
    const double cutoff = s.size() > 0 ? rcond * s(0) : 0.0;
    long rank = 0;
    Eigen::VectorXd uty = svd.matrixU().transpose() * rhs;
    for (Eigen::Index k = 0; k < s.size(); ++k) {
        if (s(k) > cutoff) {
            uty(k) /= s(k);
            ++rank;
        } else {
            uty(k) = 0.0;
        }
    }
    const Eigen::VectorXd c = svd.matrixV() * uty;
    // LAPACK's least squares gives NaN for every coefficient once the right-hand side holds an
    // infinity (its scaling step refuses it); inf - inf would leave a mix of inf and NaN here.
    const bool rhs_finite = rhs.allFinite();

    PolyfitResult out;
    out.coefficients.resize(static_cast<std::size_t>(order));
    for (Eigen::Index j = 0; j < order; ++j) out.coefficients[static_cast<std::size_t>(j)] =
            rhs_finite ? c(j) / scale(j) : std::numeric_limits<double>::quiet_NaN();
    out.rank = rank;
    out.rank_deficient = rank != order;
    return out;
}

double polyval(std::span<const double> p, double x) {
    double y = 0.0;
    for (double c : p) y = y * x + c;
    return y;
}

std::vector<double> polyval(std::span<const double> p, std::span<const double> x) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = polyval(p, x[i]);
    return out;
}

}  // namespace tessivar
