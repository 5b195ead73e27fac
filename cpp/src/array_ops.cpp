/*
 * Provides phase unwrapping, replacement of non-finite values, numerical gradients, percentiles
 * and decimal rounding on plain double arrays. The one-row forms of unwrap and gradient pass their
 * data on as a 1 x n array along axis 1, so shape checks and arithmetic live in the
 * two-dimensional forms. There, lanes_of turns shape and axis into strides, and a helper then does
 * the arithmetic on raw pointers without further checks. No state is kept between calls;
 * percentile works in a scratch buffer that the caller owns.
 */
#include "tessivar/array_ops.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "avx2_clones.hpp"

namespace tessivar {

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// numpy's floating remainder: the sign of the divisor, +0 (with the divisor's sign) when exact.
double floor_mod(double a, double b) {
    // fmod takes the sign of a, so a remainder whose sign differs from b is moved up or down by
    // one b: floor_mod(-1, 4) gets -1 from fmod and returns 3. A zero b leaves early with fmod's
    // NaN.
    double mod = std::fmod(a, b);
    if (b == 0) return mod;
    if (mod != 0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// Strided lanes of a row-major (rows x cols) array along `axis`: count, length and strides.
struct Lanes {
    // Sample i of lane k lies at k * lane_step + i * step.
    std::size_t count, length, step, lane_step;
};

Lanes lanes_of(std::size_t data_size, std::size_t rows, std::size_t cols, int axis) {
    if (rows * cols != data_size) throw std::invalid_argument("shape does not match the number of samples");
    // Negative axes count from the end, so -1 means 1 and -2 means 0. For a 2 x 3 array, axis 1
    // gives 2 lanes of 3 adjacent samples that start 3 apart, and axis 0 gives 3 lanes of 2
    // samples spaced 3 apart that start 1 apart.
    const int ax = axis < 0 ? axis + 2 : axis;
    if (ax != 0 && ax != 1)
        throw std::invalid_argument("axis " + std::to_string(axis) + " is out of bounds for array of dimension 2");
    if (ax == 1) return {rows, cols, 1, cols};
    return {cols, rows, cols, 1};
}

// Wraps each large step into half a period either side of zero and carries the accumulated
// difference forward. With period 360, going from 350 to 10 is a step of -340, which wraps to 20;
// the correction grows by 360 and the output is 370. The previous input sample is read again for
// every step, so out must not overlap p.
void unwrap_lane(const double* p, std::size_t n, std::size_t step, double discont, double period, double* out) {
    if (n == 0) return;
    const double high = period / 2, low = -high;
    out[0] = p[0];
    double correction = 0.0;  // running cumulative sum of the corrections, as cumsum
    for (std::size_t i = 1; i < n; ++i) {
        const double cur = p[i * step];
        const double dd = cur - p[(i - 1) * step];
        // steps below discont take no correction, so their remainder is never needed
        if (!(std::fabs(dd) < discont)) {
            double ddmod = floor_mod(dd - low, period) + low;
            // A step of exactly plus half a period wraps to minus half. Flipping it back keeps the
            // direction of the original step, so its correction is zero.
            if (ddmod == low && dd > 0) ddmod = high;
            correction += ddmod - dd;
        }
        out[i * step] = cur + correction;
    }
}

// The one-sided differences at both ends need two samples. uniform_steps also relies on this
// check, as it reads the first two coordinates without looking at the size.
void check_gradient_length(std::size_t n, const Spacing& s) {
    if (!s.coords.empty() && s.coords.size() != n)
        throw std::invalid_argument("when 1d, distances must match the length of the corresponding dimension");
    if (n < 2)
        throw std::invalid_argument(
            "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) elements are "
            "required.");
}

// Coordinates whose steps are all equal count as that one step (numpy compares the diffs exactly).
bool uniform_steps(std::span<const double> c, double& dx) {
    // dx is overwritten even when the answer is false, so callers may use it only after true. The
    // comparison has no tolerance: 0.1, 0.2, 0.3 counts as uneven because the two differences
    // round differently.
    dx = c[1] - c[0];
    for (std::size_t i = 2; i < c.size(); ++i)
        if (!(c[i] - c[i - 1] == dx)) return false;
    return true;
}

void gradient_lane(const double* f, std::size_t n, std::size_t step, const Spacing& s, double* out) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        auto F = [&](std::size_t i) { return f[i * step]; };
        // A local copy, because uniform_steps replaces it with the common step of the coordinates.
        double dx = s.dx;
        if (s.coords.empty() || uniform_steps(s.coords, dx)) {
            const double twice = 2. * dx;
            for (std::size_t i = 1; i + 1 < n; ++i) out[i * step] = (F(i + 1) - F(i - 1)) / twice;
            out[0] = (F(1) - F(0)) / dx;
            out[(n - 1) * step] = (F(n - 1) - F(n - 2)) / dx;
            return;
        }
        const std::span<const double> c = s.coords;
        // Weights for unequal neighbouring steps, exact for a parabola. With coordinates 0, 1, 3
        // and values 0, 1, 9 the steps are 1 and 2, the weights -2/3, 1/2 and 1/6, and the result
        // 0 + 0.5 + 1.5 = 2, the slope of x^2 at 1.
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const double dx1 = c[i] - c[i - 1], dx2 = c[i + 1] - c[i];
            const double a = -(dx2) / (dx1 * (dx1 + dx2));
            const double b = (dx2 - dx1) / (dx1 * dx2);
            const double cc = dx1 / (dx2 * (dx1 + dx2));
            out[i * step] = a * F(i - 1) + b * F(i) + cc * F(i + 1);
        }
        out[0] = (F(1) - F(0)) / (c[1] - c[0]);
        out[(n - 1) * step] = (F(n - 1) - F(n - 2)) / (c[n - 1] - c[n - 2]);
    });
}

