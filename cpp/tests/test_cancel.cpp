#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <vector>

#include "tessivar/cancel.hpp"
#include "tessivar/nelder_mead.hpp"
#include "tessivar/parallel.hpp"

using namespace tessivar;

namespace {

double rosen(std::span<const double> x) {
    const double a = x[1] - x[0] * x[0], b = 1 - x[0];
    return 100.0 * (a * a) + b * b;
}

}  // namespace

TEST(Cancel, ScopesNestAndRestoreTheFlagBefore) {
    CancelFlag outer{false}, inner{true};
    EXPECT_EQ(cancel_flag(), nullptr);
    EXPECT_NO_THROW(throw_if_cancelled());
    {
        const CancelScope a(&outer);
        {
            const CancelScope b(&inner);
            EXPECT_EQ(cancel_flag(), &inner);
            EXPECT_THROW(throw_if_cancelled(), Cancelled);
        }
        EXPECT_EQ(cancel_flag(), &outer);
        EXPECT_NO_THROW(throw_if_cancelled());
    }
    EXPECT_EQ(cancel_flag(), nullptr);
}

TEST(Cancel, ASetFlagStopsAnOptimiserAtItsNextIteration) {
    const std::vector<double> x0{-1.2, 1.0};
    CancelFlag flag{false};
    const CancelScope scope(&flag);
    int calls = 0;
    const auto cost = [&](std::span<const double> x) {
        if (++calls == 20) flag = true;  // set while the optimiser runs, as the file loop does
        return rosen(x);
    };
    EXPECT_THROW(nelder_mead(cost, x0), Cancelled);
    EXPECT_LT(calls, 30);  // one iteration past the moment it was set, not the whole run (159)
}

TEST(Cancel, ParallelHelpersWorkUnderTheCallersFlag) {
    CancelFlag flag{true};
    std::atomic<int> seen{0};
    {
        const CancelScope scope(&flag);
        parallel_for(64, [&](std::size_t) { seen += cancel_flag() == &flag; }, 4);
        EXPECT_THROW(parallel_for(64, [](std::size_t) { throw_if_cancelled(); }, 4), Cancelled);
    }
    EXPECT_EQ(seen.load(), 64);
    // Without a scope, helpers have none either.
    parallel_for(64, [&](std::size_t) { EXPECT_EQ(cancel_flag(), nullptr); }, 4);
}
