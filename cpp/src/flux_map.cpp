#include "tessivar/flux_map.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "tessivar/array_ops.hpp"
#include "tessivar/cancel.hpp"
#include "tessivar/curve_fit.hpp"
#include "tessivar/float_repr.hpp"
#include "tessivar/kit_common.hpp"
#include "tessivar/levenberg_marquardt.hpp"
#include "tessivar/parallel.hpp"
#include "tessivar/peaks.hpp"
#include "tessivar/polynomial.hpp"
#include "tessivar/stats.hpp"

#include "avx2_clones.hpp"

namespace tessivar {

namespace {

constexpr double kSineStartOffset = 323.0;
constexpr long kSineMaxfev = 5000;

// numpy.max: the first NaN wins, otherwise the largest value.
double numpy_max(std::span<const double> v) {
    if (v.empty()) throw std::invalid_argument("zero-size array to reduction operation maximum which has no identity");
    return amax(v);
}

}  // namespace

namespace {

// The elementwise loops of the sinusoid fits, with AVX2 variants.
void linear_phase(double w, double phi, std::span<const double> x, std::span<double> out) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        for (std::size_t i = 0; i < x.size(); ++i) out[i] = w * x[i] + phi;
    });
}

void combine_residuals(double A, double offset, std::span<const double> s, std::span<const double> y,
                       std::span<double> out) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        for (std::size_t i = 0; i < y.size(); ++i) {
            double v = A * s[i] + offset;
            v -= y[i];
            out[i] = v;
        }
    });
}

void difference_column(double A, double offset, std::span<const double> s, std::span<const double> y,
                       std::span<const double> fp, double h, std::span<double> col) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        for (std::size_t i = 0; i < y.size(); ++i) {
            double v = A * s[i] + offset;
            v -= y[i];
            col[i] = (v - fp[i]) / h;
        }
    });
}

// Residuals A*sin(w*x + phi) + offset - y. The forward differences of A and offset reuse the sines
// of the point itself, as their shifted evaluations have the same arguments.
class SineResiduals final : public Residuals4 {
public:
    SineResiduals(std::span<const double> x, std::span<const double> y) : x_(x), y_(y), sines_(x.size()) {}

    void residuals(const Point& p, std::span<double> out) override {
        sines(p, sines_);
        at_ = p;
        combine(p[0], p[3], sines_, out);
    }

    void difference(const Point& p, std::span<const double> fp, int j, double h, std::span<double> col) override {
        if ((j != 0 && j != 3) || p != at_) {
            Point q = p;
            q[static_cast<std::size_t>(j)] += h;
            sines(q, col);
            difference_of(q[0], q[3], col, fp, h, col);
        } else {
            difference_of(j == 0 ? p[0] + h : p[0], j == 3 ? p[3] + h : p[3], sines_, fp, h, col);
        }
    }

private:
    void sines(const Point& p, std::span<double> out) const {
        linear_phase(p[1], p[2], x_, out);
        kit::sin_in_place(out);
    }

    // The model from the sines, then the data taken off, in the order of the model's evaluation.
    void combine(double A, double offset, std::span<const double> s, std::span<double> out) const {
        combine_residuals(A, offset, s, y_, out);
    }

    // (residuals of the shifted point - fp) / h, in one pass over the points.
    void difference_of(double A, double offset, std::span<const double> s, std::span<const double> fp, double h,
                       std::span<double> col) const {
        difference_column(A, offset, s, y_, fp, h, col);
    }

    std::span<const double> x_, y_;
    std::vector<double> sines_;
    Point at_{};
};

bool all_finite(std::span<const double> v) {
    for (double e : v)
        if (!std::isfinite(e)) return false;
    return true;
}

}  // namespace

namespace {

// curve_fit's refusals: non-finite data, fewer points than parameters.
bool refused(std::span<const double> x, std::span<const double> y) {
    return y.size() < 4 || !all_finite(x) || !all_finite(y);
}

// One start's fit into `fit`, which keeps its coefficients when the fit fails.
void fit_sine_start(std::span<const double> x, std::span<const double> y, double amplitude, double w0,
                    SineStartFit& fit) {
    SineResiduals problem(x, y);
    LevenbergMarquardtOptions options;
    options.maxfev = kSineMaxfev;
    try {
        const OptimizeResult r = levenberg_marquardt4(problem, {amplitude, w0, 0.0, kSineStartOffset}, y.size(), options);
        if (!r.success) return;
        std::copy_n(r.x.begin(), 4, fit.coeffs.begin());
        fit.ok = true;
    } catch (const std::exception&) {
        // The model absorbs every fit failure and keeps its coefficients.
    }
}

}  // namespace

