#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "tessivar/common_extremum.hpp"
#include "tessivar/drag_crossing.hpp"
#include "tessivar/first_peak.hpp"
#include "tessivar/stats.hpp"

namespace pulse = tessivar::pulse;

namespace {

constexpr double kPi = std::numbers::pi;

// A fitted curve with a maximum at `peak` (frequency f, amplitude A) and a flat smoothed curve
// except for a bump at index `top`.
pulse::CurveFit fitted(double A, double f, double peak, double r2, std::size_t n = 11,
                       std::size_t top = 5, bool success = true) {
    pulse::CurveFit fit;
    fit.success = success;
    const double phase_offset = A >= 0 ? 0.0 : kPi;
    fit.params = {A, 0.0, f, phase_offset - 2 * kPi * f * peak};
    fit.r2 = r2;
    fit.y_filt.assign(n, 0.0);
    fit.y_filt[top] = 1.0;
    return fit;
}

std::vector<double> axis(std::size_t n = 11) { return tessivar::linspace(0.0, 1.0, n); }

}  // namespace

TEST(CommonPeak, WeightsConfidenceAndCandidate) {
    const auto x = axis();
    // Three curves, all maxima at the candidate x[5] = 0.5: the confidence is the weighted R².
    std::vector<std::optional<pulse::CurveFit>> fits{fitted(1, 1, 0.5, 1.0), fitted(-2, 2, 0.5, 0.9),
                                                     fitted(1, 3, 0.5, 0.8)};
    pulse::CommonPeakSettings s;
    s.weights = {2, 4, 4};
    pulse::CommonPeak p = pulse::judge_common_peak(x, fits, s);
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.position, 0.5);
    EXPECT_NEAR(p.confidence, 0.2 * 1.0 + 0.4 * 0.9 + 0.4 * 0.8, 1e-12);

    // Weights of another count, or summing to zero, are replaced by equal ones.
    s.weights = {1, 1};
    EXPECT_NEAR(pulse::judge_common_peak(x, fits, s).confidence, 0.9, 1e-12);
    s.weights = {1, -1, 0};
    EXPECT_NEAR(pulse::judge_common_peak(x, fits, s).confidence, 0.9, 1e-12);
}

TEST(CommonPeak, DistancePenaltyAndThreshold) {
    const auto x = axis();
    pulse::CommonPeakSettings s;
    s.weights = {};
    // Fastest frequency 1: threshold a quarter period, 0.25. A maximum exactly 0.25 away passes.
    std::vector<std::optional<pulse::CurveFit>> fits{fitted(1, 1, 0.5, 1.0), fitted(1, 0.5, 0.75, 1.0)};
    pulse::CommonPeak p = pulse::judge_common_peak(x, fits, s);
    ASSERT_TRUE(p.found);
    EXPECT_NEAR(p.confidence, 0.5 * 1.0 + 0.5 / (1 + 4 * 0.25), 1e-9);
    // Just beyond the quarter period, the whole qubit has no common peak.
    fits[1] = fitted(1, 0.5, 0.7501, 1.0);
    EXPECT_FALSE(pulse::judge_common_peak(x, fits, s).found);
    // A valid curve without frequency fails it too.
    fits[1] = fitted(1, 1e-8, 0.5, 1.0);
    EXPECT_FALSE(pulse::judge_common_peak(x, fits, s).found);
}

TEST(CommonPeak, ValidityPlaceholdersAndClipping) {
    const auto x = axis();
    pulse::CommonPeakSettings s;
    s.weights = {};
    // One valid curve only: no common peak.
    std::vector<std::optional<pulse::CurveFit>> fits{fitted(1, 1, 0.5, 1.0), fitted(1, 1, 0.5, 0.4),
                                                     std::nullopt};
    EXPECT_FALSE(pulse::judge_common_peak(x, fits, s).found);
    // R² exactly at the threshold is valid; an unsuccessful fit and a placeholder still count in
    // the number of curves, the first with its own (negative) R², the second with nothing.
    fits = {fitted(1, 1, 0.5, 1.0), fitted(1, 1, 0.5, 0.5),
            fitted(1, 1, 0.5, -0.3, 11, 5, false), std::nullopt};
    pulse::CommonPeak p = pulse::judge_common_peak(x, fits, s);
    ASSERT_TRUE(p.found);
    EXPECT_NEAR(p.confidence, (1.0 + 0.5 - 0.3) / 4, 1e-12);
    // Negative sums are clipped to 0.
    fits = {fitted(1, 1, 0.5, 0.5), fitted(1, 1, 0.5, 0.5), fitted(1, 1, 0.5, -5, 11, 5, false)};
    EXPECT_EQ(pulse::judge_common_peak(x, fits, s).confidence, 0.0);
}

