// Trust-region reflective least squares, step for step as scipy.optimize.least_squares(method="trf")
// with jac="2-point", x_scale=1 and tr_solver="exact".
#include "tessivar/least_squares.hpp"

#include "tessivar/cancel.hpp"
#include "tessivar/stats.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessivar {

namespace {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
using IVec = Eigen::VectorXi;

// Machine epsilon sets the difference step, the floor in the robust scaling, the rank cut-off of
// the singular values and the value that at least one tolerance must reach. kInf stands for a
// bound that is absent.
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

double norm(const Vec& v) { return std::sqrt(v.dot(v)); }

double norm_inf(const Vec& v) {
    double r = 0;
    for (double e : v) {
        // A NaN is returned at once because std::max(r, NaN) keeps r, which would hide the bad
        // entry from the caller.
        if (std::isnan(e)) return e;
        r = std::max(r, std::abs(e));
    }
    return r;
}

bool all_finite(const Vec& v) { return v.allFinite(); }

// Residuals with the evaluation counted by the caller.
struct Residuals {
    // Held by reference, so the caller's function must outlive this object and the solver that
    // contains it.
    const ResidualFn& f;
    std::size_t m;
    Vec operator()(const Vec& x) const {
        Vec out(static_cast<Eigen::Index>(m));
        into(x, out);
        return out;
    }
    void into(const Vec& x, Vec& out) const {
        // The resize does nothing when out already has m entries, so a vector reused between trial
        // points is not allocated again.
        out.resize(static_cast<Eigen::Index>(m));
        f(std::span<const double>(x.data(), static_cast<std::size_t>(x.size())),
          std::span<double>(out.data(), m));
    }
};

// Huber loss at scale f_scale: rho rows 0..2 are rho, rho', rho''.
struct Huber {
    double f_scale;
    double cost(const Vec& f) const {
        std::vector<double> rho0(static_cast<std::size_t>(f.size()));
        for (Eigen::Index i = 0; i < f.size(); ++i) {
            const double t = f[i] / f_scale;
            const double z = t * t;
            // Both branches give 1 at z = 1, so the loss is continuous there. With f = 3 and
            // f_scale = 1, z is 9 and rho is 2*3 - 1 = 5, so the residual adds 2.5 to the cost
            // where plain squares would add 4.5.
            rho0[static_cast<std::size_t>(i)] = z <= 1 ? z : 2 * std::sqrt(z) - 1;
        }
        return 0.5 * (f_scale * f_scale) * sum(rho0);
    }
    Mat rho(const Vec& f) const {
        Mat r(3, f.size());
        const double fs2 = f_scale * f_scale;
        for (Eigen::Index i = 0; i < f.size(); ++i) {
            const double t = f[i] / f_scale;
            const double z = t * t;
            if (z <= 1) {
                r(0, i) = z;
                r(1, i) = 1;
                r(2, i) = 0;
            } else {
                r(0, i) = 2 * std::sqrt(z) - 1;
                r(1, i) = std::pow(z, -0.5);
                r(2, i) = -0.5 * std::pow(z, -1.5);
            }
            // Rows 0 and 2 are rescaled so that the derivatives are taken with respect to f^2
            // instead of z = f^2 / f_scale^2. The first derivative needs no factor because the two
            // scalings cancel in it.
            r(0, i) *= fs2;
            r(2, i) /= fs2;
        }
        return r;
    }
    // numpy.sum order: pairwise with eight accumulators.
    static double sum(const std::vector<double>& v);
};

double Huber::sum(const std::vector<double>& v) { return tessivar::sum(v); }

// Scales J and f so that the Gauss-Newton model matches the robust cost to second order.
void scale_for_robust_loss(Mat& J, Vec& f, const Mat& rho) {
    for (Eigen::Index i = 0; i < f.size(); ++i) {
        double s = rho(1, i) + 2 * rho(2, i) * (f[i] * f[i]);
        // For a Huber residual with z > 1 the two terms cancel: f = 3 with f_scale = 1 gives 1/3 -
        // 2*(1/54)*9 = 0. Rounding could even make the sum negative, so the floor keeps the square
        // root real and the division below finite.
        if (s < kEps) s = kEps;
        s = std::sqrt(s);
        // The residual is divided by s and its Jacobian row multiplied by s, so s drops out of J^T
        // f and the product stays the gradient of the robust cost, rho' * f * J summed over the
        // rows. Both must therefore be changed together.
        f[i] *= rho(1, i) / s;
        J.row(i) *= s;
    }
}

// Forward differences with SciPy's step: sqrt(eps)*sign(x)*max(1,|x|), turned back or shortened
// where it would leave the bounds.
Mat jac_2point(const Residuals& fun, const Vec& x0, const Vec& f0, const Vec& lb, const Vec& ub,
               bool bounded) {
    const Eigen::Index n = x0.size();
    const double rstep = std::sqrt(kEps);
    Vec h(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Zero counts as positive, so the step is nonzero at x = 0. For x = -3 the step is about
        // -1.49e-8 * 3 = -4.47e-8, away from zero.
        const double sign = x0[i] >= 0 ? 1.0 : -1.0;
        h[i] = rstep * sign * std::max(1.0, std::abs(x0[i]));
    }
    if (bounded) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const double lower = x0[i] - lb[i], upper = ub[i] - x0[i];
            const double xs = x0[i] + h[i];
            const bool violated = xs < lb[i] || xs > ub[i];
            // A step fits when the wider side of the interval can hold it. If it fits but crosses
            // a bound, turning it round lands inside: x = 1 in [0, 1] gets a backward step. If
            // neither side can hold it, the step goes exactly to the farther bound.
            const bool fitting = std::abs(h[i]) <= std::max(lower, upper);
            if (violated && fitting) h[i] = -h[i];
            else if (!fitting) h[i] = upper >= lower ? upper : -lower;
        }
    }
    Mat J(f0.size(), n);
    Vec x1 = x0;
    Vec f1(f0.size());
    for (Eigen::Index i = 0; i < n; ++i) {
        x1[i] = x0[i] + h[i];
        // The divisor is the difference of the two stored points, not h, because rounding in x0 +
        // h changes the step that is really taken.
        const double dx = x1[i] - x0[i];
        // These evaluations are not added to nfev_, so the budget max_nfev covers the start and
        // the trial points but not the Jacobians.
        fun.into(x1, f1);
        J.col(i) = (f1 - f0) / dx;
        // Restoring the coordinate keeps the next column a difference in one parameter alone.
        x1[i] = x0[i];
    }
    return J;
}