std::vector<std::vector<SineStartFit>> fit_sine_starts_many(std::span<const std::span<const double>> xs,
                                                            std::span<const std::span<const double>> ys,
                                                            std::span<const double> start_freqs,
                                                            std::span<const double> previous, std::size_t threads) {
    if (previous.size() != 4 * start_freqs.size())
        throw std::invalid_argument("previous must hold 4 coefficients per start frequency");
    if (xs.size() != ys.size()) throw std::invalid_argument("xs and ys must hold as many point sets");
    const std::size_t starts = start_freqs.size();
    std::vector<std::vector<SineStartFit>> out(xs.size(), std::vector<SineStartFit>(starts));
    std::vector<double> amplitudes(xs.size());
    std::vector<std::size_t> fitted;  // the point sets curve_fit takes
    for (std::size_t k = 0; k < xs.size(); ++k) {
        if (xs[k].size() != ys[k].size()) throw std::invalid_argument("x and y must have the same length");
        for (std::size_t i = 0; i < starts; ++i)
            std::copy_n(previous.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, out[k][i].coeffs.begin());
        if (refused(xs[k], ys[k])) continue;
        amplitudes[k] = numpy_max(ys[k]);
        fitted.push_back(k);
    }
    // Every (point set, start) pair is an independent fit writing only its own slot.
    parallel_for(
        fitted.size() * starts,
        [&](std::size_t j) {
            const std::size_t k = fitted[j / starts], i = j % starts;
            fit_sine_start(xs[k], ys[k], amplitudes[k], start_freqs[i], out[k][i]);
        },
        threads);
    return out;
}

std::vector<SineStartFit> fit_sine_starts(std::span<const double> x, std::span<const double> y,
                                          std::span<const double> start_freqs,
                                          std::span<const double> previous, std::size_t threads) {
    const std::span<const double> xs[] = {x}, ys[] = {y};
    return std::move(fit_sine_starts_many(xs, ys, start_freqs, previous, threads).front());
}

std::vector<double> sine_squared_residuals(std::span<const double> x, std::span<const double> y,
                                           std::span<const double> coeffs) {
    if (x.size() != y.size()) throw std::invalid_argument("x and y must have the same length");
    std::vector<double> out(x.size());
    sine_curve(x, coeffs, out);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double d = y[i] - out[i];
        out[i] = d * d;
    }
    return out;
}

TrimmedError trimmed_mse(std::span<const double> squared) {
    const double largest = numpy_max(squared);
    TrimmedError out;
    out.kept.reserve(squared.size());
    for (double r : squared)
        if (r != largest) out.kept.push_back(r);
    // 0/0 gives NaN, as the division of two doubles does.
    out.error = sum(out.kept) / static_cast<double>(out.kept.size());
    return out;
}

std::string python_float_list(std::span<const double> values) {
    // At most 32 characters a value ("-1.2345678901234567e-308") and ", " between them.
    std::string out(values.size() * 34 + 2, '\0');
    char* dst = out.data();
    *dst++ = '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) {
            *dst++ = ',';
            *dst++ = ' ';
        }
        dst = text::write_float_repr(dst, values[i]);
    }
    *dst++ = ']';
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

double plain_mse(std::span<const double> squared) {
    return sum(squared) / static_cast<double>(squared.size());
}

std::vector<std::size_t> band_track(std::span<const double> volt, std::span<const double> s,
                                    std::size_t rows, std::size_t cols, double lo, double hi) {
    if (s.size() != rows * cols) throw std::invalid_argument("the map does not match its axis");
    // Every column needs its own axis value: a band picks columns by that value.
    if (volt.size() != cols)
        throw std::invalid_argument("s 的列数 (" + std::to_string(cols) + ") 与 volt 的长度 (" +
                                    std::to_string(volt.size()) + ") 不一致");
    std::vector<std::size_t> band;
    for (std::size_t c = 0; c < cols; ++c)
        if (volt[c] >= lo && volt[c] <= hi) band.push_back(c);
    if (band.empty()) throw std::invalid_argument("attempt to get argmin of an empty sequence");
    std::vector<std::size_t> track(rows);
    std::vector<double> values(band.size());
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = s.data() + r * cols;
        for (std::size_t k = 0; k < band.size(); ++k) values[k] = row[band[k]];
        track[r] = band[argmin(values)];
    }
    return track;
}

namespace {

// The rows with lo <= freq <= hi, in order.
std::vector<std::size_t> window_rows(std::span<const double> freq, double lo, double hi) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < freq.size(); ++i)
        if (freq[i] >= lo && freq[i] <= hi) out.push_back(i);
    if (out.empty()) throw std::invalid_argument("attempt to get argmax of an empty sequence");
    return out;
}

// Row k of a window (k > 0) taken into the largest value so far of every column and its pick. A
// NaN wins and stays, as numpy.argmax keeps the first NaN: once a column's best is NaN nothing
// replaces it. With an AVX2 variant, which compares and blends four columns at once.
void take_row(const double* row, std::size_t k, std::span<double> best, std::span<std::size_t> picks) {
    with_avx2_clone([=]() TESSIVAR_CLONED_LOOP {
        for (std::size_t c = 0; c < best.size(); ++c) {
            const double v = row[c], b = best[c];
            const bool take = v > b || (v != v && b == b);
            best[c] = take ? v : b;
            picks[c] = take ? k : picks[c];
        }
    });
}

}  // namespace

