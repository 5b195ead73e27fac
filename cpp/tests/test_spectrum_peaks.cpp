/*
 * Checks two peak finders, the confidence given to found peaks, and the detect call that combines
 * finding, smoothing and scoring. The multiscale finder is compared with a plain quadratic
 * implementation kept here, on rows chosen to stress ties, NaN and values closer than float
 * precision. The other expectations are small rows whose peaks can be read off by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "tessivar/spectrum_peaks.hpp"

namespace {

using namespace tessivar;
using namespace tessivar::spectrum;
using V = std::vector<double>;
using I = std::vector<Index>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Direct form of the multiscale count: the oracle of the ranked, vectorised one.
I ampd_direct(const V& d) {
    const std::size_t n = d.size();
    // Strict comparisons exclude flat tops, and since comparing with NaN is false, a NaN is
    // neither a maximum nor lower than its neighbours.
    auto max_at = [&](std::size_t i, std::size_t k) { return d[i] > d[i - k] && d[i] > d[i + k]; };
    std::size_t best = 0, scale = 1;
    for (std::size_t k = 1; k <= n / 2; ++k) {
        std::size_t c = 0;
        for (std::size_t i = k; i + k < n; ++i) c += max_at(i, k);
        // Requiring a strictly larger count keeps the smallest of tied scales. In {0, 0, 1, 4, 2,
        // 3, 1, 1} scales 1, 2 and 3 each count 2 maxima; scale 1 yields indices 3 and 5, whereas
        // scale 2 would leave just 3.
        if (c > best) best = c, scale = k;
    }
    I out;
    // Starting at the chosen scale keeps i - k from wrapping below zero in unsigned arithmetic.
    for (std::size_t i = scale; i + scale < n; ++i) {
        bool all = true;
        for (std::size_t k = 1; k <= scale && all; ++k) all = max_at(i, k);
        if (all) out.push_back(static_cast<Index>(i));
    }
    return out;
}

TEST(Ampd, PublishedCases) {
    EXPECT_EQ(ampd(V{0, 2, 1, 3, 1, 2, 0}), (I{1, 3, 5}));
    EXPECT_EQ(ampd(V{0, 1, 2, 2, 1}), I{});
    EXPECT_EQ(ampd(V{0, 0, 1, 4, 2, 3, 1, 1}), (I{3, 5}));  // tied scales: the smallest
    EXPECT_EQ(ampd(V{}), I{});
    EXPECT_EQ(ampd(V{1, 2}), I{});
}

TEST(Ampd, RanksDecideAsTheDoublesOnLongNoisyRowsWithTiesAndNaN) {
    std::mt19937_64 gen(42);
    std::normal_distribution<double> noise;
    for (std::size_t n : {3u, 17u, 64u, 333u, 2000u, 40000u}) {
        V d(n);
        double walk = 0;
        // Every third sample is rounded to an integer to create ties; the others follow a random
        // walk, giving structure at many scales.
        for (std::size_t i = 0; i < n; ++i) d[i] = (i % 3 == 0) ? std::round(noise(gen)) : (walk += noise(gen));
        if (n > 10) d[n / 2] = kNaN, d[1] = kNaN;
        EXPECT_EQ(ampd(d), ampd_direct(d)) << n;
    }
    // values that differ only below float precision: one float key for the whole row
    V fine(500);
    // Near 1000 neighbouring floats are about 6e-5 apart, so these values collapse to one float
    // while still differing as doubles.
    for (double& v : fine) v = 1000.0 + 1e-7 * noise(gen);
    EXPECT_EQ(ampd(fine), ampd_direct(fine));
}

TEST(Duarte, FlatTopsNaNAndDistance) {
    const V top{0, 1, 1, 0};
    EXPECT_EQ(duarte_peaks(top, {.edge = Edge::rising}), I{1});
    EXPECT_EQ(duarte_peaks(top, {.edge = Edge::falling}), I{2});
    EXPECT_EQ(duarte_peaks(top, {.edge = Edge::both}), (I{1, 2}));
    EXPECT_EQ(duarte_peaks(top, {.edge = Edge::none}), I{});
    EXPECT_EQ(duarte_peaks(top, {.edge = Edge::other}), I{});
    // The samples at 3 and 5 touch the NaN and are dropped as peaks.
    EXPECT_EQ(duarte_peaks(V{0, 2, 0, 1, kNaN, 1, 0}), I{1});
    V far(14, 0.0);
    far[10] = 3, far[12] = 2;
    // The minimum distance is inclusive: a peak exactly 2 away from a higher one is removed.
    EXPECT_EQ(duarte_peaks(far, {.mpd = 2}), I{10});
    EXPECT_EQ(duarte_peaks(far, {.mpd = 1}), (I{10, 12}));
    EXPECT_EQ(duarte_peaks(V{0, 3, 0, 3, 0}, {.mpd = 2, .kpsh = true}), (I{1, 3}));
    EXPECT_EQ(duarte_peaks(V{0, 3, 0, 3, 0}, {.mpd = 2}), I{3});  // among equal heights the later first
    EXPECT_EQ(duarte_peaks(V{0, -1, 0, -0.4, 0, -0.6, 0}, {.mph = 0.5, .valley = true}), (I{1, 5}));
    // The peak at 1 stands just 0.005 above its right neighbour, below the threshold of 0.01.
    EXPECT_EQ(duarte_peaks(V{0, 1, 0.995, 0.5, 2, 0}, {.threshold = 0.01}), I{4});
    EXPECT_EQ(duarte_peaks(V{1, 2}), I{});
}

TEST(WidthConfidence, SinglePeakAtTheSnrLevels) {
    const V x = [] { V v(40); for (int i = 0; i < 40; ++i) v[i] = i; return v; }();
    // One sample on a zero background varies in height alone. Heights 5 and 3 share 0.85, and
    // height 0 still scores 0.064 rather than 0.
    const std::pair<double, double> rows[] = {
        {5.0, 0.85}, {3.0, 0.85}, {2.0, 0.75 * 0.7}, {1.0, 0.6 * 0.55}, {0.5, 0.5 * 0.8 * 0.4}, {0.0, 0.064}};
    for (auto [snr, expected] : rows) {
        V amp(40, 0.0);
        amp[20] = snr;
        const Index p[] = {20};
        EXPECT_NEAR(width_confidence(x, amp, p).confidences[0], expected, 1e-12) << snr;
    }
}

TEST(WidthConfidence, WalksAndIndexErrors) {
    const V x{0, 1, 2, 3, 4, 5}, amp{0, 0.4, 1, 0.6, 0, 0};
    const Index p[] = {2};
    const WidthConfidence wc = width_confidence(x, amp, p);
    EXPECT_EQ(wc.mean_cut_widths[0], 5.0);  // noise 0: both sides run to the ends
    EXPECT_NEAR(wc.confidences[0], 0.6 * 0.55, 1e-15);
    const Index outside[] = {6};
    EXPECT_THROW(width_confidence(x, amp, outside), std::out_of_range);
    EXPECT_THROW(width_confidence(V{0, 1}, amp, p), std::out_of_range);
    EXPECT_TRUE(width_confidence(x, amp, {}).confidences.empty());
}

TEST(SpectrumDetect, SmoothedIntegerStorageAndConfidenceCut) {
    V x(200), amp(200);
    for (int i = 0; i < 200; ++i) x[i] = i, amp[i] = 100.0 / (1 + std::pow((i - 80) / 3.0, 2));
    DetectOptions o{.finder = Finder::ampd, .sigma = 1, .storage = Storage::int32};
    const SpectrumPeaks r = detect(x, amp, o);
    ASSERT_EQ(r.positions, V{80});
    EXPECT_GE(r.confidences[0], 0.1);
    for (double v : working_amplitude(amp, 1, Storage::int32)) EXPECT_EQ(v, std::trunc(v));
    // Without smoothing the amplitudes come back untouched, fractions included, even when integer
    // storage is requested.
    EXPECT_EQ(working_amplitude(amp, 0, Storage::int32), amp);
    // The peak at index 80 has no position in an axis of 50 entries.
    EXPECT_THROW(detect(V(50), amp, o), std::out_of_range);
}

}  // namespace
