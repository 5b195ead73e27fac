/*
 * Fits a model's parameters to data by least squares and estimates their covariance, following
 * scipy's curve_fit. The input is checked first, then a residual function wraps the model and goes
 * to one of two solvers: Levenberg-Marquardt for problems without bounds, or least_squares with
 * the trf method. Each solver branch leaves an unscaled covariance and a cost, which the common
 * end of the function turns into the reported covariance. Failure to converge is thrown as an
 * exception, not returned. A sinusoidal model is included.
 */
#include "tessivar/curve_fit.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <string>

#include "tessivar/least_squares.hpp"
#include "tessivar/levenberg_marquardt.hpp"
#include "tessivar/optimize_problems.hpp"

namespace tessivar {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool any_finite(const std::vector<double>& v) {
    for (double e : v)
        if (std::isfinite(e)) return true;
    return false;
}

void require_finite(std::span<const double> v) {
    for (double e : v)
        if (!std::isfinite(e)) throw std::invalid_argument("array must not contain infs or NaNs");
}

// leastsq's cov_x: (R^-1 R^-T) with the rows put back in parameter order; empty when a diagonal
// element of R is exactly zero (LAPACK's trtri refuses such an R).
std::vector<double> lm_covariance(const LmFactor& f, std::size_t n) {
    const auto N = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd R = Eigen::MatrixXd::Zero(N, N);
    // Only the upper triangle is copied; whatever f.r holds below the diagonal is not part of R.
    for (Eigen::Index i = 0; i < N; ++i)
        for (Eigen::Index j = i; j < N; ++j) R(i, j) = f.r[static_cast<std::size_t>(i * N + j)];
    for (Eigen::Index i = 0; i < N; ++i)
        if (R(i, i) == 0.0) return {};
    const Eigen::MatrixXd inv = R.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(N, N));
    Eigen::MatrixXd M(N, N);
    // perm[i] is the parameter that column i of the factor belongs to. With perm = (1, 0), row 0
    // of the inverse belongs to parameter 1 and goes to row 1 of M.
    for (Eigen::Index i = 0; i < N; ++i) M.row(f.perm[static_cast<std::size_t>(i)]) = inv.row(i);
    const Eigen::MatrixXd cov = M * M.transpose();
    std::vector<double> out(n * n);
    for (Eigen::Index i = 0; i < N; ++i)
        for (Eigen::Index j = 0; j < N; ++j) out[static_cast<std::size_t>(i * N + j)] = cov(i, j);
    return out;
}

// curve_fit's pseudo-inverse of J^T J from the SVD of J, small singular values dropped.
std::vector<double> svd_covariance(const std::vector<double>& jac, std::size_t m, std::size_t n) {
    const auto M = static_cast<Eigen::Index>(m), N = static_cast<Eigen::Index>(n);
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> J(
        jac.data(), M, N);
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(Eigen::MatrixXd(J), Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    const Eigen::MatrixXd& V = svd.matrixV();
    // Relative to the largest singular value, which Eigen puts first. An all-zero J gives
    // threshold 0, and the strict comparison below still drops its zero values, so nothing is
    // divided by zero.
    const double threshold =
        std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(m, n)) * (s.size() ? s(0) : 0.0);
    Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(N, N);
    // With J = U S V^T the pseudo-inverse of J^T J is the sum of v v^T / s^2. A dropped direction
    // adds nothing, so its variance comes out as zero rather than huge.
    for (Eigen::Index k = 0; k < s.size(); ++k)
        if (s(k) > threshold) cov += (V.col(k) / (s(k) * s(k))) * V.col(k).transpose();
    std::vector<double> out(n * n);
    for (Eigen::Index i = 0; i < N; ++i)
        for (Eigen::Index j = 0; j < N; ++j) out[static_cast<std::size_t>(i * N + j)] = cov(i, j);
    return out;
}

}  // namespace