WindowTrack window_track(std::span<const double> freq, std::span<const double> s, std::size_t rows,
                         std::size_t cols, double lo, double hi) {
    if (s.size() != rows * cols || freq.size() != rows)
        throw std::invalid_argument("the map does not match its axis");
    WindowTrack out;
    out.rows = window_rows(freq, lo, hi);
    // The largest value so far per column, read along the map's rows.
    const double* first = s.data() + out.rows[0] * cols;
    std::vector<double> best(first, first + cols);
    out.picks.assign(cols, 0);
    CancelPoll poll;
    for (std::size_t k = 1; k < out.rows.size(); ++k) {
        poll();
        take_row(s.data() + out.rows[k] * cols, k, best, out.picks);
    }
    return out;
}

namespace {

// Standard deviations per median absolute deviation, for Gaussian noise.
constexpr double kMadToSigma = 1.4826;

// Median of v (reordered in place); v must not be empty.
double median_in_place(std::span<double> v) {
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

// Columns the noise test gathers at once.
constexpr std::size_t kColumnBlock = 32;

// Rows of a column its background is sampled on, at most: spread evenly over a taller map. The
// median and spread of a few hundred noise values are as good a yardstick as those of thousands,
// and a large map's windows are judged in a few column medians' time.
constexpr std::size_t kBackgroundRows = 256;

// A map of `size` values in rows x cols and a window track on it: its rows within the map, its
// picks within its window, a pick per column.
void check_window_track(std::size_t size, std::size_t rows, std::size_t cols, const WindowTrack& track) {
    if (size != rows * cols || track.picks.size() != cols)
        throw std::invalid_argument("the map does not match its track");
    CancelPoll poll;
    for (std::size_t k = 0; k < track.rows.size(); k += kColumnBlock) {
        poll();
        for (std::size_t i = k; i < std::min(k + kColumnBlock, track.rows.size()); ++i)
            if (track.rows[i] >= rows) throw std::invalid_argument("the track does not match its map");
    }
    for (std::size_t c = 0; c < cols; c += kColumnBlock) {
        poll();
        for (std::size_t i = c; i < std::min(c + kColumnBlock, cols); ++i)
            if (track.picks[i] >= track.rows.size()) throw std::invalid_argument("a pick lies outside its window");
    }
}

// The median of v (reordered in place), v left holding the absolute deviations from it; v must
// not be empty.
double deviations_from_median(std::vector<double>& v) {
    const double centre = median_in_place(v);
    for (double& x : v) x = std::abs(x - centre);
    return centre;
}

// Whether `rise` exceeds `sigmas` robust standard deviations (kMadToSigma x the median of the
// absolute `deviations`) as far as counting the deviations below the largest spread that would
// allow it tells: +1 surely, -1 surely not, 0 only the median itself tells. A count takes a
// fraction of a median's time, and settles all but a value at the boundary.
int rise_verdict(double rise, std::span<const double> deviations, double sigmas) {
    if (sigmas < 0) return 0;
    if (!(rise > 0)) return -1;
    if (sigmas == 0) return 1;
    const double allowed = rise / (sigmas * kMadToSigma);
    const double surely_below = allowed * (1 - 1e-9), surely_above = allowed * (1 + 1e-9);
    std::size_t below = 0, not_above = 0;
    for (const double d : deviations) {
        below += d < surely_below;
        not_above += d < surely_above;
    }
    // The median of n deviations lies below `surely_below` when both middle ones do, and at or
    // above `surely_above` when the lower middle one does.
    const std::size_t n = deviations.size();
    if (below >= n / 2 + 1) return 1;
    if (not_above <= (n - 1) / 2) return -1;
    return 0;
}

// Whether `pick` rises above the noise of `column` (its finite values, reordered in place).
bool pick_stands_out(double pick, std::vector<double>& column, double sigmas) {
    if (!std::isfinite(pick)) return false;
    const double rise = pick - deviations_from_median(column);
    if (const int verdict = rise_verdict(rise, column, sigmas); verdict != 0) return verdict > 0;
    const double sigma = kMadToSigma * median_in_place(column);
    return rise > sigmas * sigma;
}

}  // namespace

bool track_stands_out(std::span<const double> s, std::size_t rows, std::size_t cols, const WindowTrack& track,
                      double sigmas) {
    check_window_track(s.size(), rows, cols, track);
    if (cols < 3) return false;  // a line through one or two picks fits them whatever they are
    // A tall window's noise is read on at most kBackgroundRows of its rows, spread evenly.
    const std::size_t n = track.rows.size(), stride = (n + kBackgroundRows - 1) / kBackgroundRows,
                      count = (n + stride - 1) / stride;
    std::size_t standing = 0;
    std::vector<double> block(kColumnBlock * count), column;
    column.reserve(count);
    CancelPoll poll;
    for (std::size_t c0 = 0; c0 < cols; c0 += kColumnBlock) {
        poll();
        const std::size_t width = std::min(kColumnBlock, cols - c0);
        // The block's columns side by side, read along the map's rows.
        for (std::size_t k = 0; k < count; ++k) {
            const double* row = s.data() + track.rows[k * stride] * cols + c0;
            for (std::size_t j = 0; j < width; ++j) block[j * count + k] = row[j];
        }
        for (std::size_t j = 0; j < width; ++j) {
            const std::size_t c = c0 + j;
            const double* values = block.data() + j * count;
            column.clear();
            for (std::size_t k = 0; k < count; ++k)
                if (std::isfinite(values[k])) column.push_back(values[k]);
            const double pick = s[track.rows[track.picks[c]] * cols + c];
            if (!column.empty() && pick_stands_out(pick, column, sigmas)) ++standing;
        }
        // Settled once half of the columns stand out, or no longer can.
        if (2 * standing >= cols) return true;
        if (2 * (standing + cols - c0 - width) < cols) return false;
    }
    return false;
}

namespace {

constexpr std::size_t kTrackLeastReach = 5;  // columns a judged pick has on either side, at least
constexpr double kPathShareTaken = 0.9;  // a track this smooth needs no height test
constexpr double kPathShareLeast = 0.5;  // below this share the picks are scattered noise
constexpr double kPathShareRough = 0.8;  // below this share smoothed heavy-tailed noise may rise

// The window's rows in frequency order (ties by row order): indices into track.rows.
std::vector<std::size_t> frequency_order(std::span<const double> freq, const std::vector<std::size_t>& rows) {
    for (const std::size_t r : rows)
        if (r >= freq.size()) throw std::invalid_argument("the track does not match its axis");
    std::vector<std::size_t> order(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return freq[rows[a]] < freq[rows[b]]; });
    return order;
}

// Every pick's position in rows of the window in frequency order.
std::vector<double> pick_ranks(const std::vector<std::size_t>& order, const WindowTrack& track) {
    std::vector<double> rank(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<double>(k);
    std::vector<double> pick(track.picks.size());
    CancelPoll poll;
    for (std::size_t c = 0; c < pick.size(); ++c) {
        poll();
        if (track.picks[c] >= rank.size()) throw std::invalid_argument("a pick lies outside its window");
        pick[c] = rank[track.picks[c]];
    }
    return pick;
}

// Position of frequency f in rows of the window whose frequencies ascend in `sorted`: between two
// rows in proportion, beyond the ends at the end rows' spacing (infinitely far for a one-row
// window or equal end rows).
double frequency_rank(std::span<const double> sorted, double f) {
    const std::size_t n = sorted.size();
    // f placed on the step from row lo to the next, or on row lo alone.
    const auto from = [&](std::size_t lo) {
        const double step = lo + 1 < n ? sorted[lo + 1] - sorted[lo] : 0.0;
        if (step > 0) return static_cast<double>(lo) + (f - sorted[lo]) / step;
        if (f == sorted[lo]) return static_cast<double>(lo);
        return std::copysign(std::numeric_limits<double>::infinity(), f - sorted[lo]);
    };
    if (f <= sorted[0] || n == 1) return from(0);
    if (f >= sorted[n - 1]) return from(n - 2);
    return from(static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), f) - sorted.begin()) - 1);
}

}  // namespace

