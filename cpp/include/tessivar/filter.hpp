// IIR filter design and filtering with the semantics of scipy.signal (butter, lfilter, filtfilt).
#pragma once

#include <span>
#include <vector>

namespace tessivar {

struct TransferFunction {
    std::vector<double> b;  // numerator, highest power of z^-0 first
    std::vector<double> a;  // denominator, a[0] == 1
};

// Digital low-pass Butterworth of order N, cutoff Wn as a fraction of Nyquist (0 < Wn < 1).
// Throws std::invalid_argument for a negative order or Wn outside (0, 1).
TransferFunction butter_lowpass(int order, double Wn);

// Direct form II transposed; coefficients are normalised by a[0]. zi, when given, holds
// max(len(a), len(b)) - 1 initial delays.
std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x, std::span<const double> zi = {});

struct LfilterOutput {
    std::vector<double> y;
    std::vector<double> zf;  // final delays
};
// lfilter that also returns the final delays (scipy's (y, zf) pair).
LfilterOutput lfilter_state(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x, std::span<const double> zi);

// Steady-state delays of the step response; LinAlgError when the filter has a pole at z = 1.
std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a);

// padtype "odd", padlen 3*max(len(a), len(b)); throws std::invalid_argument for a too-short row.
std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x);

}  // namespace tessivar
