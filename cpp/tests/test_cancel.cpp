#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <span>
#include <vector>

#include "tessivar/cancel.hpp"
#include "tessivar/common_extremum.hpp"
#include "tessivar/flux_map.hpp"
#include "tessivar/nelder_mead.hpp"
#include "tessivar/parallel.hpp"
#include "tessivar/smoothing.hpp"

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

// Fits that turn their failures into "no fit" must not take a cancel for one: a cancelled file
// ends in Cancelled, never in an answer built of the fits made before it.
TEST(Cancel, FitsThatAbsorbFailuresLetACancelThrough) {
    std::vector<double> x(400), y(400);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(i) / 40.0;
        y[i] = 0.4 * std::cos(2.0 * x[i]) + 0.5;
    }
    const std::vector<std::span<const double>> xs{x}, ys{y};
    const std::vector<double> freqs{0.5, 1.0, 2.0}, previous(4 * freqs.size(), 0.1);
    ASSERT_FALSE(pulse::fit_curve(x, y, pulse::Smoothing{}) == std::nullopt);  // fits without a cancel
    ASSERT_EQ(fit_sine_starts_many(xs, ys, freqs, previous, 1).size(), 1u);
    CancelFlag flag{true};
    const CancelScope scope(&flag);
    EXPECT_THROW(pulse::fit_curve(x, y, pulse::Smoothing{}), Cancelled);
    EXPECT_THROW(fit_sine_starts_many(xs, ys, freqs, previous, 1), Cancelled);
}

// The passes of a spectroscopy map over its rows: window tracks, their gates and the smoothing
// between the two passes each poll as they go.
TEST(Cancel, SpectroscopyMapPassesPollTheFlag) {
    const std::size_t rows = 64, cols = 40;
    std::vector<double> freq(rows), s(rows * cols), model(cols, 32.0);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = static_cast<double>(i);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>((i * 7919) % 101);
    const std::size_t shape[] = {rows, cols};
    const double sigma[] = {1.0};
    std::vector<double> smoothed(s.size());
    const WindowTrack track = window_track(freq, s, rows, cols, 0.0, 63.0);
    CancelFlag flag{true};
    const CancelScope scope(&flag);
    EXPECT_THROW(window_track(freq, s, rows, cols, 0.0, 63.0), Cancelled);
    EXPECT_THROW(track_stands_out(s, rows, cols, track), Cancelled);
    EXPECT_THROW(track_path_share(freq, track), Cancelled);
    EXPECT_THROW(track_model_share(freq, track, model), Cancelled);
    EXPECT_THROW(track_rises(s, s, rows, cols, track, 0.0), Cancelled);
    EXPECT_THROW(track_hugs_edge(s, rows, cols, track), Cancelled);
    EXPECT_THROW(track_level_share(freq, track), Cancelled);
    EXPECT_THROW(gaussian_filter<double>(s, shape, sigma, smoothed, 4.0), Cancelled);
}
