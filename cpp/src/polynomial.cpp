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

namespace tessivar {

namespace {

// Scales rows and columns of a by powers of two until their norms are comparable (the
// balancing step LAPACK applies before its eigenvalue search); the eigenvalues are unchanged.
void balance(Eigen::MatrixXd& a) {
    constexpr double radix = 2.0, sqrdx = radix * radix;
    const Eigen::Index n = a.rows();
    for (bool done = false; !done;) {
        done = true;
        for (Eigen::Index i = 0; i < n; ++i) {
            double c = a.col(i).cwiseAbs().sum() - std::fabs(a(i, i));
            double r = a.row(i).cwiseAbs().sum() - std::fabs(a(i, i));
            if (c == 0 || r == 0) continue;
            const double s = c + r;
            double f = 1.0;
            for (double g = r / radix; c < g; c *= sqrdx) f *= radix;
            for (double g = r * radix; c > g; c /= sqrdx) f /= radix;
            if ((c + r) / f < 0.95 * s) {
                done = false;
                a.row(i) /= f;
                a.col(i) *= f;
            }
        }
    }
}

}  // namespace

std::vector<std::complex<double>> roots(std::span<const double> p) {
    std::size_t first = 0, last = p.size();
    while (first < last && p[first] == 0) ++first;
    while (last > first && p[last - 1] == 0) --last;
    if (first == last) return {};
    const std::size_t trailing = p.size() - last;
    const auto n = static_cast<Eigen::Index>(last - first) - 1;  // degree after stripping

    std::vector<std::complex<double>> out;
    out.reserve(static_cast<std::size_t>(n) + trailing);
    if (n > 0) {
        // companion matrix: first row -p[1:] / p[0], ones below the diagonal
        Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
        for (Eigen::Index j = 0; j < n; ++j) a(0, j) = -p[first + 1 + static_cast<std::size_t>(j)] / p[first];
        for (Eigen::Index i = 1; i < n; ++i) a(i, i - 1) = 1.0;
        if (!a.allFinite()) throw LinAlgError("Array must not contain infs or NaNs");
        balance(a);
        Eigen::EigenSolver<Eigen::MatrixXd> solver(a, false);
        if (solver.info() != Eigen::Success) throw LinAlgError("Eigenvalues did not converge");
        for (Eigen::Index i = 0; i < n; ++i) out.push_back(solver.eigenvalues()(i));
    }
    out.insert(out.end(), trailing, std::complex<double>(0.0, 0.0));
    return out;
}

}  // namespace tessivar
