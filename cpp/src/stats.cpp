/*
 * Reduces, scales and scores spans of doubles so that rounding and NaN handling follow numpy. The
 * sums run through one pairwise routine, so mean, variance and R² share its rounding. argmax and
 * argmin carry the NaN rule that amax, amin and, through them, minmax_scale and r_squared rely on.
 * No state is kept between calls. Empty input makes the extremum functions throw, while mean and
 * var return NaN.
 */
#include "tessivar/stats.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tessivar {

namespace {

// Changing this length regroups the additions and so alters the last bits of long sums.
constexpr std::size_t kPairwiseBlock = 128;

// numpy's pairwise_sum: plain loop below 8, eight accumulators up to a block, halving above.
double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= kPairwiseBlock) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        // For n = 20 the accumulators start with elements 0 to 7, this loop adds 8 to 15, and the
        // last four are left for the plain loop below.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + static_cast<std::size_t>(j)];
        // Floating-point addition is not associative, so this grouping is part of the result and
        // must not be rearranged.
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // Rounding down to a multiple of 8 keeps the left part free of a remainder: 300 splits into
    // 144 and 156. As n exceeds 128 here, n2 is at least 64 and the recursion always shrinks.
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// The add reduction starts from its identity and sums the whole row pairwise.
double reduce_add(const double* a, std::size_t n) { return 0.0 + pairwise(a, n); }

}  // namespace

double sum(std::span<const double> x) { return reduce_add(x.data(), x.size()); }

double mean(std::span<const double> x) {
    return sum(x) / static_cast<double>(x.size());
}

double var(std::span<const double> x, int ddof) {
    const double m = mean(x);
    std::vector<double> sq(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = x[i] - m;
        sq[i] = d * d;
    }
    const double s = reduce_add(sq.data(), sq.size());
    const long dof = static_cast<long>(x.size()) - ddof;
    // With no degrees of freedom left the divisor is zero: one sample with ddof 1 gives 0/0, a
    // NaN, and two differing samples with ddof 2 give infinity.
    return s / static_cast<double>(dof > 0 ? dof : 0);
}

double std_dev(std::span<const double> x, int ddof) { return std::sqrt(var(x, ddof)); }

std::size_t argmax(std::span<const double> x) {
    if (x.empty()) throw std::invalid_argument("attempt to get argmax of an empty sequence");
    std::size_t best = 0;
    if (std::isnan(x[0])) return 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        // Comparisons with NaN are false, so the first NaN has to be returned explicitly or it
        // would be skipped.
        if (std::isnan(x[i])) return i;
        // The strict comparison keeps the first of equal maxima.
        if (x[i] > x[best]) best = i;
    }
    return best;
}

std::size_t argmin(std::span<const double> x) {
    if (x.empty()) throw std::invalid_argument("attempt to get argmin of an empty sequence");
    std::size_t best = 0;
    if (std::isnan(x[0])) return 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (std::isnan(x[i])) return i;
        if (x[i] < x[best]) best = i;
    }
    return best;
}

double amax(std::span<const double> x) {
    if (x.empty()) throw std::invalid_argument("zero-size array to reduction operation maximum which has no identity");
    return x[argmax(x)];
}

double amin(std::span<const double> x) {
    if (x.empty()) throw std::invalid_argument("zero-size array to reduction operation minimum which has no identity");
    return x[argmin(x)];
}

std::vector<double> minmax_scale(std::span<const double> y, std::span<const double> ref) {
    const double lo = amin(ref);
    const double range = amax(ref) - lo;
    std::vector<double> out(y.size());
    // The limits come from ref, so y may leave 0 to 1: 8 against a ref of 2 to 6 gives 1.5. A flat
    // ref divides by zero.
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = (y[i] - lo) / range;
    return out;
}

std::vector<double> linspace(double start, double stop, std::size_t num, bool endpoint) {
    std::vector<double> y(num);
    const std::size_t div = endpoint ? (num == 0 ? 0 : num - 1) : num;
    const double delta = stop - start;
    // A single point with endpoint set has no interval to divide; it takes the last branch and
    // becomes start.
    const bool has_div = endpoint ? num > 1 : num > 0;
    if (has_div) {
        const double d = static_cast<double>(div);
        const double step = delta / d;
        if (step == 0.0) {
            // denormal spacing: divide first so the points do not collapse
            for (std::size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) / d * delta;
        } else {
            for (std::size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * step;
        }
    } else {
        for (std::size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * delta;
    }
    for (double& v : y) v += start;
    // Multiplying and adding can miss stop by a rounding error, so the last point is set exactly.
    if (endpoint && num > 1) y.back() = stop;
    return y;
}

std::vector<double> clip(std::span<const double> x, double lo, double hi) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // NaN in the value or in a bound wins, as in numpy's clip loop.
        double v = x[i];
        v = std::isnan(v) ? v : (v > lo ? v : lo);
        // The upper bound is applied last, so hi wins if lo exceeds hi.
        v = std::isnan(v) ? v : (v < hi ? v : hi);
        out[i] = v;
    }
    return out;
}

double r_squared(std::span<const double> y, std::span<const double> y_fit, double min_ss_tot) {
    if (y.size() != y_fit.size())
        throw std::invalid_argument("r_squared: y and y_fit must have the same length");
    // A flat row has no spread, even when rounding in its mean leaves SS_tot a hair above zero
    // (a row of 0.3s), which would otherwise give an R² of about -1e30.
    if (!y.empty() && amax(y) == amin(y)) return 0.0;
    const double m = mean(y);
    std::vector<double> tot(y.size()), res(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = y[i] - m;
        tot[i] = d * d;
        const double r = y[i] - y_fit[i];
        res[i] = r * r;
    }
    const double ss_tot = sum(tot);
    const double ss_res = sum(res);
    // The negated test also sends a NaN total to 0, whereas a NaN found only in y_fit reaches the
    // result.
    if (!(ss_tot > min_ss_tot)) return 0.0;
    return 1.0 - ss_res / ss_tot;
}

}  // namespace tessivar
