// Shared pieces of the fitting kit: revisions, the bounds accept test, Python-like unpack checks
// and the residual helpers every fitter's cost is built from.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "tessivar/basinhopping.hpp"
#include "tessivar/linalg_error.hpp"
#include "tessivar/optimize_result.hpp"

namespace tessivar::kit {

// The three forms of the kit; they differ only in safe_log_data, the decay guess and the T1 guess.
enum class Revision { A, B, C };

// Bound as TypeError: where NumPy raises one (empty or mismatched polynomial fit) and the
// cosine fit's refusal of an axis beyond 1e9.
struct type_error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Inclusive box test on the candidate of a hop; NaN fails both comparisons and rejects.
struct Bounds {
    std::vector<double> xmin;
    std::vector<double> xmax;
    bool operator()(std::span<const double> x) const;
};

// The value of guess(), or of fallback() when the guess fails on its data: the errors the kit's
// numerical steps raise on bad rows (std::invalid_argument and kit::type_error for ValueError and
// TypeError, std::out_of_range for IndexError, LinAlgError). Anything else, such as
// std::bad_alloc or a logic error of the core, passes through.
template <class Guess, class Fallback>
auto guarded(Guess&& guess, Fallback&& fallback) -> decltype(guess()) {
    try {
        return guess();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const LinAlgError&) {
    }
    return fallback();
}

// Throws std::invalid_argument with the text of Python's tuple unpacking when got != expected.
void check_unpack(std::size_t got, std::size_t expected);
void check_same_length(std::size_t nx, std::size_t ny);

// x[mask] with NumPy's boolean-index check (std::out_of_range on a length mismatch).
std::vector<double> masked(std::span<const double> x, const std::vector<bool>& mask);
// numpy.polyfit with its input checks (type_error for empty or mismatched input).
std::vector<double> checked_polyfit(std::span<const double> x, std::span<const double> y, int deg);

// v[i] = exp(v[i]), vectorised; arguments that certainly overflow or underflow are answered
// directly (inf, 0) instead of through the slow error path of the math library.
void exp_in_place(std::span<double> v);

// exp(x) rounds to 0 below this and to inf above kExpOver.
inline constexpr double kExpUnder = -746.0;
inline constexpr double kExpOver = 710.0;
// The AVX2 form of exp_in_place; false (nothing done) where the processor lacks AVX2.
bool exp_limits_vectorised(std::span<double> v);
// v[i] = cos(v[i]), vectorised (within a few ulp of std::cos).
void cos_in_place(std::span<double> v);
// v[i] = sin(v[i]), vectorised in the same way.
void sin_in_place(std::span<double> v);

// out[i] = A * out[i] * cos(omega * x[i] + phi) + B, the oscillation factor of the damped models.
void apply_cosine(std::span<const double> x, double omega, double phi, double A, double B,
                  std::span<double> out);

// model(x) - y for a model that writes its values at x into an output span (x and y of equal
// length): the residuals every cost of the kit is built from.
template <class Model>
std::vector<double> residuals_of(Model&& model, std::span<const double> x, std::span<const double> y) {
    check_same_length(x.size(), y.size());
    std::vector<double> r(x.size());
    model(x, std::span<double>(r));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= y[i];
    return r;
}

// Sum of squares with NumPy's pairwise summation order.
double sum_of_squares(std::span<const double> r);

// Runs the kit's basin hopping: Nelder-Mead local steps at SciPy's defaults, every other
// setting at the optimiser's default, an optional bounds accept test. The hops come from a
// generator seeded by next_fit_seed().
OptimizeResult run_basinhopping(const ScalarCost& cost, std::span<const double> x0, long niter,
                                const Bounds* bounds);

// A model evaluated into a caller-owned buffer: out[i] = model(x[i]).
using ModelFn = std::function<void(std::span<const double> x, std::span<double> out)>;

// Scalar cost sum((model(x) - y)^2) over a reusable buffer.
ScalarCost squared_cost(std::function<void(std::span<const double> p, std::span<const double> x,
                                           std::span<double> out)> model,
                        std::span<const double> x, std::span<const double> y);

}  // namespace tessivar::kit
