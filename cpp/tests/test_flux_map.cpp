#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "tessivar/curve_fit.hpp"
#include "tessivar/flux_map.hpp"
#include "tessivar/levenberg_marquardt.hpp"

using namespace tessivar;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Sine final : public Residuals4 {
public:
    Sine(const std::vector<double>& x, const std::vector<double>& y) : x_(x), y_(y) {}
    void residuals(const Point& p, std::span<double> out) override {
        sine_curve(x_, p, out);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] -= y_[i];
    }

private:
    const std::vector<double>& x_;
    const std::vector<double>& y_;
};

struct Track {
    std::vector<double> x, y;
    Track(double A, double w, double phi, double c, double wobble) {
        for (int i = 0; i < 81; ++i) {
            x.push_back(-0.5 + i / 80.0);
            y.push_back(A * std::sin(w * x.back() + phi) + c + wobble * std::cos(37.0 * i));
        }
    }
};

}  // namespace

// The fixed-size minimiser takes the steps of the general one.
TEST(LevenbergMarquardt4, FollowsTheGeneralMinimiser) {
    const Track tracks[] = {{0.1, 6, 0.3, 4.5, 0.003}, {2e7, 3, 1, 6e9, 1e6}, {1, 9, -2, 0, 0.5}};
    for (const Track& t : tracks) {
        for (double w0 : {1.0, 3.0, 7.0, 100.0}) {
            const std::array<double, 4> p0{*std::max_element(t.y.begin(), t.y.end()), w0, 0.0, 323.0};
            LevenbergMarquardtOptions o;
            o.maxfev = 5000;
            Sine fixed(t.x, t.y);
            const OptimizeResult a = levenberg_marquardt4(fixed, p0, t.y.size(), o);
            const ResidualFn general = [&](std::span<const double> p, std::span<double> out) {
                sine_curve(t.x, p, out);
                for (std::size_t i = 0; i < out.size(); ++i) out[i] -= t.y[i];
            };
            const OptimizeResult b = levenberg_marquardt(general, p0, t.y.size(), o);
            // Rounding of the fixed-size factorisation may shift the path within the tolerances:
            // the same stop and the same sum of squares. A start at 100
            // radians per unit on a unit span meets rank-deficient steps, which rounding steers.
            EXPECT_EQ(a.status, b.status);
            if (w0 == 100.0) continue;
            EXPECT_NEAR(a.fun, b.fun, 1e-7 * b.fun);
        }
    }
    std::vector<double> x{0, 1, 2}, y{1, 2, 3};
    Sine few(x, y);
    EXPECT_THROW(levenberg_marquardt4(few, {1, 1, 0, 1}, 3), ParameterCountError);
}

TEST(FluxMap, SineStartsRefuseWhatCurveFitRefusesAndKeepTheirCoefficients) {
    const std::vector<double> prev{200, 1, 0, 256, 200, 2, 0, 256};
    const std::vector<double> starts{1, 2};
    const std::vector<double> x3{0, 1, 2}, y3{256, 300, 100};
    for (const auto& fit : fit_sine_starts(x3, y3, starts, prev)) EXPECT_FALSE(fit.ok);
    const Track t(0.1, 6, 0.3, 4.5, 0.0);
    std::vector<double> y = t.y;
    y[3] = kNaN;
    const auto refused = fit_sine_starts(t.x, y, starts, prev);
    EXPECT_FALSE(refused[1].ok);
    EXPECT_EQ(refused[1].coeffs[1], 2.0);
    const auto clean = fit_sine_starts(t.x, t.y, std::vector<double>{5.0}, std::vector<double>{200, 5, 0, 256});
    EXPECT_TRUE(clean[0].ok);
    EXPECT_NEAR(clean[0].coeffs[1], 6.0, 1e-6);
    const SineScores scores = score_sine_models(t.x, t.y, clean[0].coeffs, true);
    EXPECT_LT(scores.errors[0], 1e-20);
    EXPECT_EQ(scores.kept[0].front(), '[');
}

// The starts fitted side by side (and several point sets in one call, shown as 99 threads)
// give, start by start, the bits of the fits made one by one: noisy tracks (fits of unequal
// length, some failing) and a clean one.
TEST(FluxMap, SineStartsSideBySideAreTheSerialFits) {
    const std::vector<double> starts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100};
    std::vector<double> prev;
    for (double w : starts) prev.insert(prev.end(), {200, w, 0, 256});
    const Track tracks[] = {{0.1, 6, 0.3, 4.5, 0.0}, {2e7, 3, 1, 6e9, 1e7}, {1, 9, -2, 0, 3.0}};
    std::vector<std::span<const double>> xs, ys;
    for (const Track& t : tracks) {
        xs.emplace_back(t.x);
        ys.emplace_back(t.y);
    }
    const auto together = fit_sine_starts_many(xs, ys, starts, prev);
    for (std::size_t k = 0; k < std::size(tracks); ++k) {
        const Track& t = tracks[k];
        const auto serial = fit_sine_starts(t.x, t.y, starts, prev, 1);
        for (std::size_t threads : {0u, 3u, 16u, 99u}) {
            const auto side_by_side = threads == 99 ? together[k] : fit_sine_starts(t.x, t.y, starts, prev, threads);
            ASSERT_EQ(side_by_side.size(), serial.size());
            for (std::size_t i = 0; i < serial.size(); ++i) {
                EXPECT_EQ(side_by_side[i].ok, serial[i].ok) << "start " << i;
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(side_by_side[i].coeffs[k]),
                              std::bit_cast<std::uint64_t>(serial[i].coeffs[k]))
                        << "start " << i << " coefficient " << k;
            }
        }
    }
}

