/*
 * Covariance and correlation matrices with numpy's conventions, plus a matrix inverse. Samples
 * come as a row-major block with one variable per row; the correlations are computed from the
 * covariance with ddof 1, and the two-vector overloads stack x and y into a two-row block first.
 * The inverse stands apart from these and uses LU factorisation with row pivoting, throwing
 * LinAlgError for input that is not square or has an exactly zero pivot.
 */
#include "tessivar/covariance.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tessivar/stats.hpp"

namespace tessivar {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Dividing by the standard deviations one side after the other, then clipping (NaN stays).
double correlation(const Eigen::MatrixXd& c, Eigen::Index i, Eigen::Index j) {
    const double r = c(i, j) / std::sqrt(c(i, i)) / std::sqrt(c(j, j));
    return std::isnan(r) ? r : std::clamp(r, -1.0, 1.0);
}

}  // namespace

Eigen::MatrixXd cov(std::span<const double> m, std::size_t rows, std::size_t cols, int ddof) {
    if (rows * cols != m.size()) throw std::invalid_argument("shape does not match the number of samples");
    const auto r = static_cast<Eigen::Index>(rows), c = static_cast<Eigen::Index>(cols);
    if (r == 0) return Eigen::MatrixXd(0, 0);
    // A copy, because the rows are centred in place and the caller's samples must stay unchanged.
    RowMajor x = Eigen::Map<const RowMajor>(m.data(), r, c);
    for (Eigen::Index i = 0; i < r; ++i) x.row(i).array() -= mean(m.subspan(static_cast<std::size_t>(i) * cols, cols));
    // Subtracted as signed numbers, so ddof may exceed cols. One column with ddof 1 gives 0, and
    // the centred value 0 times an infinite scale becomes NaN.
    double fact = static_cast<double>(c - ddof);
    if (fact <= 0) fact = 0.0;  // numpy warns and lets 1/0 make the result infinite or NaN
    // one dot product per pair of variables, mirrored, so the matrix is exactly symmetric
    Eigen::MatrixXd out(r, r);
    const double scale = 1.0 / fact;
    for (Eigen::Index i = 0; i < r; ++i)
        for (Eigen::Index j = 0; j <= i; ++j) out(i, j) = out(j, i) = x.row(i).dot(x.row(j)) * scale;
    return out;
}

Eigen::Matrix2d cov(std::span<const double> x, std::span<const double> y, int ddof) {
    if (x.size() != y.size())
        throw std::invalid_argument(
            "all the input array dimensions except for the concatenation axis must match exactly");
    std::vector<double> both(x.begin(), x.end());
    both.insert(both.end(), y.begin(), y.end());
    return cov(both, 2, x.size(), ddof);
}

Eigen::MatrixXd corrcoef(std::span<const double> m, std::size_t rows, std::size_t cols) {
    const Eigen::MatrixXd c = cov(m, rows, cols, 1);
    // A 1 x 1 result: 1 for a nonzero finite variance, NaN for a zero one.
    if (rows == 1) return c.array() / c.array();  // numpy's scalar case: c / c
    Eigen::MatrixXd out(c.rows(), c.cols());
    for (Eigen::Index i = 0; i < c.rows(); ++i)
        for (Eigen::Index j = 0; j < c.cols(); ++j) out(i, j) = correlation(c, i, j);
    return out;
}

double corrcoef(std::span<const double> x, std::span<const double> y) {
    return correlation(cov(x, y, 1), 0, 1);
}

Eigen::MatrixXd inv(const Eigen::Ref<const Eigen::MatrixXd>& a) {
    if (a.rows() != a.cols()) throw LinAlgError("Last 2 dimensions of the array must be square");
    const Eigen::Index n = a.rows();
    Eigen::MatrixXd lu = a;
    // perm(i) is the original row now at position i; it must follow each row swap in lu.
    Eigen::VectorXi perm = Eigen::VectorXi::LinSpaced(n, 0, static_cast<int>(n) - 1);
    for (Eigen::Index k = 0; k < n; ++k) {
        // first largest magnitude, as BLAS idamax; an exactly zero pivot is LAPACK's info > 0
        Eigen::Index p = k;
        for (Eigen::Index i = k + 1; i < n; ++i)
            if (std::fabs(lu(i, k)) > std::fabs(lu(p, k))) p = i;
        if (lu(p, k) == 0.0) throw LinAlgError("Singular matrix");
        if (p != k) {
            lu.row(k).swap(lu.row(p));
            std::swap(perm(k), perm(p));
        }
        // The multiplier replaces the entry it eliminates, so lu ends up with L below the diagonal
        // (its unit diagonal is implied) and U on and above it.
        for (Eigen::Index i = k + 1; i < n; ++i) {
            lu(i, k) /= lu(k, k);
            lu.row(i).tail(n - k - 1) -= lu(i, k) * lu.row(k).tail(n - k - 1);
        }
    }
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(n, n);
    // The identity with its rows permuted like those of lu: perm = (1, 0) puts ones at (0, 1) and
    // (1, 0). Solving with L first and then U turns it into the inverse in place.
    for (Eigen::Index i = 0; i < n; ++i) rhs(i, perm(i)) = 1.0;
    lu.triangularView<Eigen::UnitLower>().solveInPlace(rhs);
    lu.triangularView<Eigen::Upper>().solveInPlace(rhs);
    return rhs;
}

}  // namespace tessivar
