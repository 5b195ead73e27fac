/*
 * Checks the spectral helpers against reference numbers and identities: real transforms and their
 * inverse, frequency axes, window tables, trend removal and the analytic signal. The window values
 * run as one parameterised test over a table of cases, and the remaining tests call the functions
 * directly. Invalid names and unusable input are expected to raise std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tessivar/spectral.hpp"

namespace {

using cplx = std::complex<double>;

TEST(Rfft, MatchesNumpyOnOddLength) {
    const std::vector<double> x{1.0, 2.0, 0.0, -1.0, 3.0};
    const auto X = tessivar::rfft(x);
    const std::vector<cplx> want{{5.0, 0.0}, {3.3541019662496847, 0.3632712640026804}, {-3.3541019662496847, 1.5388417685876266}};
    ASSERT_EQ(X.size(), want.size());
    for (std::size_t k = 0; k < X.size(); ++k) EXPECT_LT(std::abs(X[k] - want[k]), 1e-14);
}

// The lengths cover the single sample, powers of two, a composite and the larger primes 97 and
// 1009, so no convenient factorisation is assumed.
TEST(Rfft, RoundTripsForAwkwardLengths) {
    for (std::size_t n : {1u, 2u, 3u, 12u, 13u, 16u, 97u, 1009u}) {
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(0.3 * static_cast<double>(i * i)) + 0.5;
        const auto X = tessivar::rfft(x);
        ASSERT_EQ(X.size(), n / 2 + 1);
        // The length must be passed along because the bin count does not determine it: 12 and 13
        // samples both give 7 bins.
        const auto back = tessivar::irfft(X, n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 1e-12) << "n=" << n;
    }
    EXPECT_THROW(tessivar::rfft(std::vector<double>{}), std::invalid_argument);
}

// Bin k lies at k / (n * d), here k / 2.5, which gives steps of 0.4.
TEST(Rfftfreq, FollowsNumpysFormula) {
    const auto f = tessivar::rfftfreq(5, 0.5);
    const std::vector<double> want{0.0, 0.4, 0.8};
    ASSERT_EQ(f.size(), want.size());
    for (std::size_t k = 0; k < f.size(); ++k) EXPECT_DOUBLE_EQ(f[k], want[k]);
    EXPECT_TRUE(std::isnan(tessivar::rfftfreq(4, std::nan(""))[1]));
}

struct WindowCase {
    const char* name;
    std::size_t n;
    bool fftbins;
    std::vector<double> want;
};

// GoogleTest finds this overload through the namespace of its argument and uses it to describe a
// failing case; otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name << "(" << c.n << (c.fftbins ? ", periodic)" : ", symmetric)"); }

class WindowTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowTable, Values) {
    const WindowCase& c = GetParam();
    const auto w = tessivar::get_window(c.name, c.n, c.fftbins);
    ASSERT_EQ(w.size(), c.want.size());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.want[i], 1e-15) << c.name << " " << i;
}

// A periodic window equals the symmetric one of length n + 1 without its last point, as the hann
// rows for 4 and 5 show. The name hann_symmetric overrides the periodic flag: its row still ends
// in 0.
INSTANTIATE_TEST_SUITE_P(
    Scipy, WindowTable,
    ::testing::Values(WindowCase{"boxcar", 3, true, {1.0, 1.0, 1.0}},
                      WindowCase{"hann", 4, true, {0.0, 0.5, 1.0, 0.5}},
                      WindowCase{"hann", 5, false, {0.0, 0.5, 1.0, 0.5, 0.0}},
                      WindowCase{"hamming", 3, false, {0.08, 1.0, 0.08}},
                      WindowCase{"triang", 4, false, {0.25, 0.75, 0.75, 0.25}},
                      WindowCase{"bartlett", 5, false, {0.0, 0.5, 1.0, 0.5, 0.0}},
                      WindowCase{"hann_symmetric", 3, true, {0.0, 1.0, 0.0}},
                      WindowCase{"parzen", 1, true, {1.0}}));

TEST(GetWindow, UnknownNamesAndEmptyLengthAreErrors) {
    EXPECT_THROW(tessivar::get_window("foo", 4), std::invalid_argument);
    EXPECT_THROW(tessivar::get_window("kaiser", 4), std::invalid_argument);
    EXPECT_THROW(tessivar::get_window("hann", 0), std::invalid_argument);
}

// The mean is 1 and the least-squares slope is 1 / 10, so the fitted line starts at 1 - 2 * 0.1 =
// 0.8 and the first linear residual is 0.2.
TEST(Detrend, RemovesMeanOrLine) {
    const std::vector<double> x{1.0, 2.0, 0.0, -1.0, 3.0};
    const auto c = tessivar::detrend(x, "constant");
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(c[i], x[i] - 1.0);
    const auto l = tessivar::detrend(x, "linear");
    const std::vector<double> want{0.2000000000000004, 1.1000000000000005, -0.9999999999999994, -2.0999999999999996,
                                   1.8000000000000007};
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(l[i], want[i], 1e-14);
    EXPECT_THROW(tessivar::detrend(x, "quadratic"), std::invalid_argument);
    EXPECT_THROW(tessivar::detrend(std::vector<double>{1.0, NAN}, "linear"), std::invalid_argument);
}

// The cosine completes exactly 5 cycles in 100 samples, so there is no leakage and the imaginary
// part is the pure sine. At m = 5 the phase is pi / 2 and the value is i. The five-sample row
// covers odd lengths, which have no Nyquist bin.
TEST(Hilbert, AnalyticSignalOfCosineIsExponential) {
    const std::size_t n = 100;
    std::vector<double> x(n);
    for (std::size_t m = 0; m < n; ++m) x[m] = std::cos(2.0 * std::numbers::pi * 5.0 * static_cast<double>(m) / 100.0);
    const auto z = tessivar::hilbert(x);
    for (std::size_t m = 0; m < n; ++m) {
        const double t = 2.0 * std::numbers::pi * 5.0 * static_cast<double>(m) / 100.0;
        EXPECT_NEAR(z[m].real(), std::cos(t), 1e-13);
        EXPECT_NEAR(z[m].imag(), std::sin(t), 1e-13);
    }
    const auto odd = tessivar::hilbert(std::vector<double>{1.0, 2.0, 0.0, -1.0, 3.0});
    EXPECT_NEAR(odd[0].imag(), 0.7608452130361227, 1e-14);
    EXPECT_NEAR(odd[3].imag(), -1.9919186279062242, 1e-14);
    EXPECT_THROW(tessivar::hilbert(std::vector<double>{}), std::invalid_argument);
}

}  // namespace
