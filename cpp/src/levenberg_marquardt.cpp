// Levenberg-Marquardt on Eigen's MINPACK port, driven like MINPACK's lmdif as scipy's leastsq and
// curve_fit(method="lm") drive it: forward differences that reuse the residuals at x, every
// difference evaluation counted against maxfev, MINPACK's info as status.
#include "tessivar/levenberg_marquardt.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/NonLinearOptimization>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace tessivar {

namespace {

struct Functor {
    using Scalar = double;
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };

    const ResidualFn& f;
    Eigen::Index n, m;
    double epsfcn;
    // The last point evaluated and its residuals: the Jacobian is always taken at the point the
    // solver just evaluated, so fdjac2 reuses them as MINPACK does.
    Eigen::VectorXd last_x, last_f;

    Eigen::Index inputs() const { return n; }
    Eigen::Index values() const { return m; }

    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) {
        fvec.resize(m);
        f(std::span<const double>(x.data(), static_cast<std::size_t>(n)),
          std::span<double>(fvec.data(), static_cast<std::size_t>(m)));
        last_x = x;
        last_f = fvec;
        return 0;
    }

    // fdjac2: h = sqrt(max(epsfcn, eps)) * |x_j|, or that factor alone when x_j is 0.
    int df(const Eigen::VectorXd& x_in, Eigen::MatrixXd& jac) {
        Eigen::VectorXd fx;
        int extra = 0;
        if (last_x.size() == x_in.size() && last_x == x_in) {
            fx = last_f;
        } else {
            (*this)(x_in, fx);
            extra = 1;
        }
        const double eps = std::sqrt(std::max(epsfcn, std::numeric_limits<double>::epsilon()));
        jac.resize(m, n);
        Eigen::VectorXd x = x_in, wa(m);
        for (Eigen::Index j = 0; j < n; ++j) {
            const double temp = x[j];
            double h = eps * std::abs(temp);
            if (h == 0.0) h = eps;
            x[j] = temp + h;
            f(std::span<const double>(x.data(), static_cast<std::size_t>(n)),
              std::span<double>(wa.data(), static_cast<std::size_t>(m)));
            x[j] = temp;
            jac.col(j) = (wa - fx) / h;
        }
        return static_cast<int>(n) + extra;
    }
};

std::string fmt6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// leastsq's texts for MINPACK's info.
std::string info_message(int info, const LevenbergMarquardtOptions& o, long maxfev) {
    switch (info) {
        case 0: return "Improper input parameters.";
        case 1:
            return "Both actual and predicted relative reductions in the sum of squares\n  are at most " +
                   fmt6(o.ftol);
        case 2: return "The relative error between two consecutive iterates is at most " + fmt6(o.xtol);
        case 3:
            return "Both actual and predicted relative reductions in the sum of squares\n  are at most " +
                   fmt6(o.ftol) +
                   " and the relative error between two consecutive iterates is at \n  most " + fmt6(o.xtol);
        case 4:
            return "The cosine of the angle between func(x) and any column of the\n  Jacobian is at most " +
                   fmt6(o.gtol) + " in absolute value";
        case 5: return "Number of calls to function has reached maxfev = " + std::to_string(maxfev) + ".";
        case 6:
            return "ftol=" + fmt6(o.ftol) +
                   " is too small, no further reduction in the sum of squares\n  is possible.";
        case 7:
            return "xtol=" + fmt6(o.xtol) +
                   " is too small, no further improvement in the approximate\n  solution is possible.";
        case 8:
            return "gtol=" + fmt6(o.gtol) +
                   " is too small, func(x) is orthogonal to the columns of\n  the Jacobian to machine precision.";
        default: return "Unknown error.";
    }
}

}  // namespace

OptimizeResult levenberg_marquardt(const ResidualFn& f, std::span<const double> x0, std::size_t m,
                                   const LevenbergMarquardtOptions& options, LmFactor* factor) {
    const auto n = static_cast<Eigen::Index>(x0.size());
    if (n == 0) throw std::invalid_argument("Improper input parameters.");
    if (static_cast<std::size_t>(n) > m)
        throw ParameterCountError("Improper input: func input vector length N=" + std::to_string(n) +
                                    " must not exceed func output vector length M=" + std::to_string(m));
    for (double v : x0)
        if (!std::isfinite(v)) throw std::invalid_argument("array must not contain infs or NaNs");
    if (options.ftol < 0 || options.xtol < 0 || options.gtol < 0 || options.maxfev < 0)
        throw std::invalid_argument("Improper input parameters.");

    const long maxfev = options.maxfev > 0 ? options.maxfev : 200 * (static_cast<long>(n) + 1);
    Functor functor{f, n, static_cast<Eigen::Index>(m), options.epsfcn, {}, {}};
    Eigen::LevenbergMarquardt<Functor> lm(functor);
    lm.parameters.ftol = options.ftol;
    lm.parameters.xtol = options.xtol;
    lm.parameters.gtol = options.gtol;
    lm.parameters.maxfev = maxfev;
    lm.parameters.epsfcn = options.epsfcn;
    lm.parameters.factor = 100.0;

    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(x0.data(), n);
    auto status = lm.minimizeInit(x);
    if (status == Eigen::LevenbergMarquardtSpace::ImproperInputParameters)
        throw std::invalid_argument("Improper input parameters.");
    if (!lm.fvec.allFinite())
        throw std::invalid_argument("Residuals are not finite in the initial point.");
    do {
        status = lm.minimizeOneStep(x);
    } while (status == Eigen::LevenbergMarquardtSpace::Running);

    const int info = static_cast<int>(status);
    OptimizeResult res;
    res.x.assign(x.data(), x.data() + n);
    res.fvec.assign(lm.fvec.data(), lm.fvec.data() + lm.fvec.size());
    res.fun = 0.5 * lm.fvec.squaredNorm();
    res.status = info;
    res.success = info >= 1 && info <= 4;
    res.message = info_message(info, options, maxfev);
    res.nfev = static_cast<long>(lm.nfev);
    res.njev = static_cast<long>(lm.njev);
    res.nit = static_cast<long>(lm.iter);
    if (factor) {
        factor->r.assign(static_cast<std::size_t>(n * n), 0.0);
        factor->perm.resize(static_cast<std::size_t>(n));
        if (lm.fjac.rows() >= n && lm.fjac.cols() == n) {
            for (Eigen::Index i = 0; i < n; ++i)
                for (Eigen::Index j = i; j < n; ++j)
                    factor->r[static_cast<std::size_t>(i * n + j)] = lm.fjac(i, j);
            for (Eigen::Index j = 0; j < n; ++j)
                factor->perm[static_cast<std::size_t>(j)] = static_cast<long>(lm.permutation.indices()[j]);
        } else {
            // No Jacobian was factorised: a zero R, which no covariance can be drawn from.
            for (Eigen::Index j = 0; j < n; ++j) factor->perm[static_cast<std::size_t>(j)] = static_cast<long>(j);
        }
    }
    return res;
}

}  // namespace tessivar