// find_active_constraints: -1 at an active lower bound, +1 at an active upper bound.
IVec active_constraints(const Vec& x, const Vec& lb, const Vec& ub, double rtol) {
    IVec active = IVec::Zero(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        // With a zero tolerance a coordinate is active when it lies on or beyond its bound. This
        // is the form used for trial points.
        if (rtol == 0) {
            if (x[i] <= lb[i]) active[i] = -1;
            if (x[i] >= ub[i]) active[i] = 1;
            continue;
        }
        const double ld = x[i] - lb[i], ud = ub[i] - x[i];
        const double lt = rtol * std::max(1.0, std::abs(lb[i]));
        const double ut = rtol * std::max(1.0, std::abs(ub[i]));
        // The distance must be within the tolerance and no greater than the distance to the other
        // bound, so the nearer bound is chosen in a narrow interval. On a tie the next test
        // overwrites this one and the upper bound wins.
        if (std::isfinite(lb[i]) && ld <= std::min(ud, lt)) active[i] = -1;
        if (std::isfinite(ub[i]) && ud <= std::min(ld, ut)) active[i] = 1;
    }
    return active;
}

// Moves coordinates at a bound into the interior. The scaling depends on this: clip_scaling_vector
// yields the distance to a bound, start divides by its root, and a zero distance would break that
// division.
Vec make_strictly_feasible(const Vec& x, const Vec& lb, const Vec& ub, double rstep) {
    Vec out = x;
    const IVec active = active_constraints(x, lb, ub, rstep);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        // With rstep = 0 the coordinate goes to the neighbouring double, which also brings back a
        // trial point that rounding carried past the bound. With rstep = 1e-10 and lb = 0 it goes
        // to 1e-10.
        if (active[i] == -1)
            out[i] = rstep == 0 ? std::nextafter(lb[i], ub[i]) : lb[i] + rstep * std::max(1.0, std::abs(lb[i]));
        else if (active[i] == 1)
            out[i] = rstep == 0 ? std::nextafter(ub[i], lb[i]) : ub[i] - rstep * std::max(1.0, std::abs(ub[i]));
        // In a very narrow interval the push can pass the opposite bound, and the midpoint is
        // taken instead: for [0, 5e-11] and x = 0, the pushed value 1e-10 is too large and 2.5e-11
        // results.
        if (out[i] < lb[i] || out[i] > ub[i]) out[i] = 0.5 * (lb[i] + ub[i]);
    }
    return out;
}

bool in_bounds(const Vec& x, const Vec& lb, const Vec& ub) {
    // The comparison is written as a negated conjunction so that a NaN in x or in a bound counts
    // as out of bounds.
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (!(x[i] >= lb[i] && x[i] <= ub[i])) return false;
    return true;
}

