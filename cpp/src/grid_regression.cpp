#include "tessivar/grid_regression.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tessivar/cancel.hpp"

namespace tessivar {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

using VecMap = Eigen::Map<Eigen::VectorXd>;

// Householder reflection of col[k:] by v[k:] (vᵀv given).
inline void reflect(const double* v, double* col, std::size_t k, std::size_t n, double vtv) {
    const auto len = static_cast<Eigen::Index>(n - k);
    VecMap vs(const_cast<double*>(v) + k, len);
    VecMap cs(col + k, len);
    const double f = 2.0 * vs.dot(cs) / vtv;
    cs -= f * vs;
}

// s_min / s_max ≥ 1 / (‖R‖_F·‖R⁻¹‖_F): when that bound stays far above lstsq's cut-off the
// rank is 3 whatever the rounding, and the unique solution needs no SVD.
bool clearly_full_rank(const Eigen::Matrix3d& r, double cutoff_ratio) {
    if (r(0, 0) == 0.0 || r(1, 1) == 0.0 || r(2, 2) == 0.0) return false;
    const Eigen::Matrix3d inv =
        r.triangularView<Eigen::Upper>().solve(Eigen::Matrix3d::Identity());
    const double bound = r.norm() * inv.norm();
    return std::isfinite(bound) && bound * cutoff_ratio * 64.0 < 1.0;
}

// The coefficients from the reduced problem R beta = Q^T y of n points, as lstsq gives them:
// back substitution where the rank is clearly full, else the minimum-norm SVD solution.
SinusoidLstsq solve_reduced(const Eigen::Matrix3d& r, const Eigen::Vector3d& qty, double tail, std::size_t n) {
    const double cutoff_ratio = kEps * static_cast<double>(std::max<std::size_t>(n, 3));
    SinusoidLstsq out;
    Eigen::Vector3d beta;
    if (n >= 3 && clearly_full_rank(r, cutoff_ratio)) {
        beta = r.triangularView<Eigen::Upper>().solve(qty);
        out.rank = 3;
    } else {
        // minimum-norm solution; the column order does not change it
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Eigen::Vector3d sv = svd.singularValues();  // descending
        const double cut = cutoff_ratio * sv(0);
        const Eigen::Vector3d uq = svd.matrixU().transpose() * qty;
        beta.setZero();
        out.rank = 0;
        for (int i = 0; i < 3; ++i) {
            if (!(sv(i) > cut)) break;
            beta += svd.matrixV().col(i) * (uq(i) / sv(i));
            ++out.rank;
        }
    }
    out.c = beta(0);
    out.a = beta(1);
    out.b = beta(2);
    if (out.rank == 3 && n > 3) {
        out.rss = tail;  // what lstsq reports: the part of y outside the column space
    } else {
        // lstsq reports nothing here; ‖y − design·β‖² through the orthogonal factor
        out.rss = (qty - r * beta).squaredNorm() + tail;
    }
    return out;
}

// Reusable buffers for one n-point problem. The design columns are taken in the order
// (1, cos, sin): the reflection of the constant column and its effect on y do not depend on
// the frequency, so they are computed once.
class SinusoidSolver {
public:
    SinusoidSolver(std::span<const double> x, std::span<const double> y)
        : x_(x), n_(x.size()), v0_(n_, 1.0), y0_(y.begin(), y.end()), c_(n_), s_(n_), b_(n_),
          cw_(n_), sw_(n_) {
        if (n_ == 0) return;
        const double root = std::sqrt(static_cast<double>(n_));
        r00_ = -root;
        v0_[0] = 1.0 + root;
        vtv0_ = 2.0 * root * (root + 1.0);
        reflect(v0_.data(), y0_.data(), 0, n_, vtv0_);
    }

    // Fills the design at omega; false when a design entry is not finite.
    bool fill(double omega) {
        double sc = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < n_; ++i) {
            const double t = omega * x_[i];
            cw_[i] = std::cos(t);
            sw_[i] = std::sin(t);
            sc += cw_[i];
            ss += sw_[i];
        }
        return keep_sums(sc, ss);
    }