double track_tolerance(std::size_t window_rows) { return std::max(2.0, 0.03 * static_cast<double>(window_rows)); }

double track_path_share(std::span<const double> freq, const WindowTrack& track) {
    const std::size_t n = track.picks.size();
    if (n == 0) return 0.0;
    const std::vector<double> pick = pick_ranks(frequency_order(freq, track.rows), track);
    const double tolerance = track_tolerance(track.rows.size());
    const std::size_t half = kTrackMedianSpan / 2;
    std::vector<double> window;
    window.reserve(kTrackMedianSpan);
    // Near the ends the window shrinks alike on both sides, so a sloping track keeps its median
    // on its path; the columns nearest the ends are not judged, as a short run of equal picks
    // there would make its own median.
    const std::size_t least_reach = std::min(kTrackLeastReach, (n - 1) / 2);
    std::size_t following = 0, judged = 0;
    CancelPoll poll;
    for (std::size_t c = least_reach; c + least_reach < n; ++c) {
        poll();
        const std::size_t reach = std::min({half, c, n - 1 - c});
        window.assign(pick.begin() + static_cast<std::ptrdiff_t>(c - reach),
                      pick.begin() + static_cast<std::ptrdiff_t>(c + reach + 1));
        if (std::abs(pick[c] - median_in_place(window)) <= tolerance) ++following;
        ++judged;
    }
    return static_cast<double>(following) / static_cast<double>(judged);
}

