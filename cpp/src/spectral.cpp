#include "tessivar/spectral.hpp"

#include "tessivar/cancel.hpp"
#include "tessivar/stats.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace tessivar {

namespace {

using cplx = std::complex<double>;

void require_points(std::size_t n) {
    if (n == 0) throw std::invalid_argument("Invalid number of FFT data points (0) specified.");
}

// Longer transforms run on a plan of their own, freed with it: a plan's twiddles are as large
// as the data, and kept per thread they would hold that memory long after the transform.
constexpr std::size_t kCachedPoints = std::size_t{1} << 16;
// The plans kept between transforms by all threads together, in bytes: each thread keeps its
// own (a plan is not shared between threads), and pool threads stay idle between files, so the
// bound is on the process. A length is charged its forward and inverse twiddles and the real
// transform's buffers, 16 bytes a point each.
constexpr std::size_t kPlanBytes = std::size_t{96} << 20;
constexpr std::size_t kPlanBytesPerPoint = 48;
std::atomic<std::size_t> kept_plan_bytes{0};

// One thread's engine and the lengths it keeps plans for, charged to the process's bound; the
// cache is dropped whole (its scratch buffers with it) once it holds many lengths, or a new
// length would pass the bound, so odd-sized uploads cannot grow it unbounded.
struct ThreadPlans {
    std::optional<Eigen::FFT<double>> fft;
    std::set<std::size_t> lengths;
    std::size_t bytes = 0;

    ThreadPlans() = default;
    ThreadPlans(const ThreadPlans&) = delete;
    ThreadPlans& operator=(const ThreadPlans&) = delete;
    ~ThreadPlans() { drop(); }

    void drop() {
        fft.reset();
        lengths.clear();
        kept_plan_bytes.fetch_sub(bytes);
        bytes = 0;
    }

