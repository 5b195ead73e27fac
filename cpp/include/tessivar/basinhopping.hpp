// Basin hopping with Nelder-Mead local steps, with the behaviour of scipy.optimize.basinhopping.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "tessivar/nelder_mead.hpp"
#include "tessivar/optimize_result.hpp"

namespace tessivar {

// Sees the candidate minimum; returns whether it may be accepted.
using AcceptTest = std::function<bool(std::span<const double> x_new)>;

// What SciPy hands an accept test: the new minimum and the incumbent, each with its cost.
struct HopCandidate {
    std::span<const double> x_new;
    double f_new;
    std::span<const double> x_old;
    double f_old;
};
using CandidateTest = std::function<bool(const HopCandidate&)>;

struct BasinHoppingOptions {
    long niter = 100;
    double T = 1.0;
    double stepsize = 0.5;
    long interval = 50;
    double target_accept_rate = 0.5;
    double stepwise_factor = 0.9;
    NelderMeadOptions local{};
    // The caller has proved that the accept test admits no hop (for example a single-point bound in
    // a direction the cost ignores): the hops are skipped and the first local minimum is returned,
    // which is what the full run would return. nit still reports niter; nfev counts only the
    // evaluations actually made.
    bool skip_hops = false;
};

// Process-wide generator of the hops: unseeded (random_device) unless seeded for tests.
std::mt19937_64& global_rng();
void seed_global_rng(std::uint64_t seed);

// `count` seeds drawn in order from the process-wide generator, under its lock.
std::vector<std::uint64_t> draw_seeds(std::size_t count);

// Seeds of the randomised fits. While a thread has a stream of its own (set from one drawn
// seed), its fits take their seeds from that stream, so work split over threads repeats
// whichever thread runs it; otherwise each seed is a locked draw of the process-wide generator.
void set_thread_seed_stream(std::optional<std::uint64_t> seed);
std::uint64_t next_fit_seed();

// accept may be empty (no accept test). Without rng a run hops with a private generator seeded
// by next_fit_seed(), so runs on several threads share nothing unlocked.
// The first local minimum is the incumbent unscreened; a hop's minimum is accepted when the accept
// test passes and Metropolis (T, and the local successes as SciPy weighs them) passes; the lowest
// successful accepted minimum is the result (x, fun, success of that local run); nfev sums all local
// runs; nit is niter; message is SciPy's.
OptimizeResult basinhopping(const ScalarCost& f, std::span<const double> x0,
                            const BasinHoppingOptions& options = {},
                            const AcceptTest& accept = {}, std::mt19937_64* rng = nullptr);

// The same, with a test that also sees the costs and the incumbent (as SciPy's keyword arguments
// f_new, x_new, f_old, x_old).
OptimizeResult basinhopping_candidates(const ScalarCost& f, std::span<const double> x0,
                                       const BasinHoppingOptions& options, const CandidateTest& accept,
                                       std::mt19937_64* rng = nullptr);

}  // namespace tessivar