double track_model_share(std::span<const double> freq, const WindowTrack& track, std::span<const double> model) {
    const std::size_t n = track.picks.size();
    if (model.size() != n) throw std::invalid_argument("the model does not match its track");
    if (n == 0) return 0.0;
    const std::vector<std::size_t> order = frequency_order(freq, track.rows);
    const std::vector<double> pick = pick_ranks(order, track);
    std::vector<double> sorted(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = freq[track.rows[order[k]]];
    const double tolerance = track_tolerance(track.rows.size());
    std::size_t following = 0;
    CancelPoll poll;
    for (std::size_t c = 0; c < n; ++c) {
        poll();
        if (!std::isfinite(model[c])) continue;  // a model value no pick follows
        if (std::abs(pick[c] - frequency_rank(sorted, model[c])) <= tolerance) ++following;
    }
    return static_cast<double>(following) / static_cast<double>(n);
}

std::size_t track_neighbourhood(std::size_t map_rows) { return std::max<std::size_t>(3, map_rows / 8); }

namespace {

// Median and robust standard deviation (kMadToSigma x MAD) of the values in v, reordered and
// overwritten; v must not be empty.
struct Background {
    double centre = 0.0, sigma = 0.0;
};
Background background_of(std::vector<double>& v) {
    Background out;
    out.centre = median_in_place(v);
    for (double& x : v) x = std::abs(x - out.centre);
    out.sigma = kMadToSigma * median_in_place(v);
    return out;
}

// The finite values of a column sampled on `count` map rows `stride` apart (sample i at map row
// i * stride) that lie farther than `reach` rows from row `pick`, or all of its finite sampled
// values when fewer than three are that far.
void gather_background(const double* column, std::size_t count, std::size_t stride, std::size_t pick,
                       std::size_t reach, std::vector<double>& out) {
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t r = i * stride;
        if ((r + reach < pick || r > pick + reach) && std::isfinite(column[i])) out.push_back(column[i]);
    }
    if (out.size() >= 3) return;
    out.clear();
    for (std::size_t i = 0; i < count; ++i)
        if (std::isfinite(column[i])) out.push_back(column[i]);
}

// The median of raw at the picks of the three adjacent columns around c (the nearest three at
// the ends); NaN when one of them is not finite. cols >= 3.
double run_value(std::span<const double> raw, std::size_t cols, const WindowTrack& track, std::size_t c) {
    const std::size_t lo = std::min(c == 0 ? 0 : c - 1, cols - 3);
    double v[3];
    for (std::size_t j = 0; j < 3; ++j) {
        v[j] = raw[track.rows[track.picks[lo + j]] * cols + lo + j];
        if (!std::isfinite(v[j])) return std::numeric_limits<double>::quiet_NaN();
    }
    return std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2]));
}

// `count` map rows `stride` apart of a block of columns side by side:
// block[j * count + i] = s[i * stride * cols + c0 + j].
void gather_block(std::span<const double> s, std::size_t count, std::size_t stride, std::size_t cols,
                  std::size_t c0, std::size_t width, std::vector<double>& block) {
    for (std::size_t i = 0; i < count; ++i) {
        const double* row = s.data() + i * stride * cols + c0;
        for (std::size_t j = 0; j < width; ++j) block[j * count + i] = row[j];
    }
}

}  // namespace

bool track_rises(std::span<const double> s, std::span<const double> raw, std::size_t rows, std::size_t cols,
                 const WindowTrack& track, double sigmas) {
    if (raw.size() != s.size()) throw std::invalid_argument("the map does not match its track");
    check_window_track(s.size(), rows, cols, track);
    if (cols < 3) return false;  // a line through one or two picks fits them whatever they are
    const bool smoothed = raw.data() != s.data();
    const std::size_t reach = track_neighbourhood(rows);
    const std::size_t stride = (rows + kBackgroundRows - 1) / kBackgroundRows, count = (rows + stride - 1) / stride;
    std::vector<double> block(kColumnBlock * count), raw_block(smoothed ? kColumnBlock * count : 0), values;
    values.reserve(count);
    std::size_t rising = 0;
    CancelPoll poll;
    for (std::size_t c0 = 0; c0 < cols; c0 += kColumnBlock) {
        poll();
        const std::size_t width = std::min(kColumnBlock, cols - c0);
        gather_block(s, count, stride, cols, c0, width, block);
        if (smoothed) gather_block(raw, count, stride, cols, c0, width, raw_block);
        for (std::size_t j = 0; j < width; ++j) {
            const std::size_t c = c0 + j, pick = track.rows[track.picks[c]];
            const double height = s[pick * cols + c], run = run_value(raw, cols, track, c);
            if (!std::isfinite(height) || !std::isfinite(run)) continue;
            gather_background(block.data() + j * count, count, stride, pick, reach, values);
            if (values.empty()) continue;
            Background own;
            own.centre = deviations_from_median(values);
            const double rise = height - own.centre;
            const int verdict = rise_verdict(rise, values, sigmas);
            if (verdict < 0) continue;
            // The spread itself only where the count left the rise open, or the run is judged on it.
            if (verdict == 0 || !smoothed) own.sigma = kMadToSigma * median_in_place(values);
            if (verdict == 0 && !(rise > sigmas * own.sigma)) continue;
            Background under = own;
            if (smoothed) {
                gather_background(raw_block.data() + j * count, count, stride, pick, reach, values);
                if (values.empty()) continue;
                under = background_of(values);
            }
            if (run - under.centre > std::max(kRunSigmas * under.sigma, kRunShareOfRise * rise)) ++rising;
        }
        // Settled once half of the columns rise, or no longer can.
        if (2 * rising >= cols) return true;
        if (2 * (rising + cols - c0 - width) < cols) return false;
    }
    return false;
}