// Gradient down the columns of a row-major array, a whole row at a time (the same arithmetic
// per sample as gradient_lane, in an order that walks memory contiguously).
void gradient_rows(const double* f, std::size_t rows, std::size_t cols, const Spacing& s, double* out) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        auto row = [&](const double* base, std::size_t i) { return base + i * cols; };
        double dx = s.dx;
        const bool uniform = s.coords.empty() || uniform_steps(s.coords, dx);
        for (std::size_t i = 1; i + 1 < rows; ++i) {
            const double *prev = row(f, i - 1), *cur = row(f, i), *next = row(f, i + 1);
            double* o = out + i * cols;
            if (uniform) {
                const double twice = 2. * dx;
                for (std::size_t j = 0; j < cols; ++j) o[j] = (next[j] - prev[j]) / twice;
                continue;
            }
            // The weights depend on the row alone, so they are computed once and shared by all its
            // columns.
            const double dx1 = s.coords[i] - s.coords[i - 1], dx2 = s.coords[i + 1] - s.coords[i];
            const double a = -(dx2) / (dx1 * (dx1 + dx2));
            const double b = (dx2 - dx1) / (dx1 * dx2);
            const double c = dx1 / (dx2 * (dx1 + dx2));
            for (std::size_t j = 0; j < cols; ++j) o[j] = a * prev[j] + b * cur[j] + c * next[j];
        }
        // The first and last rows have a neighbour on one side only and take the plain difference
        // over that single step.
        const double first = uniform ? dx : s.coords[1] - s.coords[0];
        const double last = uniform ? dx : s.coords[rows - 1] - s.coords[rows - 2];
        for (std::size_t j = 0; j < cols; ++j) {
            out[j] = (row(f, 1)[j] - f[j]) / first;
            out[(rows - 1) * cols + j] = (row(f, rows - 1)[j] - row(f, rows - 2)[j]) / last;
        }
    });
}

