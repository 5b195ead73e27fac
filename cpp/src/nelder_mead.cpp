#include "tessivar/nelder_mead.hpp"

#include "tessivar/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace tessivar {

namespace {

// Raised by the counting wrapper when the evaluation budget is spent, as SciPy's wrapper does.
struct MaxFunctionCalls {};

// simplex_argsort into caller-owned storage (no allocation in the iteration loop). NF > 0 fixes
// the number of values at compile time (NF + 1 vertices), 0 takes it from f.
template <std::size_t NF = 0>
void simplex_order(std::span<const double> f, std::span<std::size_t> idx) {
    const std::size_t n = NF > 0 ? NF + 1 : f.size();
    for (std::size_t k = 0; k < n; ++k) idx[k] = k;
    // NaN sorts last, as in NumPy; equal values keep their index order.
    auto before = [&](std::size_t a, std::size_t b) {
        if (std::isnan(f[b])) return !std::isnan(f[a]);
        return f[a] < f[b];
    };
    if (n > 16) {
        std::stable_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n), before);
        return;
    }
    // Insertion sort: stable, and cheap at simplex sizes.
    for (std::size_t k = 1; k < n; ++k) {
        const std::size_t v = idx[k];
        std::size_t j = k;
        for (; j > 0 && before(v, idx[j - 1]); --j) idx[j] = idx[j - 1];
        idx[j] = v;
    }
}

}  // namespace

std::vector<std::size_t> simplex_argsort(std::span<const double> f) {
    std::vector<std::size_t> idx(f.size());
    simplex_order(f, idx);
    return idx;
}

namespace {

// One vertex of N coordinates; unrolled at a fixed N instead of a library call per copy.
template <std::size_t NF>
inline void copy_vertex(const double* from, double* to, std::size_t n) {
    if constexpr (NF > 0) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < NF; ++j) to[j] = from[j];
    } else {
        std::copy(from, from + n, to);
    }
}

// SciPy's reflection, expansion, contraction and shrink coefficients; the adaptive ones scale
// with the dimension.
struct Coefficients {
    double rho = 1, chi = 2, psi = 0.5, sigma = 0.5;
};

Coefficients coefficients(std::size_t n, bool adaptive) {
    Coefficients c;
    if (adaptive) {
        const double dim = static_cast<double>(n);
        c.chi = 1 + 2 / dim;
        c.psi = 0.75 - 1 / (2 * dim);
        c.sigma = 1 - 1 / dim;
    }
    return c;
}

struct Caps {
    long maxiter;
    long maxfun;
};

// Both unset take 200*n; one unset becomes unlimited.
Caps caps(std::size_t n, const NelderMeadOptions& options) {
    constexpr long kUnlimited = std::numeric_limits<long>::max();
    if (options.maxiter <= 0 && options.maxfev <= 0) return {static_cast<long>(n) * 200, static_cast<long>(n) * 200};
    if (options.maxiter <= 0) return {kUnlimited, options.maxfev};
    if (options.maxfev <= 0) return {options.maxiter, kUnlimited};
    return {options.maxiter, options.maxfev};
}

// The simplex, its vertex values and the evaluation budget, with SciPy's steps on them. The
// dimension is fixed at compile time where NF > 0 (the kit's 3 to 6 parameters), so the
// per-vertex loops and copies unroll; NF 0 takes it from x0. The same operations in the same
// order either way.
template <std::size_t NF>
class Simplex {
public:
    Simplex(const ScalarCost& func, std::span<const double> x0, long maxfun)
        : func_(func), n_(NF > 0 ? NF : x0.size()), maxfun_(maxfun), sim_((n_ + 1) * n_),
          fsim_(n_ + 1, std::numeric_limits<double>::infinity()), arg_(n_), tmp_sim_(sim_.size()),
          tmp_f_(n_ + 1), ind_(n_ + 1), xbar_(n_), xr_(n_), trial_(n_) {
        // SciPy's initial simplex: x0, then x0 with one coordinate moved by 5 % (0.00025 from 0).
        constexpr double nonzdelt = 0.05, zdelt = 0.00025;
        std::copy(x0.begin(), x0.end(), row(0));
        for (std::size_t k = 0; k < n_; ++k) {
            double* y = row(k + 1);
            std::copy(x0.begin(), x0.end(), y);
            y[k] = (y[k] != 0) ? (1 + nonzdelt) * y[k] : zdelt;
        }
    }

