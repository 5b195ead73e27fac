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
TransferFunction butter_lowpass(int order, double Wn);

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x, std::span<const double> zi = {});
std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a);
// padtype "odd", padlen 3*max(len(a), len(b)); throws std::invalid_argument for a too-short row.
std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x);

}  // namespace tessivar