    // The engine that keeps the plans of length n, or nullptr where the process keeps as
    // many plans as it may: the transform then runs on a plan of its own.
    Eigen::FFT<double>* engine(std::size_t n) {
        if (lengths.contains(n)) return &*fft;
        const std::size_t cost = kPlanBytesPerPoint * n;
        if (lengths.size() >= 64 || kept_plan_bytes.load() + cost > kPlanBytes) drop();
        if (kept_plan_bytes.fetch_add(cost) + cost > kPlanBytes) {
            kept_plan_bytes.fetch_sub(cost);
            return nullptr;
        }
        bytes += cost;
        lengths.insert(n);
        if (!fft) fft.emplace();
        return &*fft;
    }
};

template <class Work>
auto with_engine(std::size_t n, Work work) {
    if (n <= kCachedPoints) {
        thread_local ThreadPlans plans;
        if (Eigen::FFT<double>* kept = plans.engine(n)) return work(*kept);
    }
    Eigen::FFT<double> own;
    return work(own);
}

// Whether a transform of length n is cheaper as Bluestein's chirp convolution (three
// power-of-two transforms of m >= 2n - 1 points) than in kissfft's mixed radix, whose generic
// butterfly costs p operations per point for each prime factor p above 5: a prime length of
// 20011 would cost 20011 per point, the convolution some 50. Lengths whose factors are small
// keep the mixed radix, and with it their exact results.
bool chirp_cheaper(std::size_t n) {
    std::size_t rest = n, generic = 0;
    for (std::size_t p = 2; p * p <= rest; ++p) {
        for (; rest % p == 0; rest /= p) generic += p > 5 ? p : 0;
    }
    if (rest > 5) generic += rest;
    const std::size_t m = std::bit_ceil(2 * n - 1);
    const double log2m = static_cast<double>(std::countr_zero(m));
    return static_cast<double>(n) * static_cast<double>(generic) > 8.0 * static_cast<double>(m) * log2m;
}

// exp(-i pi k^2 / n) for k < n, with k^2 reduced modulo 2n in integers so that the angle
// stays exact for any length.
std::vector<cplx> chirp(std::size_t n) {
    std::vector<cplx> w(n);
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
    std::uint64_t square = 0;  // k^2 mod 2n
    for (std::size_t k = 0; k < n; ++k) {
        const double angle = std::numbers::pi * static_cast<double>(square) / static_cast<double>(n);
        w[k] = {std::cos(angle), -std::sin(angle)};
        square = (square + 2 * static_cast<std::uint64_t>(k) + 1) % period;
    }
    return w;
}

void release(std::vector<cplx>& v) { std::vector<cplx>().swap(v); }

// The first `outputs` bins of the unnormalised forward transform of the n samples sample(k),
// by Bluestein's algorithm: X_k = w_k sum_j (x_j w_j) conj(w_{k-j}), the sum a cyclic
// convolution of m points. Three arrays of m points and one plan at most are alive at once:
// the convolution's inverse is the forward transform of the conjugate (conj(fft(conj(y))) / m,
// the very operations of the inverse plan), and the output is written over the chirp.
template <class Sample>
std::vector<cplx> chirp_transform(std::size_t n, Sample sample, std::size_t outputs) {
    const CancelPoll poll;
    const std::size_t m = std::bit_ceil(2 * n - 1);
    std::vector<cplx> w = chirp(n);
    return with_engine(m, [&](Eigen::FFT<double>& pow2) {
        const auto points = static_cast<Eigen::Index>(m);
        std::vector<cplx> in(m, cplx(0.0, 0.0)), filter(m), product(m);
        in[0] = std::conj(w[0]);
        for (std::size_t k = 1; k < n; ++k) in[k] = in[m - k] = std::conj(w[k]);
        poll();
        pow2.fwd(filter.data(), in.data(), points);
        poll();
        std::fill(in.begin() + static_cast<std::ptrdiff_t>(n), in.end(), cplx(0.0, 0.0));
        for (std::size_t k = 0; k < n; ++k) in[k] = sample(k) * w[k];
        pow2.fwd(product.data(), in.data(), points);
        poll();
        for (std::size_t k = 0; k < m; ++k) product[k] = std::conj(product[k] * filter[k]);
        release(filter);
        pow2.fwd(in.data(), product.data(), points);
        release(product);
        poll();
        const double scale = 1.0 / static_cast<double>(m);
        w.resize(outputs);
        for (std::size_t k = 0; k < outputs; ++k) w[k] = w[k] * (std::conj(in[k]) * scale);
        return std::move(w);
    });
}

// The inverse through the forward transform: ifft(x) = conj(fft(conj(x))) / n.
std::vector<cplx> chirp_inverse(std::span<const cplx> x) {
    std::vector<cplx> out =
        chirp_transform(x.size(), [&](std::size_t k) { return std::conj(x[k]); }, x.size());
    const double scale = 1.0 / static_cast<double>(x.size());
    for (cplx& v : out) v = std::conj(v) * scale;
    return out;
}

// The full spectrum of a real row.
std::vector<cplx> real_spectrum(std::span<const double> x) {
    const std::size_t n = x.size();
    if (chirp_cheaper(n)) return chirp_transform(n, [&](std::size_t k) { return cplx(x[k], 0.0); }, n);
    std::vector<cplx> in(x.begin(), x.end());
    return with_engine(n, [&](Eigen::FFT<double>& kiss) {
        std::vector<cplx> out;
        kiss.fwd(out, in);
        return out;
    });
}

std::vector<double> ones(std::size_t n) { return std::vector<double>(n, 1.0); }

// Sum of a[k] cos(k*fac) over fac = linspace(-pi, pi, M).
std::vector<double> general_cosine(std::size_t M, std::initializer_list<double> a) {
    const std::vector<double> fac = linspace(-std::numbers::pi, std::numbers::pi, M);
    std::vector<double> w(M, 0.0);
    int k = 0;
    for (double ak : a) {
        for (std::size_t i = 0; i < M; ++i) w[i] += ak * std::cos(static_cast<double>(k) * fac[i]);
        ++k;
    }
    return w;
}

std::vector<double> triang(std::size_t M) {
    const std::size_t h = (M + 1) / 2;
    std::vector<double> w(h);
    const double m = static_cast<double>(M);
    for (std::size_t i = 0; i < h; ++i) {
        const double n = static_cast<double>(i + 1);
        w[i] = M % 2 == 0 ? (2.0 * n - 1.0) / m : 2.0 * n / (m + 1.0);
    }
    std::vector<double> out(w);
    const std::size_t tail = M % 2 == 0 ? h : h - 1;
    for (std::size_t i = 0; i < tail; ++i) out.push_back(w[tail - 1 - i]);
    return out;
}

std::vector<double> bartlett(std::size_t M) {
    std::vector<double> w(M);
    const double m1 = static_cast<double>(M) - 1.0;
    for (std::size_t i = 0; i < M; ++i) {
        const double n = static_cast<double>(i);
        w[i] = n <= m1 / 2.0 ? 2.0 * n / m1 : 2.0 - 2.0 * n / m1;
    }
    return w;
}

std::vector<double> parzen(std::size_t M) {
    std::vector<double> w(M);
    const double m = static_cast<double>(M);
    const double start = -(m - 1.0) / 2.0;
    for (std::size_t i = 0; i < M; ++i) {
        const double an = std::fabs(start + static_cast<double>(i));
        const double t = an / (m / 2.0);
        w[i] = an <= (m - 1.0) / 4.0 ? (1.0 - 6.0 * (t * t)) + 6.0 * std::pow(t, 3.0)
                                     : 2.0 * std::pow(1.0 - t, 3.0);
    }
    return w;
}

std::vector<double> bohman(std::size_t M) {
    const std::vector<double> lin = linspace(-1.0, 1.0, M);
    const double pi = std::numbers::pi;
    std::vector<double> w(M, 0.0);
    for (std::size_t i = 1; i + 1 < M; ++i) {
        const double fac = std::fabs(lin[i]);
        w[i] = (1.0 - fac) * std::cos(pi * fac) + 1.0 / pi * std::sin(pi * fac);
    }
    return w;
}

std::vector<double> cosine(std::size_t M) {
    std::vector<double> w(M);
    const double step = std::numbers::pi / static_cast<double>(M);
    for (std::size_t i = 0; i < M; ++i) w[i] = std::sin(step * (static_cast<double>(i) + 0.5));
    return w;
}

enum class Window { boxcar, hann, hamming, blackman, bartlett, triang, flattop, nuttall, blackmanharris, bohman, cosine, parzen };

bool lookup(std::string_view name, Window& out) {
    struct Entry { std::string_view name; Window w; };
    static constexpr Entry table[] = {
        {"boxcar", Window::boxcar}, {"box", Window::boxcar}, {"ones", Window::boxcar},
        {"rect", Window::boxcar}, {"rectangular", Window::boxcar},
        {"hann", Window::hann}, {"han", Window::hann},
        {"hamming", Window::hamming}, {"hamm", Window::hamming}, {"ham", Window::hamming},
        {"blackman", Window::blackman}, {"black", Window::blackman}, {"blk", Window::blackman},
        {"bartlett", Window::bartlett}, {"bart", Window::bartlett}, {"brt", Window::bartlett},
        {"triang", Window::triang}, {"triangle", Window::triang}, {"tri", Window::triang},
        {"flattop", Window::flattop}, {"flat", Window::flattop}, {"flt", Window::flattop},
        {"nuttall", Window::nuttall}, {"nutl", Window::nuttall}, {"nut", Window::nuttall},
        {"blackmanharris", Window::blackmanharris}, {"blackharr", Window::blackmanharris},
        {"bkh", Window::blackmanharris},
        {"bohman", Window::bohman}, {"bman", Window::bohman}, {"bmn", Window::bohman},
        {"cosine", Window::cosine}, {"halfcosine", Window::cosine},
        {"parzen", Window::parzen}, {"parz", Window::parzen}, {"par", Window::parzen},
    };
    for (const Entry& e : table)
        if (e.name == name) {
            out = e.w;
            return true;
        }
    return false;
}

std::vector<double> make_window(Window w, std::size_t M) {
    switch (w) {
        case Window::boxcar: return ones(M);
        case Window::hann: return general_cosine(M, {0.5, 1.0 - 0.5});
        case Window::hamming: return general_cosine(M, {0.54, 1.0 - 0.54});
        case Window::blackman: return general_cosine(M, {0.42, 0.50, 0.08});
        case Window::nuttall: return general_cosine(M, {0.3635819, 0.4891775, 0.1365995, 0.0106411});
        case Window::blackmanharris: return general_cosine(M, {0.35875, 0.48829, 0.14128, 0.01168});
        case Window::flattop:
            return general_cosine(M, {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368});
        case Window::bartlett: return bartlett(M);
        case Window::triang: return triang(M);
        case Window::bohman: return bohman(M);
        case Window::cosine: return cosine(M);
        case Window::parzen: return parzen(M);
    }
    return ones(M);
}

}  // namespace