    long fcalls() const { return fcalls_; }

    // Values of the first vertices until the budget is spent; the rest stay +inf.
    void evaluate_all() {
        try {
            for (std::size_t k = 0; k <= n_; ++k) fsim_[k] = call(row(k));
        } catch (const MaxFunctionCalls&) {
        }
    }

    void sort() {
        simplex_order<NF>(fsim_, ind_);
        bool identity = true;
        for (std::size_t k = 0; k <= n_; ++k) identity = identity && ind_[k] == k;
        if (identity) return;
        for (std::size_t k = 0; k <= n_; ++k) {
            copy_vertex<NF>(row(ind_[k]), tmp_sim_.data() + k * n_, n_);
            tmp_f_[k] = fsim_[ind_[k]];
        }
        sim_.swap(tmp_sim_);
        fsim_.swap(tmp_f_);
    }

    // max |sim[1:] - sim[0]| <= xatol and max |fsim[0] - fsim[1:]| <= fatol; a NaN anywhere in
    // either spread keeps the iteration going, as NumPy's max propagates it.
    bool converged(double xatol, double fatol) const {
        double xspread = 0, fspread = 0;
        bool nan = false;
        for (std::size_t k = 1; k <= n_; ++k) {
            for (std::size_t j = 0; j < n_; ++j) {
                const double d = std::abs(row(k)[j] - row(0)[j]);
                if (std::isnan(d)) nan = true;
                else xspread = std::max(xspread, d);
            }
            const double df = std::abs(fsim_[0] - fsim_[k]);
            if (std::isnan(df)) nan = true;
            else fspread = std::max(fspread, df);
        }
        return !nan && xspread <= xatol && fspread <= fatol;
    }

    // One iteration: reflect the worst vertex through the centroid of the others, then expand,
    // accept, contract or shrink as SciPy decides.
    void step(const Coefficients& c) {
        centroid();
        const double fxr = try_point(1 + c.rho, c.rho, xr_);
        if (fxr < fsim_[0]) {
            const double fxe = try_point(1 + c.rho * c.chi, c.rho * c.chi, trial_);
            if (fxe < fxr) replace_worst(trial_, fxe);
            else replace_worst(xr_, fxr);
        } else if (fxr < fsim_[n_ - 1]) {
            replace_worst(xr_, fxr);
        } else if (fxr < fsim_[n_]) {
            // Outside contraction.
            const double fxc = try_point(1 + c.psi * c.rho, c.psi * c.rho, trial_);
            if (fxc <= fxr) replace_worst(trial_, fxc);
            else shrink(c.sigma);
        } else {
            // Inside contraction: (1 - psi) * xbar + psi * worst.
            const double* worst = row(n_);
            for (std::size_t j = 0; j < n_; ++j) trial_[j] = (1 - c.psi) * xbar_[j] + c.psi * worst[j];
            const double fxcc = call(trial_.data());
            if (fxcc < fsim_[n_]) replace_worst(trial_, fxcc);
            else shrink(c.sigma);
        }
    }

    OptimizeResult result(long iterations, const Caps& cap) const {
        OptimizeResult res;
        res.x.assign(row(0), row(0) + n_);
        // np.min: NaN if any vertex value is NaN.
        double fval = fsim_[0];
        for (double v : fsim_) {
            if (std::isnan(v)) {
                fval = v;
                break;
            }
            fval = std::min(fval, v);
        }
        res.fun = fval;
        res.nit = iterations;
        res.nfev = fcalls_;
        if (fcalls_ >= cap.maxfun) {
            res.status = 1;
            res.message = "Maximum number of function evaluations has been exceeded.";
        } else if (iterations >= cap.maxiter) {
            res.status = 2;
            res.message = "Maximum number of iterations has been exceeded.";
        } else {
            res.status = 0;
            res.message = "Optimization terminated successfully.";
        }
        res.success = res.status == 0;
        return res;
    }

private:
    double* row(std::size_t k) { return sim_.data() + k * n_; }
    const double* row(std::size_t k) const { return sim_.data() + k * n_; }