namespace {

// How the pick of one column stands in its background, as track_has_width judges it.
struct PickWidth {
    bool shoulders = false;  // both rows beside the pick rise
    double sigma = 0.0;      // the background's robust standard deviation
    // The rise of the pick with that of its taller neighbour: the two rows within a row of the
    // line's centre, wherever between them it lies.
    double line = std::numeric_limits<double>::quiet_NaN();
    double tallest = 0.0;  // the background's tallest rise, in its sigmas (infinite without spread)
};

PickWidth pick_width(std::span<const double> raw, std::size_t rows, std::size_t cols, std::size_t c,
                     std::size_t pick, std::vector<double>& background, double sigmas) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    PickWidth w;
    const double top = *std::max_element(background.begin(), background.end());
    const Background under = background_of(background);
    w.sigma = under.sigma;
    if (top > under.centre) w.tallest = under.sigma > 0 ? (top - under.centre) / under.sigma : inf;
    // The rows beside the pick; one beyond the map's border counts as rising, a NaN never rises.
    const double before = pick > 0 ? raw[(pick - 1) * cols + c] : inf;
    const double after = pick + 1 < rows ? raw[(pick + 1) * cols + c] : inf;
    const double height = raw[pick * cols + c];
    if (std::isnan(before) || std::isnan(after) || !std::isfinite(height)) return w;
    const double lower = std::min(before, after), taller = std::max(before, after);
    w.shoulders = std::isfinite(lower) && lower - under.centre > sigmas * under.sigma;
    const double beside = std::isfinite(taller) ? taller : lower;
    w.line = height - under.centre + (std::isfinite(beside) ? std::max(0.0, beside - under.centre) : 0.0);
    return w;
}

}  // namespace

bool track_has_width(std::span<const double> raw, std::size_t rows, std::size_t cols, const WindowTrack& track,
                     double sigmas) {
    check_window_track(raw.size(), rows, cols, track);
    if (cols < 3) return false;  // a line through one or two picks fits them whatever they are
    const std::size_t reach = track_neighbourhood(rows);
    const std::size_t stride = (rows + kBackgroundRows - 1) / kBackgroundRows, count = (rows + stride - 1) / stride;
    std::vector<double> block(kColumnBlock * count), values;
    values.reserve(count);
    std::vector<PickWidth> widths(cols);
    CancelPoll poll;
    for (std::size_t c0 = 0; c0 < cols; c0 += kColumnBlock) {
        poll();
        const std::size_t width = std::min(kColumnBlock, cols - c0);
        gather_block(raw, count, stride, cols, c0, width, block);
        for (std::size_t j = 0; j < width; ++j) {
            const std::size_t c = c0 + j, pick = track.rows[track.picks[c]];
            gather_background(block.data() + j * count, count, stride, pick, reach, values);
            if (!values.empty()) widths[c] = pick_width(raw, rows, cols, c, pick, values, sigmas);
        }
    }
    // The tallest background sample of the whole map: heavy-tailed noise shows its spikes there.
    double tallest = 0.0;
    for (const PickWidth& w : widths) tallest = std::max(tallest, w.tallest);
    // Three columns answer a line at most (a sinusoid has four coefficients); on four its four
    // coefficients pass through any four picks. From four columns on a line clears the tallest
    // spike with a margin: heavy-tailed noise lines up picks of about that height.
    const double floor = cols == 3 ? kPickNoiseSigmas : cols == 4 ? kLoneLineSigmasOnFour : kLoneLineSigmas;
    const double lone = std::max(floor, (cols == 3 ? 1.0 : kLoneLineSpikeMargin) * tallest);
    // From five columns on one column may miss the line: a narrow one centred between two rows
    // there leaves both nearly bare.
    const std::size_t least = cols >= 5 ? cols - 1 : cols;
    std::size_t wide = 0, tall = 0;
    for (std::size_t c = 0; c < cols; ++c) {
        if (c % kColumnBlock == 0) poll();
        wide += widths[c].shoulders;
        tall += widths[c].line > lone * widths[c].sigma;
    }
    return 2 * wide >= cols || tall >= least;
}

