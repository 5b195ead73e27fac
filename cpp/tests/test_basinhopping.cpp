#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessivar/basinhopping.hpp"

using tessivar::basinhopping;
using tessivar::BasinHoppingOptions;
using tessivar::draw_seeds;
using tessivar::next_fit_seed;
using tessivar::seed_global_rng;
using tessivar::set_thread_seed_stream;

namespace {

// Two wells; the deeper one at x = -1.5 lies behind a barrier from the start at x = 2.
double double_well(std::span<const double> x) {
    const double t = x[0];
    return (t * t - 2.25) * (t * t - 2.25) * 0.2 + 0.5 * t + 0.1 * x[1] * x[1];
}

}  // namespace

TEST(BasinHopping, SeededRunsRepeatAndFindTheDeeperWell) {
    const std::vector<double> x0{2.0, 1.0};
    BasinHoppingOptions o;
    o.niter = 60;
    o.stepsize = 2.0;
    std::mt19937_64 a(7), b(7);
    const auto r1 = basinhopping(double_well, x0, o, {}, &a);
    const auto r2 = basinhopping(double_well, x0, o, {}, &b);
    EXPECT_EQ(r1.x, r2.x);
    EXPECT_EQ(r1.nfev, r2.nfev);
    EXPECT_LT(r1.x[0], 0.0);
    EXPECT_TRUE(r1.success);
    EXPECT_EQ(r1.nit, 60);
    EXPECT_EQ(r1.message, "requested number of basinhopping iterations completed successfully");
}

TEST(BasinHopping, RunsWithoutAGeneratorShareOnlyTheLockedSeedStream) {
    // Each run without a generator of its own draws one seed from the shared stream under its
    // lock and hops with a private generator; under ThreadSanitizer this checks that runs on
    // several threads touch nothing else that they share.
    const std::vector<double> x0{2.0, 1.0};
    BasinHoppingOptions o;
    o.niter = 20;
    o.stepsize = 2.0;
    std::vector<double> found(4);
    std::vector<std::thread> runs;
    for (std::size_t t = 0; t < found.size(); ++t)
        runs.emplace_back([&, t] {
            found[t] = basinhopping(double_well, x0, o).fun;
            draw_seeds(2);
        });
    for (auto& run : runs) run.join();
    for (double f : found) EXPECT_TRUE(std::isfinite(f));
    // The private generator is a function of the seed drawn: a seeded stream repeats the run.
    seed_global_rng(11);
    const auto a = basinhopping(double_well, x0, o);
    seed_global_rng(11);
    const auto b = basinhopping(double_well, x0, o);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.nfev, b.nfev);
}

TEST(BasinHopping, RejectingTestKeepsFirstMinimumAndSkipGivesTheSame) {
    const std::vector<double> x0{2.0, 1.0};
    const auto first = tessivar::nelder_mead(double_well, x0);
    BasinHoppingOptions o;
    o.niter = 30;
    std::mt19937_64 rng(3);
    long seen = 0;
    auto reject = [&](std::span<const double>) {
        ++seen;
        return false;
    };
    const auto full = basinhopping(double_well, x0, o, reject, &rng);
    EXPECT_EQ(seen, 30);
    EXPECT_EQ(full.x, first.x);
    EXPECT_EQ(full.fun, first.fun);

    o.skip_hops = true;
    seen = 0;
    const auto skipped = basinhopping(double_well, x0, o, reject, &rng);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(skipped.x, full.x);
    EXPECT_EQ(skipped.fun, full.fun);
    EXPECT_EQ(skipped.success, full.success);
    EXPECT_EQ(skipped.nit, 30);
    EXPECT_EQ(skipped.nfev, first.nfev);
}

TEST(BasinHopping, AcceptTestSeesCandidatesAndBoundsTheResult) {
    const std::vector<double> x0{2.0, 1.0};
    BasinHoppingOptions o;
    o.niter = 60;
    o.stepsize = 2.0;
    std::mt19937_64 rng(11);
    // Only the right half is admissible: the deeper left well is never taken.
    const auto r = basinhopping(double_well, x0, o, [](std::span<const double> x) { return x[0] >= 0; }, &rng);
    EXPECT_GT(r.x[0], 0.0);
}

TEST(BasinHopping, RejectsInvalidAdaptationSettings) {
    const std::vector<double> x0{1.0, 1.0};
    BasinHoppingOptions o;
    o.target_accept_rate = 1.0;
    EXPECT_THROW(basinhopping(double_well, x0, o), std::invalid_argument);
    o = {};
    o.stepwise_factor = 0.0;
    EXPECT_THROW(basinhopping(double_well, x0, o), std::invalid_argument);
}

TEST(FitSeeds, ThreadStreamsRepeatWhateverThreadRunsThem) {
    seed_global_rng(7);
    const std::vector<std::uint64_t> seeds = draw_seeds(3);
    seed_global_rng(7);
    EXPECT_EQ(draw_seeds(3), seeds);

    // The stream of one seed gives the same fit seeds on this thread and on another one.
    set_thread_seed_stream(seeds[1]);
    const std::uint64_t here[2] = {next_fit_seed(), next_fit_seed()};
    set_thread_seed_stream(std::nullopt);
    std::uint64_t there[2] = {0, 0};
    std::thread worker([&] {
        set_thread_seed_stream(seeds[1]);
        there[0] = next_fit_seed();
        there[1] = next_fit_seed();
    });
    worker.join();
    EXPECT_EQ(here[0], there[0]);
    EXPECT_EQ(here[1], there[1]);
    EXPECT_NE(here[0], here[1]);

    // Without a stream the seeds continue the process-wide sequence.
    seed_global_rng(7);
    draw_seeds(3);
    const std::uint64_t next = next_fit_seed();
    seed_global_rng(7);
    EXPECT_EQ(draw_seeds(4)[3], next);
}

TEST(FitSeeds, AChildForkedWhileAThreadDrawsSeedsDrawsItsOwn) {
    // The drawing thread holds the seed lock most of the time; a child forked then must not
    // inherit it held, nor a generator caught in the middle of a draw.
    seed_global_rng(11);
    const std::vector<std::uint64_t> expected = draw_seeds(4);
    std::atomic<bool> stop{false};
    std::thread drawer([&] {
        while (!stop) draw_seeds(4096);
    });
    for (int fork_count = 0; fork_count < 20; ++fork_count) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);  // a child waiting for the lock forever: end it instead
            next_fit_seed();
            seed_global_rng(11);
            _exit(draw_seeds(4) == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << fork_count << ": " << status;
    }
    stop = true;
    drawer.join();
}
