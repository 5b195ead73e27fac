/*
 * Independent helpers for sampled traces: a count of active samples, low-pass smoothing, spectra,
 * two envelopes, spline densifying and a floored logarithm. The functions do not call one another
 * and share no state. Those that take a row count treat y as rows stored end to end, process each
 * row separately and poll for cancellation once per row. Argument checks come before the numerical
 * work that depends on them and throw standard exceptions.
 */
#include "tessivar/row_to_ripe.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tessivar/cancel.hpp"
#include "tessivar/filter.hpp"
#include "tessivar/interpolate.hpp"
#include "tessivar/spectral.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::kit {

long space(std::span<const double> y) {
    const double ymax = amax(y);
    const double ymin = amin(y);
    const double ymean = tessivar::mean(y);
    const double threshold = 0.05 * (ymax - ymin);
    // Counts samples further from the mean than 5 percent of the full range.
    long strong = 0;
    for (double v : y) {
        if (std::abs(v - ymean) > threshold) ++strong;
    }
    const auto n = static_cast<long>(y.size());
    // A tenth of the length is added as margin, and the test keeps the sum within n: of 100
    // samples, 20 strong ones give 30, while 95 give 100.
    if (0.9 * static_cast<double>(n) > static_cast<double>(strong)) {
        return strong + static_cast<long>(0.1 * static_cast<double>(n));
    }
    return n;
}

std::vector<double> smooth(std::span<const double> y, double f0) {
    if (f0 <= 0) throw std::invalid_argument("filter critical frequencies must be greater than 0");
    if (f0 >= 1) throw std::invalid_argument("Digital filter critical frequencies must be 0 < Wn < 1");
    // filtfilt pads 3 * max(len(a), len(b)) = 12 samples at each end.
    if (y.size() <= 12) {
        throw std::invalid_argument(
            "The length of the input vector x must be greater than padlen, which is 12.");
    }
    // Order 3 means four coefficients in each of b and a, the source of the 12 checked above; a
    // new order needs a new limit there.
    const TransferFunction tf = butter_lowpass(3, f0);
    return filtfilt(tf.b, tf.a, y);
}

Spectrum fourier(double sample, std::span<const double> y, std::size_t rows, bool detrend,
                 long zero_padding, long cycle_extension, std::string_view window) {
    if (rows == 0) throw std::invalid_argument("fourier needs at least one row");
    const std::size_t n = y.size() / rows;
    if (zero_padding < 0) throw std::invalid_argument("negative dimensions are not allowed");
    if (cycle_extension <= 0) throw std::invalid_argument("need at least one array to concatenate");
    const std::vector<double> win = get_window(window, n);
    // The row is repeated cycle_extension times and then zero-padded: 100 samples, 3 cycles and 50
    // zeros make 350.
    const std::size_t length = n * static_cast<std::size_t>(cycle_extension) +
                               static_cast<std::size_t>(zero_padding);

    Spectrum out;
    out.w = rfftfreq(length, sample);
    const std::size_t nbins = out.w.size();
    out.f.resize(rows);
    out.yt.resize(rows * nbins);
    std::vector<double> buffer(length);
    std::vector<double> magnitude(nbins);
    const CancelPoll poll;
    for (std::size_t r = 0; r < rows; ++r) {
        poll();
        std::span<const double> row = y.subspan(r * n, n);
        std::vector<double> base = detrend ? tessivar::detrend(row, "constant")
                                           : std::vector<double>(row.begin(), row.end());
        // The window spans one row and is applied before the repetition, so each copy is tapered
        // by itself.
        for (std::size_t i = 0; i < n; ++i) base[i] *= win[i];
        for (long c = 0; c < cycle_extension; ++c) {
            std::copy(base.begin(), base.end(), buffer.begin() + static_cast<long>(c * n));
        }
        std::fill(buffer.begin() + static_cast<long>(n * cycle_extension), buffer.end(), 0.0);
        const std::vector<std::complex<double>> spectrum = rfft(buffer);
        for (std::size_t k = 0; k < nbins; ++k) {
            magnitude[k] = std::abs(spectrum[k]);
            out.yt[r * nbins + k] = spectrum[k];
        }
        // The row's main frequency is that of its largest magnitude bin. With detrend off, a
        // constant offset can make that the zero bin.
        out.f[r] = std::abs(out.w[argmax(magnitude)]);
    }
    return out;
}

std::vector<double> envelope(std::span<const double> y, double responsetime) {
    if (y.empty()) throw std::out_of_range("index 0 is out of bounds for axis 0 with size 0");
    std::vector<double> out(y.size());
    out[0] = std::abs(y[0]);
    for (std::size_t j = 1; j < y.size(); ++j) {
        const double a = std::abs(y[j]);
        // Rises at once and decays by a fixed factor: with responsetime 9 the factor is 0.9, so
        // 10, 0, 0 becomes 10, 9, 8.1.
        out[j] = a > out[j - 1] ? a : out[j - 1] * responsetime / (responsetime + 1);
    }
    return out;
}

std::vector<double> envelope_hilbert(std::span<const double> y, std::size_t rows) {
    if (rows == 0 || y.empty()) return {};
    const std::size_t n = y.size() / rows;
    // This mean is taken over all rows. Each row loses its own mean before the transform, so that
    // an offset does not distort the magnitude, and then gets this common level back.
    const double level = tessivar::mean(y);
    std::vector<double> out(y.size());
    const CancelPoll poll;
    for (std::size_t r = 0; r < rows; ++r) {
        poll();
        const std::vector<double> ym = tessivar::detrend(y.subspan(r * n, n), "constant");
        const std::vector<std::complex<double>> analytic = hilbert(ym);
        for (std::size_t i = 0; i < n; ++i) out[r * n + i] = std::abs(analytic[i]) + level;
    }
    return out;
}

Densified interpolate(std::span<const double> x, std::span<const double> y, long num_points) {
    const long num = static_cast<long>(x.size()) * num_points;
    // Checked before the cast to size_t below, where a negative count would wrap to a huge one.
    if (num < 0) {
        throw std::invalid_argument("Number of samples, " + std::to_string(num) +
                                    ", must be non-negative.");
    }
    Densified out;
    const double lo = amin(x);
    const double hi = amax(x);
    // num is the total, not a count per interval: 5 points with num_points 10 give 50 samples,
    // evenly spaced from the smallest to the largest x.
    out.x = linspace(lo, hi, static_cast<std::size_t>(num));
    // The spline's own rejections, worded as SciPy words them.
    if (x.size() != y.size()) {
        throw std::invalid_argument(
            "x and y arrays must be equal in length along interpolation axis.");
    }
    if (x.size() < 4) {
        throw std::invalid_argument(
            "The number of derivatives at boundaries does not match: expected " +
            std::to_string(4 - x.size()) + ", got 0+0");
    }
    const CubicInterpolator spline(x, y);
    out.y = spline(std::span<const double>(out.x));
    return out;
}

std::vector<double> safe_log_data(std::span<const double> y, double epsilon, Revision revision) {
    // The floor comes before the logarithm, so with a positive epsilon zeros and negative values
    // stay finite: 0 with epsilon 1e-12 becomes about -27.6. Other revisions return the clipped
    // values without the logarithm.
    std::vector<double> out = clip(y, epsilon, std::numeric_limits<double>::infinity());
    if (revision == Revision::B) {
        for (double& v : out) v = std::log(v);
    }
    return out;
}

}  // namespace tessivar::kit