std::vector<cplx> fft(std::span<const cplx> x) {
    require_points(x.size());
    if (x.size() == 1) return {x[0]};  // kissfft has no plan for a single point
    if (chirp_cheaper(x.size())) return chirp_transform(x.size(), [&](std::size_t k) { return x[k]; }, x.size());
    std::vector<cplx> in(x.begin(), x.end());
    return with_engine(in.size(), [&](Eigen::FFT<double>& kiss) {
        std::vector<cplx> out;
        kiss.fwd(out, in);
        return out;
    });
}

std::vector<cplx> ifft(std::span<const cplx> x) {
    require_points(x.size());
    if (x.size() == 1) return {x[0]};
    if (chirp_cheaper(x.size())) return chirp_inverse(x);
    std::vector<cplx> in(x.begin(), x.end());
    return with_engine(in.size(), [&](Eigen::FFT<double>& kiss) {
        std::vector<cplx> out;
        kiss.inv(out, in);
        return out;
    });
}

std::vector<cplx> rfft(std::span<const double> x) {
    require_points(x.size());
    if (x.size() == 1) return {cplx(x[0], 0.0)};
    const std::size_t n = x.size(), bins = n / 2 + 1;
    std::vector<cplx> out;
    if (chirp_cheaper(n)) {
        out = chirp_transform(n, [&](std::size_t k) { return cplx(x[k], 0.0); }, bins);
    } else {
        std::vector<double> in(x.begin(), x.end());
        out = with_engine(n, [&](Eigen::FFT<double>& kiss) {
            std::vector<cplx> half;
            kiss.fwd(half, in);
            return half;
        });
    }
    out.resize(bins);
    // The DC bin (and the Nyquist bin of an even length) of a real signal is real: numpy's real
    // transform never forms their imaginary parts, so an infinite sample cannot make them NaN.
    out.front().imag(0.0);
    if (n % 2 == 0) out.back().imag(0.0);
    return out;
}