TEST(FluxMap, TrimmedErrorLeavesEveryLargestOut) {
    const TrimmedError t = trimmed_mse(std::vector<double>{1, 4, 4, 2, 3});
    EXPECT_EQ(t.kept, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(t.error, 2.0);
    EXPECT_TRUE(std::isnan(trimmed_mse(std::vector<double>{2, 2}).error));
    EXPECT_EQ(trimmed_mse(std::vector<double>{1, kNaN, 3}).kept.size(), 3u);
    EXPECT_THROW(trimmed_mse(std::vector<double>{}), std::invalid_argument);
    EXPECT_TRUE(std::isnan(plain_mse(std::vector<double>{})));
}

TEST(FluxMap, BandAndWindowTracks) {
    // 2 x 4 map; the band [1, 2] holds columns 1 and 2, both bounds inclusive.
    const std::vector<double> volt{0, 1, 2, 3};
    const std::vector<double> s{5, 3, 3, 0, 5, kNaN, 1, 0};
    EXPECT_EQ(band_track(volt, s, 2, 4, 1.0, 2.0), (std::vector<std::size_t>{1, 1}));
    EXPECT_THROW(band_track(volt, s, 2, 4, 1.2, 1.8), std::invalid_argument);
    // Every column needs its axis value: an axis longer than the rows is no axis of this map.
    EXPECT_THROW(band_track(std::vector<double>{0, 1, 2, 3, 4}, s, 2, 4, 1.0, 2.0), std::invalid_argument);
    // 3 x 2 map, window rows with 1 <= freq <= 3.
    const std::vector<double> freq{0, 1, 3};
    const std::vector<double> m{9, 9, 1, kNaN, 2, 4};
    const WindowTrack w = window_track(freq, m, 3, 2, 1.0, 3.0);
    EXPECT_EQ(w.rows, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(w.picks, (std::vector<std::size_t>{1, 0}));
    EXPECT_THROW(window_track(freq, m, 3, 2, 1.5, 2.5), std::invalid_argument);
}

TEST(FluxMap, WindowTrackIsTheArgmaxOfEveryColumn) {
    // Ties keep the first row, the first NaN wins and stays, larger values after it change nothing;
    // checked against numpy.argmax's rule column by column on a map of few distinct values.
    const std::size_t rows = 9, cols = 37;
    std::vector<double> freq(rows), m(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = static_cast<double>(i);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = (i * 7919 % 13 == 0) ? kNaN : static_cast<double>(i * 31 % 5);
    const WindowTrack w = window_track(freq, m, rows, cols, 2.0, 7.0);
    ASSERT_EQ(w.rows, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7}));
    for (std::size_t c = 0; c < cols; ++c) {
        std::size_t want = 0;
        for (std::size_t k = 0; k < w.rows.size(); ++k) {
            const double v = m[w.rows[k] * cols + c];
            if (std::isnan(v)) {
                want = k;
                break;
            }
            if (v > m[w.rows[want] * cols + c]) want = k;
        }
        EXPECT_EQ(w.picks[c], want) << "column " << c;
    }
}

namespace {

// A rows x cols map of deterministic noise in [0, 1) (robust sigma about 0.37).
std::vector<double> noise_map(std::size_t rows, std::size_t cols) {
    std::vector<double> m(rows * cols);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<double>((i * 7919) % 101) / 100.0;
    return m;
}

// The window of map rows [first, first + n) with every pick on window row k.
WindowTrack level_track(std::size_t first, std::size_t n, std::size_t cols, std::size_t k) {
    WindowTrack t{{}, std::vector<std::size_t>(cols, k)};
    for (std::size_t i = 0; i < n; ++i) t.rows.push_back(first + i);
    return t;
}

}  // namespace

TEST(FluxMap, TrackStandsOutOfItsColumnsNoise) {
    // 5 rows x 4 columns, every window row; column c holds {0, 1, -1, 0.5} and a larger value
    // at the pick: median 0.5, median absolute deviation 0.5.
    const auto map_with = [](double peak) {
        std::vector<double> m{0, 0, 0, 0, 1, 1, 1, 1, -1, -1, -1, -1, 0.5, 0.5, 0.5, 0.5};
        m.insert(m.begin() + 8, {peak, peak, peak, peak});
        return m;
    };
    WindowTrack t{{0, 1, 2, 3, 4}, {2, 2, 2, 2}};
    const double sigma = 1.4826 * 0.5;
    EXPECT_TRUE(track_stands_out(map_with(0.5 + kPickNoiseSigmas * sigma + 0.01), 5, 4, t));
    EXPECT_FALSE(track_stands_out(map_with(0.5 + kPickNoiseSigmas * sigma - 0.01), 5, 4, t));
    // Half of the picks suffice; fewer do not.
    std::vector<double> m = map_with(100);
    m[10] = m[11] = 0.2;
    EXPECT_TRUE(track_stands_out(m, 5, 4, t));
    m[9] = kNaN;
    EXPECT_FALSE(track_stands_out(m, 5, 4, t));
    // Two columns are too few to tell a track from anything; a flat column counts any rise.
    EXPECT_FALSE(track_stands_out(std::vector<double>{0, 0, 9, 9, 0, 0}, 3, 2, WindowTrack{{0, 1, 2}, {1, 1}}));
    EXPECT_TRUE(track_stands_out(std::vector<double>{0, 0, 0, 1, 1, 1, 0, 0, 0}, 3, 3, WindowTrack{{0, 1, 2}, {1, 1, 1}}));
    EXPECT_THROW(track_stands_out(m, 5, 4, WindowTrack{{0, 1, 2, 3, 4}, {2, 2}}), std::invalid_argument);
}

TEST(FluxMap, TrackIsAFeatureWhenItsPicksFollowASmoothPath) {
    // 40 window rows over 60 columns; tolerance max(2, 1.2) = 2 rows.
    const std::size_t rows = 40, cols = 60;
    std::vector<double> freq(rows);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = static_cast<double>(i);
    WindowTrack t;
    for (std::size_t i = 0; i < rows; ++i) t.rows.push_back(i);
    for (std::size_t c = 0; c < cols; ++c)
        t.picks.push_back(static_cast<std::size_t>(20.0 + 8.0 * std::sin(0.08 * static_cast<double>(c))));
    const std::vector<double> flat(rows * cols, 1.0);  // no pick stands out of its column
    // Picks a little above their columns' noise (about 2.7 robust sigmas), n columns.
    const auto lifted = [&](const WindowTrack& w, std::size_t n) {
        std::vector<double> m = noise_map(rows, n);
        for (std::size_t c = 0; c < n; ++c) m[w.picks[c] * n + c] += 1.0;
        return m;
    };
    // A sinusoid fit that no pick follows: the running-median path decides.
    const std::vector<double> off(cols, std::nan(""));
    EXPECT_EQ(track_path_share(freq, t), 1.0);
    EXPECT_TRUE(track_is_feature(freq, lifted(t, cols), rows, cols, t, off));
    // The same track on a falling axis: rows count in frequency order either way.
    std::vector<double> falling(freq.rbegin(), freq.rend());
    EXPECT_TRUE(track_is_feature(falling, lifted(t, cols), rows, cols, t, off));
    // Picks that do not rise at all follow no feature, however smooth their path.
    EXPECT_FALSE(track_is_feature(freq, flat, rows, cols, t, off));

    // A smoothed spike leaves a run of five equal picks far off a flat track: the running
    // median looks past it, and the track is still taken.
    WindowTrack spiked{t.rows, std::vector<std::size_t>(cols, 20)};
    for (std::size_t c = 30; c < 35; ++c) spiked.picks[c] = 1;
    // Judged are the 50 columns with at least five on either side.
    EXPECT_NEAR(track_path_share(freq, spiked), 45.0 / 50, 1e-12);
    EXPECT_TRUE(track_is_feature(freq, lifted(spiked, cols), rows, cols, spiked, off));
    // A run at an end, which would make its own shrunken median there, is not judged.
    WindowTrack end_run{t.rows, std::vector<std::size_t>(cols, 20)};
    for (std::size_t c = 0; c < 5; ++c) end_run.picks[c] = 1;
    EXPECT_EQ(track_path_share(freq, end_run), 1.0);

    // Picks scattered over the window follow no path, whatever their height.
    WindowTrack scattered = t;
    for (std::size_t c = 0; c < cols; ++c) scattered.picks[c] = (c * 17) % rows;
    EXPECT_LT(track_path_share(freq, scattered), 0.5);
    std::vector<double> tall = flat;
    for (std::size_t c = 0; c < cols; ++c) tall[scattered.picks[c] * cols + c] = 100.0;
    EXPECT_TRUE(track_stands_out(tall, rows, cols, scattered));
    EXPECT_FALSE(track_is_feature(freq, tall, rows, cols, scattered, off));

    // Between half and nine tenths of the picks on the path: the height test decides.
    WindowTrack half{t.rows, std::vector<std::size_t>(cols, 20)};
    for (std::size_t c = 2; c < cols; c += 4) half.picks[c] = 35;
    EXPECT_NEAR(track_path_share(freq, half), 37.0 / 50, 1e-12);
    std::vector<double> raised = flat;
    for (std::size_t c = 0; c < cols; ++c) raised[half.picks[c] * cols + c] = 100.0;
    EXPECT_FALSE(track_is_feature(freq, flat, rows, cols, half, off));
    EXPECT_TRUE(track_is_feature(freq, raised, rows, cols, half, off));

    // Nine of ten on the path are taken at once from kPathTakenColumns columns only: on fewer the
    // judged picks are too few, and the height test decides.
    const auto first = [&](std::size_t n) {
        return WindowTrack{t.rows, std::vector<std::size_t>(t.picks.begin(), t.picks.begin() + n)};
    };
    const std::vector<double> nan_model(kPathTakenColumns, std::nan(""));
    EXPECT_TRUE(track_is_feature(freq, lifted(first(kPathTakenColumns), kPathTakenColumns), rows, kPathTakenColumns,
                                 first(kPathTakenColumns), nan_model));
    EXPECT_FALSE(track_is_feature(freq, lifted(first(kPathLeastColumns), kPathLeastColumns), rows, kPathLeastColumns,
                                  first(kPathLeastColumns), std::span(nan_model).first(kPathLeastColumns)));

    // Fewer columns than kPathLeastColumns: the path is not judged, however smooth and tall.
    const std::size_t few = kPathLeastColumns - 1;
    const WindowTrack narrow{t.rows, std::vector<std::size_t>(t.picks.begin(), t.picks.begin() + few)};
    EXPECT_EQ(track_path_share(freq, narrow), 1.0);
    std::vector<double> narrow_tall(rows * few, 1.0);
    for (std::size_t c = 0; c < few; ++c) narrow_tall[narrow.picks[c] * few + c] = 100.0;
    EXPECT_TRUE(track_stands_out(narrow_tall, rows, few, narrow));
    EXPECT_FALSE(track_is_feature(freq, narrow_tall, rows, few, narrow, std::vector<double>(few, std::nan(""))));

    EXPECT_EQ(track_path_share(freq, WindowTrack{t.rows, {}}), 0.0);
    EXPECT_FALSE(track_is_feature(freq, std::vector<double>(rows * 2, 1.0), rows, 2, WindowTrack{t.rows, {3, 3}},
                                  std::vector<double>{3, 3}));
    EXPECT_THROW(track_is_feature(freq, flat, rows, cols, WindowTrack{t.rows, {1, 2}}, off), std::invalid_argument);
}

TEST(FluxMap, TrackIsAFeatureWhenItsPicksFollowItsOwnSinusoid) {
    // A steep coarse track: 11 columns over two periods, 30 rows of swing in a 100-row window
    // (tolerance 3 rows). Its picks leave their running median, they follow its sinusoid.
    const std::size_t rows = 100, cols = 11;
    std::vector<double> freq(rows);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = 4e9 + 1e6 * static_cast<double>(i);
    WindowTrack t;
    for (std::size_t i = 0; i < rows; ++i) t.rows.push_back(i);
    std::vector<double> model(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        const double row = 50.0 + 30.0 * std::sin(4.0 * M_PI * static_cast<double>(c) / 10.0 + 0.3);
        t.picks.push_back(static_cast<std::size_t>(std::lround(row)));
        model[c] = 4e9 + 1e6 * row;
    }
    // Below kPathLeastColumns the picks must also rise kModelPickSigmas above their columns.
    std::vector<double> noisy(rows * cols);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<double>((i * 7919) % 101) / 100.0;
    std::vector<double> raised = noisy, low = noisy;
    for (std::size_t c = 0; c < cols; ++c) {
        raised[t.picks[c] * cols + c] = 2.5;  // about 5.3 robust sigmas over the column
        low[t.picks[c] * cols + c] = 1.5;     // about 2.7
    }
    EXPECT_EQ(track_model_share(freq, t, model), 1.0);
    EXPECT_TRUE(track_is_feature(freq, raised, rows, cols, t, model));
    EXPECT_FALSE(track_is_feature(freq, low, rows, cols, t, model));
    EXPECT_FALSE(track_stands_out(raised, rows, cols, t));  // under the path rule's 6 sigmas
    // The same on a falling axis: rows count in frequency order.
    const std::vector<double> falling(freq.rbegin(), freq.rend());
    std::vector<std::size_t> mirrored;
    for (const std::size_t p : t.picks) mirrored.push_back(rows - 1 - p);
    EXPECT_EQ(track_model_share(falling, WindowTrack{t.rows, mirrored}, model), 1.0);

    // Two of eleven picks off by more than the tolerance: 9/11 >= 0.8 is still taken; a third,
    // or a model off by 4 rows (4 MHz), is not.
    WindowTrack two_off = t;
    two_off.picks[2] += 4;
    two_off.picks[7] -= 4;
    EXPECT_NEAR(track_model_share(freq, two_off, model), 9.0 / 11, 1e-12);
    WindowTrack three_off = two_off;
    three_off.picks[5] += 4;
    EXPECT_NEAR(track_model_share(freq, three_off, model), 8.0 / 11, 1e-12);
    std::vector<double> shifted = model;
    for (double& m : shifted) m += 4e6;
    EXPECT_EQ(track_model_share(freq, t, shifted), 0.0);

    // Uneven rows: the model is placed between two rows in proportion, and beyond the window at
    // its end rows' spacing, so a model far above the window is followed by no pick on its edge.
    const std::vector<double> uneven{0, 1, 2, 10, 20};
    const WindowTrack three{{0, 1, 2, 3, 4}, {3, 4, 0}};
    EXPECT_EQ(track_model_share(uneven, three, std::vector<double>{13, 35, -1.5}), 1.0);
    EXPECT_EQ(track_model_share(uneven, three, std::vector<double>{0.5, 45, -2.5}), 0.0);
    EXPECT_EQ(track_model_share(uneven, WindowTrack{three.rows, {}}, std::vector<double>{}), 0.0);
}

TEST(FluxMap, TrackRisesAgainstItsColumnsBackgroundAwayFromIt) {
    // A Lorentzian line of 5 rows half-width and height 6 (about 16 robust sigmas) on row 20 of
    // 41: within a window of 27 rows its wings raise the window's median and spread, so its
    // picks stand 4 sigmas above those of the window's rows in fewer than half of the columns,
    // and well above the column's rows farther than track_neighbourhood (5) from them.
    const std::size_t rows = 41, cols = 11;
    std::vector<double> broad = noise_map(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double d = (static_cast<double>(r) - 20.0) / 5.0;
            broad[r * cols + c] += 6.0 / (1.0 + d * d) + (r == 20 ? 0.5 : 0.0);
        }
    const WindowTrack t = level_track(7, 27, cols, 13);
    EXPECT_EQ(track_neighbourhood(rows), 5u);
    EXPECT_FALSE(track_stands_out(broad, rows, cols, t, kModelPickSigmas));
    EXPECT_TRUE(track_rises(broad, broad, rows, cols, t, kModelPickSigmas));
    EXPECT_FALSE(track_rises(broad, broad, rows, cols, t, 40.0));

    // Tall picks on every other column: they stand out in half of the columns, but the median
    // along three adjacent picks is the noise but at the two ends (two tall of three).
    std::vector<double> spikes = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; c += 2) spikes[20 * cols + c] = 50.0;
    EXPECT_TRUE(track_stands_out(spikes, rows, cols, t, kModelPickSigmas));
    EXPECT_FALSE(track_rises(spikes, spikes, rows, cols, t, kModelPickSigmas));

    // A smoothed map's picks are confirmed on the map before smoothing: a line under them is at
    // least half as high as their rise, a blob spread from an outlier is not.
    std::vector<double> smoothed = noise_map(rows, cols), line = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) {
        smoothed[20 * cols + c] = 10.0;
        line[20 * cols + c] = 6.0;
    }
    EXPECT_TRUE(track_rises(smoothed, line, rows, cols, t, kPickNoiseSigmas));
    EXPECT_FALSE(track_rises(smoothed, noise_map(rows, cols), rows, cols, t, kPickNoiseSigmas));
    line[20 * cols + 5] = 3.0;  // 3 - 0.5 < (10 - 0.5) / 2, outvoted by its neighbours
    EXPECT_TRUE(track_rises(smoothed, line, rows, cols, t, kPickNoiseSigmas));
    for (std::size_t c = 0; c < cols; c += 2) line[20 * cols + c] = 3.0;  // confirmed in 2, 8 alone
    EXPECT_FALSE(track_rises(smoothed, line, rows, cols, t, kPickNoiseSigmas));

    // Fewer than three columns are never a feature; a non-finite pick never rises.
    EXPECT_FALSE(track_rises(std::vector<double>{0, 9, 0, 0}, std::vector<double>{0, 9, 0, 0}, 2, 2,
                             WindowTrack{{0, 1}, {0, 0}}, 0.0));
    std::vector<double> holes = smoothed;
    for (std::size_t c = 0; c < cols; c += 2) holes[20 * cols + c] = kNaN;
    EXPECT_FALSE(track_rises(holes, holes, rows, cols, t, kPickNoiseSigmas));
    EXPECT_THROW(track_rises(smoothed, std::vector<double>(5), rows, cols, t, 0.0), std::invalid_argument);
}

