/*
 * Designs Butterworth low-pass filters and runs linear filters over real signals, following the
 * rounding of SciPy closely. butter_lowpass builds the coefficients from analogue poles. lfilter
 * and lfilter_state share run_lfilter, which sends filters with a single a coefficient to a
 * convolution and the rest through a recursive loop with a delay state. filtfilt extends the
 * signal, takes a steady starting state from lfilter_zi, which solves a small linear system, and
 * runs the filter forwards and backwards so that the phase shifts cancel.
 */
#include "tessivar/filter.hpp"

#include "tessivar/linalg_error.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace tessivar {

namespace {

using cplx = std::complex<double>;

// Complex arithmetic spelled out the way NumPy's loops do it, so the filter design rounds
// like scipy.signal's (Smith's division with a reciprocal scale).
cplx cmul(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

cplx cdiv(cplx a, cplx b) {
    const double br = b.real(), bi = b.imag();
    // Dividing through by the larger part of b avoids squaring it, which could overflow. For
    // (1+2i)/(3+4i) the second branch applies: rat = 0.75 and scl = 0.16, giving 0.44+0.08i.
    if (std::fabs(br) >= std::fabs(bi)) {
        if (br == 0.0 && bi == 0.0) return {a.real() / std::fabs(br), a.imag() / std::fabs(br)};
        const double rat = bi / br;
        const double scl = 1.0 / (br + bi * rat);
        return {(a.real() + a.imag() * rat) * scl, (a.imag() - a.real() * rat) * scl};
    }
    const double rat = br / bi;
    const double scl = 1.0 / (bi + br * rat);
    return {(a.real() * rat + a.imag()) * scl, (a.imag() * rat - a.real()) * scl};
}

// Coefficients of prod(z - r) for the roots r, highest power first (numpy.poly).
// Each step convolves with [1, -r]; the middle terms are two-term dot products summed the
// way the BLAS kernel behind numpy.convolve does (real and imaginary partial sums apart).
std::vector<cplx> poly(const std::vector<cplx>& roots) {
    std::vector<cplx> c{cplx(1.0, 0.0)};
    for (const cplx& r : roots) {
        const cplx v = -r;
        std::vector<cplx> next(c.size() + 1);
        next[0] = c[0];
        for (std::size_t i = 1; i < c.size(); ++i) {
            const cplx prev = c[i - 1], cur = c[i];
            // The products with 0.0 belong to cur times the complex 1 of [1, -r]. For roots 2 and
            // 3 the list grows from {1} to {1, -2} and then {1, -5, 6}.
            const double rr = (prev.real() * v.real() + cur.real()) - (prev.imag() * v.imag() + cur.imag() * 0.0);
            const double ii = (prev.real() * v.imag() + cur.real() * 0.0) + (prev.imag() * v.real() + cur.imag());
            next[i] = {rr, ii};
        }
        next[c.size()] = cmul(c.back(), v);
        c = std::move(next);
    }
    return c;
}

struct Normalised {
    std::vector<double> b, a;  // both of length max(len a, len b), a[0] == 1
};

// Pads the shorter list with zeros so that the filter loop can index b and a alike.
Normalised normalise(std::span<const double> b, std::span<const double> a) {
    if (b.empty()) throw std::invalid_argument("Parameter b is not a non-empty 1d array");
    if (a.empty()) throw std::invalid_argument("Parameter a is not a non-empty 1d array");
    if (a[0] == 0.0) throw std::invalid_argument("BUG: filter coefficient a[0] == 0 not supported yet");
    const std::size_t n = std::max(a.size(), b.size());
    Normalised out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    const double a0 = a[0];
    for (std::size_t i = 0; i < b.size(); ++i) out.b[i] = b[i] / a0;
    for (std::size_t i = 0; i < a.size(); ++i) out.a[i] = a[i] / a0;
    return out;
}

// Pure FIR (len(a) == 1): scipy convolves and adds the delays afterwards.
LfilterOutput fir(std::span<const double> b, double a0, std::span<const double> x,
                  std::span<const double> zi) {
    std::vector<double> bn(b.begin(), b.end());
    for (double& v : bn) v /= a0;
    const std::size_t nb = bn.size(), nx = x.size();
    const std::size_t nfull = nx + nb - 1;
    std::vector<double> full(nfull, 0.0);
    for (std::size_t k = 0; k < nfull; ++k) {
        double s = 0.0;
        // These bounds keep both j within b and k - j within x.
        const std::size_t jlo = k >= nx ? k - nx + 1 : 0;
        const std::size_t jhi = std::min(k, nb - 1);
        for (std::size_t j = jlo; j <= jhi; ++j) s += bn[j] * x[k - j];
        full[k] = s;
    }
    for (std::size_t k = 0; k < zi.size() && k < nfull; ++k) full[k] += zi[k];
    LfilterOutput out;
    // The first nx values are the output and the nb - 1 left over become the final state. With b =
    // {1, 2}, a0 = 1 and x = {3, 4}, full is {3, 10, 8}, so y = {3, 10} and zf = {8}. An empty x
    // hands zi back as zf.
    out.y.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(nx));
    out.zf.assign(full.begin() + static_cast<std::ptrdiff_t>(nx), full.end());
    return out;
}

LfilterOutput run_lfilter(std::span<const double> b, std::span<const double> a,
                          std::span<const double> x, std::span<const double> zi, bool with_zi) {
    if (b.empty()) throw std::invalid_argument("Parameter b is not a non-empty 1d array");
    if (a.empty()) throw std::invalid_argument("Parameter a is not a non-empty 1d array");
    const std::size_t nz = std::max(a.size(), b.size()) - 1;
    if (with_zi && zi.size() != nz)
        throw std::invalid_argument("Unexpected shape for parameter zi: expected (" + std::to_string(nz) +
                                    ",), found (" + std::to_string(zi.size()) + ",).");
    if (a.size() == 1) return fir(b, a[0], x, with_zi ? zi : std::span<const double>{});

    const Normalised c = normalise(b, a);
    const std::size_t n = c.a.size();
    std::vector<double> z(nz, 0.0);
    if (with_zi) std::copy(zi.begin(), zi.end(), z.begin());
    LfilterOutput out;
    out.y.resize(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double xn = x[k];
        // yn has to come first, since each state update uses it. The update runs upwards so that
        // z[m] still holds its old value when z[m - 1] is written. At least two a coefficients
        // reach this loop, so z[0] exists. With b = {1}, a = {1, -0.5} and x = {1, 1} the state
        // goes 0, 0.5, 0.75 and y is {1, 1.5}.
        const double yn = z[0] + c.b[0] * xn;
        for (std::size_t m = 1; m + 1 < n; ++m) z[m - 1] = z[m] + xn * c.b[m] - yn * c.a[m];
        z[n - 2] = xn * c.b[n - 1] - yn * c.a[n - 1];
        out.y[k] = yn;
    }
    out.zf = std::move(z);
    return out;
}

// Dense solve by LU with partial pivoting in the left-looking order of the LAPACK build behind
// numpy.linalg.solve (dot-product updates, pivot column scaled by its reciprocal), so the
// steady state rounds like SciPy's in almost every case.
std::vector<double> solve_lu(std::vector<std::vector<double>> A, std::vector<double> b) {
    const std::size_t n = b.size();
    std::vector<std::size_t> piv(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Rows are taken downwards because each entry needs the finished ones above it in column
        // j.
        for (std::size_t i = 1; i < j; ++i) {
            double s = 0.0;
            for (std::size_t t = 0; t < i; ++t) s += A[i][t] * A[t][j];
            A[i][j] -= s;
        }
        for (std::size_t i = j; i < n; ++i) {
            double s = 0.0;
            for (std::size_t t = 0; t < j; ++t) s += A[i][t] * A[t][j];
            A[i][j] -= s;
        }
        std::size_t p = j;
        for (std::size_t i = j + 1; i < n; ++i)
            if (std::fabs(A[i][j]) > std::fabs(A[p][j])) p = i;
        piv[j] = p;
        // Whole rows are swapped, multipliers included, so later columns need no catching up; b
        // gets the same swaps, in the same order, after the factorisation.
        if (p != j) std::swap(A[p], A[j]);
        if (A[j][j] == 0.0) throw LinAlgError("Singular matrix");
        const double r = 1.0 / A[j][j];
        for (std::size_t i = j + 1; i < n; ++i) A[i][j] *= r;
    }
    for (std::size_t j = 0; j < n; ++j) std::swap(b[j], b[piv[j]]);
    // Forward substitution has no division, because the diagonal of L is 1 and is not stored.
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = k + 1; i < n; ++i) b[i] -= b[k] * A[i][k];
    for (std::size_t k = n; k-- > 0;) {
        b[k] /= A[k][k];
        for (std::size_t i = 0; i < k; ++i) b[i] -= b[k] * A[i][k];
    }
    return b;
}

}  // namespace