    // Advances the last design by the angle whose cosines and sines per point are rc and rs.
    bool rotate(const double* rc, const double* rs) {
        double sc = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < n_; ++i) {
            const double c = cw_[i] * rc[i] - sw_[i] * rs[i];
            const double s = sw_[i] * rc[i] + cw_[i] * rs[i];
            cw_[i] = c;
            sw_[i] = s;
            sc += c;
            ss += s;
        }
        return keep_sums(sc, ss);
    }

    SinusoidLstsq solve() {
        // r and qty in column order (1, cos, sin)
        Eigen::Matrix3d r = Eigen::Matrix3d::Zero();
        Eigen::Vector3d qty = Eigen::Vector3d::Zero();
        double tail = 0.0;
        if (!(n_ >= 3 && reduce_fused(r, qty, tail))) reduce_stepwise(r, qty, tail);
        return solve_reduced(r, qty, tail, n_);
    }

private:
    // NaN survives the sums (cos and sin never give inf); they also serve the first reflection.
    bool keep_sums(double sc, double ss) {
        sum_c_ = sc;
        sum_s_ = ss;
        return !std::isnan(sc + ss);
    }

    // The three Householder steps in four passes over the points. The reflection of step k is
    // applied through dot products gathered in the pass of step k-1; only the residual tail is
    // summed from the reflected values themselves, so a near-perfect fit keeps its accuracy.
    // Gives up (false) on a column that vanishes below the diagonal.
    bool reduce_fused(Eigen::Matrix3d& r, Eigen::Vector3d& qty, double& tail) {
        const std::size_t n = n_;
        const double* c = cw_.data();
        const double* s = sw_.data();
        const double* y = y0_.data();
        // step 0, constant column: v0 = (1 + √n, 1, 1, ...)
        const double root = -r00_;
        const double fc = 2.0 * (sum_c_ + root * c[0]) / vtv0_;
        const double fs = 2.0 * (sum_s_ + root * s[0]) / vtv0_;
        r(0, 0) = r00_;
        r(0, 1) = c[0] - fc * v0_[0];
        r(0, 2) = s[0] - fs * v0_[0];
        qty(0) = y[0];
        // pass 1: c1 = c - fc, s1 = s - fs below row 0, and the sums step 1 needs
        double nc = 0.0, pcs = 0.0, pcy = 0.0;
        for (std::size_t i = 1; i < n; ++i) {
            const double c1 = c[i] - fc;
            const double s1 = s[i] - fs;
            nc += c1 * c1;
            pcs += c1 * s1;
            pcy += c1 * y[i];
        }
        // step 1, cosine column: v1 = c1 - alpha1·e1 on rows 1..n-1
        const double norm1 = std::sqrt(nc);
        if (!(norm1 > 0.0)) return false;
        const double c11 = c[1] - fc;
        const double s11 = s[1] - fs;
        const double alpha1 = c11 > 0.0 ? -norm1 : norm1;
        const double vtv1 = 2.0 * norm1 * (norm1 + std::abs(c11));
        const double f1s = 2.0 * (pcs - alpha1 * s11) / vtv1;
        const double f1y = 2.0 * (pcy - alpha1 * y[1]) / vtv1;
        r(1, 1) = alpha1;
        r(1, 2) = s11 - f1s * (c11 - alpha1);
        qty(1) = y[1] - f1y * (c11 - alpha1);
        // pass 2: s2 and b2 below row 1, kept for the tail
        double* s2 = s_.data();
        double* b2 = b_.data();
        double ns = 0.0, psb = 0.0;
        for (std::size_t i = 2; i < n; ++i) {
            const double c1 = c[i] - fc;
            s2[i] = (s[i] - fs) - f1s * c1;
            b2[i] = y[i] - f1y * c1;
            ns += s2[i] * s2[i];
            psb += s2[i] * b2[i];
        }
        // step 2, sine column: v2 = s2 - alpha2·e2 on rows 2..n-1
        const double norm2 = std::sqrt(ns);
        if (!(norm2 > 0.0)) return false;
        const double alpha2 = s2[2] > 0.0 ? -norm2 : norm2;
        const double vtv2 = 2.0 * norm2 * (norm2 + std::abs(s2[2]));
        const double f2 = 2.0 * (psb - alpha2 * b2[2]) / vtv2;
        r(2, 2) = alpha2;
        qty(2) = b2[2] - f2 * (s2[2] - alpha2);
        // pass 3: the part of y outside the column space
        double t = 0.0;
        for (std::size_t i = 3; i < n; ++i) {
            const double b3 = b2[i] - f2 * s2[i];
            t += b3 * b3;
        }
        tail = t;
        return true;
    }

    // Plain Householder QR, column by column; handles vanishing columns and n < 3.
    void reduce_stepwise(Eigen::Matrix3d& r, Eigen::Vector3d& qty, double& tail) {
        const std::size_t n = n_;
        r.setZero();
        qty.setZero();
        std::copy(cw_.begin(), cw_.end(), c_.begin());
        std::copy(sw_.begin(), sw_.end(), s_.begin());
        if (n > 0) {
            reflect(v0_.data(), c_.data(), 0, n, vtv0_);
            reflect(v0_.data(), s_.data(), 0, n, vtv0_);
            std::copy(y0_.begin(), y0_.end(), b_.begin());
            r(0, 0) = r00_;
            r(0, 1) = c_[0];
            r(0, 2) = s_[0];
            qty(0) = b_[0];
        }
        double* cols[3] = {nullptr, c_.data(), s_.data()};
        const std::size_t steps = std::min<std::size_t>(n, 3);
        for (std::size_t k = 1; k < steps; ++k) {
            double* v = cols[k];
            const auto len = static_cast<Eigen::Index>(n - k);
            const double norm = VecMap(v + k, len).norm();
            if (norm == 0.0) {
                for (std::size_t j = k + 1; j < 3; ++j) r(k, j) = cols[j][k];
                qty(k) = b_[k];
                continue;
            }
            const double alpha = v[k] > 0.0 ? -norm : norm;
            // vᵀv of the reflector v = x - alpha·e1, without cancellation
            const double vtv = 2.0 * norm * (norm + std::abs(v[k]));
            v[k] -= alpha;
            for (std::size_t j = k + 1; j < 3; ++j) {
                reflect(v, cols[j], k, n, vtv);
                r(k, j) = cols[j][k];
            }
            reflect(v, b_.data(), k, n, vtv);
            r(k, k) = alpha;
            qty(k) = b_[k];
        }
        tail = n > 3 ? VecMap(b_.data() + 3, static_cast<Eigen::Index>(n - 3)).squaredNorm() : 0.0;
    }

    std::span<const double> x_;
    std::size_t n_;
    std::vector<double> v0_;  // reflector of the constant column
    std::vector<double> y0_;  // y after that reflection
    double r00_ = 0.0;
    double vtv0_ = 1.0;
    double sum_c_ = 0.0, sum_s_ = 0.0;  // column sums of the current design
    std::vector<double> c_, s_, b_;  // work columns, reduced in place by solve
    std::vector<double> cw_, sw_;     // the design of the last fill or rotate
};

