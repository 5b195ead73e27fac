/*
 * Tests the dip search from its parts upwards: conditioning of a sweep, the scores, walks and
 * acceptance rules of the single and multi searches, and finally both searches on a synthetic
 * resonance. Inputs are small enough for the expected numbers to be worked out by hand. Many cases
 * sit on either side of a threshold, so they fix whether a limit is inclusive as well as where it
 * lies. The parameterised suites pair a named input with its expected result, and the name also
 * becomes part of the test's name.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "tessivar/dip_conditioning.hpp"
#include "tessivar/dip_multi.hpp"
#include "tessivar/dip_single.hpp"
#include "tessivar/stats.hpp"
#include "tessivar/linalg_error.hpp"

namespace {

using namespace tessivar::dips;
using tessivar::minmax_scale;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Neighbours always differ by one, so a ramp has no repeated values and any run in a test row is
// put there on purpose.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 0.0);
    return v;
}

// ---- conditioning ---------------------------------------------------------------------------

struct TrimCase {
    std::string name;
    std::vector<double> y;
    double ratio;
    Trim want;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

// The fill values lie outside the ramp, below its 0 and far above its end, so a run cannot merge
// with the samples next to it. Neither front nor back may exceed n, or the writes leave the
// vector.
std::vector<double> with_runs(std::size_t n, std::size_t front, std::size_t back) {
    std::vector<double> y = ramp(n);
    for (std::size_t i = 0; i < front; ++i) y[i] = -1.0;
    for (std::size_t i = 0; i < back; ++i) y[n - 1 - i] = 1e6;
    return y;
}

class EdgeTrim : public ::testing::TestWithParam<TrimCase> {};

// The threshold counts equal steps, not equal samples. With 100 samples and a ratio of 0.1 it is
// 10, so eleven equal samples, having ten equal steps, are cut, and ten samples, having nine, are
// kept. stop is one past the last sample kept. Rows that would lose everything, such as a constant
// or two plateaus, are kept whole.
TEST_P(EdgeTrim, CutsRunsOfAtLeastTheThresholdOfEqualSteps) {
    const TrimCase& c = GetParam();
    const Trim t = edge_trim(c.y, c.ratio);
    EXPECT_EQ(t.start, c.want.start);
    EXPECT_EQ(t.stop, c.want.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EdgeTrim,
    ::testing::Values(
        // A threshold rounding to 0 no longer cuts ends that do not repeat.
        TrimCase{"five distinct", {1, 2, 3, 4, 5}, 0.1, {0, 5}},
        TrimCase{"three distinct", {1, 2, 3}, 0.1, {0, 3}},
        TrimCase{"eleven equal at the front", with_runs(100, 11, 0), 0.1, {11, 100}},
        TrimCase{"ten equal at the front", with_runs(100, 10, 0), 0.1, {0, 100}},
        TrimCase{"eleven equal at the back", with_runs(100, 0, 11), 0.1, {0, 89}},
        TrimCase{"eleven equal at both ends", with_runs(100, 11, 11), 0.1, {11, 89}},
        TrimCase{"two equal of ten", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.1, {2, 10}},
        TrimCase{"two equal at the end of ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 9}, 0.1, {0, 8}},
        TrimCase{"constant", {4, 4, 4, 4}, 0.1, {0, 4}},
        TrimCase{"two plateaus", {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}, 0.1, {0, 10}},
        TrimCase{"two samples", {1, 2}, 0.1, {0, 2}},
        TrimCase{"one sample", {1}, 0.1, {0, 1}},
        TrimCase{"empty", {}, 0.1, {0, 0}},
        TrimCase{"recurring value", {1, 2, 1, 3, 4, 5, 6, 7, 8, 9}, 0.1, {0, 10}},
        TrimCase{"multi ratio, fifty distinct", ramp(50), 0.01, {0, 50}},
        TrimCase{"multi ratio, two equal first", with_runs(100, 2, 0), 0.01, {2, 100}},
        TrimCase{"multi ratio, short sweep", {1, 1, 2, 3}, 0.01, {2, 4}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "two equal of
        // ten" becomes "two_equal_of_ten". Two names that differ only in punctuation would
        // collide.
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(Conditioning, MovingMeanAndStrictMinima) {
    // A failed ASSERT_EQ returns from this lambda only, which protects the indexing below it while
    // the rest of the test carries on.
    const auto expect_row = [](const std::vector<double>& got, const std::vector<double>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
    };
    // The numbers follow from three passes of a three-wide mean that mirrors the row about its end
    // samples without repeating them. The first row goes {0, 3, 3, 3, 0}, then {2, 2, 3, 2, 2},
    // then the values given here. Shortening the window at the ends would give 1.75 there instead
    // of 2.
    expect_row(moving_average(std::vector<double>{0, 0, 9, 0, 0}, 3, 3), {2, 7.0 / 3, 7.0 / 3, 7.0 / 3, 2});
    expect_row(moving_average(std::vector<double>{0, 3, 0}, 3, 3), {14.0 / 9, 13.0 / 9, 14.0 / 9});
    EXPECT_EQ(strict_minima(std::vector<double>{3, 1, 2, 0, 5}), (std::vector<std::size_t>{1, 3}));
    // A flat bottom has no sample below both neighbours, so it gives no minimum. End samples do
    // not count either, and a NaN fails both comparisons.
    EXPECT_TRUE(strict_minima(std::vector<double>{2, 1, 1, 2}).empty());
    EXPECT_TRUE(strict_minima(std::vector<double>{1, 2}).empty());
    EXPECT_EQ(strict_minima(std::vector<double>{5, 1, 5, 1, 5}), (std::vector<std::size_t>{1, 3}));
    EXPECT_TRUE(strict_minima(std::vector<double>{1, kNaN, 1}).empty());
}

TEST(Conditioning, NormalizeHasNoGuard) {
    const std::vector<double> half = minmax_scale(std::vector<double>{2, 4, 6});
    EXPECT_EQ(half, (std::vector<double>{0, 0.5, 1}));
    // A constant row has zero range, so every element is 0/0. Callers have to expect NaN here,
    // whereas an empty row throws.
    for (double v : minmax_scale(std::vector<double>{5, 5, 5})) EXPECT_TRUE(std::isnan(v));
    EXPECT_THROW(minmax_scale(std::vector<double>{}), std::invalid_argument);
}

TEST(Conditioning, ShortRowsArePaddedToSixteenBeforeFiltering) {
    // Filtering ten samples equals filtering them followed by six copies of the last one.
    std::vector<double> y{1, 3, 2, 5, 4, 4, 6, 5, 7, 8};
    std::vector<double> padded = y;
    padded.resize(16, 8.0);
    const std::vector<double> short_row = lowpass(y, 0.2);
    const std::vector<double> long_row = lowpass(padded, 0.2);
    ASSERT_EQ(short_row.size(), 10u);
    // Exact equality is intended, since both calls should filter the same sixteen values and
    // differ only in how many they return.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(short_row[i], long_row[i]);
}

TEST(Conditioning, PhaseFillsNonFiniteSamplesFromTheirNeighbours) {
    // A straight line with holes is still a straight line once filled: nothing is left after
    // the trend is removed. Before the fill a NaN zeroed everything after it.
    const std::vector<double> holes = condition_phase(std::vector<double>{0, kNaN, 1, 1.5, kNaN, kNaN, 3});
    ASSERT_EQ(holes.size(), 7u);
    for (double v : holes) EXPECT_NEAR(v, 0.0, 1e-12);
    // The ends continue the line through their two nearest finite samples (a phase with cable
    // delay keeps its slope), a single finite sample gives its value.
    EXPECT_EQ(condition_phase(std::vector<double>{kInf, kNaN, 1, 1.5, 2.5, -kInf}),
              condition_phase(std::vector<double>{0, 0.5, 1, 1.5, 2.5, 3.5}));
    for (double v : condition_phase(std::vector<double>{kNaN, 0.5, kNaN})) EXPECT_NEAR(v, 0.0, 1e-15);
    // Without one finite sample there is nothing to fill from, so the row is refused with its own
    // exception type, and an empty row is treated alike.
    EXPECT_THROW(condition_phase(std::vector<double>{kNaN, kInf}), NoFinitePhase);
    EXPECT_THROW(condition_phase(std::vector<double>{}), NoFinitePhase);
}

TEST(Conditioning, PhaseFillsAHoleNextToAWrapInTheUnwrappedPhase) {
    // A phase falling 1 rad a sample, wrapped into (-pi, pi]; a hole on either side of a wrap
    // gives the phase of the sweep without the hole, a straight line, so nothing is left.
    std::vector<double> wrapped(12);
    // Sample 3 is -3 but sample 4 wraps to about 2.28. With a hole at 4, averaging the wrapped
    // neighbours -3 and 1.28 would give about -0.86, while the line needs -4. The fill therefore
    // has to work on unwrapped values.
    for (std::size_t i = 0; i < wrapped.size(); ++i) wrapped[i] = std::remainder(-static_cast<double>(i), 2 * std::numbers::pi);
    // The holes stay in the interior, so both neighbours are finite; holes at the ends are covered
    // by the test above.
    for (std::size_t at = 1; at + 1 < wrapped.size(); ++at) {
        std::vector<double> holed = wrapped;
        holed[at] = kNaN;
        for (double v : condition_phase(holed)) EXPECT_NEAR(v, 0.0, 1e-12) << "hole at " << at;
    }
}

TEST(Conditioning, TrimRatioMustBeFiniteAndAHugeOneKeepsBothRuns) {
    const std::vector<double> y{1, 1, 1, 2, 3, 4, 4};
    for (double ratio : {kNaN, kInf, -kInf}) EXPECT_THROW(edge_trim(y, ratio), std::invalid_argument);
    // Multiplied by seven samples these ratios give thresholds from 7e17 up to infinity. The
    // threshold must still compare as larger than any run, so the three leading and two trailing
    // equal samples both stay.
    for (double ratio : {1e17, 1e300, std::numeric_limits<double>::max()}) {
        const Trim t = edge_trim(y, ratio);
        EXPECT_EQ(t.start, 0u);
        EXPECT_EQ(t.stop, 7u);
    }
}

TEST(Conditioning, LineSlopeAsPolyfit) {
    EXPECT_NEAR(line_slope(std::vector<double>{0, 0.5}, std::vector<double>{1, 2}), 2.0, 1e-15);
    // Least squares by hand: the x values deviate from their mean by -1.5, -0.5, 0.5 and 1.5, the
    // products with y sum to 5, the squares also sum to 5, and the slope is 1.
    EXPECT_NEAR(line_slope(std::vector<double>{0, 1, 2, 3}, std::vector<double>{1, 2.5, 2.9, 4.2}), 1.0, 1e-14);
    // Repeated abscissae: the minimum-norm answer of the general solver, as numpy.
    EXPECT_NEAR(line_slope(std::vector<double>{1, 1, 1}, std::vector<double>{1, 2, 3}), 1.0, 1e-14);
    // The two inputs treat NaN differently: in the abscissae it makes the solve fail with an
    // exception, in the ordinates it passes through to the slope.
    EXPECT_THROW(line_slope(std::vector<double>{kNaN, 1}, std::vector<double>{1, 2}), tessivar::LinAlgError);
    EXPECT_TRUE(std::isnan(line_slope(std::vector<double>{0, 1}, std::vector<double>{kNaN, 2})));
}

// ---- single dip: phase score -----------------------------------------------------------------

struct WindowCase {
    std::string name;
    std::vector<double> phase;
    std::size_t idx;
    PhaseWindow want;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class PhaseWindows : public ::testing::TestWithParam<WindowCase> {};

// The direction of the phase at the candidate decides whether the stretch is read as rising or
// falling, and equal neighbours do not end it in either case. Both limits are inclusive, so five
// monotone samples give 0 and 4, unlike the trim result, whose stop is exclusive.
TEST_P(PhaseWindows, WidestMonotoneStretch) {
    const WindowCase& c = GetParam();
    const PhaseWindow w = phase_window(c.phase, c.idx);
    EXPECT_EQ(w.left, c.want.left);
    EXPECT_EQ(w.right, c.want.right);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhaseWindows,
    ::testing::Values(
        // Equal neighbours count as rising; a falling reading would give [1, 4].
        WindowCase{"equal neighbours rise", {0, 1, 1, 1, 0}, 2, {0, 3}},
        WindowCase{"monotone phase spans the sweep", {0, 1, 2, 3, 4}, 2, {0, 4}},
        // Falling: the right walk fails at once and keeps its neighbour.
        WindowCase{"first step against", {3, 2, 0, 1, 5}, 2, {0, 3}},
        WindowCase{"candidate at index 1", {5, 4, 3, 2, 6}, 1, {0, 3}},
        WindowCase{"flat stretch extends", {2, 2, 1, 0, 0, 0, 1}, 3, {0, 5}}),
    [](const auto& info) {
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(SingleDip, PhaseSlopeScore) {
    EXPECT_EQ(phase_slope_score(0.0), 0.0);  // a flat line scores 0, not exp(-10.125)
    EXPECT_EQ(phase_slope_score(kNaN), 0.0);
    EXPECT_DOUBLE_EQ(phase_slope_score(90.0), 1.0);
    EXPECT_DOUBLE_EQ(phase_slope_score(-90.0), 1.0);
    // The values match a Gaussian in the distance from 90 degrees with a width of 20: at 60 the
    // distance is 1.5 widths and exp(-1.125) is 0.3247. The sign of the slope does not matter.
    // Zero and NaN are exceptions that score 0.
    EXPECT_NEAR(phase_slope_score(60.0), 0.32465246735834974, 1e-15);
    EXPECT_NEAR(phase_slope_score(-60.0), 0.32465246735834974, 1e-15);
    EXPECT_NEAR(phase_slope_score(45.0), 0.07955950871822769, 1e-15);
    EXPECT_NEAR(phase_slope_score(-80.0), 0.8824969025845955, 1e-15);
}

// ---- single dip: relocation, depth, acceptance -------------------------------------------------

TEST(SingleDip, NearestMinimumTakesTheLowerIndexOnEqualDistance) {
    const std::vector<double> s{5, 1, 5, 5, 9, 5, 5, 1, 5};
    // From index 4 the minima at 1 and 7 are both three samples away, so the tie rule decides;
    // from index 6 the one at 7 is simply nearer.
    EXPECT_EQ(nearest_minimum(s, 4, 5), std::optional<std::size_t>(1));
    EXPECT_EQ(nearest_minimum(s, 6, 5), std::optional<std::size_t>(7));
    EXPECT_FALSE(nearest_minimum(std::vector<double>{1, 2, 3, 4, 5, 6}, 3, 5).has_value());
    // The window is cut to idx +- half: the minimum at 1 is out of reach from 7 with half 5.
    EXPECT_EQ(nearest_minimum(std::vector<double>{3, 1, 3, 4, 5, 6, 7, 8, 9}, 7, 5), std::nullopt);
}

// Holds the vectors behind the curve set that the depth tests pass on. view fills DipCurves by
// position, and as the members share one type, swapping two of them would compile and silently
// feed the wrong curve.
struct Curves {
    std::vector<double> x_norm, amp, amp_norm, amp_smooth, amp_smooth_norm, phi_norm, phi_smooth_norm;
    DipCurves view() const {
        return {x_norm, amp, amp_norm, amp_smooth, amp_smooth_norm, phi_norm, phi_smooth_norm};
    }
};

// The same values serve as the plain and the normalised form of each amplitude curve, so a test
// needs to state only one smoothed and one raw row. The phase is zero throughout. Both rows must
// have the same length, since n is taken from the raw one alone.
Curves curves_from(std::vector<double> smooth_norm, std::vector<double> raw_norm) {
    const std::size_t n = raw_norm.size();
    Curves c;
    c.x_norm = minmax_scale(ramp(n));
    c.amp = raw_norm;
    c.amp_norm = raw_norm;
    c.amp_smooth = smooth_norm;
    c.amp_smooth_norm = smooth_norm;
    c.phi_norm = std::vector<double>(n, 0.0);
    c.phi_smooth_norm = std::vector<double>(n, 0.0);
    return c;
}

TEST(SingleDip, DepthWalksContinueOverFlatSteps) {
    const Curves c = curves_from({1, 0.5, 0.5, 0, 0.2, 0.2, 0.6, 0.3}, {0.9, 0.6, 0.4, 0, 0.3, 0.1, 0.7, 0.2});
    // The walks follow the smoothed row outward from index 3. The left one passes 0.5, 0.5 and 1,
    // and the right one passes 0.2, 0.2 and 0.6 before 0.3 stops it. The raw row falls from 0.3 to
    // 0.1 on the way right, which does not end the walk. Each side counts four points because
    // sample 3 belongs to both.
    const Depth d = measure_depth(c.view(), 3, 3);
    EXPECT_EQ(d.left_steps, 3u);
    EXPECT_EQ(d.right_steps, 3u);
    EXPECT_DOUBLE_EQ(d.left_height, 1.0);
    EXPECT_NEAR(d.right_height, 0.6, 1e-15);
    EXPECT_EQ(d.left_points, 4u);
    EXPECT_EQ(d.right_points, 4u);
    EXPECT_DOUBLE_EQ(d.left_raw, 0.9);
    EXPECT_DOUBLE_EQ(d.right_raw, 0.7);
}

TEST(SingleDip, SideListStartsAtTheCandidateNotTheMinimum) {
    // Relocated minimum right of idx, left walk ending at idx: no left points.
    const Curves c = curves_from({0, 0.6, 0.8, 0.1, 0.5}, {0, 0.6, 0.8, 0.1, 0.5});
    // The left walk starts at the minimum, 3, climbs to 0.8 at index 2 and stops, as 0.6 is lower.
    // The left list would begin at that same index 2 and is empty, while the right list holds
    // samples 2, 3 and 4.
    const Depth d = measure_depth(c.view(), 2, 3);
    EXPECT_EQ(d.left_steps, 1u);
    EXPECT_EQ(d.left_points, 0u);
    EXPECT_EQ(d.left_raw, 0.0);
    EXPECT_EQ(d.right_points, 3u);
}

TEST(SingleDip, WalkWithoutStepIsADivisionByZero) {
    Depth d;
    // right_steps keeps its default here, and a single side without steps is enough to throw.
    d.left_steps = 2;
    EXPECT_THROW(depth_ratios(d, 1.0), WalkWithoutStep);
    d.right_steps = 1;
    d.left_height = 0.4;
    d.left_raw = 0.5;
    d.right_height = 0.3;
    d.right_raw = 0.2;
    const DepthRatios r = depth_ratios(d, 1.0);
    // The ratio is the smaller height over the larger, whichever curve it comes from: 0.4 / 0.5 on
    // the left, where the raw height is larger, and 0.2 / 0.3 on the right, where the smoothed one
    // is.
    EXPECT_DOUBLE_EQ(r.left_abs, 0.8);
    EXPECT_NEAR(r.right_abs, 2.0 / 3.0, 1e-15);
    // Comparisons with NaN fail, so a walk on a NaN curve ends before its first step and reports
    // zero steps instead of running on.
    const Curves nan_walks = curves_from(std::vector<double>(7, kNaN), {1, 0.8, 0.5, 0, 0.5, 0.8, 1});
    EXPECT_EQ(measure_depth(nan_walks.view(), 3, 3).left_steps, 0u);
}

// One row of the acceptance table. sides states whether side lists exist, and without them even
// the best ratios are refused.
struct AcceptCase {
    std::string name;
    DepthRatios r;
    bool sides;
    double smooth_ratio, slope_norm;
    bool want;
};
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class SingleAcceptance : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(SingleAcceptance, AtTheBoundaries) {
    const AcceptCase& c = GetParam();
    EXPECT_EQ(accept_single(c.r, c.sides, c.smooth_ratio, c.slope_norm), c.want);
}

// DepthRatios {L, R, LO, RO, left_abs, right_abs}
INSTANTIATE_TEST_SUITE_P(
    Table, SingleAcceptance,
    ::testing::Values(
        AcceptCase{"deep side at 0.5 is not deep", {0.5, 0.05, 0.5, 0.05, 0.6, 0.6}, true, 0.5, 0, false},
        AcceptCase{"deep side just above 0.5", {0.5000001, 0.05, 0.5, 0.05, 0.6, 0.6}, true, 0.5, 0, true},
        AcceptCase{"raw side deep", {0.2, 0.05, 0.51, 0.0, 0.6, 0.6}, true, 0.5, 0, true},
        AcceptCase{"other side below 0.05", {0.6, 0.0499, 0.6, 0.0499, 0.6, 0.6}, true, 0.5, 0, false},
        AcceptCase{"right deep, left at 0.05", {0.05, 0.7, 0.0, 0.7, 0.6, 0.6}, true, 0.5, 0, true},
        AcceptCase{"smooth ratio 0.45 fails", {0.6, 0.1, 0.6, 0.1, 0.6, 0.6}, true, 0.45, 0, false},
        AcceptCase{"smooth ratio above 0.45", {0.6, 0.1, 0.6, 0.1, 0.6, 0.6}, true, 0.4500001, 0, true},
        AcceptCase{"abs ratio 0.4 fails", {0.6, 0.1, 0.6, 0.1, 0.4, 0.4}, true, 0.5, 0, false},
        AcceptCase{"abs ratio above 0.4", {0.6, 0.1, 0.6, 0.1, 0.4, 0.4000001}, true, 0.5, 0, true},
        AcceptCase{"very deep, other side zero", {0.95, -0.01, 0.95, 0.0, 0.6, 0.6}, true, 0.5, 0, true},
        AcceptCase{"very deep, other side negative", {0.95, -0.01, 0.95, -0.01, 0.6, 0.6}, true, 0.5, 0, false},
        AcceptCase{"no side list", {0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, false, 0.9, 1, false},
        AcceptCase{"steep phase at 0.9", {0.1, 0.0, 0.1, 0.0, 0.36, 0.0}, true, 0.36, 0.9, true},
        AcceptCase{"steep phase below 0.9", {0.1, 0.0, 0.1, 0.0, 0.36, 0.0}, true, 0.36, 0.8999, false},
        AcceptCase{"shallow side below 0.1", {0.0999, 0.0, 0.0999, 0.0, 0.36, 0.0}, true, 0.36, 0.95, false},
        AcceptCase{"steep phase, smooth ratio 0.35", {0.1, 0.0, 0.1, 0.0, 0.36, 0.0}, true, 0.35, 0.95, false},
        AcceptCase{"steep phase, abs ratio 0.35", {0.1, 0.0, 0.1, 0.0, 0.35, 0.35}, true, 0.36, 0.95, false},
        AcceptCase{"NaN smoothed, raw deep", {kNaN, 0.1, 0.6, 0.1, 0.6, 0.6}, true, 0.5, 0, true},
        AcceptCase{"steep phase rescues shallow dip", {0.2, 0.02, 0.2, 0.02, 0.38, 0.1}, true, 0.4, 0.95, true}),
    [](const auto& info) {
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(SingleDip, ConfidenceCurves) {
    EXPECT_DOUBLE_EQ(height_confidence(0.3), 0.5);
    // The opposite signs show that magnitudes are used, since a plain sum would be zero and score
    // like the flat pair below. Both results fit a logistic with exponent 0.2 * (20 - s): s = 20
    // gives 0 and hence one half, s = 0 gives 4.
    EXPECT_DOUBLE_EQ(flank_sharpness(-20.0, 20.0), 0.5);
    EXPECT_DOUBLE_EQ(flank_sharpness(0.0, 0.0), 1.0 / (1.0 + std::exp(4.0)));
}

TEST(SingleDip, FlankFitLength) {
    // Side lists of an ascending sweep: the left one falls, the right one rises.
    std::vector<double> rising = minmax_scale(ramp(30)), falling(rising.rbegin(), rising.rend());
    // The same thirty values give 5 or 8 depending on their order, so a side list must be passed
    // in sweep direction. The limit 0.4 belongs to the shorter fits: at 0.39 the lengths grow to 8
    // and 15.
    EXPECT_EQ(flank_fit_length(falling, 0.4), 5u);
    EXPECT_EQ(flank_fit_length(rising, 0.4), 8u);
    EXPECT_EQ(flank_fit_length(falling, 0.39), 8u);
    EXPECT_EQ(flank_fit_length(rising, 0.39), 15u);
    EXPECT_EQ(flank_fit_length(std::vector<double>(rising.begin(), rising.begin() + 12), 0.5), 5u);
    EXPECT_EQ(flank_fit_length(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}, 0.9), 5u);
    // The length cannot exceed the list, so two samples give 2 although longer lists here give at
    // least 5.
    EXPECT_EQ(flank_fit_length(std::vector<double>{0.1, 0.2}, 0.0), 2u);
}

// ---- single dip: selection ----------------------------------------------------------------------

TEST(SingleDip, SpacingCountsFromTheLastKeptRecord) {
    // int(0.01 * 550) = 5: 103 lies 3 from 100 and goes; 106 lies 6 from 100 and stays.
    const std::vector<DipRecord> r{{100, 0.5, 1, 100}, {103, 0.99, 1, 103}, {106, 0.9, 1, 106}};
    // The result is a position in the record list, not a sample index. Had the dropped 103 moved
    // the reference, 106 would be only 3 away and would go too; as it stays, its confidence of 0.9
    // beats 0.5.
    EXPECT_EQ(choose_single(r, 550), std::optional<std::size_t>(2));
    // Below 100 samples nothing is spaced out.
    EXPECT_EQ(choose_single(r, 99), std::optional<std::size_t>(1));
    EXPECT_EQ(choose_single({}, 500), std::nullopt);
}

TEST(SingleDip, LowestAmplitudePerMinimumThenMostConfident) {
    // Same minimum: the lower yvalue stays although its confidence is lower.
    const std::vector<DipRecord> same_min{{10, 0.9, 0.5, 12}, {12, 0.3, 0.2, 12}, {30, 0.5, 0.4, 30}};
    // The order of the two steps matters. Choosing by confidence first would return record 0 with
    // 0.9, but that record has already lost its minimum to record 1, and of the remaining 0.3 and
    // 0.4 the latter wins.
    EXPECT_EQ(choose_single(same_min, 50), std::optional<std::size_t>(2));
    // Equal confidences: the smaller peakindex.
    const std::vector<DipRecord> tie{{5, 0.7, 0.1, 6}, {20, 0.7, 0.1, 21}};
    EXPECT_EQ(choose_single(tie, 50), std::optional<std::size_t>(0));
    // Equal yvalues within one minimum: the first record.
    const std::vector<DipRecord> equal_y{{5, 0.2, 0.1, 6}, {7, 0.9, 0.1, 6}};
    // Confidence does not break this tie, since record 0 wins with 0.2 against 0.9.
    EXPECT_EQ(choose_single(equal_y, 50), std::optional<std::size_t>(0));
    // Groups in peakindex order, whatever the record order.
    const std::vector<DipRecord> order{{5, 0.6, 0.1, 30}, {20, 0.6, 0.1, 8}};
    EXPECT_EQ(choose_single(order, 50), std::optional<std::size_t>(1));
    const std::vector<DipRecord> nan_conf{{5, kNaN, 0.1, 6}, {20, 0.1, 0.1, 21}};
    // A NaN confidence must lose even to 0.1. A search that took the first record as its best and
    // compared with a plain greater-than would keep the NaN.
    EXPECT_EQ(choose_single(nan_conf, 50), std::optional<std::size_t>(1));
}

// ---- multi dip --------------------------------------------------------------------------------

TEST(MultiDip, PhaseStepScoreAndAcceptance) {
    EXPECT_DOUBLE_EQ(phase_step_score(87.5), 0.5);
    EXPECT_DOUBLE_EQ(phase_step_score(-87.5), 0.5);
    // The score crosses the 0.1 that accept_multi asks for between 86.4 and 86.5 degrees, so only
    // nearly vertical phase steps can pass.
    EXPECT_LT(phase_step_score(86.4), 0.1);
    EXPECT_GT(phase_step_score(86.5), 0.1);
    EXPECT_FALSE(accept_multi(2, 2, 0.1, 1.0));
    // The score limit is strict while 0.4 itself passes for the last argument. A zero count on one
    // side refuses the dip whatever the score, and a NaN fails its comparison.
    EXPECT_TRUE(accept_multi(2, 2, 0.1000001, 0.4));
    EXPECT_FALSE(accept_multi(2, 2, 0.5, 0.3999999));
    EXPECT_FALSE(accept_multi(0, 2, 0.9, 1.0));
    EXPECT_FALSE(accept_multi(2, 2, 0.9, kNaN));
    EXPECT_DOUBLE_EQ(flank_sharpness_multi(-35.0, 0.0), 0.5);  // the larger side, not the mean
    EXPECT_DOUBLE_EQ(flank_sharpness_multi(-90.0, 35.0), 1.0 / (1.0 + std::exp(-0.2 * 55.0)));
}

TEST(MultiDip, FitLength) {
    // Up to five points are all used; beyond that half of them, rounded up, so 7 gives 4. The
    // length therefore drops from 5 to 3 when a sixth point is added.
    const std::vector<std::pair<std::size_t, std::size_t>> table{{1, 1}, {2, 2}, {5, 5}, {6, 3}, {7, 4}, {30, 15}};
    for (auto [k, want] : table) EXPECT_EQ(multi_fit_length(k), want) << k;
}

TEST(MultiDip, SteepestStepLeavesOutTheLastSample) {
    const std::vector<double> x = minmax_scale(ramp(41));
    std::vector<double> phi(41);
    // Samples are 0.025 apart on the normalised axis, so the jump has a slope of 0.901 / 0.025,
    // about 36 or 88.4 degrees. That lies past the 87.5 at which the score is one half, while the
    // background slope of 0.04 is only about 2.3 degrees.
    for (std::size_t i = 0; i < 41; ++i) phi[i] = 0.001 * static_cast<double>(i) + (i > 20 ? 0.9 : 0.0);
    const PhaseStep j = steepest_phase_step(x, phi, 20);
    EXPECT_EQ(j.left, 20);
    EXPECT_EQ(j.right, 21);
    EXPECT_GT(j.score, 0.5);
    // The only steep step is between samples 39 and 40, which no pair reaches: all pairs score
    // alike and the first stays.
    for (std::size_t i = 0; i < 41; ++i) phi[i] = 0.001 * static_cast<double>(i) + (i == 40 ? 0.9 : 0.0);
    const PhaseStep s = steepest_phase_step(x, phi, 38);
    // The pairs searched around 38 begin three samples before it, so the first of the equal scores
    // is the pair 35 and 36. A later pair has to score strictly higher to replace it.
    EXPECT_EQ(s.left, 35);
    EXPECT_EQ(s.right, 36);
    const PhaseStep none = steepest_phase_step(x, std::vector<double>(41, kNaN), 20);
    // With only NaN scores no pair is ever taken, and the result keeps -1 in both fields. Code
    // that uses left as an index has to check for this first.
    EXPECT_EQ(none.score, -1.0);
    EXPECT_EQ(none.left, -1);
}

TEST(MultiDip, SmoothedPhaseWithinTenDegrees) {
    const std::vector<double> x{0.0, 1.0}, flat{0.5, 0.5};
    // The smoothed phase is flat, so its angle is 0 and the fourth field of the step is the whole
    // difference. A difference of exactly ten degrees still agrees, in either direction.
    EXPECT_TRUE(smoothed_phase_agrees(x, flat, PhaseStep{0.9, 0, 1, 10.0}));
    EXPECT_TRUE(smoothed_phase_agrees(x, flat, PhaseStep{0.9, 0, 1, -10.0}));
    EXPECT_FALSE(smoothed_phase_agrees(x, flat, PhaseStep{0.9, 0, 1, 10.5}));
}

TEST(MultiDip, RelocatesToTheRightmostMinimum) {
    // The minima at 1 and 3 are equally far from index 2. The multi search takes the right one,
    // where nearest_minimum would take the left.
    EXPECT_EQ(rightmost_minimum(std::vector<double>{9, 0, 9, 5, 9, 9}, 2), std::optional<std::size_t>(3));
    EXPECT_EQ(rightmost_minimum(std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}, 4), std::nullopt);
    // Window idx - 5 ... idx + 5: the minimum at 12 is out of reach from 6.
    std::vector<double> far = ramp(14);
    far[12] = -1;
    EXPECT_EQ(rightmost_minimum(far, 6), std::nullopt);
}

TEST(MultiDip, DeduplicatesByPhaseStepThenByMinimum) {
    // {index, confidence, yvalue, phy_left, phy_right, peakindex}
    const std::vector<MultiRecord> r{
        {10, 0.9, 0.5, 8, 9, 11},   // shares its step with the next, deeper one
        {12, 0.2, 0.3, 8, 9, 12},
        {20, 0.8, 0.4, 18, 19, 21},  // shares its minimum with the next, equally deep one
        {22, 0.7, 0.4, 21, 22, 21},
        {40, 0.1, 0.9, 2, 3, 41},    // smallest step key: first after the first grouping
    };
    // The first pass groups by phase step and drops record 0, because record 1 is deeper. The
    // second groups by minimum, where records 2 and 3 tie at 0.4 and the earlier one stays. The
    // survivors come out ordered by their minimum, 12, 21 and 41, although record 4 led after the
    // first pass.
    EXPECT_EQ(dedupe_multi(r), (std::vector<std::size_t>{1, 2, 4}));
    const std::vector<MultiRecord> equal_y{{10, 0.9, 0.5, 8, 9, 11}, {12, 0.2, 0.5, 8, 9, 12}};
    EXPECT_EQ(dedupe_multi(equal_y), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(dedupe_multi({}).empty());
}

// ---- whole searches ---------------------------------------------------------------------------

// A Lorentzian dip with a phase step, sampled without noise.
struct Synthetic {
    std::vector<double> x, amp, phi;
};
// centre and width are in samples. The amplitude falls from nearly 1 to 0.2 at the centre and is
// 0.6 one width away, while the phase climbs by almost pi and crosses zero at the centre. Detected
// indices can thus be compared with centre directly.
Synthetic lorentzian(std::size_t n, double centre, double width) {
    Synthetic s;
    for (std::size_t i = 0; i < n; ++i) {
        const double q = (static_cast<double>(i) - centre) / width;
        s.x.push_back(6.0e9 + 1e5 * static_cast<double>(i));
        s.amp.push_back(1.0 - 0.8 / (1.0 + q * q));
        s.phi.push_back(std::atan(q));
    }
    return s;
}

TEST(Searches, FindTheDipOfACleanSweep) {
    // With 201 samples and the centre at 100 the curve is symmetric and has a sample exactly at
    // its lowest point, so both searches can be held to one exact index.
    const Synthetic s = lorentzian(201, 100.0, 4.0);
    const Sweep single = condition_single(s.x, s.amp, s.phi);
    const Dips one = detect_single_dip(single.curves());
    // The size is asserted first because the lines below read element 0, which an empty result
    // does not have.
    ASSERT_EQ(one.index.size(), 1u);
    EXPECT_EQ(one.index[0], 100u);
    EXPECT_GT(one.confidence[0], 0.0);
    const Sweep multi = condition_multi(s.x, s.amp, s.phi);
    const Dips all = detect_multi_dip(multi.curves());
    ASSERT_EQ(all.index.size(), 1u);
    EXPECT_EQ(all.index[0], 100u);
}

TEST(Searches, RefuseCurvesOfDifferentLengths) {
    const Synthetic s = lorentzian(50, 25.0, 3.0);
    // Only the amplitude is one sample short, so a length check that compared just frequency and
    // phase would miss it.
    EXPECT_THROW(condition_single(s.x, std::span(s.amp).first(49), s.phi), std::invalid_argument);
    EXPECT_THROW(condition_multi(std::vector<double>{1}, std::vector<double>{1}, std::vector<double>{1}),
                 std::invalid_argument);  // one sample has no gradient
}

}  // namespace