TransferFunction butter_lowpass(int order, double Wn) {
    if (order < 0) throw std::invalid_argument("Filter order must be a nonnegative integer");
    // The negated comparisons here and below also refuse a NaN Wn.
    if (!(Wn > 0.0)) throw std::invalid_argument("filter critical frequencies must be greater than 0");
    if (!(Wn < 1.0)) throw std::invalid_argument("Digital filter critical frequencies must be 0 < Wn < 1");

    // Analogue prototype: poles on the unit circle in the left half-plane, no zeros, gain 1.
    const int N = order;
    const double pi = std::numbers::pi;
    std::vector<cplx> p;
    for (int i = 0; i < N; ++i) {
        // m runs from -N + 1 to N - 1 in steps of 2, so the angle stays strictly within a quarter
        // turn of the real axis and the minus sign puts each pole in the left half-plane. Order 0
        // has no poles and ends as b = {1}, a = {1}.
        const double m = static_cast<double>(-N + 1 + 2 * i);
        const cplx arg = cdiv(cplx(0.0 * m - pi * 0.0, pi * m), cplx(2.0 * N, 0.0));
        p.push_back(-std::exp(arg));
    }

    // Pre-warp (fs = 2) and scale the cut-off.
    const double fs = 2.0;
    // The bilinear transform bends the frequency axis, and the tangent compensates so that the
    // cut-off lands on Wn. Up to rounding, order 1 with Wn = 0.5 gives warped = 4, an analogue
    // pole at -4, a digital pole at 0, k_z = 4 / 8 and thus b = {0.5, 0.5}, a = {1, 0}.
    const double warped = 2.0 * fs * std::tan(pi * Wn / fs);
    for (cplx& v : p) v = {warped * v.real(), warped * v.imag()};
    const double k_lp = 1.0 * std::pow(warped, static_cast<double>(N));

    // Bilinear transform; the zeros at infinity land on Nyquist.
    const double fs2 = 2.0 * fs;
    std::vector<cplx> pz;
    cplx den(1.0, 0.0);
    bool first = true;
    for (const cplx& v : p) {
        pz.push_back(cdiv(cplx(fs2 + v.real(), v.imag()), cplx(fs2 - v.real(), -v.imag())));
        const cplx f(fs2 - v.real(), -v.imag());
        den = first ? f : cmul(den, f);
        first = false;
    }
    const double k_z = k_lp * cdiv(cplx(1.0, 0.0), den).real();

    TransferFunction tf;
    // numerator: k * (z + 1)^N, binomial coefficients are exact
    std::vector<double> binom{1.0};
    for (int i = 0; i < N; ++i) {
        std::vector<double> next(binom.size() + 1, 0.0);
        next[0] = binom[0];
        for (std::size_t j = 1; j < binom.size(); ++j) next[j] = binom[j - 1] + binom[j];
        next[binom.size()] = binom.back();
        binom = std::move(next);
    }
    tf.b.resize(binom.size());
    for (std::size_t j = 0; j < binom.size(); ++j) tf.b[j] = k_z * binom[j];
    const std::vector<cplx> a = poly(pz);
    tf.a.resize(a.size());
    // Complex poles come in conjugate pairs, so the imaginary parts are rounding residue and can
    // be dropped.
    for (std::size_t j = 0; j < a.size(); ++j) tf.a[j] = a[j].real();
    return tf;
}

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x, std::span<const double> zi) {
    // An empty zi means starting at rest; one that is not empty must have the length run_lfilter
    // expects.
    return run_lfilter(b, a, x, zi, !zi.empty()).y;
}

