#include <gtest/gtest.h>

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