// Smallest step along s to a bound, and which coordinates hit it (with the sign of s).
double step_size_to_bound(const Vec& x, const Vec& s, const Vec& lb, const Vec& ub, IVec* hits) {
    Vec steps = Vec::Constant(x.size(), kInf);
    // For x inside the bounds, the larger of the two quotients belongs to the bound that s points
    // at. With x = 1 in [0, 3] and s = -2 they are 0.5 and -1, so the step is 0.5. Coordinates
    // that do not move keep infinity.
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (s[i] != 0) steps[i] = std::max((lb[i] - x[i]) / s[i], (ub[i] - x[i]) / s[i]);
    double min_step = steps.size() ? steps[0] : kInf;
    for (Eigen::Index i = 0; i < steps.size(); ++i) {
        // A NaN is passed on explicitly, since std::min would drop it and report a plausible step.
        if (std::isnan(steps[i])) { min_step = steps[i]; break; }
        min_step = std::min(min_step, steps[i]);
    }
    if (hits) {
        hits->setZero(x.size());
        // Exact equality is sound here because min_step is a copy of one of the entries. Several
        // coordinates can tie, as at a corner, and all of them are marked.
        for (Eigen::Index i = 0; i < x.size(); ++i)
            if (steps[i] == min_step) (*hits)[i] = s[i] > 0 ? 1 : (s[i] < 0 ? -1 : 0);
    }
    return min_step;
}

// Larger root t of ||x + t s|| = Delta.
double intersect_trust_region_upper(const Vec& x, const Vec& s, double Delta) {
    const double a = s.dot(s);
    if (a == 0) throw std::runtime_error("`s` is zero.");
    const double b = x.dot(s);
    const double c = x.dot(x) - Delta * Delta;
    // The start must lie in the region: then c <= 0, the roots have opposite signs or one is zero,
    // and the larger root is the forward crossing.
    if (c > 0) throw std::runtime_error("`x` is not within the trust region.");
    const double d = std::sqrt(b * b - a * c);
    // Adding d with the sign of b avoids subtracting nearly equal numbers; the other root follows
    // from the product of the roots, c / a. With x = 0.5, s = 1 and Delta = 1, q is -1.5, the
    // roots are -1.5 and 0.5, and 0.5 is returned.
    const double q = -(b + std::copysign(d, b));
    const double t1 = q / a, t2 = c / q;
    return t1 < t2 ? t2 : t1;
}

// Value of the local model 0.5*||J s||^2 + 0.5*s^T diag s + g^T s relative to s = 0, so a negative
// result means a predicted decrease. A null diag leaves out the middle term, as in the unbounded
// case.
double evaluate_quadratic(const Mat& J, const Vec& g, const Vec& s, const Vec* diag) {
    const Vec Js = J * s;
    double q = Js.dot(Js);
    if (diag) q += s.cwiseProduct(*diag).dot(s);
    return 0.5 * q + s.dot(g);
}

struct Quad1d {
    double a, b, c;
};

// Restricts the same model to the line s0 + t*s. A null s0 means the line starts at the origin,
// where the constant is zero; otherwise c is the model value at s0, which makes the result
// comparable with evaluate_quadratic.
Quad1d build_quadratic_1d(const Mat& J, const Vec& g, const Vec& s, const Vec* diag, const Vec* s0) {
    const Vec v = J * s;
    double a = v.dot(v);
    if (diag) a += s.cwiseProduct(*diag).dot(s);
    a *= 0.5;
    double b = g.dot(s);
    double c = 0;
    if (s0) {
        const Vec u = J * *s0;
        b += u.dot(v);
        c = 0.5 * u.dot(u) + g.dot(*s0);
        if (diag) {
            b += s0->cwiseProduct(*diag).dot(s);
            c += 0.5 * s0->cwiseProduct(*diag).dot(*s0);
        }
    }
    return {a, b, c};
}

// Minimum of a*t^2 + b*t + c over [lb, ub]: (t, value), first of equal candidates.
std::pair<double, double> minimize_quadratic_1d(double a, double b, double lb, double ub, double c) {
    double t[3] = {lb, ub, 0};
    int nt = 2;
    if (a != 0) {
        const double ext = -0.5 * b / a;
        // The stationary point is merely a candidate: if a < 0 it is a maximum and loses to an end
        // point below. For a = 1, b = -4, c = 0 on [0, 3] it is 2, with value -4 against 0 and -3
        // at the ends.
        if (lb < ext && ext < ub) t[nt++] = ext;
    }
    int best = 0;
    double ybest = t[0] * (a * t[0] + b) + c;
    if (!std::isnan(ybest)) {
        for (int k = 1; k < nt; ++k) {
            const double y = t[k] * (a * t[k] + b) + c;
            // A NaN value ends the search and is returned, since it would fail every later
            // comparison and go unnoticed.
            if (std::isnan(y)) { best = k; ybest = y; break; }
            if (y < ybest) { best = k; ybest = y; }
        }
    }
    return {t[best], ybest};
}

// The step in scaled variables together with its damping parameter, which the caller feeds into
// the next solve as a first guess.
struct TrSolution {
    Vec p;
    double alpha;
};

