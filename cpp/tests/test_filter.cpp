/*
 * Checks low-pass design, single-pass filtering and forward-backward filtering against stored
 * SciPy numbers and against results that can be worked out by hand. Apart from the FIR test, the
 * filtering tests take their coefficients from butter_lowpass, so a design error can surface there
 * too; look at the coefficient table first when several fail together. Vector results go through
 * one shared comparison helper.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessivar/filter.hpp"

namespace {

using tessivar::butter_lowpass;

// The tolerance is relative above magnitude 1 and absolute below it, so tiny expected values do
// not demand impossible precision; an rtol of 0 asks for equality. The size assertion leaves only
// this helper, which prevents indexing past the end, while the calling test carries on.
void expect_near_rel(const std::vector<double>& got, const std::vector<double>& want, double rtol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], rtol * std::max(1.0, std::fabs(want[i]))) << "index " << i;
}

struct ButterCase {
    int order;
    double wn;
    std::vector<double> b, a;  // scipy.signal.butter(order, wn)
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the failing case
// instead of dumping raw bytes.
void PrintTo(const ButterCase& c, std::ostream* os) { *os << "order " << c.order << ", Wn " << c.wn; }

class ButterTable : public ::testing::TestWithParam<ButterCase> {};

TEST_P(ButterTable, MatchesScipyCoefficients) {
    const ButterCase& c = GetParam();
    const tessivar::TransferFunction tf = butter_lowpass(c.order, c.wn);
    expect_near_rel(tf.b, c.b, 1e-15);
    expect_near_rel(tf.a, c.a, 1e-15);
}

// The order 1 case expects -5.55e-17 where exact arithmetic gives 0; it can pass only because the
// helper's tolerance has an absolute floor of 1e-15.
INSTANTIATE_TEST_SUITE_P(
    Scipy, ButterTable,
    ::testing::Values(
        ButterCase{3, 0.1, {0.00289819463372143, 0.008694583901164291, 0.008694583901164291, 0.00289819463372143},
                   {1.0, -2.374094743709352, 1.929355669091215, -0.5320753683120918}},
        ButterCase{3, 0.25, {0.03168934384971104, 0.09506803154913313, 0.09506803154913313, 0.03168934384971104},
                   {1.0, -1.459029062228061, 0.9103690002900687, -0.19782518726431944}},
        ButterCase{1, 0.5, {0.49999999999999994, 0.49999999999999994}, {1.0, -5.551115123125783e-17}},
        ButterCase{5, 0.4,
                   {0.02193962068846417, 0.10969810344232085, 0.2193962068846417, 0.2193962068846417,
                    0.10969810344232085, 0.02193962068846417},
                   {1.0, -0.9853252392792379, 0.9738493318367641, -0.38635655864844876, 0.111163840578342,
                    -0.011263512456565873}}));

TEST(Butter, RejectsCutoffOutsideOpenInterval) {
    // NaN compares false with everything, so a check written as wn <= 0 || wn >= 1 would let it
    // through.
    for (double wn : {0.0, 1.0, -0.1, 2.0, std::nan("")}) EXPECT_THROW(butter_lowpass(3, wn), std::invalid_argument);
    EXPECT_THROW(butter_lowpass(-1, 0.5), std::invalid_argument);
}

TEST(Lfilter, ZiGivesSteadyStateForAStep) {
    const auto tf = butter_lowpass(3, 0.1);
    const std::vector<double> zi = tessivar::lfilter_zi(tf.b, tf.a);
    expect_near_rel(zi, {0.9971018053662799, -1.3856875222442395, 0.5349735629458139}, 1e-13);
    // Starting from zi removes the transient: the first output is b[0] + zi[0] = 0.002898 +
    // 0.997102 = 1.
    const std::vector<double> y = tessivar::lfilter(tf.b, tf.a, std::vector<double>(10, 1.0), zi);
    for (double v : y) EXPECT_NEAR(v, 1.0, 1e-13);
}

TEST(Lfilter, ImpulseResponseOfFirIsTheTaps) {
    const std::vector<double> b{0.25, 0.5, 0.25}, a{1.0};
    const auto y = tessivar::lfilter(b, a, std::vector<double>{1.0, 0.0, 0.0, 0.0});
    expect_near_rel(y, {0.25, 0.5, 0.25, 0.0}, 0.0);
    // With x = 1 and state {1, 2}: y = 0.25 + 1 = 1.25, then the state shifts to {0.5 + 2, 0.25}.
    // These fractions are exact in binary, hence the zero tolerance.
    const auto out = tessivar::lfilter_state(b, a, std::vector<double>{1.0}, std::vector<double>{1.0, 2.0});
    expect_near_rel(out.y, {1.25}, 0.0);
    expect_near_rel(out.zf, {2.5, 0.25}, 0.0);
}

TEST(Lfilter, RejectsStateOfWrongLength) {
    const auto tf = butter_lowpass(3, 0.1);
    EXPECT_THROW(tessivar::lfilter(tf.b, tf.a, std::vector<double>(5, 1.0), std::vector<double>{0.0, 0.0}),
                 std::invalid_argument);
}

TEST(Filtfilt, MatchesScipyOnSixteenSamples) {
    const auto tf = butter_lowpass(3, 0.1);
    std::vector<double> x(16);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * static_cast<double>(i)) + 0.1 * static_cast<double>(i);
    expect_near_rel(tessivar::filtfilt(tf.b, tf.a, x),
                    {0.06680222463111697, 0.18347594164255784, 0.2981717240639558, 0.40927160906887267,
                     0.5155988562772351, 0.6162451318458245, 0.7099052802357322, 0.7940919572883791,
                     0.8647057077233559, 0.9163136538243051, 0.9431947367182931, 0.940874105717972,
                     0.9076438168600741, 0.8455484509586423, 0.7605012575014941, 0.6614905144011992},
                    1e-12);
}

TEST(Filtfilt, ConstantRowStaysConstant) {
    const auto tf = butter_lowpass(3, 0.25);
    // Thirteen samples is the shortest row accepted for four coefficients.
    for (double v : tessivar::filtfilt(tf.b, tf.a, std::vector<double>(13, 4.5))) EXPECT_NEAR(v, 4.5, 1e-12);
}

TEST(Filtfilt, TooShortRowHasScipysMessage) {
    const auto tf = butter_lowpass(3, 0.1);
    // Length 12 is the boundary: the row must be strictly longer than padlen, 3 * 4 = 12 here.
    for (std::size_t n : {0u, 1u, 12u}) {
        try {
            tessivar::filtfilt(tf.b, tf.a, std::vector<double>(n, 1.0));
            FAIL() << "no error for length " << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "The length of the input vector x must be greater than padlen, which is 12.");
        }
    }
}

}  // namespace