TEST(FluxMap, TrackHuggingItsBorderWithTheLineBeyondIt) {
    // A line on map row 9, just below a window of rows 10..30 (tolerance 2 rows): its wing
    // makes the window's first row the pick of most columns, the second row of some.
    const std::size_t rows = 41, cols = 15;
    std::vector<double> below = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) {
        below[9 * cols + c] += 6.0;
        below[10 * cols + c] += 2.0;
        below[11 * cols + c] += 0.6;
    }
    WindowTrack t = level_track(10, 21, cols, 0);
    for (std::size_t c = 0; c < cols; c += 4) t.picks[c] = 1;
    EXPECT_TRUE(track_hugs_edge(below, rows, cols, t));
    // The line inside the window, on its first rows: nothing larger lies beyond the border.
    std::vector<double> inside = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) inside[(10 + t.picks[c]) * cols + c] += 6.0;
    EXPECT_FALSE(track_hugs_edge(inside, rows, cols, t));
    // The same on the window's last rows, with the line above it.
    std::vector<double> above = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) above[31 * cols + c] += 6.0;
    const WindowTrack top = level_track(10, 21, cols, 20);
    EXPECT_TRUE(track_hugs_edge(above, rows, cols, top));
    // A window that starts at the map's first row has no border beyond which the map goes on;
    // nor has a window of rows that do not follow each other.
    EXPECT_FALSE(track_hugs_edge(below, rows, cols, level_track(0, 21, cols, 0)));
    WindowTrack gaps = t;
    gaps.rows[5] += 100;
    EXPECT_FALSE(track_hugs_edge(below, rows, cols, gaps));
    // Picks hugging the border in fewer than half of the columns are not refused.
    WindowTrack some = level_track(10, 21, cols, 12);
    for (std::size_t c = 0; c < 7; ++c) some.picks[c] = 0;
    EXPECT_FALSE(track_hugs_edge(below, rows, cols, some));
    some.picks[7] = 0;
    EXPECT_TRUE(track_hugs_edge(below, rows, cols, some));
}