// Levenberg-Marquardt step of norm at most Delta from the SVD of the scaled Jacobian.
TrSolution solve_lsq_trust_region(Eigen::Index n, Eigen::Index m, const Vec& uf, const Vec& s,
                                  const Mat& V, double Delta, double initial_alpha) {
    const double rtol = 0.01;
    const int max_iter = 10;
    const Vec suf = s.cwiseProduct(uf);
    bool full_rank = false;
    if (m >= n) {
        // The singular values are in descending order, so the last one is compared with the first.
        // With m = 100 and s[0] = 10 the threshold is about 2.2e-13. With fewer residuals than
        // parameters the rank is taken as deficient without a test.
        const double threshold = kEps * static_cast<double>(m) * s[0];
        full_rank = s[s.size() - 1] > threshold;
    }
    if (full_rank) {
        // The undamped Gauss-Newton step is taken whole when it fits in the region, with alpha =
        // 0.
        Vec p = -(V * uf.cwiseQuotient(s));
        if (norm(p) <= Delta) return {p, 0.0};
    }
    // phi is the length of the damped step minus Delta. It falls as alpha grows, so its root is
    // the damping that puts the step on the edge of the region.
    auto phi_and_derivative = [&](double alpha) {
        const Vec denom = s.array().square() + alpha;
        const double p_norm = norm(suf.cwiseQuotient(denom));
        const double phi = p_norm - Delta;
        std::vector<double> terms(static_cast<std::size_t>(s.size()));
        for (Eigen::Index i = 0; i < s.size(); ++i)
            terms[static_cast<std::size_t>(i)] = suf[i] * suf[i] / (denom[i] * denom[i] * denom[i]);
        const double phi_prime = -tessivar::sum(terms) / p_norm;
        return std::pair<double, double>{phi, phi_prime};
    };
    // At this alpha the step cannot exceed Delta, because every denominator s^2 + alpha is at
    // least alpha. The root therefore lies at or below it.
    double alpha_upper = norm(suf) / Delta;
    double alpha_lower = 0.0;
    if (full_rank) {
        auto [phi, phi_prime] = phi_and_derivative(0.0);
        // One Newton step from alpha = 0 gives a lower bound: phi is convex and decreasing, so the
        // tangent meets zero before the curve does.
        alpha_lower = -phi / phi_prime;
    }
    double alpha;
    // In the rank-deficient case alpha = 0 could divide by a zero singular value, so a positive
    // start is chosen. At full rank a zero start falls below alpha_lower and is replaced inside
    // the loop.
    if (!full_rank && initial_alpha == 0)
        alpha = std::max(0.001 * alpha_upper, std::sqrt(alpha_lower * alpha_upper));
    else
        alpha = initial_alpha;
    for (int it = 0; it < max_iter; ++it) {
        if (alpha < alpha_lower || alpha > alpha_upper)
            alpha = std::max(0.001 * alpha_upper, std::sqrt(alpha_lower * alpha_upper));
        auto [phi, phi_prime] = phi_and_derivative(alpha);
        if (phi < 0) alpha_upper = alpha;
        const double ratio = phi / phi_prime;
        alpha_lower = std::max(alpha_lower, alpha - ratio);
        // phi + Delta is the step length, so this is Newton's method on 1/Delta - 1/||p||, which
        // is closer to linear in alpha than phi itself and converges in few passes.
        alpha -= (phi + Delta) * ratio / Delta;
        if (std::abs(phi) < rtol * Delta) break;
    }
    Vec p = -(V * suf.cwiseQuotient((s.array().square() + alpha).matrix()));
    // The search stops within one percent of the radius, so the step is rescaled to have length
    // Delta exactly.
    p *= Delta / norm(p);
    return {p, alpha};
}

std::pair<double, double> update_tr_radius(double Delta, double actual, double predicted,
                                           double step_norm, bool bound_hit) {
    double ratio;
    if (predicted > 0) ratio = actual / predicted;
    else if (predicted == actual && actual == 0) ratio = 1;
    else ratio = 0;
    // The radius shrinks to a quarter of the step taken, not of the old radius: with Delta = 4, a
    // step of 2 and ratio 0.1 it becomes 0.5. It doubles only if the step reached the edge, since
    // otherwise the radius did not limit it.
    if (ratio < 0.25) Delta = 0.25 * step_norm;
    else if (ratio > 0.75 && bound_hit) Delta *= 2.0;
    return {Delta, ratio};
}

int check_termination(double dF, double F, double dx_norm, double x_norm, double ratio, double ftol,
                      double xtol) {
    // The ratio condition keeps a tiny change made by a poorly fitting model from passing for
    // convergence.
    const bool ftol_ok = dF < ftol * F && ratio > 0.25;
    const bool xtol_ok = dx_norm < xtol * (xtol + x_norm);
    if (ftol_ok && xtol_ok) return 4;
    if (ftol_ok) return 2;
    if (xtol_ok) return 3;
    return -100;  // not terminated
}