// numpy's _lerp, including its switch to the upper end for t >= 0.5.
double lerp(double a, double b, double t) {
    // Working from the nearer end means that t close to 1 lands on b without the rounding error of
    // a + (b - a).
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

// Position (n - 1) q / 100 of the sorted row: its lower neighbour (n - 1 at or beyond the end)
// and the fraction towards the next one.
struct Position {
    std::size_t lo;
    double gamma;
};

// For n = 5 and q = 30 the position is 4 * 0.3 = 1.2, giving lo 1 and gamma 0.2. n must be at
// least 1, since n - 1 is unsigned and would wrap around.
Position position(std::size_t n, double q) {
    const double quantile = q / 100;
    const double virt = static_cast<double>(n - 1) * quantile;
    if (virt >= static_cast<double>(n - 1)) return {n - 1, 0.0};
    const double prev = std::floor(virt);
    return {static_cast<std::size_t>(prev), virt - prev};
}

void check_percentile(double q) {
    // Written as a negation so that a NaN percentile is rejected too.
    if (!(q >= 0 && q <= 100)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
}

double power_of_ten(int n) {
    static constexpr double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n < 9) return p10[n];
    // Above the table the value is built by repeated multiplication: n = 11 multiplies 1e9 by ten
    // twice. n must not be negative, as it indexes the table.
    double r = 1e9;
    while (n-- > 9) r *= 10.;
    return r;
}

// Rounds the integer digits of |value| at 10^k (k >= 1), halves of the exact value to even.
double round_to_tens(double value, int k) {
    // Works on decimal text so that ties are judged exactly. At k = 2, 150 splits into head 0001
    // and tail 50, a tie with an odd head, and becomes 200; 250 has an even head and stays at 200;
    // 250.5 lies above the tie because of its fraction and becomes 300.
    const double whole = std::trunc(value);
    const bool has_fraction = whole != value;
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(whole));
    // The k + 1 leading zeros guarantee a full tail of k digits even for small values, and leave a
    // spare zero at the front of the head to take a carry.
    std::string digits = std::string(static_cast<std::size_t>(k) + 1, '0') + buf;
    const std::size_t cut = digits.size() - static_cast<std::size_t>(k);
    std::string head = digits.substr(0, cut), tail = digits.substr(cut);
    std::string half(static_cast<std::size_t>(k), '0');
    half[0] = '5';
    // Both strings have k digits, so their text order is their numeric order.
    const int cmp = tail.compare(half);
    const bool up = cmp > 0 || (cmp == 0 && (has_fraction || (head.back() - '0') % 2 == 1));
    if (up) {
        std::size_t i = head.size();
        // Carries through trailing nines: 950 at k = 2 has head 0009, which becomes 0010 and gives
        // 1000.
        while (i-- > 0) {
            if (head[i] == '9') {
                head[i] = '0';
            } else {
                ++head[i];
                break;
            }
        }
    }
    std::string text = std::signbit(value) ? "-" : "";
    text.append(head).append(static_cast<std::size_t>(k), '0');
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

std::vector<double> unwrap(std::span<const double> p, std::optional<double> discont, double period) {
    std::vector<double> out(p.size());
    unwrap(p, 1, p.size(), 1, discont, period, out);
    return out;
}

void unwrap(std::span<const double> p, std::size_t rows, std::size_t cols, int axis, std::optional<double> discont,
            double period, std::span<double> out) {
    const Lanes l = lanes_of(p.size(), rows, cols, axis);
    if (out.size() != p.size()) throw std::invalid_argument("output size does not match the input");
    // Without a discont, steps shorter than half a period are left alone.
    const double d = discont ? *discont : period / 2;
    for (std::size_t k = 0; k < l.count; ++k)
        unwrap_lane(p.data() + k * l.lane_step, l.length, l.step, d, period, out.data() + k * l.lane_step);
}

namespace {

// Each output depends on the input at the same index alone, so x and out may be the same array, as
// the in-place nan_to_num needs.
void replace_non_finite(const double* x, std::size_t n, double nan, double pos, double neg, double* out) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = x[i];
            out[i] = v != v ? nan : v == INFINITY ? pos : v == -INFINITY ? neg : v;  // selects vectorise
        }
    });
}

}  // namespace

void nan_to_num(std::span<double> x, double nan, std::optional<double> posinf, std::optional<double> neginf) {
    replace_non_finite(x.data(), x.size(), nan, posinf ? *posinf : DBL_MAX, neginf ? *neginf : -DBL_MAX, x.data());
}

std::vector<double> nan_to_num(std::span<const double> x, double nan, std::optional<double> posinf,
                               std::optional<double> neginf) {
    std::vector<double> out(x.size());
    replace_non_finite(x.data(), x.size(), nan, posinf ? *posinf : DBL_MAX, neginf ? *neginf : -DBL_MAX, out.data());
    return out;
}

std::vector<double> gradient(std::span<const double> f, Spacing spacing) {
    std::vector<double> out(f.size());
    gradient(f, 1, f.size(), 1, spacing, out);
    return out;
}

