#include "tessivar/nelder_mead.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace tessivar {

namespace {

struct TieEntry {
    std::uint32_t pattern;
    std::uint32_t order;
};

#include "nelder_mead_ties.inc"

template <std::size_t N>
bool lookup_tie(const TieEntry (&table)[N], std::uint32_t pattern, std::uint32_t& order) {
    const TieEntry* end = table + N;
    const TieEntry* it = std::lower_bound(
        table, end, pattern, [](const TieEntry& e, std::uint32_t p) { return e.pattern < p; });
    if (it == end || it->pattern != pattern) return false;
    order = it->order;
    return true;
}

bool tie_order(std::size_t n, std::uint32_t pattern, std::uint32_t& order) {
    switch (n) {
        case 4: return lookup_tie(kTieOrder4, pattern, order);
        case 5: return lookup_tie(kTieOrder5, pattern, order);
        case 6: return lookup_tie(kTieOrder6, pattern, order);
        case 7: return lookup_tie(kTieOrder7, pattern, order);
        default: return false;
    }
}

// Raised by the counting wrapper when the evaluation budget is spent, as SciPy's wrapper does.
struct MaxFunctionCalls {};

}  // namespace

namespace {

// simplex_argsort into caller-owned storage (no allocation in the iteration loop). NF > 0 fixes
// the number of values at compile time (NF + 1 vertices), 0 takes it from f.
template <std::size_t NF = 0>
void simplex_order(std::span<const double> f, std::span<std::size_t> idx, std::span<std::uint32_t> rank) {
    const std::size_t n = NF > 0 ? NF + 1 : f.size();
    for (std::size_t k = 0; k < n; ++k) idx[k] = k;
    bool has_nan = false;
    for (std::size_t k = 0; k < n; ++k) has_nan = has_nan || std::isnan(f[k]);
    // NaN sorts last, as in NumPy.
    auto less_nan = [&](std::size_t a, std::size_t b) {
        if (std::isnan(f[b])) return !std::isnan(f[a]);
        return f[a] < f[b];
    };
    auto less = [&](std::size_t a, std::size_t b) { return f[a] < f[b]; };
    auto insertion_sort = [&](auto before) {
        // Stable, and cheap at simplex sizes.
        for (std::size_t k = 1; k < n; ++k) {
            const std::size_t v = idx[k];
            std::size_t j = k;
            for (; j > 0 && before(v, idx[j - 1]); --j) idx[j] = idx[j - 1];
            idx[j] = v;
        }
    };
    if (n <= 16) {
        if (has_nan) insertion_sort(less_nan);
        else insertion_sort(less);
    } else {
        std::stable_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n), less_nan);
    }
    if (n < 4 || n > 7 || has_nan) return;
    // All values distinct (the usual case): no tie to resolve.
    bool tie = false;
    for (std::size_t k = 1; k < n; ++k) tie = tie || f[idx[k]] == f[idx[k - 1]];
    if (!tie) return;
    // Dense ranks of the sorted values.
    std::uint32_t r = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0 && f[idx[k]] != f[idx[k - 1]]) ++r;
        rank[idx[k]] = r;
    }
    if (r + 1 == n) return;
    std::uint32_t pattern = 0;
    for (std::size_t k = n; k-- > 0;) pattern = pattern * static_cast<std::uint32_t>(n) + rank[k];
    std::uint32_t order = 0;
    if (tie_order(n, pattern, order)) {
        for (std::size_t k = 0; k < n; ++k) {
            idx[k] = order % n;
            order /= static_cast<std::uint32_t>(n);
        }
    }
}

}  // namespace

