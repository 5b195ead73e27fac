// FFT-based kernels with the semantics of numpy.fft and scipy.signal.
#pragma once

#include <complex>
#include <span>
#include <string_view>
#include <vector>

namespace tessivar {

// One-sided spectrum, n/2 + 1 bins; any length >= 1 (throws std::invalid_argument for 0).
std::vector<std::complex<double>> rfft(std::span<const double> x);
// Full complex transforms (unnormalised forward, 1/n backward, as numpy.fft).
std::vector<std::complex<double>> fft(std::span<const std::complex<double>> x);
std::vector<std::complex<double>> ifft(std::span<const std::complex<double>> x);
// Inverse of rfft for an output of n samples (the spectrum is cropped or zero-padded to n/2 + 1 bins).
std::vector<double> irfft(std::span<const std::complex<double>> spectrum, std::size_t n);
// k / (n*d) for k = 0 ... n/2 (IEEE arithmetic: d = 0 gives inf, d = NaN gives NaN).
std::vector<double> rfftfreq(std::size_t n, double d = 1.0);
// Periodic (fftbins=true) or symmetric window; throws std::invalid_argument for unknown names.
// Names: boxcar (box, ones, rect, rectangular), hann (han), hamming (hamm, ham), blackman
// (black, blk), bartlett (bart, brt), triang (triangle, tri), flattop (flat, flt), nuttall
// (nutl, nut), blackmanharris (blackharr, bkh), bohman (bman, bmn), cosine (halfcosine),
// parzen (parz, par); a "_periodic" or "_symmetric" suffix overrides fftbins.
std::vector<double> get_window(std::string_view name, std::size_t n, bool fftbins = true);
// type "constant" (or "c") or "linear" (or "l")
std::vector<double> detrend(std::span<const double> x, std::string_view type = "constant");
// detrend(x, "linear") of every lane of a row-major rows x cols array along `axis` (0: each
// column, 1: each row), in place; the regressors are factored once for all lanes.
void detrend_linear(std::span<double> data, std::size_t rows, std::size_t cols, int axis);
// Analytic signal x + i*H(x) (scipy.signal.hilbert); throws std::invalid_argument for an empty row.
std::vector<std::complex<double>> hilbert(std::span<const double> x);
// Bytes the transforms above hold at most at once for a row of n points (hilbert's, the
// largest): what an analysis that transforms such rows needs beside its data.
std::size_t transform_bytes(std::size_t n);

}  // namespace tessivar