TEST(FluxMap, LevelTrackIsTakenWhenItsSinusoidFails) {
    // 11 columns, 41 rows (tolerance 2): a level line on row 20, its picks one row up or down.
    const std::size_t rows = 41, cols = 11;
    std::vector<double> freq(rows);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = 4e9 + 1e7 * static_cast<double>(i);
    WindowTrack t = level_track(0, rows, cols, 20);
    t.picks[3] = 21;
    t.picks[8] = 19;
    std::vector<double> s = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) s[t.picks[c] * cols + c] += 5.0;
    const std::vector<double> failed(cols, kNaN);  // the fit kept no coefficients
    EXPECT_EQ(track_level_share(freq, t), 1.0);
    EXPECT_EQ(track_model_share(freq, t, failed), 0.0);
    EXPECT_TRUE(track_is_feature(freq, s, rows, cols, t, failed));
    EXPECT_EQ(track_feature(freq, s, rows, cols, t, failed), TrackFeature::level);
    // The same on a falling axis.
    const std::vector<double> falling(freq.rbegin(), freq.rend());
    EXPECT_EQ(track_level_share(falling, t), 1.0);

    // Three picks of eleven off the level: 8/11 < 0.8 is not taken.
    WindowTrack off = t;
    for (const std::size_t c : {1, 5, 9}) off.picks[c] = 30;
    EXPECT_NEAR(track_level_share(freq, off), 8.0 / 11, 1e-12);
    std::vector<double> s_off = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) s_off[off.picks[c] * cols + c] += 5.0;
    EXPECT_FALSE(track_is_feature(freq, s_off, rows, cols, off, failed));
    // The level is no rule from kPathLeastColumns columns on, where the path is judged.
    EXPECT_EQ(track_level_share(freq, WindowTrack{t.rows, {}}), 0.0);
}