LfilterOutput lfilter_state(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x, std::span<const double> zi) {
    // The state is always taken as given, so an empty zi is accepted only if the filter has no
    // delays.
    return run_lfilter(b, a, x, zi, true);
}

// Gives the state in which a constant input of 1 already yields its settled output. For b = {1}, a
// = {1, -0.5} the system is 0.5 zi = 0.5, so zi = 1; an input of 1 then gives 2 and leaves the
// state at 1. If the a coefficients sum to zero, as in {1, -1}, no such state exists and solve_lu
// throws.
std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a) {
    // scipy strips leading zeros of a before normalising
    if (a.empty()) throw std::invalid_argument("There must be at least one nonzero `a` coefficient.");
    std::size_t lead = 0;
    while (a.size() - lead > 1 && a[lead] == 0.0) ++lead;
    if (a[lead] == 0.0) throw std::invalid_argument("There must be at least one nonzero `a` coefficient.");
    if (b.empty()) throw std::invalid_argument("Numerator b must be 1-D.");
    const Normalised c = normalise(b, a.subspan(lead));
    const std::size_t n = c.a.size() - 1;
    if (n == 0) return {};
    // Solve zi = A zi + B, A the transposed companion matrix of a: (I - A) zi = B.
    std::vector<std::vector<double>> M(n, std::vector<double>(n, 0.0));
    std::vector<double> B(n);
    for (std::size_t i = 0; i < n; ++i) {
        M[i][i] = 1.0;
        M[i][0] -= -c.a[i + 1];
        if (i + 1 < n) M[i][i + 1] -= 1.0;
        B[i] = c.b[i + 1] - c.a[i + 1] * c.b[0];
    }
    return solve_lu(std::move(M), std::move(B));
}