std::vector<std::size_t> simplex_argsort(std::span<const double> f) {
    std::vector<std::size_t> idx(f.size());
    std::vector<std::uint32_t> rank(f.size());
    simplex_order(f, idx, rank);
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

// The minimiser with the dimension fixed at compile time where NF > 0 (the kit's 3 to 6
// parameters), so the per-vertex loops and copies unroll; NF 0 takes it from x0. The same
// operations in the same order either way.
template <std::size_t NF>
OptimizeResult nelder_mead_n(const ScalarCost& func, std::span<const double> x0,
                             const NelderMeadOptions& options) {
    const std::size_t N = NF > 0 ? NF : x0.size();

    double rho = 1, chi = 2, psi = 0.5, sigma = 0.5;
    if (options.adaptive) {
        const double dim = static_cast<double>(N);
        chi = 1 + 2 / dim;
        psi = 0.75 - 1 / (2 * dim);
        sigma = 1 - 1 / dim;
    }
    const double nonzdelt = 0.05;
    const double zdelt = 0.00025;

    // Caps: both unset take 200*N; one unset becomes unlimited.
    constexpr long kUnlimited = std::numeric_limits<long>::max();
    long maxiter = options.maxiter;
    long maxfun = options.maxfev;
    if (maxiter <= 0 && maxfun <= 0) {
        maxiter = maxfun = static_cast<long>(N) * 200;
    } else if (maxiter <= 0) {
        maxiter = kUnlimited;
    } else if (maxfun <= 0) {
        maxfun = kUnlimited;
    }

    // Simplex stored row-major, N+1 vertices of N coordinates.
    std::vector<double> sim((N + 1) * N);
    auto row = [&](std::size_t k) { return sim.data() + k * N; };
    std::copy(x0.begin(), x0.end(), row(0));
    for (std::size_t k = 0; k < N; ++k) {
        double* y = row(k + 1);
        std::copy(x0.begin(), x0.end(), y);
        y[k] = (y[k] != 0) ? (1 + nonzdelt) * y[k] : zdelt;
    }
    std::vector<double> fsim(N + 1, std::numeric_limits<double>::infinity());

    long fcalls = 0;
    std::vector<double> arg(N);
    auto call = [&](const double* x) -> double {
        if (fcalls >= maxfun) throw MaxFunctionCalls{};
        ++fcalls;
        // The cost gets its own copy, so it may not alias the simplex.
        copy_vertex<NF>(x, arg.data(), N);
        return func(std::span<const double>(arg));
    };

    std::vector<double> tmp_sim(sim.size());
    std::vector<double> tmp_f(N + 1);
    std::vector<std::size_t> ind(N + 1);
    std::vector<std::uint32_t> rank_buf(N + 1);
    auto sort_simplex = [&]() {
        simplex_order<NF>(fsim, ind, rank_buf);
        bool identity = true;
        for (std::size_t k = 0; k <= N; ++k) identity = identity && ind[k] == k;
        if (identity) return;
        for (std::size_t k = 0; k <= N; ++k) {
            copy_vertex<NF>(row(ind[k]), tmp_sim.data() + k * N, N);
            tmp_f[k] = fsim[ind[k]];
        }
        sim.swap(tmp_sim);
        fsim.swap(tmp_f);
    };

    try {
        for (std::size_t k = 0; k <= N; ++k) fsim[k] = call(row(k));
    } catch (const MaxFunctionCalls&) {
    }
    sort_simplex();
    sort_simplex();

    std::vector<double> xbar(N), xr(N), xe(N), xc(N), xcc(N);
    long iterations = 1;
    while (fcalls < maxfun && iterations < maxiter) {
        try {
            // Convergence: NaN anywhere in either spread keeps the iteration going.
            double xspread = 0, fspread = 0;
            bool xnan = false, fnan = false;
            for (std::size_t k = 1; k <= N; ++k) {
                for (std::size_t j = 0; j < N; ++j) {
                    const double d = std::abs(row(k)[j] - row(0)[j]);
                    if (std::isnan(d)) xnan = true;
                    else xspread = std::max(xspread, d);
                }
                const double df = std::abs(fsim[0] - fsim[k]);
                if (std::isnan(df)) fnan = true;
                else fspread = std::max(fspread, df);
            }
            if (!xnan && !fnan && xspread <= options.xatol && fspread <= options.fatol) break;

            for (std::size_t j = 0; j < N; ++j) {
                double s = row(0)[j];
                for (std::size_t k = 1; k < N; ++k) s += row(k)[j];
                xbar[j] = s / static_cast<double>(N);
            }
            const double* worst = row(N);
            for (std::size_t j = 0; j < N; ++j) xr[j] = (1 + rho) * xbar[j] - rho * worst[j];
            const double fxr = call(xr.data());
            bool doshrink = false;

            if (fxr < fsim[0]) {
                for (std::size_t j = 0; j < N; ++j)
                    xe[j] = (1 + rho * chi) * xbar[j] - rho * chi * worst[j];
                const double fxe = call(xe.data());
                if (fxe < fxr) {
                    copy_vertex<NF>(xe.data(), row(N), N);
                    fsim[N] = fxe;
                } else {
                    copy_vertex<NF>(xr.data(), row(N), N);
                    fsim[N] = fxr;
                }
            } else if (fxr < fsim[N - 1]) {
                copy_vertex<NF>(xr.data(), row(N), N);
                fsim[N] = fxr;
            } else {
                if (fxr < fsim[N]) {
                    for (std::size_t j = 0; j < N; ++j)
                        xc[j] = (1 + psi * rho) * xbar[j] - psi * rho * worst[j];
                    const double fxc = call(xc.data());
                    if (fxc <= fxr) {
                        copy_vertex<NF>(xc.data(), row(N), N);
                        fsim[N] = fxc;
                    } else {
                        doshrink = true;
                    }
                } else {
                    for (std::size_t j = 0; j < N; ++j)
                        xcc[j] = (1 - psi) * xbar[j] + psi * worst[j];
                    const double fxcc = call(xcc.data());
                    if (fxcc < fsim[N]) {
                        copy_vertex<NF>(xcc.data(), row(N), N);
                        fsim[N] = fxcc;
                    } else {
                        doshrink = true;
                    }
                }
                if (doshrink) {
                    for (std::size_t k = 1; k <= N; ++k) {
                        double* v = row(k);
                        for (std::size_t j = 0; j < N; ++j) v[j] = row(0)[j] + sigma * (v[j] - row(0)[j]);
                        fsim[k] = call(v);
                    }
                }
            }
            ++iterations;
        } catch (const MaxFunctionCalls&) {
        }
        sort_simplex();
    }

    OptimizeResult res;
    res.x.assign(row(0), row(0) + N);
    // np.min: NaN if any vertex value is NaN.
    double fval = fsim[0];
    for (double v : fsim) {
        if (std::isnan(v)) { fval = v; break; }
        fval = std::min(fval, v);
    }
    res.fun = fval;
    res.nit = iterations;
    res.nfev = fcalls;
    if (fcalls >= maxfun) {
        res.status = 1;
        res.message = "Maximum number of function evaluations has been exceeded.";
    } else if (iterations >= maxiter) {
        res.status = 2;
        res.message = "Maximum number of iterations has been exceeded.";
    } else {
        res.status = 0;
        res.message = "Optimization terminated successfully.";
    }
    res.success = res.status == 0;
    return res;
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