TEST(FluxMap, LevelTrackAnswersItsLineNotASinusoidBentThroughItsOutliers) {
    // 11 columns, 41 rows (tolerance 2): a level line on row 20 but for two outliers on rows 5
    // and 35, and a sinusoid bent through them that keeps to those two picks alone.
    const std::size_t rows = 41, cols = 11;
    std::vector<double> freq(rows);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = 4e9 + 1e7 * static_cast<double>(i);
    WindowTrack t = level_track(0, rows, cols, 20);
    t.picks[2] = 5;
    t.picks[8] = 35;
    std::vector<double> bent(cols);
    for (std::size_t c = 0; c < cols; ++c)
        bent[c] = freq[20] + 1.5e8 * std::sin(M_PI * (static_cast<double>(c) - 2.0) / 6.0);
    bent[2] = freq[5];
    bent[8] = freq[35];
    std::vector<double> s = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) s[t.picks[c] * cols + c] += 5.0;
    EXPECT_NEAR(track_level_share(freq, t), 9.0 / 11, 1e-12);
    EXPECT_LT(track_model_share(freq, t, bent), kModelShareTaken);
    EXPECT_EQ(track_feature(freq, s, rows, cols, t, bent), TrackFeature::level);
    EXPECT_TRUE(track_is_feature(freq, s, rows, cols, t, bent));
    // A sinusoid that keeps to its picks is answered as such.
    std::vector<double> flat(cols, freq[20]);
    EXPECT_EQ(track_feature(freq, s, rows, cols, t, flat), TrackFeature::sinusoid);
    // Picks that do not rise make no line either.
    EXPECT_EQ(track_feature(freq, noise_map(rows, cols), rows, cols, t, bent), TrackFeature::none);
    // From kPathLeastColumns columns the level is no rule.
    const std::size_t wide = kPathLeastColumns;
    const WindowTrack wide_track = level_track(0, rows, wide, 20);
    std::vector<double> wide_map = noise_map(rows, wide);
    for (std::size_t c = 0; c < wide; ++c) wide_map[20 * wide + c] += 5.0;
    EXPECT_EQ(track_feature(freq, wide_map, rows, wide, wide_track, std::vector<double>(wide, freq[20])),
              TrackFeature::sinusoid);
}