TEST(CommonPeak, FirstIndexOfTiedSumAndHalfPeriodRounding) {
    const auto x = axis();
    pulse::CommonPeakSettings s;
    s.weights = {};
    // Two bumps of equal height at 3 and 7: the first wins.
    auto a = fitted(1, 0.1, 0.3, 1.0, 11, 3), b = fitted(1, 0.1, 0.3, 1.0, 11, 7);
    std::vector<std::optional<pulse::CurveFit>> fits{a, b};
    EXPECT_EQ(pulse::judge_common_peak(x, fits, s).position, x[3]);
    // peak_pos * f - shift = 2.5 exactly: k rounds to 2, so the maximum at x = 0.5 - 0.5 / f... is
    // half a period away and the qubit fails; with k = 3 it would pass at distance 0.
    auto c = fitted(1, 5, 0.5, 1.0), d = fitted(1, 5, 0.5, 1.0);
    c.params[3] = -2 * kPi * 5 * 0.5 + kPi;  // maxima at 0.4, 0.6: 2.5 periods from the origin
    d.params[3] = 0;
    fits = {c, d};
    EXPECT_FALSE(pulse::judge_common_peak(x, fits, s).found);
}

TEST(FirstPeak, BaselineRatio) {
    std::vector<double> y{0, 1, 3, 1, 2, 0};
    // Peak 3 at 2: left valley 1 (index 0 never counts), right valley 1 before the rise: the
    // two valleys are level, so the peak rises fully above the higher one.
    EXPECT_DOUBLE_EQ(pulse::baseline_ratio(y, 2, 1.0), 1.0);
    std::vector<double> z{5, 0, 1, 4, 2, 1, 3};
    // A negative amplitude measures from the highest fitted value, 5: valleys 4 and 1.
    EXPECT_DOUBLE_EQ(pulse::baseline_ratio(z, 4, -1.0), (5.0 - 4.0) / (5.0 - 1.0));
    // Left base 0, right base 1: (4 - 1) / (4 - 0).
    EXPECT_DOUBLE_EQ(pulse::baseline_ratio(z, 3, 1.0), 0.75);
    EXPECT_EQ(pulse::baseline_ratio(z, 1, 1.0), 0.0);
    EXPECT_EQ(pulse::baseline_ratio(z, -1, 1.0), 0.0);
    EXPECT_EQ(pulse::baseline_ratio(z, 7, 1.0), 0.0);
}

TEST(FirstPeak, FirstMaximumWhateverTheFittedPhaseOrSign) {
    const auto x = tessivar::linspace(-0.5, 3.0, 141);
    const double W = 0.8, t_peak = 1.1;  // maxima at 1.1 + k * 1.25: the first in range is -0.15
    std::vector<double> amp(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) amp[i] = 0.5 * std::cos(2 * kPi * W * (x[i] - t_peak)) + 1;
    const pulse::FirstPeakSettings s;
    const double phi = -2 * kPi * W * t_peak;
    const std::vector<std::vector<double>> readings{
        {0.5, 1, W, phi},                 // plain
        {0.5, 1, W, phi + 6 * kPi},       // phase several periods away
        {0.5, 1, -W, -phi},               // negative frequency, mirrored phase
        {-0.5, 1, W, phi + kPi},          // negative amplitude
        {-0.5, 1, -W, -phi - 5 * kPi},
    };
    for (const auto& params : readings) {
        const pulse::FirstPeak p = pulse::judge_first_peak(x, amp, params, s);
        ASSERT_TRUE(p.has_peak);
        EXPECT_NEAR(p.position, t_peak - 1.25, 1e-9);
        EXPECT_NEAR(p.amplitude, 1.5, 1e-12);
        EXPECT_NEAR(p.r2, 1.0, 1e-12);
    }
    // A maximum only after the range: no peak, R² as the confidence.
    const std::vector<double> late{0.5, 1, 0.1, -2 * kPi * 0.1 * 4.0};
    const pulse::FirstPeak none = pulse::judge_first_peak(x, amp, late, s);
    EXPECT_FALSE(none.has_peak);
    EXPECT_LT(none.confidence, 0.5);
}