std::vector<double> irfft(std::span<const cplx> spectrum, std::size_t n) {
    require_points(n);
    // Rebuild the Hermitian full spectrum; the imaginary parts at DC (and Nyquist for even n)
    // cannot be represented in a real signal and are dropped, as numpy does.
    const std::size_t half = n / 2 + 1;
    std::vector<cplx> full(n, cplx(0.0, 0.0));
    for (std::size_t k = 0; k < half && k < spectrum.size(); ++k) full[k] = spectrum[k];
    full[0] = {full[0].real(), 0.0};
    if (n % 2 == 0) full[n / 2] = {full[n / 2].real(), 0.0};
    for (std::size_t k = half; k < n; ++k) full[k] = std::conj(full[n - k]);
    const std::vector<cplx> t = ifft(full);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = t[i].real();
    return out;
}

std::vector<double> rfftfreq(std::size_t n, double d) {
    const double val = 1.0 / (static_cast<double>(n) * d);
    std::vector<double> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<double>(k) * val;
    return out;
}

std::vector<double> get_window(std::string_view name, std::size_t n, bool fftbins) {
    if (n == 0) throw std::invalid_argument("Parameter Nx=0 is not a positive integer");
    bool sym = !fftbins;
    std::string_view base = name;
    constexpr std::string_view kSym = "_symmetric", kPer = "_periodic";
    if (base.size() > kSym.size() && base.ends_with(kSym)) {
        sym = true;
        base.remove_suffix(kSym.size());
    } else if (base.size() > kPer.size() && base.ends_with(kPer)) {
        sym = false;
        base.remove_suffix(kPer.size());
    }
    Window w{};
    if (!lookup(base, w)) {
        // Windows scipy knows but this library does not build (most need parameters).
        static constexpr std::string_view other[] = {
            "barthann", "brthan", "bth", "chebwin", "cheb", "dpss", "exponential", "poisson",
            "gaussian", "gauss", "gss", "general cosine", "general_cosine", "general gaussian",
            "general_gaussian", "general gauss", "general_gauss", "ggs", "general hamming",
            "general_hamming", "kaiser", "ksr", "kaiser bessel derived", "kaiser_bessel_derived",
            "kbd", "lanczos", "sinc", "taylor", "taylorwin", "tukey", "tuk"};
        for (std::string_view o : other)
            if (o == base) throw std::invalid_argument("Window '" + std::string(base) + "' is not supported");
        throw std::invalid_argument("Invalid window name '" + std::string(base) + "' in parameter window='" +
                                    std::string(name) + "'!");
    }
    if (n <= 1) return ones(n);
    // A periodic window is the symmetric one of length n + 1 without its last sample.
    std::vector<double> out = make_window(w, sym ? n : n + 1);
    out.resize(n);
    return out;
}