TEST(FluxMap, PicksThatRiseButDoNotStandOutOfTheirWindowRowsAreRough) {
    // 80 map rows, the window on rows 0-39 full of noise in [0, 1), rows 40-79 flat at 0: away
    // from the picks most of a column's background is flat, so a pick of 2 rises far above it,
    // but only about 4 robust sigmas above the window rows it was picked from.
    const std::size_t rows = 80, window = 40;
    std::vector<double> freq(rows);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = static_cast<double>(i);
    const auto map_of = [&](const WindowTrack& t, std::size_t cols, double height) {
        std::vector<double> m(rows * cols, 0.0);
        const std::vector<double> noise = noise_map(window, cols);
        std::copy(noise.begin(), noise.end(), m.begin());
        for (std::size_t c = 0; c < cols; ++c) m[t.picks[c] * cols + c] = height;
        return m;
    };
    // A rough path: a level on window row 20 with every `step`-th pick off on row 32.
    const auto rough = [&](std::size_t cols, std::size_t step) {
        WindowTrack t = level_track(0, window, cols, 20);
        for (std::size_t c = 2; c < cols; c += step) t.picks[c] = 32;
        return t;
    };
    const std::size_t cols = 31;
    const std::vector<double> none(cols, kNaN);
    // 18 of the 21 judged picks on the path.
    const WindowTrack t = rough(cols, 6);
    const std::vector<double> m = map_of(t, cols, 2.0), raw = m;
    EXPECT_NEAR(track_path_share(freq, t), 18.0 / 21, 1e-12);
    EXPECT_TRUE(track_rises(m, m, rows, cols, t, kPickNoiseSigmas));
    EXPECT_FALSE(track_stands_out(m, rows, cols, t));
    // Before smoothing the window is refused; judged on a smoothed map (here the same values
    // held apart from the unsmoothed one) the rise alone decides.
    EXPECT_EQ(track_feature(freq, m, rows, cols, t, none), TrackFeature::none);
    EXPECT_EQ(track_feature(freq, m, rows, cols, t, none, raw), TrackFeature::sinusoid);
    // A pick that stands out of its window rows too is taken at once.
    const std::vector<double> tall = map_of(t, cols, 100.0);
    EXPECT_TRUE(track_stands_out(tall, rows, cols, t));
    EXPECT_EQ(track_feature(freq, tall, rows, cols, t, none), TrackFeature::sinusoid);
    // 16 of 21, as scattered as smoothed noise may be: the window rows decide in either pass.
    const WindowTrack scattered = rough(cols, 4);
    const std::vector<double> sm = map_of(scattered, cols, 2.0), sraw = sm;
    EXPECT_NEAR(track_path_share(freq, scattered), 16.0 / 21, 1e-12);
    EXPECT_TRUE(track_rises(sm, sraw, rows, cols, scattered, kPickNoiseSigmas));
    EXPECT_EQ(track_feature(freq, sm, rows, cols, scattered, none, sraw), TrackFeature::none);
    const std::vector<double> stall = map_of(scattered, cols, 100.0), straw = stall;
    EXPECT_EQ(track_feature(freq, stall, rows, cols, scattered, none, straw), TrackFeature::sinusoid);

    // From kModelLeastColumns to kPathLeastColumns columns, picks on their own sinusoid (here a
    // level one) or on their level that rise kModelPickSigmas above the background away from
    // them but not above their window rows: rough before smoothing, taken on a smoothed map.
    const std::size_t some = 11;
    const WindowTrack level = level_track(0, window, some, 20);
    const std::vector<double> on_level(some, freq[20]), failed(some, kNaN);
    const std::vector<double> low = map_of(level, some, 1.8), low_raw = low;
    EXPECT_TRUE(track_rises(low, low, rows, some, level, kModelPickSigmas));
    EXPECT_FALSE(track_stands_out(low, rows, some, level, kModelPickSigmas));
    EXPECT_EQ(track_feature(freq, low, rows, some, level, on_level), TrackFeature::rough_sinusoid);
    EXPECT_EQ(track_feature(freq, low, rows, some, level, failed), TrackFeature::rough_level);
    EXPECT_TRUE(track_is_feature(freq, low, rows, some, level, on_level));
    EXPECT_EQ(track_feature(freq, low, rows, some, level, on_level, low_raw), TrackFeature::sinusoid);
    EXPECT_EQ(track_feature(freq, low, rows, some, level, failed, low_raw), TrackFeature::level);
    const std::vector<double> high = map_of(level, some, 100.0);
    EXPECT_EQ(track_feature(freq, high, rows, some, level, on_level), TrackFeature::sinusoid);
    EXPECT_EQ(track_feature(freq, high, rows, some, level, failed), TrackFeature::level);

    // Below kModelLeastColumns columns in either pass.
    const std::size_t few = kModelLeastColumns - 1;
    const WindowTrack small = level_track(0, window, few, 20);
    const std::vector<double> small_map = map_of(small, few, 2.0), small_raw = small_map;
    const std::vector<double> small_none(few, kNaN);
    EXPECT_TRUE(track_rises(small_map, small_map, rows, few, small, kPickNoiseSigmas));
    EXPECT_EQ(track_feature(freq, small_map, rows, few, small, small_none), TrackFeature::none);
    EXPECT_EQ(track_feature(freq, small_map, rows, few, small, small_none, small_raw), TrackFeature::none);
    // Standing out of its window rows, a pick must also have the width of a line: single tall
    // samples do not, picks whose rows beside them rise too do.
    std::vector<double> small_tall = map_of(small, few, 100.0);
    for (std::size_t c = 0; c < few; ++c) small_tall[19 * few + c] = small_tall[21 * few + c] = 0.0;
    EXPECT_EQ(track_feature(freq, small_tall, rows, few, small, small_none), TrackFeature::none);
    for (std::size_t c = 0; c < few; ++c) small_tall[19 * few + c] = small_tall[21 * few + c] = 50.0;
    EXPECT_EQ(track_feature(freq, small_tall, rows, few, small, small_none), TrackFeature::sinusoid);
}

