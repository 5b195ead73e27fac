/*
 * Runs peak finding over one synthetic row, two bumps with a small ripple on top, which gives two
 * peaks or many depending on the prominence limit. Expected values are mostly not stored: a result
 * is held against another route to the same answer. Those routes are a call with a fresh result,
 * the separate prominence and width functions, and the search for relative extrema.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tessivar/peaks.hpp"

namespace {

using namespace tessivar;

// The ripple swings by at most 0.1 from trough to crest, so a prominence limit of 0.1 leaves just
// the bumps near samples 30 and 80.
std::vector<double> bumps() {
    std::vector<double> x(120);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i);
        x[i] = std::exp(-std::pow((t - 30) / 5, 2)) + 0.5 * std::exp(-std::pow((t - 80) / 8, 2)) +
               0.05 * std::sin(1.7 * t);
    }
    return x;
}

TEST(FindPeaks, ReusedResultCarriesNothingOver) {
    const std::vector<double> x = bumps();
    FindPeaksOptions all;
    all.height = Bounds{};
    all.threshold = Bounds{};
    all.prominence = Bounds{0.1, {}};
    all.width = Bounds{0.1, {}};
    all.plateau_size = Bounds{};
    FindPeaksResult r;
    find_peaks(x, all, r);
    ASSERT_EQ(r.peaks.size(), 2u);
    EXPECT_EQ(r.widths.size(), 2u);

    // This call finds more peaks and asks for no properties, so anything kept from the first would
    // be two stale entries beside a longer peak list.
    find_peaks(x, FindPeaksOptions{}, r);
    EXPECT_GT(r.peaks.size(), 2u);
    EXPECT_EQ(r.peaks, find_peaks(x).peaks);
    for (const auto* v : {&r.peak_heights, &r.prominences, &r.widths, &r.left_ips, &r.left_thresholds})
        EXPECT_TRUE(v->empty());
    for (const auto* v : {&r.plateau_sizes, &r.left_bases, &r.right_edges}) EXPECT_TRUE(v->empty());
}

TEST(FindPeaks, PropertiesAgreeWithTheSeparateCalls) {
    const std::vector<double> x = bumps();
    FindPeaksOptions o;
    o.prominence = Bounds{0.02, {}};
    // Bounds without limits reject no peak but still have the widths computed, which the
    // comparison below needs.
    o.width = Bounds{};
    o.rel_height = 0.7;
    const FindPeaksResult r = find_peaks(x, o);
    const Prominences p = peak_prominences(x, r.peaks);
    const Widths w = peak_widths(x, r.peaks, 0.7);
    EXPECT_EQ(r.prominences, p.prominences);
    EXPECT_EQ(r.left_bases, p.left_bases);
    EXPECT_EQ(r.right_bases, p.right_bases);
    EXPECT_EQ(r.widths, w.widths);
    EXPECT_EQ(r.left_ips, w.left_ips);
    for (std::size_t i = 0; i < r.peaks.size(); ++i) {
        EXPECT_LE(r.left_ips[i], static_cast<double>(r.peaks[i]));
        EXPECT_GE(r.right_ips[i], static_cast<double>(r.peaks[i]));
        EXPECT_GE(r.prominences[i], 0.02);
    }
}

TEST(FindPeaks, MinimaOfTheNegatedRowAreArgrelmin) {
    std::vector<double> x = bumps(), neg(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) neg[i] = -x[i];
    // no plateaus here, so strict local minima and the peaks of the negated row coincide
    EXPECT_EQ(find_peaks(neg).peaks, argrelmin(x));
    EXPECT_EQ(find_peaks(x).peaks, argrelmax(x));
}

}  // namespace
