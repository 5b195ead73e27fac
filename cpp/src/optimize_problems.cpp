/*
 * Builds least-squares test problems, each pairing a residual callback with a scalar cost equal to
 * the sum of the squared residuals. The fitted models share one builder that copies the samples
 * into shared storage, so the callbacks stay valid after the caller's spans are gone. Each cost
 * collects its squared terms in a buffer and adds them through one summation routine instead of a
 * running total.
 */
#include "tessivar/optimize_problems.hpp"

#include "tessivar/stats.hpp"
#include "tessivar/vexp.hpp"

#include <cmath>
#include <memory>
#include <numbers>

namespace tessivar::problems {

namespace {

struct Data {
    std::vector<double> x, y;
};

}  // namespace

double numpy_sum(std::span<const double> v) { return tessivar::sum(v); }

Problem rosenbrock(std::size_t n) {
    Problem p;
    p.name = "rosenbrock";
    p.n = n;
    // Needs n >= 1, as n - 1 is unsigned. For n = 3 this gives 4 residuals: out[0..1] hold the
    // scaled curve terms, out[2..3] the 1 - x[i] terms.
    p.m = 2 * (n - 1);
    p.residuals = [n](std::span<const double> x, std::span<double> out) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            out[i] = 10.0 * (x[i + 1] - x[i] * x[i]);
            out[n - 1 + i] = 1.0 - x[i];
        }
    };
    p.cost = [n](std::span<const double> x) {
        std::vector<double> t(n - 1);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double a = x[i + 1] - x[i] * x[i];
            const double b = 1 - x[i];
            // The factor 100 is the square of the residual's 10, which keeps cost and residuals
            // consistent.
            t[i] = 100.0 * (a * a) + b * b;
        }
        return numpy_sum(t);
    };
    return p;
}

namespace {

template <class Model>
Problem from_model(std::string name, std::size_t n, std::span<const double> x,
                   std::span<const double> y, Model model) {
    // y must be at least as long as x, because the loops take their length from x alone.
    auto data = std::make_shared<Data>(Data{{x.begin(), x.end()}, {y.begin(), y.end()}});
    Problem p;
    p.name = std::move(name);
    p.n = n;
    p.m = data->x.size();
    p.residuals = [data, model](std::span<const double> q, std::span<double> out) {
        for (std::size_t i = 0; i < data->x.size(); ++i) out[i] = model(data->x[i], q) - data->y[i];
    };
    p.cost = [data, model](std::span<const double> q) {
        const std::size_t m = data->x.size();
        // Kept per thread, so repeated evaluations reuse the capacity and concurrent ones don't
        // share it; every slot is overwritten before the sum.
        thread_local std::vector<double> sq;
        sq.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            const double r = model(data->x[i], q) - data->y[i];
            sq[i] = r * r;
        }
        return numpy_sum(sq);
    };
    return p;
}

}  // namespace

Problem exp_decay(std::span<const double> x, std::span<const double> y) {
    Problem p = from_model("exp_decay", 3, x, y, [](double t, std::span<const double> q) {
        return q[0] * std::exp(-t / q[1]) + q[2];
    });
    // The scalar cost runs on whole arrays so the exponentials vectorise.
    auto data = std::make_shared<Data>(Data{{x.begin(), x.end()}, {y.begin(), y.end()}});
    // Replaces only the cost; the residuals still call std::exp per point, so the two may differ
    // by rounding.
    p.cost = [data](std::span<const double> q) {
        const std::size_t m = data->x.size();
        thread_local std::vector<double> r;
        r.resize(m);
        const double a = q[0], b = q[2], rate = -1.0 / q[1];
        for (std::size_t i = 0; i < m; ++i) r[i] = data->x[i] * rate;
        // In place: r holds the exponents before this call and the exponentials after it.
        vexp(r, r);
        for (std::size_t i = 0; i < m; ++i) {
            const double d = a * r[i] + b - data->y[i];
            r[i] = d * d;
        }
        return numpy_sum(r);
    };
    return p;
}

Problem damped_cosine(std::span<const double> x, std::span<const double> y) {
    return from_model("damped_cosine", 5, x, y, [](double t, std::span<const double> q) {
        return q[0] * std::exp(-t / q[1]) * std::cos(2 * std::numbers::pi * q[2] * t + q[3]) + q[4];
    });
}

}  // namespace tessivar::problems