// v is the distance to the bound that the descent direction -g leads towards, and dv is its
// derivative in x. With x = 2, ub = 5 and g = -1, v is 3 and dv is -1. Where that bound is
// infinite or g is zero, v stays 1 and dv 0.
void clip_scaling_vector(const Vec& x, const Vec& g, const Vec& lb, const Vec& ub, Vec& v, Vec& dv) {
    v.setOnes(x.size());
    dv.setZero(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        if (g[i] < 0 && std::isfinite(ub[i])) { v[i] = ub[i] - x[i]; dv[i] = -1; }
        if (g[i] > 0 && std::isfinite(lb[i])) { v[i] = x[i] - lb[i]; dv[i] = 1; }
    }
}

// One move in both variable sets, with step equal to d times step_h, and the decrease the model
// predicts for it.
struct Step {
    Vec step, step_h;
    double predicted;
};

// Chooses among the trust-region step cut at the first bound, that step reflected off the bound,
// and the scaled steepest descent step, by the lowest model value. theta, just below 1, holds the
// candidates short of the bounds. p and p_h are taken by value because they are rescaled here.
Step select_step(const Vec& x, const Mat& J_h, const Vec& diag_h, const Vec& g_h, Vec p, Vec p_h,
                 const Vec& d, double Delta, const Vec& lb, const Vec& ub, double theta) {
    if (in_bounds(x + p, lb, ub)) {
        const double pv = evaluate_quadratic(J_h, g_h, p_h, &diag_h);
        return {p, p_h, -pv};
    }
    IVec hits;
    const double p_stride = step_size_to_bound(x, p, lb, ub, &hits);
    Vec r_h = p_h;
    // Only the coordinates that hit a bound change sign, like a ray reflected by a wall.
    for (Eigen::Index i = 0; i < r_h.size(); ++i)
        if (hits[i] != 0) r_h[i] *= -1;
    Vec r = d.cwiseProduct(r_h);
    p *= p_stride;
    p_h *= p_stride;
    const Vec x_on_bound = x + p;
    const double to_tr = intersect_trust_region_upper(p_h, r_h, Delta);
    const double to_bound = step_size_to_bound(x_on_bound, r, lb, ub, nullptr);
    double r_stride = std::min(to_bound, to_tr);
    double r_stride_l, r_stride_u;
    if (r_stride > 0) {
        // The reflected part starts slightly away from the bound and stops slightly before the
        // next one. With theta = 0.995, p_stride = 0.5 and a bound at distance 2 nearer than the
        // region's edge, the range is 0.00125 to 1.99. The edge of the region itself may be
        // reached.
        r_stride_l = (1 - theta) * p_stride / r_stride;
        r_stride_u = (r_stride == to_bound) ? theta * to_bound : to_tr;
    } else {
        r_stride_l = 0;
        // An upper end below the lower end marks that no reflected step exists; its value then
        // becomes infinite and it cannot win.
        r_stride_u = -1;
    }
    double r_value;
    if (r_stride_l <= r_stride_u) {
        const Quad1d q = build_quadratic_1d(J_h, g_h, r_h, &diag_h, &p_h);
        auto [t, val] = minimize_quadratic_1d(q.a, q.b, r_stride_l, r_stride_u, q.c);
        r_value = val;
        r_h *= t;
        r_h += p_h;
        r = r_h.cwiseProduct(d);
    } else {
        r_value = kInf;
    }
    // The cut step is pulled back only now, because the reflected step above had to start from the
    // point on the bound.
    p *= theta;
    p_h *= theta;
    const double p_value = evaluate_quadratic(J_h, g_h, p_h, &diag_h);
    Vec ag_h = -g_h;
    Vec ag = d.cwiseProduct(ag_h);
    const double ag_to_tr = Delta / norm(ag_h);
    const double ag_to_bound = step_size_to_bound(x, ag, lb, ub, nullptr);
    const double ag_max = ag_to_bound < ag_to_tr ? theta * ag_to_bound : ag_to_tr;
    const Quad1d q = build_quadratic_1d(J_h, g_h, ag_h, &diag_h, nullptr);
    auto [ag_stride, ag_value] = minimize_quadratic_1d(q.a, q.b, 0, ag_max, 0);
    ag_h *= ag_stride;
    ag *= ag_stride;
    if (p_value < r_value && p_value < ag_value) return {p, p_h, -p_value};
    if (r_value < p_value && r_value < ag_value) return {r, r_h, -r_value};
    return {ag, ag_h, -ag_value};
}