TEST(DragCrossing, WindowAroundTheNearestSample) {
    using W = std::pair<std::size_t, std::size_t>;
    // n = 10: half window 2, clipped windows of 5 samples.
    EXPECT_EQ(pulse::crossing_window(10, 0), W(0, 5));
    EXPECT_EQ(pulse::crossing_window(10, 1), W(0, 5));
    EXPECT_EQ(pulse::crossing_window(10, 2), W(0, 4));
    EXPECT_EQ(pulse::crossing_window(10, 5), W(3, 7));
    EXPECT_EQ(pulse::crossing_window(10, 8), W(6, 10));
    EXPECT_EQ(pulse::crossing_window(10, 9), W(5, 10));
    // n = 101: half window 25, clipped windows of 50.
    EXPECT_EQ(pulse::crossing_window(101, 10), W(0, 50));
    EXPECT_EQ(pulse::crossing_window(101, 50), W(25, 75));
    EXPECT_EQ(pulse::crossing_window(101, 76), W(51, 101));
    EXPECT_EQ(pulse::crossing_window(101, 77), W(51, 101));
}

TEST(DragCrossing, CrossingConfidenceWindows) {
    const auto x = tessivar::linspace(0, 1, 20);
    std::vector<double> fall(x.size()), rise(x.size()), flat(x.size(), 2.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        fall[i] = 3 - 2 * x[i];
        rise[i] = 5 * x[i];
    }
    EXPECT_NEAR(pulse::crossing_confidence(x, fall, rise, 0.5), 1.0, 1e-12);
    EXPECT_NEAR(pulse::crossing_confidence(x, fall, rise, 0.0), 1.0, 1e-12);  // clipped window
    EXPECT_NEAR(pulse::crossing_confidence(x, flat, rise, 0.5), std::exp(-10.125), 1e-15);
    EXPECT_NEAR(pulse::crossing_confidence(x, rise, fall, 0.5), std::exp(-81.0), 1e-45);
    // Fewer than four samples: no window to judge, confidence 0.
    const std::vector<double> short_x{0, 1, 2};
    EXPECT_EQ(pulse::crossing_confidence(short_x, std::vector<double>{2, 1, 0},
                                         std::vector<double>{0, 1, 2}, 1.0),
              0.0);
}

TEST(DragCrossing, PolynomialCurvesAndCrossings) {
    const auto x = tessivar::linspace(-1, 1, 41);
    std::vector<double> y0(x.size()), y1(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y0[i] = 0.3 - x[i] + 0.2 * std::pow(x[i], 3);
        y1[i] = -0.1 + x[i];
    }
    const pulse::DragCrossings r = pulse::detect_drag_crossings(x, y0, y1);
    ASSERT_EQ(r.grid.size(), 1000u);
    EXPECT_EQ(r.grid.front(), -1.0);
    EXPECT_EQ(r.grid.back(), 1.0);
    EXPECT_EQ(r.curve0.confidence, 1.0);  // a polynomial of degree <= 8 is fitted exactly
    EXPECT_EQ(r.curve1.confidence, 1.0);
    EXPECT_LT(r.curve0.loss, 1e-25);
    // 0.2 x^3 - 2 x + 0.4 = 0 has one root in [-1, 1].
    ASSERT_EQ(r.intersections.size(), 1u);
    const double xi = r.intersections[0][0];
    EXPECT_NEAR(0.2 * xi * xi * xi - 2 * xi + 0.4, 0.0, 1e-10);
    EXPECT_NEAR(r.intersections[0][1], -0.1 + xi, 1e-10);
    EXPECT_GT(r.confidences[0], 0.5);

    const pulse::DragCrossings same = pulse::detect_drag_crossings(x, y0, y0);
    EXPECT_TRUE(same.intersections.empty() && same.confidences.empty());
}

TEST(DragCrossing, FitConfidenceOfAFlatCurve) {
    // max_range 0: exact errors give 0/0 = NaN in the density, which passes to the result.
    const std::vector<double> y(6, 1.0);
    EXPECT_TRUE(std::isnan(pulse::poly_fit_confidence(y, y)));
    const std::vector<double> off(6, 1.5);
    EXPECT_EQ(pulse::poly_fit_confidence(y, off), 0.0);
}
