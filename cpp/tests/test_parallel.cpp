#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "tessivar/parallel.hpp"

using namespace tessivar;

TEST(Parallel, EveryPieceRunsOnceWhateverTheThreads) {
    for (std::size_t n : {0u, 1u, 7u, 200u}) {
        for (std::size_t threads : {0u, 1u, 4u, 64u}) {
            std::vector<std::atomic<int>> runs(n);
            parallel_for(n, [&](std::size_t i) { ++runs[i]; }, threads);
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n << " pieces, " << threads;
        }
    }
    EXPECT_GE(parallel_capacity(), 1u);
}

TEST(Parallel, AFailingPieceFailsTheCallAndNestedCallsRun) {
    for (std::size_t threads : {1u, 4u}) {
        EXPECT_THROW(parallel_for(
                         50, [](std::size_t i) { if (i == 3) throw std::runtime_error("piece 3"); }, threads),
                     std::runtime_error);
    }
    // Nested calls run (on what the budget has left) and every piece still runs once.
    std::atomic<int> total{0};
    parallel_for(8, [&](std::size_t) { parallel_for(8, [&](std::size_t) { ++total; }); });
    EXPECT_EQ(total.load(), 64);
}

TEST(Parallel, HelpersAreKeptBetweenCallsAndAForkedChildGetsItsOwn) {
    // Calls after the first reuse the waiting helpers; a child forked while they wait has none
    // of them and must start its own.
    for (int call = 0; call < 3; ++call) {
        std::atomic<int> total{0};
        parallel_for(16, [&](std::size_t) { ++total; }, 4);
        ASSERT_EQ(total.load(), 16);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a child waiting on the parent's helpers would hang: end it instead
        std::atomic<int> total{0};
        parallel_for(16, [&](std::size_t) { ++total; }, 4);
        _exit(total.load() == 16 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
