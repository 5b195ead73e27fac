// Levenberg-Marquardt on Eigen's MINPACK port, driven like MINPACK's lmdif as scipy's leastsq and
// curve_fit(method="lm") drive it: forward differences that reuse the residuals at x, every
// difference evaluation counted against maxfev, MINPACK's info as status.
#include "tessivar/levenberg_marquardt.hpp"

#include "tessivar/cancel.hpp"

#include "avx2_clones.hpp"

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

// The callable that Eigen's solver drives: operator() gives residuals, df gives the Jacobian by
// forward differences. It remembers the last evaluation so that df need not repeat it.
struct Functor {
    using Scalar = double;
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };

    // A reference, so the caller's function must stay alive during the fit.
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
        // Eigen reads a negative return as a request to stop, so 0 means carry on.
        return 0;
    }

    // fdjac2: h = sqrt(max(epsfcn, eps)) * |x_j|, or that factor alone when x_j is 0.
    int df(const Eigen::VectorXd& x_in, Eigen::MatrixXd& jac) {
        Eigen::VectorXd fx;
        int extra = 0;
        // The sizes are compared first because last_x is empty before the first evaluation. The
        // match must be exact, since residuals from a merely close point would spoil the
        // differences.
        if (last_x.size() == x_in.size() && last_x == x_in) {
            fx = last_f;
        } else {
            (*this)(x_in, fx);
            extra = 1;
        }
        // With epsfcn = 0 the factor is about 1.49e-8, so a parameter of 200 is moved by about
        // 2.98e-6.
        const double eps = std::sqrt(std::max(epsfcn, std::numeric_limits<double>::epsilon()));
        jac.resize(m, n);
        Eigen::VectorXd x = x_in, wa(m);
        for (Eigen::Index j = 0; j < n; ++j) {
            const double temp = x[j];
            double h = eps * std::abs(temp);
            // Covers a zero parameter, whose relative step would vanish and lead to a division by
            // zero below.
            if (h == 0.0) h = eps;
            x[j] = temp + h;
            f(std::span<const double>(x.data(), static_cast<std::size_t>(n)),
              std::span<double>(wa.data(), static_cast<std::size_t>(m)));
            // The saved value is put back rather than subtracting h, which could leave a rounding
            // error in x for the later columns.
            x[j] = temp;
            jac.col(j) = (wa - fx) / h;
        }
        // Eigen adds a positive return to its evaluation count, which is how the n differences,
        // plus one when the residuals had to be recomputed, are charged against maxfev.
        return static_cast<int>(n) + extra;
    }
};

