// Separation score and threshold discriminator of single-shot readout clouds.
#include "tessivar/readout.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "tessivar/covariance.hpp"
#include "tessivar/stats.hpp"

namespace tessivar::readout {

namespace {

void require_shots(std::size_t n0, std::size_t n1) {
    if (n0 >= 2 && n1 >= 2) return;
    throw std::invalid_argument("单发读出数据不足：每个态至少需要 2 个读出点，s0 有 " + std::to_string(n0) +
                                " 个，s1 有 " + std::to_string(n1) + " 个");
}

// Mean and covariance (numpy.cov of the real and imaginary rows, divisor n - 1) of one cloud.
struct CloudStats {
    cplx mean;
    Eigen::Matrix2d cov;
    std::size_t n;
};

CloudStats cloud_stats(std::span<const cplx> s) {
    const std::size_t n = s.size();
    std::vector<double> rows(2 * n);  // real parts, then imaginary parts
    for (std::size_t i = 0; i < n; ++i) rows[i] = s[i].real(), rows[n + i] = s[i].imag();
    const std::span<const double> re(rows.data(), n), im(rows.data() + n, n);
    return {{mean(re), mean(im)}, cov(rows, 2, n), n};
}

// Python's max(v, 0) then min(v, 1): a NaN score stays NaN.
double clamp_keep_nan(double v) {
    if (0.0 > v) v = 0.0;
    if (1.0 < v) v = 1.0;
    return v;
}

double score_of(const CloudStats& a, const CloudStats& b) {
    const Eigen::MatrixXd inverse = inv((a.cov + b.cov) / 2);
    const double d0 = b.mean.real() - a.mean.real(), d1 = b.mean.imag() - a.mean.imag();
    // (delta^T inverse) delta, left to right
    const double v0 = d0 * inverse(0, 0) + d1 * inverse(1, 0);
    const double v1 = d0 * inverse(0, 1) + d1 * inverse(1, 1);
    const double d = std::sqrt(v0 * d0 + v1 * d1);
    return clamp_keep_nan(1 - std::exp(-d / 5));
}

}  // namespace

double separation_score(std::span<const cplx> s0, std::span<const cplx> s1) {
    require_shots(s0.size(), s1.size());
    return score_of(cloud_stats(s0), cloud_stats(s1));
}

namespace {

// Gaussian fit of a cloud in the frame turned by phi: its mean and covariance turned into the
// frame, with the maximum-likelihood divisor n.
CloudFit fit_cloud(const CloudStats& st, double phi) {
    const double c = std::cos(phi), sn = std::sin(phi);
    Eigen::Matrix2d turn;
    turn << c, sn, -sn, c;
    const Eigen::Matrix2d m = turn * st.cov * turn.transpose() *
                              (static_cast<double>(st.n - 1) / static_cast<double>(st.n));
    CloudFit f;
    f.along_mean = st.mean.real() * c + st.mean.imag() * sn;
    f.across_mean = st.mean.imag() * c - st.mean.real() * sn;
    f.along_std = std::sqrt(m(0, 0));
    f.across_std = std::sqrt(m(1, 1));
    const double half_sum = (m(0, 0) + m(1, 1)) / 2, half_diff = (m(0, 0) - m(1, 1)) / 2;
    const double radius = std::hypot(half_diff, m(0, 1));
    f.major = std::sqrt(half_sum + radius);
    f.minor = std::sqrt(std::max(half_sum - radius, 0.0));
    f.angle = 0.5 * std::atan2(2 * m(0, 1), m(0, 0) - m(1, 1));
    if (f.angle <= -std::numbers::pi / 2) f.angle += std::numbers::pi;
    return f;
}

// P(position <= t) for a Gaussian; a zero width is a step at the mean.
double normal_cdf(double t, double mu, double sigma) {
    if (sigma > 0) return 0.5 * std::erfc(-(t - mu) / (sigma * std::numbers::sqrt2));
    return t >= mu ? 1.0 : 0.0;
}

double model_fidelity(double t, const CloudFit& f0, const CloudFit& f1) {
    return 0.5 * (normal_cdf(t, f0.along_mean, f0.along_std) + 1.0 - normal_cdf(t, f1.along_mean, f1.along_std));
}

// Stationary points of the fidelity are where the two densities meet:
// (t - m0)^2 / s0^2 - (t - m1)^2 / s1^2 + 2 ln(s0 / s1) = 0. The best of the crossings between
// the centres and the midpoint wins.
double best_threshold(const CloudFit& f0, const CloudFit& f1) {
    const double m0 = f0.along_mean, m1 = f1.along_mean, s0 = f0.along_std, s1 = f1.along_std;
    std::vector<double> candidates{0.5 * (m0 + m1)};
    if (s0 > 0 && s1 > 0 && std::isfinite(s0) && std::isfinite(s1)) {
        const double w0 = 1 / (s0 * s0), w1 = 1 / (s1 * s1);
        const double A = w0 - w1, B = 2 * (m1 * w1 - m0 * w0);
        const double C = m0 * m0 * w0 - m1 * m1 * w1 + 2 * std::log(s0 / s1);
        const double disc = B * B - 4 * A * C;
        if (disc >= 0) {
            const double q = -0.5 * (B + std::copysign(std::sqrt(disc), B));
            if (q != 0) candidates.push_back(C / q);
            if (A != 0) candidates.push_back(q / A);
        }
    }
    const double lo = std::min(m0, m1), hi = std::max(m0, m1);
    double best = candidates[0], best_f = model_fidelity(best, f0, f1);
    for (double t : candidates) {
        if (!(t >= lo && t <= hi)) continue;
        const double f = model_fidelity(t, f0, f1);
        if (f > best_f) best = t, best_f = f;
    }
    return best;
}

// Fraction of the positions at or below each grid value (grid ascending), in one pass: each
// position is counted at the first grid value not below it. NaN is never at or below a value.
std::vector<double> fraction_at_or_below(const std::vector<double>& v, const std::vector<double>& grid) {
    const std::size_t m = grid.size();
    std::vector<std::size_t> first(m + 1, 0);
    const double lo = grid.front(), span = grid.back() - lo;
    const double per_step = span > 0 ? static_cast<double>(m - 1) / span : 0.0;
    for (double e : v) {
        if (std::isnan(e)) continue;
        const double guess = (e - lo) * per_step;  // floor of it is the grid step below e
        std::size_t j = guess > 0 ? static_cast<std::size_t>(std::min(guess, static_cast<double>(m))) : 0;
        while (j > 0 && grid[j - 1] >= e) --j;  // the guess is off by rounding at most
        while (j < m && grid[j] < e) ++j;
        ++first[j];
    }
    std::vector<double> out(m);
    std::size_t below = 0;
    for (std::size_t j = 0; j < m; ++j) out[j] = static_cast<double>(below += first[j]) / static_cast<double>(v.size());
    return out;
}

double fraction_at_or_below(const std::vector<double>& v, double t) {
    std::size_t k = 0;
    for (double e : v) k += e <= t;
    return static_cast<double>(k) / static_cast<double>(v.size());
}

void threshold_scan(ThresholdInfo& info, double lo, double hi) {
    info.cdf_x = linspace(lo, hi, kCdfPoints);
    if (std::isnan(lo) || std::isnan(hi)) {
        info.cdf0 = info.cdf1 = info.cdf_fidelity = std::vector<double>(kCdfPoints, std::nan(""));
    } else {
        info.cdf0 = fraction_at_or_below(info.signal0, info.cdf_x);
        info.cdf1 = fraction_at_or_below(info.signal1, info.cdf_x);
        for (std::size_t j = 0; j < kCdfPoints; ++j) info.cdf_fidelity.push_back(0.5 * (info.cdf0[j] + 1.0 - info.cdf1[j]));
    }
    const double p00 = fraction_at_or_below(info.signal0, info.threshold);
    const double p01 = fraction_at_or_below(info.signal1, info.threshold);
    info.assignment = {p00, 1.0 - p00, p01, 1.0 - p01};
}

// Positions along and across the axis at angle phi; widens [lo, hi] to the positions along it
// (NaN when one is NaN).
void project(std::span<const cplx> s, double phi, std::vector<double>& along, std::vector<double>& across,
             double& lo, double& hi) {
    const double c = std::cos(phi), sn = std::sin(phi);
    along.resize(s.size());
    across.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        along[i] = s[i].real() * c + s[i].imag() * sn;
        across[i] = s[i].imag() * c - s[i].real() * sn;
    }
    double l = lo, h = hi;  // locals: no store through the references in the loop
    bool nan = false;
    for (double u : along) {
        l = u < l ? u : l;
        h = u > h ? u : h;
        nan |= u != u;
    }
    lo = nan ? std::nan("") : l;
    hi = nan ? std::nan("") : h;
}

ThresholdInfo info_of(std::span<const cplx> s0, std::span<const cplx> s1, const CloudStats& a,
                      const CloudStats& b) {
    ThresholdInfo info;
    info.center0 = a.mean;
    info.center1 = b.mean;
    info.phi = std::arg(info.center1 - info.center0);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    project(s0, info.phi, info.signal0, info.idle0, lo, hi);
    project(s1, info.phi, info.signal1, info.idle1, lo, hi);
    info.fit0 = fit_cloud(a, info.phi);
    info.fit1 = fit_cloud(b, info.phi);
    info.threshold = best_threshold(info.fit0, info.fit1);
    info.fidelity = model_fidelity(info.threshold, info.fit0, info.fit1);
    threshold_scan(info, lo, hi);
    return info;
}

}  // namespace

ThresholdInfo threshold_info(std::span<const cplx> s0, std::span<const cplx> s1) {
    require_shots(s0.size(), s1.size());
    return info_of(s0, s1, cloud_stats(s0), cloud_stats(s1));
}

ShotAnalysis analyse(std::span<const cplx> s0, std::span<const cplx> s1) {
    require_shots(s0.size(), s1.size());
    const CloudStats a = cloud_stats(s0), b = cloud_stats(s1);
    const double score = score_of(a, b);
    return {score, info_of(s0, s1, a, b)};
}

}  // namespace tessivar::readout