bool track_hugs_edge(std::span<const double> s, std::size_t rows, std::size_t cols, const WindowTrack& track) {
    if (s.size() != rows * cols || track.picks.size() != cols)
        throw std::invalid_argument("the map does not match its track");
    const std::size_t n = track.rows.size();
    if (n < 2 || cols == 0) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (track.rows[k] != track.rows[0] + k) return false;  // no border rows beyond which the map goes on
    if (track.rows[n - 1] >= rows) throw std::invalid_argument("the track does not match its map");
    const auto near = static_cast<std::size_t>(track_tolerance(n));
    const std::size_t first = track.rows[0], last = track.rows[n - 1];
    std::size_t hugging = 0;
    CancelPoll poll;
    for (std::size_t c = 0; c < cols; ++c) {
        poll();
        const std::size_t k = track.picks[c];
        if (k >= n) throw std::invalid_argument("a pick lies outside its window");
        const double height = s[(first + k) * cols + c];
        // The map rows beyond the border the pick lies near.
        std::size_t from = 0, to = 0;
        if (k <= near && first > 0) {
            from = first - std::min(near, first);
            to = first;
        } else if (k + near >= n - 1 && last + 1 < rows) {
            from = last + 1;
            to = std::min(rows, last + 1 + near);
        }
        for (std::size_t r = from; r < to; ++r)
            if (s[r * cols + c] > height) {
                ++hugging;
                break;
            }
    }
    return 2 * hugging >= cols;
}

double track_level_share(std::span<const double> freq, const WindowTrack& track) {
    const std::size_t n = track.picks.size();
    if (n == 0) return 0.0;
    const std::vector<double> pick = pick_ranks(frequency_order(freq, track.rows), track);
    std::vector<double> sorted = pick;
    const double level = median_in_place(sorted), tolerance = track_tolerance(track.rows.size());
    std::size_t following = 0;
    CancelPoll poll;
    for (std::size_t c = 0; c < n; ++c) {
        poll();
        if (std::abs(pick[c] - level) <= tolerance) ++following;
    }
    return static_cast<double>(following) / static_cast<double>(n);
}

TrackFeature track_feature(std::span<const double> freq, std::span<const double> s, std::size_t rows,
                           std::size_t cols, const WindowTrack& track, std::span<const double> model,
                           std::span<const double> raw) {
    if (s.size() != rows * cols || track.picks.size() != cols || freq.size() != rows)
        throw std::invalid_argument("the map does not match its track");
    if (raw.empty()) raw = s;
    if (cols < 3) return TrackFeature::none;  // a line through one or two picks fits them whatever they are
    if (track_hugs_edge(s, rows, cols, track)) return TrackFeature::none;
    const bool few = cols < kPathLeastColumns, first_pass = raw.data() == s.data();
    if (cols >= kModelLeastColumns) {
        const double rise = few ? kModelPickSigmas : 0.0;
        // On a few columns before smoothing, picks that rise above the background away from them
        // but not above their window rows are rough: heavy-tailed noise rises that far, and the
        // smoothed pass has its say first.
        const auto rough = [&] { return few && first_pass && !track_stands_out(s, rows, cols, track, rise); };
        if (track_model_share(freq, track, model) >= kModelShareTaken && track_rises(s, raw, rows, cols, track, rise))
            return rough() ? TrackFeature::rough_sinusoid : TrackFeature::sinusoid;
        if (few) {
            // A level track whose sinusoid wanders off through an outlier or two answers its
            // level line, never that sinusoid.
            if (track_level_share(freq, track) < kModelShareTaken || !track_rises(s, raw, rows, cols, track, rise))
                return TrackFeature::none;
            return rough() ? TrackFeature::rough_level : TrackFeature::level;
        }
    }
    const double share = track_path_share(freq, track);
    if (share < kPathShareLeast) return TrackFeature::none;
    const bool smooth = share >= kPathShareTaken && cols >= kPathTakenColumns;
    if (!track_rises(s, raw, rows, cols, track, smooth ? 0.0 : kPickNoiseSigmas)) return TrackFeature::none;
    // A rough path must also stand out of its window rows where heavy-tailed noise rises that far
    // above the background away from the picks in half of the columns: on the map before
    // smoothing (the smoothed pass judges such a map better), on a handful of columns, and on
    // picks as scattered as those of smoothed noise.
    const bool rough = !smooth && (first_pass || cols < kModelLeastColumns || share < kPathShareRough);
    if (rough && !track_stands_out(s, rows, cols, track)) return TrackFeature::none;
    // On a handful of columns the tallest single samples of heavy-tailed noise pass every test of
    // height; a line is wider than a row.
    if (cols < kModelLeastColumns && !track_has_width(raw, rows, cols, track)) return TrackFeature::none;
    return TrackFeature::sinusoid;
}