// Evenly spaced grids (linspace) are walked by rotating the design from one frequency to the
// next, which replaces n sine/cosine evaluations by n small complex products. The design is
// re-evaluated exactly every kAnchorEvery frequencies, and wherever the grid leaves the even
// spacing, so the drift stays within a few dozen ulp of the directly evaluated design.
constexpr std::size_t kAnchorEvery = 16;

// The rotated phase differs from the rounded product ω·x that cos/sin see directly by a few
// ulp of ω·x, an error that grows with |ω·x|: rotation is used only while |ω·x| stays below
// kMaxRotatedPhase. Larger phases (x far from zero, such as time stamps) are evaluated
// directly, which also meets an ω·x that overflows the way lstsq meets it.
constexpr double kMaxRotatedPhase = 4096.0;

void check_sizes(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size()) throw std::invalid_argument("x and y must have the same length");
}

}  // namespace

SinusoidLstsq sinusoid_lstsq(std::span<const double> x, std::span<const double> y, double omega) {
    check_sizes(x, y);
    SinusoidSolver solver(x, y);
    if (!solver.fill(omega)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan, nan, 0};
    }
    return solver.solve();
}

GridScanResult grid_linear_scan(std::span<const double> x, std::span<const double> y,
                                std::span<const double> freq_grid, std::span<double> rss_out,
                                std::span<double> coef_out) {
    check_sizes(x, y);
    const std::size_t m = freq_grid.size();
    if (!rss_out.empty() && rss_out.size() != m)
        throw std::invalid_argument("rss_out must hold one value per grid frequency");
    if (!coef_out.empty() && coef_out.size() != 3 * m)
        throw std::invalid_argument("coef_out must hold three values per grid frequency");

    SinusoidSolver solver(x, y);
    const std::size_t n = x.size();
    double x_abs_max = 0.0;  // a NaN in x fails the first evaluation anyway
    for (double v : x) x_abs_max = std::max(x_abs_max, std::abs(v));
    const double step = m > 1 ? (freq_grid[m - 1] - freq_grid[0]) / static_cast<double>(m - 1) : 0.0;
    std::vector<double> rot_c, rot_s;  // cos and sin of step·x, made on first use
    std::size_t anchor = 0;
    GridScanResult best;
    double best_rss = std::numeric_limits<double>::infinity();
    const CancelPoll cancelled;
    for (std::size_t j = 0; j < m; ++j) {
        cancelled();
        const double w = freq_grid[j];
        const std::size_t k = j - anchor;
        bool rotate = j > 0 && k < kAnchorEvery && std::isfinite(step);
        if (rotate) {
            const double predicted = freq_grid[anchor] + static_cast<double>(k) * step;
            const double scale = std::max({std::abs(w), std::abs(freq_grid[anchor]), std::abs(step)});
            rotate = std::abs(predicted - w) <= 8.0 * kEps * scale &&
                     scale * x_abs_max <= kMaxRotatedPhase;
        }
        if (rotate && rot_c.empty()) {
            rot_c.resize(n);
            rot_s.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                rot_c[i] = std::cos(step * x[i]);
                rot_s[i] = std::sin(step * x[i]);
            }
        }
        if (!rotate) anchor = j;
        const bool finite = rotate ? solver.rotate(rot_c.data(), rot_s.data()) : solver.fill(w);
        if (!finite) {
            GridScanResult failed;
            failed.status = GridScanStatus::nonfinite_design;
            failed.index = static_cast<std::ptrdiff_t>(j);
            failed.freq = w;
            return failed;
        }
        const SinusoidLstsq fit = solver.solve();
        if (!rss_out.empty()) rss_out[j] = fit.rss;
        if (!coef_out.empty()) {
            coef_out[3 * j] = fit.a;
            coef_out[3 * j + 1] = fit.b;
            coef_out[3 * j + 2] = fit.c;
        }
        // strictly smaller: ties keep the lower index; NaN and +inf never pass
        if (fit.rss < best_rss) {
            best_rss = fit.rss;
            best.status = GridScanStatus::ok;
            best.index = static_cast<std::ptrdiff_t>(j);
            best.rss = fit.rss;
            best.a = fit.a;
            best.b = fit.b;
            best.c = fit.c;
            best.freq = freq_grid[j];
        }
    }
    if (best.status == GridScanStatus::ok) {
        best.amplitude = std::sqrt(best.a * best.a + best.b * best.b);
        best.phase = std::atan2(best.a, best.b);
    }
    return best;
}

}  // namespace tessivar