    double call(const double* x) {
        if (fcalls_ >= maxfun_) throw MaxFunctionCalls{};
        ++fcalls_;
        // The cost gets its own copy, so it may not alias the simplex.
        copy_vertex<NF>(x, arg_.data(), n_);
        return func_(std::span<const double>(arg_));
    }

    // np.add.reduce(sim[:-1], 0) / n: an outer-axis reduction adds the vertices one after the
    // other (no pairwise blocking), so the centroid is summed in vertex order.
    void centroid() {
        for (std::size_t j = 0; j < n_; ++j) {
            double s = row(0)[j];
            for (std::size_t k = 1; k < n_; ++k) s += row(k)[j];
            xbar_[j] = s / static_cast<double>(n_);
        }
    }

    // The trial point a * xbar - b * worst (reflection, expansion and outside contraction are
    // all of this form in SciPy) and its value.
    double try_point(double a, double b, std::vector<double>& out) {
        const double* worst = row(n_);
        for (std::size_t j = 0; j < n_; ++j) out[j] = a * xbar_[j] - b * worst[j];
        return call(out.data());
    }

    void replace_worst(const std::vector<double>& x, double fx) {
        copy_vertex<NF>(x.data(), row(n_), n_);
        fsim_[n_] = fx;
    }

    // Every vertex but the best moves towards the best by sigma and is evaluated again.
    void shrink(double sigma) {
        for (std::size_t k = 1; k <= n_; ++k) {
            double* v = row(k);
            for (std::size_t j = 0; j < n_; ++j) v[j] = row(0)[j] + sigma * (v[j] - row(0)[j]);
            fsim_[k] = call(v);
        }
    }

    const ScalarCost& func_;
    std::size_t n_;
    long maxfun_;
    long fcalls_ = 0;
    std::vector<double> sim_;  // row-major, n + 1 vertices of n coordinates
    std::vector<double> fsim_;
    std::vector<double> arg_, tmp_sim_, tmp_f_;
    std::vector<std::size_t> ind_;
    std::vector<double> xbar_, xr_, trial_;
};

template <std::size_t NF>
OptimizeResult nelder_mead_n(const ScalarCost& func, std::span<const double> x0,
                             const NelderMeadOptions& options) {
    const std::size_t n = NF > 0 ? NF : x0.size();
    const Coefficients c = coefficients(n, options.adaptive);
    const Caps cap = caps(n, options);
    Simplex<NF> simplex(func, x0, cap.maxfun);
    simplex.evaluate_all();
    simplex.sort();
    long iterations = 1;
    const CancelPoll cancelled;
    while (simplex.fcalls() < cap.maxfun && iterations < cap.maxiter) {
        cancelled();
        try {
            if (simplex.converged(options.xatol, options.fatol)) break;
            simplex.step(c);
            ++iterations;
        } catch (const MaxFunctionCalls&) {
            // The budget ran out inside the step: SciPy sorts what it has and stops.
        }
        simplex.sort();
    }
    return simplex.result(iterations, cap);
}

}  // namespace

OptimizeResult nelder_mead(const ScalarCost& func, std::span<const double> x0,
                           const NelderMeadOptions& options) {
    switch (x0.size()) {
        case 0: throw std::invalid_argument("Nelder-Mead needs at least one parameter");
        case 3: return nelder_mead_n<3>(func, x0, options);
        case 4: return nelder_mead_n<4>(func, x0, options);
        case 5: return nelder_mead_n<5>(func, x0, options);
        case 6: return nelder_mead_n<6>(func, x0, options);
        default: return nelder_mead_n<0>(func, x0, options);
    }
}

}  // namespace tessivar