std::vector<double> detrend(std::span<const double> x, std::string_view type) {
    const std::size_t n = x.size();
    if (type == "constant" || type == "c") {
        const double m = mean(x);
        std::vector<double> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - m;
        return out;
    }
    if (type != "linear" && type != "l") throw std::invalid_argument("Trend type must be 'linear' or 'constant'.");
    if (n == 0) return {};
    std::vector<double> out(x.begin(), x.end());
    detrend_linear(out, 1, n, 1);
    return out;
}

namespace {

// Least-squares line on the regressors (k/n, 1), k = 1 ... n, through an SVD (minimum norm).
Eigen::MatrixXd linear_regressors(Eigen::Index n) {
    Eigen::MatrixXd A(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        A(i, 0) = static_cast<double>(i + 1) / static_cast<double>(n);
        A(i, 1) = 1.0;
    }
    return A;
}

}  // namespace

void detrend_linear(std::span<double> data, std::size_t rows, std::size_t cols, int axis) {
    for (double v : data)
        if (!std::isfinite(v)) throw std::invalid_argument("array must not contain infs or NaNs");
    const std::size_t n = axis == 0 ? rows : cols, lanes = axis == 0 ? cols : rows;
    const std::size_t step = axis == 0 ? cols : 1, lane_step = axis == 0 ? 1 : cols;
    if (n == 0) return;
    const Eigen::Index N = static_cast<Eigen::Index>(n);
    const Eigen::MatrixXd A = linear_regressors(N);
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svd.setThreshold(std::numeric_limits<double>::epsilon());
    Eigen::VectorXd y(N);
    for (std::size_t l = 0; l < lanes; ++l) {
        double* lane = data.data() + l * lane_step;
        for (Eigen::Index i = 0; i < N; ++i) y(i) = lane[static_cast<std::size_t>(i) * step];
        const Eigen::Vector2d coef = svd.solve(y);
        for (Eigen::Index i = 0; i < N; ++i)
            lane[static_cast<std::size_t>(i) * step] = y(i) - (A(i, 0) * coef(0) + A(i, 1) * coef(1));
    }
}

std::vector<cplx> hilbert(std::span<const double> x) {
    const std::size_t N = x.size();
    if (N == 0) throw std::invalid_argument("N must be positive.");
    if (N == 1) return {cplx(x[0], 0.0)};
    std::vector<cplx> Xf = real_spectrum(x);
    // Double the positive frequencies, keep DC (and Nyquist), zero the negative ones.
    const std::size_t pos_end = N % 2 == 0 ? N / 2 : (N + 1) / 2;
    for (std::size_t k = 1; k < pos_end; ++k) Xf[k] *= 2.0;
    for (std::size_t k = N % 2 == 0 ? N / 2 + 1 : (N + 1) / 2; k < N; ++k) Xf[k] = 0.0;
    return ifft(Xf);
}

std::size_t transform_bytes(std::size_t n) {
    constexpr std::size_t point = sizeof(cplx);
    if (n <= 1) return point;
    // The row's real copy as the bindings take it, its spectrum and its analytic signal, with
    // the convolution's three arrays and plan of m points, or the mixed radix's copy, output
    // and forward and inverse plans of n,
    // and a mebibyte the allocator keeps about them, measured at every length.
    const std::size_t row = sizeof(double) * n + (std::size_t{1} << 20);
    if (chirp_cheaper(n)) return row + 2 * point * n + 4 * point * std::bit_ceil(2 * n - 1);
    return row + 6 * point * n;
}

}  // namespace tessivar