std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x) {
    // Three times the longer coefficient list is added at each end. The reflection reads as far as
    // x[edge] and x[n - 1 - edge], which is why n must exceed edge.
    const std::size_t edge = 3 * std::max(a.size(), b.size());
    const std::size_t n = x.size();
    if (n <= edge)
        throw std::invalid_argument("The length of the input vector x must be greater than padlen, which is " +
                                    std::to_string(edge) + ".");
    // Odd extension: reflect about the end samples.
    std::vector<double> ext(n + 2 * edge);
    // Mirrors in time and value about the end sample, so that level and slope carry on: a signal
    // starting 1, 2, 4 is preceded by -2, 0.
    for (std::size_t i = 0; i < edge; ++i) ext[i] = 2.0 * x[0] - x[edge - i];
    std::copy(x.begin(), x.end(), ext.begin() + static_cast<std::ptrdiff_t>(edge));
    for (std::size_t i = 0; i < edge; ++i) ext[edge + n + i] = 2.0 * x[n - 1] - x[n - 2 - i];

    const std::vector<double> zi = lfilter_zi(b, a);
    std::vector<double> z(zi.size());
    // The steady state holds for an input of 1, so it is scaled by the first sample of each pass,
    // which keeps the filter from starting with a jump.
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * ext.front();
    std::vector<double> y = run_lfilter(b, a, ext, z, true).y;
    std::reverse(y.begin(), y.end());
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * y.front();
    y = run_lfilter(b, a, y, z, true).y;
    std::reverse(y.begin(), y.end());
    // Cuts off the extension, so the result has the length of x.
    return {y.begin() + static_cast<std::ptrdiff_t>(edge), y.end() - static_cast<std::ptrdiff_t>(edge)};
}

}  // namespace tessivar
