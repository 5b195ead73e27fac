// Covariance, correlation and matrix inverse with NumPy's semantics (numpy.cov, numpy.corrcoef,
// numpy.linalg.inv).
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <span>

#include "tessivar/linalg_error.hpp"

namespace tessivar {

// numpy.cov of a row-major (rows x cols) array, each row one variable and each column one
// observation: deviations from the row means (numpy's pairwise mean), products summed and
// multiplied by 1 / (cols - ddof). With cols - ddof <= 0 the factor is 1/0, so the result is
// NaN or infinite as in NumPy (which also warns "Degrees of freedom <= 0 for slice").
Eigen::MatrixXd cov(std::span<const double> m, std::size_t rows, std::size_t cols, int ddof = 1);
// Two series as the two variables: numpy.cov(x, y). Throws std::invalid_argument for unequal lengths.
Eigen::Matrix2d cov(std::span<const double> x, std::span<const double> y, int ddof = 1);

// numpy.corrcoef: the covariance divided by the standard deviations of both variables, clipped
// to [-1, 1]; NaN for a constant variable.
Eigen::MatrixXd corrcoef(std::span<const double> m, std::size_t rows, std::size_t cols);
// Off-diagonal element of numpy.corrcoef(x, y): the Pearson correlation of two series.
double corrcoef(std::span<const double> x, std::span<const double> y);

// numpy.linalg.inv through an LU factorisation with partial pivoting, as LAPACK's gesv: an
// exactly zero pivot throws LinAlgError("Singular matrix"); NaN entries give NaN without error.
// Throws std::invalid_argument for a non-square matrix.
Eigen::MatrixXd inv(const Eigen::Ref<const Eigen::MatrixXd>& a);

}  // namespace tessivar