// out must not overlap f: central differences read the sample before the current one, whose output
// has already been written.
void gradient(std::span<const double> f, std::size_t rows, std::size_t cols, int axis, Spacing spacing,
              std::span<double> out) {
    const Lanes l = lanes_of(f.size(), rows, cols, axis);
    if (out.size() != f.size()) throw std::invalid_argument("output size does not match the input");
    check_gradient_length(l.length, spacing);
    // This branch also takes axis 0 of a single-column array, whose samples are adjacent as well.
    if (l.step == 1) {
        for (std::size_t k = 0; k < l.count; ++k)
            gradient_lane(f.data() + k * l.lane_step, l.length, 1, spacing, out.data() + k * l.lane_step);
        return;
    }
    gradient_rows(f.data(), rows, cols, spacing, out.data());
}

double percentile(std::span<const double> a, double q) {
    std::vector<double> scratch;
    double out = 0;
    percentile(a, std::span<const double>(&q, 1), std::span<double>(&out, 1), scratch);
    return out;
}

void percentile(std::span<const double> a, std::span<const double> q, std::span<double> out,
                std::vector<double>& scratch) {
    for (double v : q) check_percentile(v);
    if (out.size() != q.size()) throw std::invalid_argument("output size does not match the percentiles");
    if (a.empty()) throw std::out_of_range("index -1 is out of bounds for axis 0 with size 0");
    // NaN has no place in the ordering that nth_element relies on, so it is handled before any
    // partitioning.
    const bool has_nan = std::any_of(a.begin(), a.end(), [](double v) { return std::isnan(v); });
    if (has_nan) {
        std::fill(out.begin(), out.end(), nan_v);
        return;
    }
    // Only the order statistics at the needed positions are placed, as numpy's partition does.
    const std::size_t n = a.size();
    // Both neighbours of every position are collected, except at the top, where there is no next
    // one. For 5, 1, 4, 2, 3 and q = 30 these are sorted places 1 and 2, holding 2 and 3, and the
    // result is 2.2.
    std::vector<std::size_t> needed;
    for (double v : q) {
        const Position pos = position(n, v);
        needed.push_back(pos.lo);
        if (pos.lo + 1 < n) needed.push_back(pos.lo + 1);
    }
    // Ascending order without duplicates is required below: each search starts just past the
    // previous place, so a repeated or smaller place would lie before its start.
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    scratch.assign(a.begin(), a.end());
    auto from = scratch.begin();
    for (std::size_t k : needed) {
        // Everything after a placed element is no smaller than it, so later places can be found in
        // the remaining tail alone.
        std::nth_element(from, scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
        from = scratch.begin() + static_cast<std::ptrdiff_t>(k) + 1;
    }
    for (std::size_t i = 0; i < q.size(); ++i) {
        const Position pos = position(n, q[i]);
        // at the top numpy interpolates the last value with itself (an infinity becomes NaN)
        out[i] = lerp(scratch[pos.lo], scratch[std::min(pos.lo + 1, n - 1)], pos.gamma);
    }
}

double round_half_even(double value, int ndigits) {
    if (!std::isfinite(value)) return value;
    // beyond these, Python returns the value itself, or a zero of its sign
    if (ndigits > 323) return value;
    // Multiplying by zero keeps the sign of value.
    if (ndigits < -308) return 0.0 * value;
    if (ndigits < 0) return round_to_tens(value, -ndigits);
    // Large enough for the longest case: a sign, 309 integer digits, the point, 323 decimals and
    // the terminator.
    char buf[400 + DBL_MAX_10_EXP];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);  // exact decimal rounding, ties to even
    return std::strtod(buf, nullptr);
}

// Scales, rounds to an integer and scales back, so the product's own rounding can decide a tie.
// 2.675 at 2 decimals gives 267.5, then 268 and 2.68, while round_half_even sees the exact value
// just below the tie and gives 2.67.
double numpy_round(double value, int decimals) {
    if (decimals >= 0) {
        const double f = power_of_ten(decimals);
        return std::nearbyint(value * f) / f;
    }
    // Divides by a whole power of ten, since a factor such as 0.01 has no exact double. 250 at -2
    // gives 2.5, rounds to the even 2 and returns 200.
    const double f = power_of_ten(-decimals);
    return std::nearbyint(value / f) * f;
}

}  // namespace tessivar