std::string fmt6(double v) {
    char buf[64];
    // Six decimals are printed, so a tolerance of 1.49e-8 appears as 0.000000. snprintf cuts off a
    // number too long for the buffer.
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
    // With more parameters than residuals the QR steps have no square R to work with, so the call
    // is refused with an error type of its own.
    if (static_cast<std::size_t>(n) > m)
        throw ParameterCountError("Improper input: func input vector length N=" + std::to_string(n) +
                                    " must not exceed func output vector length M=" + std::to_string(m));
    for (double v : x0)
        if (!std::isfinite(v)) throw std::invalid_argument("array must not contain infs or NaNs");
    if (options.ftol < 0 || options.xtol < 0 || options.gtol < 0 || options.maxfev < 0)
        throw std::invalid_argument("Improper input parameters.");

    // Zero selects the default of 200 * (n + 1), so four parameters get 1000 evaluations.
    const long maxfev = options.maxfev > 0 ? options.maxfev : 200 * (static_cast<long>(n) + 1);
    // The functor is a named local because the solver keeps a reference to it and updates its
    // stored point; it must outlive lm.
    Functor functor{f, n, static_cast<Eigen::Index>(m), options.epsfcn, {}, {}};
    Eigen::LevenbergMarquardt<Functor> lm(functor);
    lm.parameters.ftol = options.ftol;
    lm.parameters.xtol = options.xtol;
    lm.parameters.gtol = options.gtol;
    lm.parameters.maxfev = maxfev;
    lm.parameters.epsfcn = options.epsfcn;
    // The first step bound is this factor times the norm of the scaled start vector.
    lm.parameters.factor = 100.0;

    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(x0.data(), n);
    // Evaluates the residuals at the start, which fills lm.fvec for the check below and the
    // functor's memory for the first Jacobian.
    auto status = lm.minimizeInit(x);
    if (status == Eigen::LevenbergMarquardtSpace::ImproperInputParameters)
        throw std::invalid_argument("Improper input parameters.");
    if (!lm.fvec.allFinite())
        throw std::invalid_argument("Residuals are not finite in the initial point.");
    // The poll sits between steps, so a fit can be interrupted there but not within a step's own
    // trial loop.
    const CancelPoll cancelled;
    do {
        cancelled();
        status = lm.minimizeOneStep(x);
    } while (status == Eigen::LevenbergMarquardtSpace::Running);

    // Eigen numbers its status values like MINPACK's info from 0 to 8, so the cast is enough for
    // the message and the success test.
    const int info = static_cast<int>(status);
    OptimizeResult res;
    res.x.assign(x.data(), x.data() + n);
    res.fvec.assign(lm.fvec.data(), lm.fvec.data() + lm.fvec.size());
    res.fun = 0.5 * lm.fvec.squaredNorm();
    res.status = info;
    // Codes 1 to 4 are the convergence tests. Running out of evaluations (5) and tolerances too
    // small to go further (6 to 8) count as failure, though x and the residuals are still
    // returned.
    res.success = info >= 1 && info <= 4;
    res.message = info_message(info, options, maxfev);
    res.nfev = static_cast<long>(lm.nfev);
    res.njev = static_cast<long>(lm.njev);
    res.nit = static_cast<long>(lm.iter);
    // The factor is optional; a null pointer skips it.
    if (factor) {
        factor->r.assign(static_cast<std::size_t>(n * n), 0.0);
        factor->perm.resize(static_cast<std::size_t>(n));
        // The upper triangle of fjac holds R of the pivoted QR and is copied row by row, with
        // zeros below the diagonal. It comes from the last Jacobian factorised, since none is
        // taken after the final step.
        if (lm.fjac.rows() >= n && lm.fjac.cols() == n) {
            for (Eigen::Index i = 0; i < n; ++i)
                for (Eigen::Index j = i; j < n; ++j)
                    factor->r[static_cast<std::size_t>(i * n + j)] = lm.fjac(i, j);
            // Entry j names the parameter whose column was moved to position j, which is needed to
            // put anything computed from R back into parameter order.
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

// ---- four parameters, fixed-size factorisations ------------------------------------------------
// The steps of Eigen's MINPACK port (minimizeOneStep, lmpar2, qrsolv) with the parameter count
// fixed at compile time: R is 4x4 and the n-vectors live on the stack, so a step allocates nothing.

namespace tessivar {

namespace {

using Vec4 = Eigen::Matrix<double, 4, 1>;
using Mat4 = Eigen::Matrix<double, 4, 4>;
using Jac4 = Eigen::Matrix<double, Eigen::Dynamic, 4>;
using QR4 = Eigen::ColPivHouseholderQR<Jac4>;
using Perm4 = QR4::PermutationType;

// MINPACK qrsolv: solves (R; D) z = (Q^T b; 0) in the least-squares sense with Givens rotations.
void qrsolv4(Mat4& s, const Perm4& perm, const Vec4& diag, const Vec4& qtb, Vec4& x, Vec4& sdiag) {
    constexpr Eigen::Index n = 4;
    Vec4 wa = qtb;
    // x serves as storage for R's diagonal until the end, because the rotations overwrite the
    // diagonal of s.
    x = s.diagonal();
    // The rotations work on a copy of R in the lower triangle, so the strict upper triangle
    // survives. With the diagonal restored at the end, lmpar4 can pass the same s again with
    // another par.
    s.triangularView<Eigen::StrictlyLower>() = s.transpose();
    Eigen::JacobiRotation<double> givens;
    for (Eigen::Index j = 0; j < n; ++j) {
        const Eigen::Index l = perm.indices()[j];
        if (diag[l] == 0.) break;
        // sdiag holds the row of D being eliminated: one nonzero at position j, with fill-in
        // appearing to its right as the rotations proceed.
        sdiag.tail(n - j).setZero();
        sdiag[j] = diag[l];
        double qtbpj = 0.;
        for (Eigen::Index k = j; k < n; ++k) {
            // Each rotation combines row k of R with the current row so that the latter's entry k
            // becomes zero; the same rotation is applied to the right-hand side through wa[k] and
            // qtbpj.
            givens.makeGivens(-s(k, k), sdiag[k]);
            s(k, k) = givens.c() * s(k, k) + givens.s() * sdiag[k];
            const double temp = givens.c() * wa[k] + givens.s() * qtbpj;
            qtbpj = -givens.s() * wa[k] + givens.c() * qtbpj;
            wa[k] = temp;
            for (Eigen::Index i = k + 1; i < n; ++i) {
                const double t = givens.c() * s(i, k) + givens.s() * sdiag[i];
                sdiag[i] = -givens.s() * s(i, k) + givens.c() * sdiag[i];
                s(i, k) = t;
            }
        }
    }
    Eigen::Index nsing = 0;
    while (nsing < n && sdiag[nsing] != 0) ++nsing;
    wa.tail(n - nsing).setZero();
    // The rotated factor lies in the lower triangle, so its transpose is the upper triangular
    // system to solve.
    s.topLeftCorner(nsing, nsing).transpose().triangularView<Eigen::Upper>().solveInPlace(wa.head(nsing));
    // Hands the diagonal of the rotated factor to the caller, which needs it with the strict lower
    // triangle of s for its Newton correction. This has to happen before the next line restores
    // R's own diagonal.
    sdiag = s.diagonal();
    s.diagonal() = x;
    // The solution is in pivoted column order and is put back into parameter order here.
    for (Eigen::Index j = 0; j < n; ++j) x[perm.indices()[j]] = wa[j];
}

// MINPACK lmpar: the Levenberg-Marquardt parameter for the step bound delta, and the step x.
void lmpar4(const Mat4& r, const Perm4& perm, Eigen::Index rank, const Vec4& diag, const Vec4& qtb,
            double delta, double& par, Vec4& x) {
    constexpr Eigen::Index n = 4;
    const double dwarf = (std::numeric_limits<double>::min)();
    Vec4 wa1 = qtb, wa2;
    // Components beyond the rank are set to zero, giving a basic Gauss-Newton solution without
    // dividing by negligible pivots.
    wa1.tail(n - rank).setZero();
    r.topLeftCorner(rank, rank).triangularView<Eigen::Upper>().solveInPlace(wa1.head(rank));
    x = perm * wa1;

    int iter = 0;
    wa2 = diag.cwiseProduct(x);
    double dxnorm = wa2.blueNorm();
    double fp = dxnorm - delta;
    // A Gauss-Newton step up to ten percent longer than delta is accepted undamped: with delta =
    // 10, a length of 10.8 gives par = 0.
    if (fp <= 0.1 * delta) {
        par = 0;
        return;
    }
    double parl = 0.;
    // The Newton lower bound needs a solve with all of R, so it is computed at full rank;
    // otherwise the bound stays 0.
    if (rank == n) {
        wa1 = perm.inverse() * diag.cwiseProduct(wa2) / dxnorm;
        r.transpose().triangularView<Eigen::Lower>().solveInPlace(wa1);
        const double temp = wa1.blueNorm();
        parl = fp / delta / temp / temp;
    }
    // wa1 becomes the gradient R^T qtb divided by the scale of each column. Its norm over delta is
    // the upper bound for par.
    for (Eigen::Index j = 0; j < n; ++j)
        wa1[j] = r.col(j).head(j + 1).dot(qtb.head(j + 1)) / diag[perm.indices()(j)];
    const double gnorm = wa1.stableNorm();
    double paru = gnorm / delta;
    if (paru == 0.) paru = dwarf / (std::min)(delta, 0.1);
    // The incoming par is the one left by the previous call; it is used as the first guess after
    // being moved into the bracket.
    par = (std::max)(par, parl);
    par = (std::min)(par, paru);
    if (par == 0.) par = gnorm / dxnorm;

    // One copy serves all passes, because qrsolv4 restores the diagonal and upper triangle it
    // received.
    Mat4 s = r;
    while (true) {
        ++iter;
        // A zero par would switch the damping off, so a small positive value replaces it.
        if (par == 0.) par = (std::max)(dwarf, .001 * paru);
        wa1 = std::sqrt(par) * diag;
        Vec4 sdiag;
        qrsolv4(s, perm, wa1, qtb, x, sdiag);
        wa2 = diag.cwiseProduct(x);
        dxnorm = wa2.blueNorm();
        double temp = fp;
        fp = dxnorm - delta;
        // Stops when the step length is within ten percent of delta, when no positive lower bound
        // exists and the length is already too short and not growing, or after ten passes.
        if (std::abs(fp) <= 0.1 * delta || (parl == 0. && fp <= temp && temp < 0.) || iter == 10) break;
        wa1 = perm.inverse() * diag.cwiseProduct(wa2 / dxnorm);
        // Forward substitution with the factor that qrsolv4 left in sdiag and the strict lower
        // triangle of s; the norm of the result gives the slope for the Newton correction parc.
        for (Eigen::Index j = 0; j < n; ++j) {
            wa1[j] /= sdiag[j];
            temp = wa1[j];
            for (Eigen::Index i = j + 1; i < n; ++i) wa1[i] -= s(i, j) * temp;
        }
        temp = wa1.blueNorm();
        const double parc = fp / delta / temp / temp;
        // A step still too long means par is too small and raises the lower bound; one too short
        // lowers the upper bound. The new par is kept from falling below the lower bound.
        if (fp > 0.) parl = (std::max)(parl, par);
        if (fp < 0.) paru = (std::min)(paru, par);
        par = (std::max)(parl, par + parc);
    }
    if (iter == 0) par = 0.;
}

// Euclidean norm of a long vector: a plain sum of squares where it can neither overflow nor lose
// precision to underflow, Eigen's scaled blueNorm otherwise (MINPACK's enorm makes the same split).
template <class V>
__attribute__((always_inline)) inline double norm2(const V& v) {
    // Four separate sums let the compiler use vector registers without reordering floating-point
    // additions on its own; leftover elements go into the first sum.
    double acc[4] = {0, 0, 0, 0};
    const Eigen::Index n = v.size();
    Eigen::Index i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) acc[k] += v[i + k] * v[i + k];
    for (; i < n; ++i) acc[0] += v[i] * v[i];
    const double sq = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    // A zero, overflowed or NaN sum fails this test as well and goes to blueNorm.
    if (sq > 1e-280 && sq < 1e280) return std::sqrt(sq);
    return v.blueNorm();
}

// Eigen's ColPivHouseholderQR of an m x 4 matrix on plain columns: the same pivot choice, norm
// downdating, reflectors and rank threshold, with loops the compiler sees through, inlined into
// each variant of the minimiser's loop.
struct QrFactor4 {
    // A rank-revealing QR of the Jacobian. compute must run first; r, apply_qt and rank then read
    // its results, and r needs m >= 4.
    Eigen::Index m = 0;
    std::vector<double> a;  // column-major m x 4: R above the diagonal, reflectors below
    Vec4 tau = Vec4::Zero();
    Perm4 perm;
    // The number of leading columns before the first whose remaining norm is negligible; 4 means
    // none was found.
    Eigen::Index nonzero = 4;
    double maxpivot = 0;

    double* col(Eigen::Index j) { return a.data() + j * m; }
    const double* col(Eigen::Index j) const { return a.data() + j * m; }

    __attribute__((always_inline)) static double squared_norm(const double* v, Eigen::Index n) {
        double acc[4] = {0, 0, 0, 0};
        Eigen::Index i = 0;
        for (; i + 4 <= n; i += 4)
            for (int k = 0; k < 4; ++k) acc[k] += v[i + k] * v[i + k];
        for (; i < n; ++i) acc[0] += v[i] * v[i];
        return (acc[0] + acc[1]) + (acc[2] + acc[3]);
    }

    __attribute__((always_inline)) static double dot(const double* u, const double* v, Eigen::Index n) {
        double acc[4] = {0, 0, 0, 0};
        Eigen::Index i = 0;
        for (; i + 4 <= n; i += 4)
            for (int k = 0; k < 4; ++k) acc[k] += u[i + k] * v[i + k];
        for (; i < n; ++i) acc[0] += u[i] * v[i];
        return (acc[0] + acc[1]) + (acc[2] + acc[3]);
    }

    // Reflector k (essential part below the diagonal of column k, coefficient tau[k]) applied to
    // the rows k.. of a column v.
    __attribute__((always_inline)) void reflect(Eigen::Index k, double* v) const {
        if (tau[k] == 0) return;
        // The reflector's first component is 1 and is not stored, which is why v[k] is handled
        // apart from the rest.
        const double* e = col(k) + k + 1;
        const Eigen::Index n = m - k - 1;
        const double t = tau[k] * (dot(e, v + k + 1, n) + v[k]);
        v[k] -= t;
        for (Eigen::Index i = 0; i < n; ++i) v[k + 1 + i] -= t * e[i];
    }

    __attribute__((always_inline)) void compute(const Jac4& jac) {
        m = jac.rows();
        // Works on a copy, so the caller's Jacobian stays intact, and assign reuses the storage
        // once it is large enough.
        a.assign(jac.data(), jac.data() + 4 * m);
        perm.setIdentity();
        std::array<double, 4> updated{}, direct{};
        // updated holds cheaply corrected column norms used to pick pivots; direct holds the norm
        // last computed from the elements, against which the loss of accuracy is judged.
        for (int j = 0; j < 4; ++j) updated[j] = direct[j] = std::sqrt(squared_norm(col(j), m));
        const double eps = std::numeric_limits<double>::epsilon();
        const double biggest = *std::max_element(updated.begin(), updated.end());
        const double threshold_helper = (biggest * eps) * (biggest * eps) / static_cast<double>(m);
        const double downdate_threshold = std::sqrt(eps);
        nonzero = 4;
        maxpivot = 0;
        for (Eigen::Index k = 0; k < 4; ++k) {
            Eigen::Index b = k;
            for (Eigen::Index j = k + 1; j < 4; ++j)
                if (updated[j] > updated[b]) b = j;
            // Since the pivot is the largest remaining column, a negligible one means the rest are
            // negligible too. Only the first such k is recorded.
            if (nonzero == 4 && updated[b] * updated[b] < threshold_helper * static_cast<double>(m - k)) nonzero = k;
            if (b != k) {
                // Whole columns are swapped, including the rows of R already finished above k, and
                // the norms and the permutation must move with them.
                std::swap_ranges(col(k), col(k) + m, col(b));
                std::swap(updated[k], updated[b]);
                std::swap(direct[k], direct[b]);
                std::swap(perm.indices()[k], perm.indices()[b]);
            }
            // makeHouseholderInPlace on rows k.. of column k.
            double* c = col(k) + k;
            const Eigen::Index len = m - k;
            const double tail = len == 1 ? 0.0 : squared_norm(c + 1, len - 1);
            const double c0 = c[0];
            double beta;
            // Nothing is left to eliminate below the diagonal, so the reflector becomes the
            // identity with tau = 0, which also avoids dividing by zero.
            if (tail <= (std::numeric_limits<double>::min)()) {
                tau[k] = 0;
                beta = c0;
                std::fill(c + 1, c + len, 0.0);
            } else {
                beta = std::sqrt(c0 * c0 + tail);
                // beta gets the sign opposite to c0 so that c0 - beta cannot cancel. For the
                // column (3, 4), beta is -5, the stored element is 4/8 = 0.5 and tau is 1.6;
                // applying it gives (-5, 0).
                if (c0 >= 0) beta = -beta;
                // One division, then products: within an ulp of dividing each element.
                const double scale = 1.0 / (c0 - beta);
                for (Eigen::Index i = 1; i < len; ++i) c[i] *= scale;
                tau[k] = (beta - c0) / beta;
            }
            c[0] = beta;
            maxpivot = std::max(maxpivot, std::abs(beta));
            for (Eigen::Index j = k + 1; j < 4; ++j) {
                if (len == 1)
                    col(j)[k] *= 1.0 - tau[k];
                else
                    reflect(k, col(j));
            }
            for (Eigen::Index j = k + 1; j < 4; ++j) {
                // A column with no norm left needs no correction, and skipping it avoids a
                // division by zero.
                if (updated[j] == 0) continue;
                double t = std::abs(col(j)[k]) / updated[j];
                // Removes the finished row from the norm by Pythagoras: a norm of 5 with an entry
                // of 3 gives t = 1.6 * 0.4 = 0.64 and a new norm of 5 * 0.8 = 4. Rounding can push
                // t below zero, hence the clamp.
                t = (1 + t) * (1 - t);
                t = t < 0 ? 0 : t;
                const double t2 = t * (updated[j] / direct[j]) * (updated[j] / direct[j]);
                // When most of the norm has been removed since it was last computed directly, the
                // corrected value has lost too many digits and is recomputed from the remaining
                // rows.
                if (t2 <= downdate_threshold) {
                    direct[j] = std::sqrt(squared_norm(col(j) + k + 1, m - k - 1));
                    updated[j] = direct[j];
                } else {
                    updated[j] *= std::sqrt(t);
                }
            }
        }
    }

    Mat4 r() const {
        // Starts from zeros so that the reflectors stored below the diagonal do not appear in R.
        Mat4 out = Mat4::Zero();
        for (Eigen::Index j = 0; j < 4; ++j)
            for (Eigen::Index i = 0; i <= j; ++i) out(i, j) = col(j)[i];
        return out;
    }

    // Q^T v: the reflectors in their order.
    __attribute__((always_inline)) void apply_qt(Eigen::VectorXd& v) const {
        for (Eigen::Index k = 0; k < 4; ++k) {
            if (m - k == 1)
                v[k] *= 1.0 - tau[k];
            else
                reflect(k, v.data());
        }
    }

    Eigen::Index rank() const {
        // Pivots are judged relative to the largest: with maxpivot = 10 the limit is about
        // 8.9e-15. lmpar4 uses the count to decide how much of R it may solve with.
        const double threshold = std::abs(maxpivot) * std::numeric_limits<double>::epsilon() * 4.0;
        Eigen::Index out = 0;
        for (Eigen::Index i = 0; i < nonzero; ++i) out += std::abs(col(i)[i]) > threshold;
        return out;
    }
};

// The minimiser's state between steps, as Eigen's LevenbergMarquardt object keeps it.
struct Lm4 {
    // The function and the options are held by reference and must outlive this object.
    Residuals4& f;
    const Eigen::Index m;
    const LevenbergMarquardtOptions& o;
    long maxfev;
    // The wa vectors are scratch whose meaning changes within a step: wa2 holds column norms, then
    // the trial point, then the scaled x.
    Vec4 x, diag, qtf, wa1, wa2, wa3;
    Eigen::VectorXd fvec, wa4;
    Jac4 fjac;
    QrFactor4 qr;
    Mat4 r;
    // par carries over from one step to the next as lmpar4's first guess, and delta, xnorm and
    // fnorm describe the current x.
    double par = 0, delta = 0, xnorm = 0, fnorm = 0, temp = 0;
    long nfev = 0, iter = 1;

    Lm4(Residuals4& f, Eigen::Index m, const LevenbergMarquardtOptions& o, long maxfev)
        : f(f), m(m), o(o), maxfev(maxfev), fvec(m), wa4(m), fjac(m, 4) {}

    void evaluate(const Vec4& p, Eigen::VectorXd& out) {
        f.residuals({p[0], p[1], p[2], p[3]}, {out.data(), static_cast<std::size_t>(m)});
    }

    // fdjac2 at x, whose residuals are fvec.
    void jacobian() {
        const double eps = std::sqrt(std::max(o.epsfcn, std::numeric_limits<double>::epsilon()));
        const Residuals4::Point p{x[0], x[1], x[2], x[3]};
        for (int j = 0; j < 4; ++j) {
            double h = eps * std::abs(x[j]);
            if (h == 0.0) h = eps;
            f.difference(p, {fvec.data(), static_cast<std::size_t>(m)}, j, h,
                         {fjac.col(j).data(), static_cast<std::size_t>(m)});
        }
        // All four differences count towards maxfev, as in the general solver.
        nfev += 4;
    }

    // Inlined into each variant of the minimiser's loop.
    __attribute__((always_inline)) inline int step();
};

// One outer iteration: factorise the Jacobian at x, then try steps with a changing delta until one
// is accepted or a test ends the fit. fvec and fnorm must belong to x on entry.
inline int Lm4::step() {
    using Eigen::LevenbergMarquardtSpace::Status;
    jacobian();
    for (int j = 0; j < 4; ++j) wa2[j] = norm2(fjac.col(j));
    qr.compute(fjac);
    r = qr.r();
    const Perm4& perm = qr.perm;
    // The first step sets the scale from the column norms, with 1 for a zero column so that later
    // divisions work, and sets the first step bound; a start at the origin gets 100 instead of
    // zero.
    if (iter == 1) {
        for (int j = 0; j < 4; ++j) diag[j] = (wa2[j] == 0.) ? 1. : wa2[j];
        xnorm = diag.cwiseProduct(x).stableNorm();
        delta = 100.0 * xnorm;
        if (delta == 0.) delta = 100.0;
    }
    wa4 = fvec;
    qr.apply_qt(wa4);
    qtf = wa4.head<4>();

    double gnorm = 0.;
    // gnorm is the largest cosine between the residuals and a Jacobian column. With zero residuals
    // it stays 0, which passes the next test and ends the fit at an exact solution.
    if (fnorm != 0.)
        for (Eigen::Index j = 0; j < 4; ++j)
            if (wa2[perm.indices()[j]] != 0.)
                gnorm = (std::max)(gnorm, std::abs(r.col(j).head(j + 1).dot(qtf.head(j + 1) / fnorm) /
                                                   wa2[perm.indices()[j]]));
    if (gnorm <= o.gtol) return Status::CosinusTooSmall;
    // The scale can grow but not shrink. It must be updated before wa2 is reused for the trial
    // point.
    diag = diag.cwiseMax(wa2);

    double ratio = 0;
    do {
        lmpar4(r, perm, qr.rank(), diag, qtf, delta, par, wa1);
        // lmpar4 solves for a positive right-hand side, so the descent step is its negative.
        wa1 = -wa1;
        wa2 = x + wa1;
        const double pnorm = diag.cwiseProduct(wa1).stableNorm();
        // The initial bound is a rough guess, so it is cut to the length of the first step.
        if (iter == 1) delta = (std::min)(delta, pnorm);
        evaluate(wa2, wa4);
        ++nfev;
        const double fnorm1 = norm2(wa4);
        double actred = -1.;
        // The relative drop in the sum of squares: norms going from 2 to 1 give 1 - 0.25 = 0.75. A
        // trial norm at least ten times larger keeps the value -1, without squaring a huge
        // quotient.
        if (.1 * fnorm1 < fnorm) actred = 1. - Eigen::numext::abs2(fnorm1 / fnorm);
        // R times the permuted step has the same length as the Jacobian times the step, so the
        // predicted reduction needs no product over all m rows.
        wa3 = r.triangularView<Eigen::Upper>() * (perm.inverse() * wa1);
        const double temp1 = Eigen::numext::abs2(wa3.stableNorm() / fnorm);
        const double temp2 = Eigen::numext::abs2(std::sqrt(par) * pnorm / fnorm);
        const double prered = temp1 + temp2 / .5;
        const double dirder = -(temp1 + temp2);
        ratio = 0.;
        if (prered != 0.) ratio = actred / prered;
        // A poor step shrinks delta by a factor from 0.1 to 0.5, found from the slope and the
        // actual reduction when the cost rose: dirder = -0.5 and actred = -0.5 give about 0.33.
        // par is divided by the same factor so that it suits the smaller region.
        if (ratio <= .25) {
            if (actred >= 0.) temp = .5;
            if (actred < 0.) temp = .5 * dirder / (dirder + .5 * actred);
            if (.1 * fnorm1 >= fnorm || temp < .1) temp = .1;
            delta = temp * (std::min)(delta, pnorm / .1);
            par /= temp;
        } else if (!(par != 0. && ratio < .75)) {
            delta = pnorm / .5;
            par = .5 * par;
        }
        // Below this ratio the trial is discarded: x, fvec and fnorm stay as they are, and the
        // loop tries again with the smaller delta and the same factorisation.
        if (ratio >= 1e-4) {
            x = wa2;
            wa2 = diag.cwiseProduct(x);
            fvec = wa4;
            xnorm = wa2.stableNorm();
            fnorm = fnorm1;
            ++iter;
        }
        const double eps = std::numeric_limits<double>::epsilon();
        // The combined test comes before its two halves, otherwise code 3 could not be returned.
        if (std::abs(actred) <= o.ftol && prered <= o.ftol && .5 * ratio <= 1. && delta <= o.xtol * xnorm)
            return Status::RelativeErrorAndReductionTooSmall;
        if (std::abs(actred) <= o.ftol && prered <= o.ftol && .5 * ratio <= 1.)
            return Status::RelativeReductionTooSmall;
        if (delta <= o.xtol * xnorm) return Status::RelativeErrorTooSmall;
        // The budget is checked after a trial, so the four evaluations of a Jacobian can carry
        // nfev past maxfev.
        if (nfev >= maxfev) return Status::TooManyFunctionEvaluation;
        // The remaining tests repeat the earlier ones with machine epsilon and end a fit whose
        // tolerances ask for more than double precision can give.
        if (std::abs(actred) <= eps && prered <= eps && .5 * ratio <= 1.) return Status::FtolTooSmall;
        if (delta <= eps * xnorm) return Status::XtolTooSmall;
        if (gnorm <= eps) return Status::GtolTooSmall;
    } while (ratio < 1e-4);
    return Status::Running;
}

}  // namespace

// The shifted residuals are written straight into col and turned into quotients in place, so no
// buffer is needed. fp must hold the residuals at p.
void Residuals4::difference(const Point& p, std::span<const double> fp, int j, double h, std::span<double> col) {
    Point q = p;
    q[static_cast<std::size_t>(j)] += h;
    residuals(q, col);
    for (std::size_t i = 0; i < col.size(); ++i) col[i] = (col[i] - fp[i]) / h;
}

OptimizeResult levenberg_marquardt4(Residuals4& f, const Residuals4::Point& x0, std::size_t m,
                                    const LevenbergMarquardtOptions& options) {
    // The fixed-size code reads a 4x4 triangle from the factorised columns, so fewer than four
    // residuals must be refused before the state is built.
    if (m < 4)
        throw ParameterCountError("Improper input: func input vector length N=4 must not exceed func output "
                                  "vector length M=" + std::to_string(m));
    for (double v : x0)
        if (!std::isfinite(v)) throw std::invalid_argument("array must not contain infs or NaNs");
    if (options.ftol < 0 || options.xtol < 0 || options.gtol < 0 || options.maxfev < 0)
        throw std::invalid_argument("Improper input parameters.");
    // The general default 200 * (n + 1) with n = 4, that is 1000.
    const long maxfev = options.maxfev > 0 ? options.maxfev : 200 * 5;

    Lm4 lm(f, static_cast<Eigen::Index>(m), options, maxfev);
    lm.x = Vec4(x0[0], x0[1], x0[2], x0[3]);
    // step expects the residuals at x and their norm to be ready, so the start is evaluated and
    // counted here.
    lm.evaluate(lm.x, lm.fvec);
    lm.nfev = 1;
    if (!lm.fvec.allFinite()) throw std::invalid_argument("Residuals are not finite in the initial point.");
    lm.fnorm = norm2(lm.fvec);
    int info = 0;
    const CancelPoll cancelled;
    // The steps, with the factorisation inlined, in an AVX2 variant too.
    Lm4* const state = &lm;
    // The lambda captures by value, so pointers are used to let the steps change the local state
    // and status.
    int* const status = &info;
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        do {
            // Polled before each step, as in the general solver.
            cancelled();
            *status = state->step();
        } while (*status == Eigen::LevenbergMarquardtSpace::Running);
    });

    OptimizeResult res;
    res.x.assign(lm.x.data(), lm.x.data() + 4);
    res.fvec.assign(lm.fvec.data(), lm.fvec.data() + lm.fvec.size());
    res.fun = 0.5 * lm.fvec.squaredNorm();
    res.status = info;
    res.success = info >= 1 && info <= 4;
    res.message = info_message(info, options, maxfev);
    res.nfev = lm.nfev;
    res.nit = lm.iter;
    return res;
}

}  // namespace tessivar
