// Native test problems of the optimisers: costs and residuals over data, with no Python in the loop.
// The scalar costs sum squares the way numpy.sum does, so a SciPy run of the same problem written
// with NumPy sees the same numbers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "tessivar/least_squares.hpp"
#include "tessivar/nelder_mead.hpp"

namespace tessivar::problems {

// numpy.add.reduce of a contiguous float64 vector (pairwise summation with eight accumulators).
double numpy_sum(std::span<const double> v);

// One problem: a residual vector r(x) of m entries and the scalar cost sum(r^2).
struct Problem {
    std::string name;
    std::size_t m = 0;   // number of residuals
    std::size_t n = 0;   // number of parameters
    ResidualFn residuals;
    ScalarCost cost;
};

// scipy.optimize.rosen in n dimensions; residuals 10*(x[i+1]-x[i]^2) then 1-x[i].
Problem rosenbrock(std::size_t n);
// A*exp(-x/T) + B - y, parameters [A, T, B].
Problem exp_decay(std::span<const double> x, std::span<const double> y);
// A*exp(-x/T)*cos(2*pi*w*x + phi) + B - y, parameters [A, T, w, phi, B].
Problem damped_cosine(std::span<const double> x, std::span<const double> y);

}  // namespace tessivar::problems
