/*
 * Exercises the fitting kit from the bottom up: bounds and unpack checks, signal conditioning,
 * model formulas, starting guesses, whole fits, in-place math and the guard around guesses. Models
 * and math routines write into buffers the caller owns, while guesses and fits return their
 * parameters. Much of the coverage concerns which bad input throws, which yields NaN and which is
 * replaced by a fallback, because the guesses depend on that distinction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tessivar/fit_exp.hpp"
#include "tessivar/fit_rabi.hpp"
#include "tessivar/fit_rb.hpp"
#include "tessivar/fit_t1.hpp"
#include "tessivar/fit_t2.hpp"
#include "tessivar/kit_common.hpp"
#include "tessivar/row_to_ripe.hpp"

namespace kit = tessivar::kit;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(FitKitBounds, InclusiveAndNaNRejecting) {
    const kit::Bounds b{{0, 0}, {1, 1}};
    // Both values sit exactly on a limit, one on the upper and one on the lower.
    EXPECT_TRUE(b(std::vector<double>{1, 0}));
    EXPECT_FALSE(b(std::vector<double>{1.0000001, 0.5}));
    EXPECT_FALSE(b(std::vector<double>{kNaN, 0.5}));
    // Infinite limits leave the second parameter unbounded while the first stays within [0, 1].
    const kit::Bounds open{{0, -kInf}, {1, kInf}};
    EXPECT_TRUE(open(std::vector<double>{0.5, 1e300}));
}

TEST(FitKitUnpack, PythonTexts) {
    try {
        // The first argument is the count received and the second the count expected. The message
        // for too many values gives only the expected count.
        kit::check_unpack(3, 4);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "not enough values to unpack (expected 4, got 3)");
    }
    try {
        kit::check_unpack(4, 3);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "too many values to unpack (expected 3)");
    }
    EXPECT_NO_THROW(kit::check_unpack(5, 5));
}

TEST(FitKitConditioning, SpaceCounts) {
    EXPECT_EQ(kit::space(std::vector<double>{1, -1, 1, -1, 1, -1, 1, -1, 0, 0}), 9);
    // A row without any variation still yields 2 rather than 0.
    EXPECT_EQ(kit::space(std::vector<double>(20, 3.0)), 2);
    EXPECT_THROW(kit::space(std::vector<double>{}), std::invalid_argument);
}

TEST(FitKitConditioning, PeakHoldEnvelope) {
    const auto out = kit::envelope(std::vector<double>{1, -2, 0.5, 0.5}, 100);
    EXPECT_DOUBLE_EQ(out[0], 1);
    EXPECT_DOUBLE_EQ(out[1], 2);
    // The envelope follows the magnitude, so -2 counts as a peak of 2. A smaller sample does not
    // pull it down at once; the held value shrinks by 100/101 per sample, to about 1.980 and then
    // 1.961.
    EXPECT_DOUBLE_EQ(out[2], 2.0 * 100 / 101);
    EXPECT_DOUBLE_EQ(out[3], out[2] * 100 / 101);
}

TEST(FitKitConditioning, HilbertEnvelopeOfACosineIsFlat) {
    std::vector<double> y(100);
    // Five whole periods fit the 100 samples, so the row continues seamlessly when repeated and
    // the envelope stays flat right up to both ends.
    for (int m = 0; m < 100; ++m) y[m] = std::cos(2 * std::numbers::pi * 5 * m / 100.0);
    for (double v : kit::envelope_hilbert(y, 1)) EXPECT_NEAR(v, 1.0, 1e-12);
}

TEST(FitKitConditioning, SmoothRejectsShortRows) {
    // The limit lies between 12 and 13 samples, the same as for filtfilt with third-order
    // coefficients.
    EXPECT_THROW(kit::smooth(std::vector<double>(12, 1.0), 0.25), std::invalid_argument);
    EXPECT_NO_THROW(kit::smooth(std::vector<double>(13, 1.0), 0.25));
}

TEST(FitKitModels, Values) {
    std::vector<double> out(1);
    const std::vector<double> x4{4.0};
    // At x = 4 the frequency 0.25 completes one period, so the oscillation factor is 1. The
    // exponent is 4 / (2 * 10) + (4 / 5)^2 = 0.2 + 0.64 = 0.84.
    kit::t2_model(x4, std::vector<double>{2, 0.5, 10, 5, 0.25, 0}, out);
    EXPECT_NEAR(out[0], 2 * std::exp(-0.84) + 0.5, 1e-14);
    // Half a period at x = 5 (0.1 * 5) turns the cosine to -1, which is why the decaying term is
    // subtracted.
    kit::rabi_model(std::vector<double>{5.0}, std::vector<double>{2, 0.5, 10, 0.1, 0}, out);
    EXPECT_NEAR(out[0], 0.5 - 2 * std::exp(-0.5), 1e-14);
    // At x = 0 nothing has decayed, and the separate argument 0.25 replaces the 0.7 in the list as
    // offset: 0.5 + 0.25 = 0.75, not 1.2.
    kit::rb_model(std::vector<double>{0.0}, std::vector<double>{0.5, 0.7, 0.9}, 0.25, out);
    EXPECT_DOUBLE_EQ(out[0], 0.75);
    // With the flag set, the last coefficient multiplies x squared: 0.01 * 100 = 1. A linear term
    // would give only 0.1.
    kit::exp_model(std::vector<double>{10.0}, std::vector<double>{1, 0, 0, 0.01}, true, out);
    EXPECT_NEAR(out[0], std::exp(-1.0), 1e-15);
    EXPECT_THROW(kit::t1_model(x4, std::vector<double>{1, 2}, 0.0, out), std::invalid_argument);
}

TEST(FitKitGuesses, FlatRows) {
    std::vector<double> x(20);
    for (int i = 0; i < 20; ++i) x[i] = i;
    const std::vector<double> flat(20, 0.3);
    const auto b = kit::guess_exp(x, flat, false, kit::Revision::B);
    EXPECT_NEAR(b[0], 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(b[1], 0.3);
    // The revisions differ on purpose here: the same flat row that B answers makes A throw.
    EXPECT_THROW(kit::guess_exp(x, flat, false, kit::Revision::A), kit::type_error);
    const auto t1 = kit::guess_t1(x, std::vector<double>(20, 0.7), 100000.0, kit::Revision::C);
    // The guess stays at 99 percent of the limit passed in, 0.99 * 100000, so it starts strictly
    // below it.
    EXPECT_NEAR(t1[1], 99000.0, 1e-6);
    const auto rb = kit::guess_rb(x, flat, std::nullopt);
    EXPECT_NEAR(rb[2], 1.0, 1e-9);
}

TEST(FitKitGuesses, LineFitRejectsANonFiniteAxisOnly) {
    const std::vector<double> y = {0.9, 0.5, 0.3, 0.2};
    const std::vector<double> x_nan = {0.0, kNaN, 2.0, 3.0};
    EXPECT_THROW(kit::checked_polyfit(x_nan, y, 1), std::invalid_argument);
    const std::vector<double> x = {0.0, 1.0, 2.0, 3.0};
    const std::vector<double> y_inf = {0.9, -kInf, 0.3, 0.2};
    const auto a = kit::checked_polyfit(x, y_inf, 1);
    // A non-finite y does not throw; it comes back as NaN coefficients, so a caller that only
    // catches exceptions will not notice it.
    EXPECT_TRUE(std::isnan(a[0]) && std::isnan(a[1]));
    // The guarded guesses take their fallback when the line fit fails.
    const auto b = kit::guess_exp(x_nan, y, false, kit::Revision::B);
    EXPECT_EQ(b[0], 0.5);
    EXPECT_EQ(b[2], 0.001);
}

TEST(FitKitFits, T1AtDefaultsRepeats) {
    std::vector<double> x(40), y(40);
    for (int i = 0; i < 40; ++i) {
        x[i] = 2.5 * i;
        // The ripple is a fixed sine rather than random noise, so the data is identical on every
        // run. The axis reaches 97.5, a little over four decay times.
        y[i] = 0.97 * std::exp(-x[i] / 23.0) + 0.002 * std::sin(7.0 * i);
    }
    const auto a = kit::fit_t1(x, y, {}, kit::Revision::C);
    const auto b = kit::fit_t1(x, y, {}, kit::Revision::C);
    // Exact equality: a repeated fit must not depend on anything left behind by the first.
    EXPECT_EQ(a.x, b.x);
    EXPECT_NEAR(a.x[1], 23.0, 1.0);
}

TEST(FitKitFits, OscillationUnpackErrors) {
    std::vector<double> x(40), y(40);
    for (int i = 0; i < 40; ++i) {
        x[i] = 50.0 * i;
        // Ten samples per period over four periods is well-formed data, so the throws below come
        // from the settings.
        y[i] = 0.4 * std::cos(2 * std::numbers::pi * 0.002 * x[i]) + 0.5;
    }
    kit::OscillationSettings plain;
    plain.hilbert = true;
    EXPECT_THROW(kit::fit_t2(x, y, plain), std::invalid_argument);
    // Copied from plain, so hilbert stays on together with gauss.
    kit::OscillationSettings gauss = plain;
    gauss.gauss = true;
    EXPECT_THROW(kit::fit_rabi(x, y, gauss), std::invalid_argument);
}

TEST(FitKitMath, ExpInPlaceMatchesStdExpAtTheExtremes) {
    // The values straddle the limits of double: -746.5 underflows to 0, -745 and -720 give
    // subnormals, 709.7 is still finite and 710.5 overflows to infinity.
    std::vector<double> args{-1e14, -800, -746.5, -745.0, -720, -1, 0, 1, 700, 709.7, 710.5, 1e10,
                             kInf, -kInf, kNaN};
    std::vector<double> v = args;
    kit::exp_in_place(v);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const double want = std::exp(args[i]);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(v[i]));
        } else if (std::isinf(want) || want == 0.0) {
            // Infinity needs an equality check because inf - inf is NaN, which no tolerance
            // accepts.
            EXPECT_EQ(v[i], want) << args[i];
        } else {
            // The gap to the next double scales with the result, so the allowance of two such
            // steps also suits subnormals.
            EXPECT_NEAR(v[i], want, 2 * std::abs(std::nextafter(want, kInf) - want)) << args[i];
        }
    }
}

TEST(FitKitMath, CosAndSinInPlaceAreWithinAnUlpOfTheUnit) {
    std::vector<double> args;
    for (int i = -200000; i <= 200000; i += 7) args.push_back(i * 1e-3);
    for (double a : {1e5, -1e5, 3e5, 1e300, kInf, kNaN}) args.push_back(a);
    for (bool sine : {false, true}) {
        std::vector<double> v = args;
        sine ? kit::sin_in_place(v) : kit::cos_in_place(v);
        for (std::size_t i = 0; i < args.size(); ++i) {
            const double want = sine ? std::sin(args[i]) : std::cos(args[i]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(v[i])) << args[i];
            } else {
                // The bound is absolute, just above 2^-52 (about 2.22e-16), so near a zero
                // crossing the relative error may be larger.
                EXPECT_NEAR(v[i], want, 2.3e-16) << (sine ? "sin " : "cos ") << args[i];
            }
        }
    }
}

namespace {

// The guess fallbacks stand in for the errors of bad data only.
TEST(Guarded, FallsBackOnDataErrorsOnly) {
    using tessivar::kit::guarded;
    const auto fallback = [] { return -1; };
    EXPECT_EQ(guarded([] { return 1; }, fallback), 1);
    EXPECT_EQ(guarded([]() -> int { throw std::invalid_argument("x"); }, fallback), -1);
    EXPECT_EQ(guarded([]() -> int { throw tessivar::kit::type_error("x"); }, fallback), -1);
    EXPECT_EQ(guarded([]() -> int { throw std::out_of_range("x"); }, fallback), -1);
    EXPECT_EQ(guarded([]() -> int { throw tessivar::LinAlgError("x"); }, fallback), -1);
    EXPECT_THROW(guarded([]() -> int { throw std::bad_alloc(); }, fallback), std::bad_alloc);
    // length_error shares the base logic_error with invalid_argument and out_of_range, so the
    // guard cannot simply catch that base.
    EXPECT_THROW(guarded([]() -> int { throw std::length_error("x"); }, fallback), std::length_error);
    EXPECT_THROW(guarded([]() -> int { throw std::runtime_error("x"); }, fallback), std::runtime_error);
}

}  // namespace
