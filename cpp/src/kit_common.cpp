#include "tessivar/kit_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "tessivar/polynomial.hpp"
#include "tessivar/stats.hpp"
#include "tessivar/vexp.hpp"

namespace tessivar::kit {

bool Bounds::operator()(std::span<const double> x) const {
    // Both tests are evaluated over every element; NaN compares false and so rejects.
    bool tmax = true;
    bool tmin = true;
    for (std::size_t i = 0; i < x.size(); ++i) {
        tmax = tmax && (x[i] <= xmax[i]);
        tmin = tmin && (x[i] >= xmin[i]);
    }
    return tmax && tmin;
}

void check_unpack(std::size_t got, std::size_t expected) {
    if (got > expected) {
        throw std::invalid_argument("too many values to unpack (expected " +
                                    std::to_string(expected) + ")");
    }
    if (got < expected) {
        throw std::invalid_argument("not enough values to unpack (expected " +
                                    std::to_string(expected) + ", got " + std::to_string(got) +
                                    ")");
    }
}

void check_same_length(std::size_t nx, std::size_t ny) {
    if (nx != ny) {
        throw std::invalid_argument("operands could not be broadcast together with shapes (" +
                                    std::to_string(nx) + ",) (" + std::to_string(ny) + ",) ");
    }
}

std::vector<double> masked(std::span<const double> x, const std::vector<bool>& mask) {
    if (x.size() != mask.size()) {
        throw std::out_of_range(
            "boolean index did not match indexed array along axis 0; size of axis is " +
            std::to_string(x.size()) + " but size of corresponding boolean axis is " +
            std::to_string(mask.size()));
    }
    std::vector<double> out;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (mask[i]) out.push_back(x[i]);
    }
    return out;
}

std::vector<double> checked_polyfit(std::span<const double> x, std::span<const double> y, int deg) {
    if (x.empty()) throw type_error("expected non-empty vector for x");
    if (x.size() != y.size()) throw type_error("expected x and y to have same length");
    // NumPy's least-squares solver fails on a non-finite position (its column scaling poisons
    // the whole design matrix) and turns a non-finite sample into NaN coefficients.
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(x.begin(), x.end(), finite)) {
        throw std::invalid_argument("SVD did not converge in Linear Least Squares");
    }
    if (!std::all_of(y.begin(), y.end(), finite)) {
        return std::vector<double>(static_cast<std::size_t>(deg) + 1,
                                   std::numeric_limits<double>::quiet_NaN());
    }
    return polyfit(x, y, deg).coefficients;
}

void exp_in_place(std::span<double> v) {
    // exp(x) rounds to 0 below kExpUnder and to inf above kExpOver; those lanes are answered
    // directly instead of through the slow error path of the math library.
    if (exp_limits_vectorised(v)) return;
    for (double& a : v) {
        a = a < kExpUnder ? 0.0 : a > kExpOver ? std::numeric_limits<double>::infinity() : std::exp(a);
    }
}

double sum_of_squares(std::span<const double> r) {
    std::vector<double> sq(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) sq[i] = r[i] * r[i];
    return tessivar::sum(sq);
}

OptimizeResult run_basinhopping(const ScalarCost& cost, std::span<const double> x0, long niter,
                                const Bounds* bounds) {
    BasinHoppingOptions options;
    options.niter = niter;
    AcceptTest accept;
    if (bounds != nullptr) {
        accept = [bounds](std::span<const double> x_new) { return (*bounds)(x_new); };
    }
    // Each fit draws its hops from a generator of its own: fits released from the GIL may run on
    // several threads at once.
    std::mt19937_64 rng(next_fit_seed());
    return basinhopping(cost, x0, options, accept, &rng);
}

ScalarCost squared_cost(std::function<void(std::span<const double> p, std::span<const double> x,
                                           std::span<double> out)> model,
                        std::span<const double> x, std::span<const double> y) {
    check_same_length(x.size(), y.size());
    // One buffer per cost object: the optimisers evaluate it on one thread, one call at a time.
    auto buffer = std::make_shared<std::vector<double>>(x.size());
    return [model = std::move(model), x, y, buffer](std::span<const double> p) {
        std::vector<double>& r = *buffer;
        model(p, x, r);
        for (std::size_t i = 0; i < r.size(); ++i) {
            const double d = r[i] - y[i];
            r[i] = d * d;
        }
        return tessivar::sum(r);
    };
}

}  // namespace tessivar::kit
