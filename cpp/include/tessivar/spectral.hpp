// FFT-based kernels with the semantics of numpy.fft and scipy.signal.
#pragma once

#include <complex>
#include <span>
#include <string_view>
#include <vector>

namespace tessivar {

std::vector<std::complex<double>> rfft(std::span<const double> x);
std::vector<double> rfftfreq(std::size_t n, double d = 1.0);
// Periodic (fftbins=true) or symmetric window; throws std::invalid_argument for unknown names.
std::vector<double> get_window(std::string_view name, std::size_t n, bool fftbins = true);
// type "constant" or "linear"
std::vector<double> detrend(std::span<const double> x, std::string_view type = "constant");
std::vector<std::complex<double>> hilbert(std::span<const double> x);

}  // namespace tessivar