TEST(FluxMap, TinyTracksNeedTheWidthOfALine) {
    // 41 rows of noise in [0, 1) (median 0.5, robust sigma about 0.37) with tall picks on row 20
    // of 5 columns, and one spike of 100 in the background of the first column: heavy-tailed
    // noise, in which the rows beside a pick must both rise kShoulderSigmas above the column's
    // background away from it in half of the columns.
    const std::size_t rows = 41, cols = 5;
    std::vector<double> freq(rows);
    for (std::size_t i = 0; i < rows; ++i) freq[i] = static_cast<double>(i);
    const WindowTrack t = level_track(0, rows, cols, 20);
    std::vector<double> light = noise_map(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) light[20 * cols + c] = 50.0;
    std::vector<double> m = light;
    m[5 * cols] = 100.0;
    // The rows beside the picks of the first `upto` columns set to (before, after), the others' to 0.
    const auto shoulders = [&](std::vector<double> s, std::size_t upto, double before, double after) {
        for (std::size_t c = 0; c < cols; ++c) {
            s[19 * cols + c] = c < upto ? before : 0.0;
            s[21 * cols + c] = c < upto ? after : 0.0;
        }
        return s;
    };
    EXPECT_FALSE(track_has_width(shoulders(m, 0, 0.0, 0.0), rows, cols, t));
    EXPECT_TRUE(track_has_width(shoulders(m, 3, 1.2, 1.2), rows, cols, t));   // 3 of 5 columns
    EXPECT_FALSE(track_has_width(shoulders(m, 2, 1.2, 1.2), rows, cols, t));  // 2 of 5
    EXPECT_FALSE(track_has_width(shoulders(m, 5, 1.2, 0.0), rows, cols, t));  // one side only
    EXPECT_FALSE(track_has_width(shoulders(m, 5, 1.2, kNaN), rows, cols, t));
    EXPECT_FALSE(track_has_width(shoulders(m, 5, 0.4, 0.4), rows, cols, t));  // under one sigma
    // A pick on the map's first row has one row beside it.
    std::vector<double> edge = noise_map(rows, cols);
    edge[30 * cols] = 100.0;
    for (std::size_t c = 0; c < cols; ++c) {
        edge[c] = 50.0;
        edge[cols + c] = 2.0;
    }
    EXPECT_TRUE(track_has_width(edge, rows, cols, level_track(0, rows, cols, 0)));
    // Without a spike in the background, a line narrower than a row: its pick and taller
    // neighbour together rise kLoneLineSigmas in every column.
    const auto pair = [&](double pick, double after) {
        std::vector<double> s = shoulders(light, 0, 0.0, 0.0);
        for (std::size_t c = 0; c < cols; ++c) {
            s[20 * cols + c] = pick;
            s[21 * cols + c] = after;
        }
        return s;
    };
    EXPECT_TRUE(track_has_width(pair(50.0, 0.0), rows, cols, t));  // on a row
    EXPECT_TRUE(track_has_width(pair(1.6, 1.6), rows, cols, t));   // between two rows: 3 sigmas each
    EXPECT_FALSE(track_has_width(pair(1.6, 0.0), rows, cols, t));  // a row of them alone
    std::vector<double> gap = pair(50.0, 0.0);
    gap[20 * cols + 4] = 0.9;  // a column without the line: on five columns one may miss it
    EXPECT_TRUE(track_has_width(gap, rows, cols, t));
    gap[20 * cols + 3] = 0.9;  // two may not
    EXPECT_FALSE(track_has_width(gap, rows, cols, t));
    // About 7 sigmas: enough on five columns and on three, which answer a line at most, not on
    // four, where a sinusoid passes through any four picks; 11 there. Four columns may not miss
    // the line in one.
    EXPECT_TRUE(track_has_width(pair(3.1, 0.0), rows, cols, t));
    const std::size_t four = 4;
    std::vector<double> on_four = noise_map(rows, four);
    for (std::size_t c = 0; c < four; ++c) on_four[20 * four + c] = 3.1;
    EXPECT_FALSE(track_has_width(on_four, rows, four, level_track(0, rows, four, 20)));
    for (std::size_t c = 0; c < four; ++c) on_four[20 * four + c] = 4.6;
    EXPECT_TRUE(track_has_width(on_four, rows, four, level_track(0, rows, four, 20)));
    on_four[20 * four + 3] = 0.9;
    EXPECT_FALSE(track_has_width(on_four, rows, four, level_track(0, rows, four, 20)));
    const std::size_t three = 3;
    std::vector<double> on_three = noise_map(rows, three);
    for (std::size_t c = 0; c < three; ++c) on_three[20 * three + c] = 3.1;
    EXPECT_TRUE(track_has_width(on_three, rows, three, level_track(0, rows, three, 20)));
    // A spike elsewhere on the map raises the bar: an 11-sigma line clears a 5.4-sigma spike by
    // the margin, a 9.5-sigma one only on three columns.
    for (const auto& [spike, five_cols, three_cols] :
         {std::tuple{2.5, true, true}, std::tuple{4.0, false, true}, std::tuple{5.0, false, false}}) {
        std::vector<double> spiked = pair(4.6, 0.0);
        spiked[5 * cols] = spike;
        EXPECT_EQ(track_has_width(spiked, rows, cols, t), five_cols) << spike;
        for (std::size_t c = 0; c < three; ++c) on_three[20 * three + c] = 4.6;
        on_three[5 * three] = spike;
        EXPECT_EQ(track_has_width(on_three, rows, three, level_track(0, rows, three, 20)), three_cols) << spike;
    }
    // On a smoothed map the width is judged on the map before smoothing.
    const std::vector<double> model(cols, freq[20]), wide = shoulders(m, 5, 30.0, 30.0), spikes = shoulders(m, 0, 0, 0);
    EXPECT_EQ(track_feature(freq, wide, rows, cols, t, model), TrackFeature::sinusoid);
    EXPECT_EQ(track_feature(freq, spikes, rows, cols, t, model), TrackFeature::none);
    EXPECT_EQ(track_feature(freq, wide, rows, cols, t, model, spikes), TrackFeature::none);
    EXPECT_EQ(track_feature(freq, spikes, rows, cols, t, model, wide), TrackFeature::sinusoid);
    EXPECT_THROW(track_has_width(m, rows, cols, WindowTrack{{0, 1}, {2, 0, 0, 0, 0}}), std::invalid_argument);
}

TEST(FluxMap, CompressAndConfidence) {
    EXPECT_DOUBLE_EQ(track_compress(relative_steps(std::vector<double>{0, 0.001, 0.002, 0.003}, 1.0)), 2.0 / 3);
    EXPECT_EQ(track_compress(std::vector<double>{0.001, 0.5, 0.001, 0.5}), 0.0);
    EXPECT_THROW(track_compress(std::vector<double>{}), std::domain_error);
    EXPECT_EQ(loss_confidence(0.009), 0.5);
    EXPECT_EQ(loss_confidence(1e10), 0.0);
}