CurveFitResult curve_fit(const CurveModel& f, std::span<const double> xdata,
                         std::span<const double> ydata, std::span<const double> p0,
                         const CurveFitOptions& options) {
    const std::size_t n = p0.size();
    const std::size_t m = ydata.size();
    // Bounds count only if at least one is finite; all-infinite bounds still select lm by default.
    const bool bounded = any_finite(options.lb) || any_finite(options.ub);
    std::string method = options.method.empty() ? (bounded ? "trf" : "lm") : options.method;
    if (method != "lm" && method != "trf")
        throw std::invalid_argument("method must be 'lm' or 'trf'");
    if (method == "lm" && bounded)
        throw std::invalid_argument(
            "Method 'lm' only works for unconstrained problems. Use 'trf' or 'dogbox' instead.");
    require_finite(ydata);
    require_finite(xdata);
    if (m == 0) throw std::invalid_argument("`ydata` must not be empty!");
    if (xdata.size() != m)
        throw std::invalid_argument("xdata and ydata must have the same length");

    // Model minus data: the model writes its predictions into out, and the data is then subtracted
    // in place. The captures are references, so this must not outlive the call.
    const ResidualFn residuals = [&](std::span<const double> p, std::span<double> out) {
        f(xdata, p, out);
        for (std::size_t i = 0; i < m; ++i) out[i] -= ydata[i];
    };

    CurveFitResult res;
    std::vector<double> cov;
    double cost = 0.0;
    if (method == "lm") {
        // A single data point with too many parameters passes here and is caught by the next
        // check, which differs only in its message.
        if (m != 1 && n > m)
            throw ParameterCountError("The number of func parameters=" + std::to_string(n) +
                                      " must not exceed the number of data points=" + std::to_string(m));
        if (n > m)
            throw ParameterCountError("Improper input: func input vector length N=" + std::to_string(n) +
                                      " must not exceed func output vector length M=" + std::to_string(m));
        if (n == 0) throw OptimalParametersNotFound("Optimal parameters not found: Improper input parameters.");
        LevenbergMarquardtOptions o;
        o.maxfev = options.maxfev;
        LmFactor factor;
        res.info = levenberg_marquardt(residuals, p0, m, o, &factor);
        if (!res.info.success) throw OptimalParametersNotFound("Optimal parameters not found: " + res.info.message);
        cov = lm_covariance(factor, n);
        std::vector<double> sq(res.info.fvec.size());
        for (std::size_t i = 0; i < sq.size(); ++i) sq[i] = res.info.fvec[i] * res.info.fvec[i];
        // The sum of squared residuals, the scale the covariance step below expects.
        cost = problems::numpy_sum(sq);
    } else {
        LeastSquaresOptions o;
        o.lb = options.lb;
        o.ub = options.ub;
        o.max_nfev = options.maxfev;
        o.loss = options.loss;
        o.f_scale = options.f_scale;
        res.info = least_squares(residuals, p0, m, o);
        if (!res.info.success) throw OptimalParametersNotFound("Optimal parameters not found: " + res.info.message);
        cov = svd_covariance(res.info.jac, m, n);
        // The least-squares cost carries a factor of one half; doubling it matches the scale of
        // the lm branch.
        cost = 2 * res.info.fun;
    }
    res.popt = res.info.x;

    // An empty covariance means that R was singular, and is treated like one containing NaN.
    bool has_nan = cov.empty();
    for (double c : cov) has_nan = has_nan || std::isnan(c);
    // The m > n test also protects the unsigned m - n below from zero and from wrapping around,
    // since trf may run with more parameters than points.
    res.pcov_estimated = !has_nan && m > n;
    if (res.pcov_estimated) {
        // Residual variance per degree of freedom: a cost of 1.4 with 10 points and 3 parameters
        // gives 0.2.
        const double s_sq = cost / static_cast<double>(m - n);
        for (double& c : cov) c *= s_sq;
        res.pcov = std::move(cov);
    } else {
        // No estimate is possible, so every entry is infinite; the fitted parameters are still
        // returned.
        res.pcov.assign(n * n, kInf);
    }
    return res;
}

// freq is an angular frequency, multiplied by x without a factor of 2*pi. out must have room for
// x.size() values.
void sine_curve(std::span<const double> x, std::span<const double> p, std::span<double> out) {
    if (p.size() != 4) throw std::invalid_argument("the sinusoid takes exactly 4 parameters");
    const double A = p[0], freq = p[1], phi = p[2], offset = p[3];
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = A * std::sin(freq * x[i] + phi) + offset;
}

}  // namespace tessivar
