#include "tessivar/basinhopping.hpp"

#include "tessivar/cancel.hpp"

#include <pthread.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tessivar {

std::mt19937_64& global_rng() {
    static std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

namespace {

std::mutex& global_lock() {
    static std::mutex lock;
    return lock;
}

// A fork waits for a draw in progress: the child gets the generator whole and the lock free,
// as no thread of the child holds it (the one that drew stays behind in the parent).
void lock_before_fork() { global_lock().lock(); }
void unlock_after_fork() { global_lock().unlock(); }

[[maybe_unused]] const int fork_handler = pthread_atfork(&lock_before_fork, &unlock_after_fork, &unlock_after_fork);

thread_local std::optional<std::mt19937_64> thread_stream;

}  // namespace

void seed_global_rng(std::uint64_t seed) {
    const std::lock_guard<std::mutex> guard(global_lock());
    global_rng().seed(seed);
}

std::vector<std::uint64_t> draw_seeds(std::size_t count) {
    std::vector<std::uint64_t> seeds(count);
    const std::lock_guard<std::mutex> guard(global_lock());
    for (auto& s : seeds) s = global_rng()();
    return seeds;
}

void set_thread_seed_stream(std::optional<std::uint64_t> seed) {
    if (seed) {
        thread_stream.emplace(*seed);
    } else {
        thread_stream.reset();
    }
}

std::uint64_t next_fit_seed() {
    if (thread_stream) return (*thread_stream)();
    const std::lock_guard<std::mutex> guard(global_lock());
    return global_rng()();
}

namespace {

// numpy's uniform(low, high): low + (high - low) * u with u in [0, 1) carrying 53 random bits.
double uniform(std::mt19937_64& rng, double low, double high) {
    const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    return low + (high - low) * u;
}

}  // namespace

OptimizeResult basinhopping(const ScalarCost& f, std::span<const double> x0,
                            const BasinHoppingOptions& options, const AcceptTest& accept,
                            std::mt19937_64* rng_ptr) {
    CandidateTest test;
    if (accept) test = [&accept](const HopCandidate& c) { return accept(c.x_new); };
    return basinhopping_candidates(f, x0, options, test, rng_ptr);
}

OptimizeResult basinhopping_candidates(const ScalarCost& f, std::span<const double> x0,
                                       const BasinHoppingOptions& options, const CandidateTest& accept,
                                       std::mt19937_64* rng_ptr) {
    if (!(options.target_accept_rate > 0.0 && options.target_accept_rate < 1.0))
        throw std::invalid_argument("target_accept_rate has to be in range (0, 1)");
    if (!(options.stepwise_factor > 0.0 && options.stepwise_factor < 1.0))
        throw std::invalid_argument("stepwise_factor has to be in range (0, 1)");
    if (options.interval <= 0) throw std::invalid_argument("interval must be positive");
    // Without a generator of its own, a run draws from a private one seeded from the shared
    // stream under its lock: runs on several threads must not share an unlocked generator.
    std::mt19937_64 own{rng_ptr ? 0 : next_fit_seed()};
    std::mt19937_64& rng = rng_ptr ? *rng_ptr : own;
    const std::size_t n = x0.size();
    const double beta = options.T != 0 ? 1.0 / options.T : INFINITY;

    // First local minimum: the incumbent, unscreened.
    OptimizeResult minres = nelder_mead(f, x0, options.local);
    long nfev = minres.nfev;
    std::vector<double> x = minres.x;
    double energy = minres.fun;
    bool incumbent_success = minres.success;
    OptimizeResult lowest = minres;

    double stepsize = options.stepsize;
    long nstep = 0, naccept = 0;
    std::vector<double> trial(n);
    const long hops = options.skip_hops ? 0 : options.niter;
    const CancelPoll cancelled;
    for (long i = 0; i < hops; ++i) {
        cancelled();
        // Adaptive step size: every interval-th step rescales from the acceptance rate so far.
        ++nstep;
        if (nstep % options.interval == 0) {
            const double rate = static_cast<double>(naccept) / static_cast<double>(nstep);
            if (rate > options.target_accept_rate) stepsize /= options.stepwise_factor;
            else stepsize *= options.stepwise_factor;
        }
        for (std::size_t j = 0; j < n; ++j) trial[j] = x[j] + uniform(rng, -stepsize, stepsize);

        OptimizeResult res = nelder_mead(f, trial, options.local);
        nfev += res.nfev;

        // Every test runs; the Metropolis draw is made whatever the accept test said.
        bool ok = true;
        if (accept && !accept(HopCandidate{res.x, res.fun, x, energy})) ok = false;
        const double prod = -(res.fun - energy) * beta;
        const double w = (prod < 0) ? std::exp(prod) : 1.0;  // min(0, NaN) is 0 in Python
        const double rand = uniform(rng, 0.0, 1.0);
        if (!(w >= rand && (res.success || !incumbent_success))) ok = false;

        if (ok) {
            ++naccept;
            energy = res.fun;
            x = res.x;
            incumbent_success = res.success;
            if (res.success && (res.fun < lowest.fun || !lowest.success)) lowest = std::move(res);
        }
    }

    OptimizeResult out = std::move(lowest);
    out.nfev = nfev;
    out.njev = 0;
    out.nit = options.niter > 0 ? options.niter : 1;
    out.message = "requested number of basinhopping iterations completed successfully";
    out.status = 0;
    return out;
}

}  // namespace tessivar