const char* termination_message(int status) {
    switch (status) {
        case 0: return "The maximum number of function evaluations is exceeded.";
        case 1: return "`gtol` termination condition is satisfied.";
        case 2: return "`ftol` termination condition is satisfied.";
        case 3: return "`xtol` termination condition is satisfied.";
        case 4: return "Both `ftol` and `xtol` termination conditions are satisfied.";
        default: return "";
    }
}

// Thin SVD of A: U, singular values (descending), V. The solver is kept by the caller so its
// work space is allocated once per fit, not once per iteration.
void svd(Eigen::JacobiSVD<Mat>& solver, const Mat& A, Mat& U, Vec& s, Mat& V) {
    solver.compute(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    U = solver.matrixU();
    s = solver.singularValues();
    V = solver.matrixV();
}

// The checked inputs of a fit, as SciPy's least_squares prepares them before its solver.
struct Problem {
    Vec x0;  // made strictly feasible
    Vec lb, ub;
    bool bounded;
    double ftol, xtol, gtol;
    long max_nfev;
    std::optional<Huber> loss;
};

// A bound given as nothing (unbounded), one value for every parameter or one per parameter.
Vec bound_vector(const std::vector<double>& given, Eigen::Index n, double unbounded) {
    // An empty vector means no bound, and a single value is repeated for all n parameters.
    if (given.empty()) return Vec::Constant(n, unbounded);
    if (given.size() == 1) return Vec::Constant(n, given[0]);
    if (static_cast<Eigen::Index>(given.size()) == n) return Eigen::Map<const Vec>(given.data(), n);
    throw std::invalid_argument("Inconsistent shapes between bounds and `x0`.");
}

// Checks the inputs and fills in defaults; the solver relies on the result having lb < ub, a start
// inside the bounds and a positive evaluation budget.
Problem validate(std::span<const double> x0, const LeastSquaresOptions& options) {
    const Eigen::Index n = static_cast<Eigen::Index>(x0.size());
    if (n == 0) throw std::invalid_argument("`x0` must have at least one parameter.");
    if (options.max_nfev < 0) throw std::invalid_argument("`max_nfev` must be None or positive integer.");
    if (options.loss != "linear" && options.loss != "huber")
        throw std::invalid_argument("`loss` must be 'linear' or 'huber'.");
    Problem pb;
    pb.lb = bound_vector(options.lb, n, -kInf);
    pb.ub = bound_vector(options.ub, n, kInf);
    for (Eigen::Index i = 0; i < n; ++i)
        if (pb.lb[i] >= pb.ub[i])
            throw std::invalid_argument("Each lower bound must be strictly less than each upper bound.");
    const Vec x = Eigen::Map<const Vec>(x0.data(), n);
    if (!in_bounds(x, pb.lb, pb.ub)) throw std::invalid_argument("Initial guess is outside of provided bounds");
    pb.ftol = options.ftol;
    pb.xtol = options.xtol;
    pb.gtol = options.gtol;
    // A tolerance of 0 switches off its own test, which is allowed as long as another test can
    // still end the fit.
    if (pb.ftol < kEps && pb.xtol < kEps && pb.gtol < kEps)
        throw std::invalid_argument("At least one of the tolerances must be higher than machine epsilon (2.22e-16).");
    // One finite bound on one parameter is enough to send the whole fit through the bounded
    // branches.
    pb.bounded = !((pb.lb.array() == -kInf).all() && (pb.ub.array() == kInf).all());
    pb.x0 = make_strictly_feasible(x, pb.lb, pb.ub, 1e-10);
    // Zero asks for the default of 100 evaluations per parameter, so three parameters get 300.
    pb.max_nfev = options.max_nfev > 0 ? options.max_nfev : 100 * static_cast<long>(n);
    if (options.loss == "huber") pb.loss = Huber{options.f_scale};
    return pb;
}

// SciPy's trf (bounded and unbounded forms in one) with x_scale = 1: the outer loop builds the
// scaled subproblem at x and its SVD, the inner loop shrinks the trust region until a step
// reduces the cost or a termination test holds.
class TrustRegionReflective {
public:
    // n_ and x_ are read from pb_, not from the moved-from argument, so pb_ must stay declared
    // before them: members are initialised in order of declaration.
    TrustRegionReflective(const ResidualFn& f, std::size_t m, Problem pb)
        : fun_{f, m}, pb_(std::move(pb)), n_(pb_.x0.size()), m_(static_cast<Eigen::Index>(m)),
          scale_(Vec::Ones(n_)), scale_inv_(Vec::Ones(n_)), x_(pb_.x0) {}

    OptimizeResult run() {
        start();
        const CancelPoll cancelled;
        while (true) {
            cancelled();
            // This recomputes v_ and dv_ at the current x, and build_subproblem then rescales and
            // uses them, so the two calls must keep this order.
            g_norm_ = gradient_norm();
            if (g_norm_ < pb_.gtol) status_ = 1;
            // The test comes after the gradient has been refreshed, so the reported optimality
            // belongs to the returned x even when try_steps set the status. A gradient below gtol
            // replaces that status by 1.
            if (status_ != -100 || nfev_ == pb_.max_nfev) break;
            build_subproblem();
            // theta approaches 1 near the optimum, which lets steps come closer to the bounds: a
            // gradient norm of 0.001 gives 0.999, while one of 0.005 or more gives 0.995.
            try_steps(std::max(0.995, 1 - g_norm_));
            // A step that lowered the cost is accepted even if it also met a termination test, so
            // the final improvement is not lost.
            if (actual_reduction_ > 0) accept();
            else actual_reduction_ = 0;
        }
        if (status_ == -100) status_ = 0;
        return result();
    }

private:
    // Residuals, Jacobian, cost and gradient at x0, and the first trust radius.
    void start() {
        const Vec f0 = fun_(x_);
        J_ = jac_2point(fun_, x_, f0, pb_.lb, pb_.ub, pb_.bounded);
        if (!all_finite(f0)) throw std::invalid_argument("Residuals are not finite in the initial point.");
        fv_ = f0;
        // The raw residuals are kept for the result, because the robust scaling below overwrites
        // fv_.
        f_true_ = fv_;
        if (pb_.loss) {
            const Mat rho = pb_.loss->rho(fv_);
            std::vector<double> r0(static_cast<std::size_t>(m_));
            for (Eigen::Index i = 0; i < m_; ++i) r0[static_cast<std::size_t>(i)] = rho(0, i);
            cost_ = 0.5 * tessivar::sum(r0);
            scale_for_robust_loss(J_, fv_, rho);
        } else {
            cost_ = 0.5 * fv_.dot(fv_);
        }
        g_ = J_.transpose() * fv_;
        if (pb_.bounded) {
            clip_scaling_vector(x_, g_, pb_.lb, pb_.ub, v_, dv_);
            for (Eigen::Index i = 0; i < n_; ++i)
                if (dv_[i] != 0) v_[i] *= scale_inv_[i];
            // The first radius is the length of x0 in the scaled variables. A start at the origin
            // would make it zero and allow no step, hence the fallback to 1.
            Delta_ = norm(pb_.x0.cwiseProduct(scale_inv_).cwiseQuotient(v_.cwiseSqrt()));
        } else {
            Delta_ = norm(pb_.x0.cwiseProduct(scale_inv_));
        }
        if (Delta_ == 0) Delta_ = 1.0;
    }

    // First-order optimality: the gradient scaled by the distance to the bounds where bounded.
    double gradient_norm() {
        if (!pb_.bounded) return norm_inf(g_);
        clip_scaling_vector(x_, g_, pb_.lb, pb_.ub, v_, dv_);
        return norm_inf(g_.cwiseProduct(v_));
    }

    // The scaled Jacobian J_h (augmented by the diagonal term where bounded) and its SVD.
    void build_subproblem() {
        if (pb_.bounded) {
            for (Eigen::Index i = 0; i < n_; ++i)
                if (dv_[i] != 0) v_[i] *= scale_inv_[i];
            d_ = v_.cwiseSqrt().cwiseProduct(scale_);
            // dv_ is either zero or has the sign of g_, so no entry is negative and the square
            // root taken below is real.
            diag_h_ = g_.cwiseProduct(dv_).cwiseProduct(scale_);
            g_h_ = d_.cwiseProduct(g_);
            J_h_ = J_ * d_.asDiagonal();
            // The extra rows hold the root of diag_h_, which makes J_aug^T J_aug equal J_h^T J_h +
            // diag(diag_h_). The zeros under fv_ leave the gradient unchanged, so a plain
            // least-squares solve handles the bounded model.
            J_aug_.resize(m_ + n_, n_);
            J_aug_.topRows(m_) = J_h_;
            J_aug_.bottomRows(n_) = diag_h_.cwiseSqrt().asDiagonal();
            f_aug_.setZero(m_ + n_);
            f_aug_.head(m_) = fv_;
            svd(svd_solver_, J_aug_, U_, s_, V_);
            uf_ = U_.transpose() * f_aug_;
        } else {
            d_ = scale_;
            g_h_ = d_.cwiseProduct(g_);
            J_h_ = J_ * d_.asDiagonal();
            svd(svd_solver_, J_h_, U_, s_, V_);
            uf_ = U_.transpose() * fv_;
        }
    }

    // Steps from x until one reduces the cost, a termination test holds or the budget is spent;
    // a step to non-finite residuals shrinks the radius to a quarter of its length.
    void try_steps(double theta) {
        // A negative value lets the loop begin; a leftover positive one would skip it.
        actual_reduction_ = -1;
        while (actual_reduction_ <= 0 && nfev_ < pb_.max_nfev) {
            // The SVD belongs to x and not to the radius, so a rejected step costs only a new
            // search for alpha.
            const TrSolution tr = solve_lsq_trust_region(n_, m_, uf_, s_, V_, Delta_, alpha_);
            alpha_ = tr.alpha;
            Vec step, step_h;
            double predicted;
            if (pb_.bounded) {
                const Vec p = d_.cwiseProduct(tr.p);
                Step st = select_step(x_, J_h_, diag_h_, g_h_, p, tr.p, d_, Delta_, pb_.lb, pb_.ub, theta);
                step = std::move(st.step);
                step_h = std::move(st.step_h);
                predicted = st.predicted;
                x_new_ = make_strictly_feasible(x_ + step, pb_.lb, pb_.ub, 0);
            } else {
                step_h = tr.p;
                predicted = -evaluate_quadratic(J_h_, g_h_, step_h, nullptr);
                step = d_.cwiseProduct(step_h);
                x_new_ = x_ + step;
            }
            fun_.into(x_new_, f_new_);
            ++nfev_;
            const double step_h_norm = norm(step_h);
            if (!all_finite(f_new_)) {
                Delta_ = 0.25 * step_h_norm;
                continue;
            }
            // The trial residuals are still unscaled here, as the loss needs them.
            cost_new_ = pb_.loss ? pb_.loss->cost(f_new_) : 0.5 * f_new_.dot(f_new_);
            actual_reduction_ = cost_ - cost_new_;
            auto [Delta_new, ratio] = update_tr_radius(Delta_, actual_reduction_, predicted, step_h_norm,
                                                       step_h_norm > 0.95 * Delta_);
            status_ = check_termination(actual_reduction_, cost_, norm(step), norm(x_), ratio, pb_.ftol, pb_.xtol);
            if (status_ != -100) break;
            // Damping is scaled inversely to the radius as a guess for the next solve: a radius
            // cut from 4 to 1 multiplies alpha_ by 4.
            alpha_ *= Delta_ / Delta_new;
            Delta_ = Delta_new;
        }
    }

    // Moves to the new point: residuals, cost, a fresh Jacobian and gradient.
    void accept() {
        x_ = x_new_;
        fv_ = f_new_;
        f_true_ = fv_;
        cost_ = cost_new_;
        // The differences need the unscaled residuals at x_, so the Jacobian must be taken before
        // scale_for_robust_loss changes fv_.
        J_ = jac_2point(fun_, x_, fv_, pb_.lb, pb_.ub, pb_.bounded);
        ++njev_;
        if (pb_.loss) scale_for_robust_loss(J_, fv_, pb_.loss->rho(fv_));
        g_ = J_.transpose() * fv_;
    }

    OptimizeResult result() const {
        OptimizeResult res;
        res.x.assign(x_.data(), x_.data() + n_);
        res.fun = cost_;
        res.fvec.assign(f_true_.data(), f_true_.data() + m_);
        // Written out row by row, entry (i, j) at i * n_ + j. With a loss set, these are the rows
        // scaled for it, whereas fvec holds the raw residuals.
        res.jac.resize(static_cast<std::size_t>(m_ * n_));
        for (Eigen::Index i = 0; i < m_; ++i)
            for (Eigen::Index j = 0; j < n_; ++j) res.jac[static_cast<std::size_t>(i * n_ + j)] = J_(i, j);
        res.optimality = g_norm_;
        res.status = status_;
        res.success = status_ > 0;
        res.message = termination_message(status_);
        res.nfev = nfev_;
        res.njev = njev_;
        res.nit = 0;
        return res;
    }

    Residuals fun_;
    Problem pb_;
    Eigen::Index n_, m_;
    Vec scale_, scale_inv_;  // x_scale = 1
    Vec x_, fv_, f_true_, g_, v_, dv_;
    Mat J_;
    double cost_ = 0, Delta_ = 0, alpha_ = 0, g_norm_ = 0, actual_reduction_ = 0, cost_new_ = 0;
    // -100 means that no test has ended the fit; run turns it into 0 when the budget runs out.
    int status_ = -100;
    // Both counters begin at 1 for the evaluation and the Jacobian made in start.
    long nfev_ = 1, njev_ = 1;
    Vec x_new_, f_new_;
    // Work arrays of the iterations, allocated once per fit.
    Mat U_, V_, J_h_, J_aug_;
    Vec s_, d_, diag_h_, g_h_, uf_, f_aug_;
    Eigen::JacobiSVD<Mat> svd_solver_;
};

}  // namespace

OptimizeResult least_squares(const ResidualFn& f, std::span<const double> x0, std::size_t m,
                             const LeastSquaresOptions& options) {
    return TrustRegionReflective(f, m, validate(x0, options)).run();
}

}  // namespace tessivar
