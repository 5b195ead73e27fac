// Conditioning of one measured row before a fit: signal extent, smoothing, dominant frequency,
// peak-hold and Hilbert envelopes, cubic densifying, polynomial and guarded logarithm.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "tessivar/kit_common.hpp"

namespace tessivar::kit {

// Count of samples deviating from the mean by more than 5 % of the span, plus a tenth of the
// row, or the full length when at least 90 % of the row is strong.
long space(std::span<const double> y);

// Third-order Butterworth low pass at f0 (fraction of Nyquist), forward and backward.
std::vector<double> smooth(std::span<const double> y, double f0 = 0.1);

struct Spectrum {
    std::vector<double> f;                   // dominant frequency per row
    std::vector<double> w;                   // frequency axis, L div 2 + 1 entries
    std::vector<std::complex<double>> yt;    // one-sided spectra, row-major rows x w.size()
};

// Dominant frequency of each of `rows` rows of length n stored row-major in y; `sample` is the
// sample spacing of x. Windowing, repetition and zero padding as numpy/scipy compose them.
Spectrum fourier(double sample, std::span<const double> y, std::size_t rows, bool detrend = true,
                 long zero_padding = 0, long cycle_extension = 1,
                 std::string_view window = "boxcar");

// Peak hold with exponential decay rc/(rc+1) per sample.
std::vector<double> envelope(std::span<const double> y, double responsetime = 100);

// |analytic signal of the mean-free row| + mean, per row of length n; the mean is taken over
// every element of y.
std::vector<double> envelope_hilbert(std::span<const double> y, std::size_t rows);

struct Densified {
    std::vector<double> x;
    std::vector<double> y;
};

// Not-a-knot cubic spline through (x, y) sampled at len(x) * num_points points over [min, max].
Densified interpolate(std::span<const double> x, std::span<const double> y, long num_points = 100);

// Values below epsilon raised to epsilon; revision B also takes the natural logarithm.
std::vector<double> safe_log_data(std::span<const double> y, double epsilon, Revision revision);

}  // namespace tessivar::kit