bool track_is_feature(std::span<const double> freq, std::span<const double> s, std::size_t rows,
                      std::size_t cols, const WindowTrack& track, std::span<const double> model,
                      std::span<const double> raw) {
    return track_feature(freq, s, rows, cols, track, model, raw) != TrackFeature::none;
}

double loss_confidence(double loss) { return 1.0 - 1.0 / (1.0 + std::exp(-200.0 * (loss - 0.009))); }

std::vector<double> relative_steps(std::span<const double> track, double span) {
    std::vector<double> out(track.empty() ? 0 : track.size() - 1);
    for (std::size_t j = 1; j < track.size(); ++j) out[j - 1] = std::abs(track[j] - track[j - 1]) / span;
    return out;
}

double track_compress(std::span<const double> steps) {
    if (steps.empty()) throw std::domain_error("division by zero");
    long max_count = 0, current = 0;
    for (std::size_t i = 1; i < steps.size(); ++i) {
        if (steps[i] < 0.01 && steps[i - 1] < 0.01) {
            ++current;
            max_count = std::max(max_count, current);
        } else {
            current = 0;
        }
    }
    return static_cast<double>(max_count) / static_cast<double>(steps.size());
}

}  // namespace tessivar

namespace tessivar {

SineScores score_sine_models(std::span<const double> x, std::span<const double> y,
                             std::span<const double> coeffs, bool trimmed) {
    if (coeffs.size() % 4 != 0) throw std::invalid_argument("coeffs must hold 4 values per model");
    SineScores out;
    for (std::size_t i = 0; i < coeffs.size(); i += 4) {
        const std::vector<double> squared = sine_squared_residuals(x, y, coeffs.subspan(i, 4));
        if (trimmed) {
            const TrimmedError t = trimmed_mse(squared);
            out.errors.push_back(t.error);
            out.kept.push_back(python_float_list(t.kept));
        } else {
            out.errors.push_back(plain_mse(squared));
        }
    }
    return out;
}

}  // namespace tessivar

namespace tessivar {

namespace {

constexpr std::size_t kDipWindow = 5;

// 1 / (1 + exp(k (v - c))): rises through 0.5 at v = c.
double logistic(double v, double k, double c) { return 1.0 / (1.0 + std::exp(k * (v - c))); }

double window_slope(std::span<const double> x, std::span<const double> amp) {
    return std::abs(polyfit(x, amp, 1).coefficients[0]);
}

double window_range(std::span<const double> amp) { return amax(amp) - amin(amp); }

}  // namespace

std::vector<FluxDip> flux_dips(std::span<const double> x, std::span<const double> amp) {
    const std::size_t n = amp.size();
    const std::vector<double> dy = gradient(amp);
    const std::vector<double> d2y = gradient(dy);
    std::vector<double> negated(amp.begin(), amp.end());
    for (double& v : negated) v = -v;
    FindPeaksOptions options;
    options.prominence = Bounds{std_dev(negated) / 10.0, std::nullopt};
    const FindPeaksResult peaks = find_peaks(negated, options);

    std::vector<FluxDip> out;
    for (const Index peak : peaks.peaks) {
        const auto idx = static_cast<std::size_t>(peak);
        if (idx < kDipWindow || idx + kDipWindow >= n) continue;
        const std::size_t left = idx - kDipWindow;
        if (x.size() < idx + kDipWindow)
            throw std::invalid_argument("x and amp slices of a dip window differ in length");
        const double left_slope = window_slope(x.subspan(left, kDipWindow), amp.subspan(left, kDipWindow));
        const double right_slope = window_slope(x.subspan(idx, kDipWindow), amp.subspan(idx, kDipWindow));
        const double left_add = window_range(amp.subspan(left, kDipWindow));
        const double right_add = window_range(amp.subspan(idx, kDipWindow));
        FluxDip dip;
        dip.index = idx;
        dip.ratio = left_add / right_add;
        const double sharpness = std::abs(d2y[idx]) / std::pow(1.0 + dy[idx] * dy[idx], 1.5);
        dip.sharpness_norm = logistic(sharpness, -20.0, 0.05);
        dip.left_norm = logistic(left_slope, -1e8, 1.5e-8);
        dip.right_norm = logistic(right_slope, -1e8, 1.5e-8);
        dip.ratio_norm = logistic(dip.ratio, -10.0, 0.8);
        dip.confidence =
            0.2 * dip.sharpness_norm + 0.2 * dip.left_norm + 0.2 * dip.right_norm + 0.4 * dip.ratio_norm;
        out.push_back(dip);
    }
    return out;
}

}  // namespace tessivar
