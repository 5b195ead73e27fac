// Flux-map classification: the sinusoid fits of the flux curve models from several start
// frequencies, their error measures, the resonance tracks of the map's bands and windows, the
// flux-task dip scores and the spectroscopy-map confidence and compress measures.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tessivar {

// One start frequency's fit of A*sin(w*x + phi) + offset.
struct SineStartFit {
    bool ok = false;                 // false: the fit raised (too few points, non-finite data, no convergence)
    std::array<double, 4> coeffs{};  // the fitted [A, w, phi, offset]; the previous ones when !ok
};

// Fits the sinusoid to (x, y) once per start frequency, as curve_fit(method="lm", maxfev=5000)
// from [max y, w0, 0, 323]. previous holds 4 coefficients per start frequency: what a failed fit
// keeps. An empty y fails every fit. The fits run side by side on up to `threads` threads
// (parallel_for's rule: 0 as many as are free, 1 the calling thread only); the result does not
// depend on it.
std::vector<SineStartFit> fit_sine_starts(std::span<const double> x, std::span<const double> y,
                                          std::span<const double> start_freqs,
                                          std::span<const double> previous, std::size_t threads = 0);

// fit_sine_starts of several point sets (xs[k], ys[k]) at once, all their fits side by side:
// element k is fit_sine_starts(xs[k], ys[k], start_freqs, previous).
std::vector<std::vector<SineStartFit>> fit_sine_starts_many(std::span<const std::span<const double>> xs,
                                                            std::span<const std::span<const double>> ys,
                                                            std::span<const double> start_freqs,
                                                            std::span<const double> previous,
                                                            std::size_t threads = 0);

// The errors of sinusoid models on one point set, coeffs holding 4 per model: the trimmed error
// of the flux maps (with the squared residuals it averages, as printed) or the plain mean squared
// error.
struct SineScores {
    std::vector<double> errors;
    std::vector<std::string> kept;  // trimmed only: python_float_list of the averaged residuals
};
SineScores score_sine_models(std::span<const double> x, std::span<const double> y,
                             std::span<const double> coeffs, bool trimmed);

// (y - (A*sin(w*x + phi) + offset))^2 per point, coeffs = [A, w, phi, offset].
std::vector<double> sine_squared_residuals(std::span<const double> x, std::span<const double> y,
                                           std::span<const double> coeffs);

// The flux models' trimmed error: every squared residual equal to the largest is left out and
// the rest averaged (0/0 = NaN when none is left). The largest is taken as numpy.max takes it, so
// a NaN leaves every value in. Throws std::invalid_argument for an empty row, as numpy.max.
struct TrimmedError {
    std::vector<double> kept;
    double error = 0.0;
};
TrimmedError trimmed_mse(std::span<const double> squared);

// The text Python prints for a list of floats: "[" + repr of each value joined by ", " + "]",
// repr being the shortest decimal that reads back as the same double (0.0001, 1e-05, 1e+16, nan).
std::string python_float_list(std::span<const double> values);

// Sum over count with numpy's pairwise sum (NaN for an empty row).
double plain_mse(std::span<const double> squared);

// Resonance track of one band of a flux map s (rows x cols, row-major): for every row, the column
// c with lo <= volt[c] <= hi holding the row's smallest value (the first on ties, the first NaN
// as numpy.argmin). Throws std::invalid_argument when the band holds no column.
std::vector<std::size_t> band_track(std::span<const double> volt, std::span<const double> s,
                                    std::size_t rows, std::size_t cols, double lo, double hi);

// Track of one frequency window of a spectroscopy map s (rows x cols, row-major): the rows i with
// lo <= freq[i] <= hi, and for every column the row among them holding the column's largest value
// (numpy.argmax over the selection). Returns row indices into s. Throws std::invalid_argument when
// the window holds no row.
struct WindowTrack {
    std::vector<std::size_t> rows;   // the selected rows, in order
    std::vector<std::size_t> picks;  // per column: the index into `rows` of the largest value
};
WindowTrack window_track(std::span<const double> freq, std::span<const double> s, std::size_t rows,
                         std::size_t cols, double lo, double hi);

// Robust standard deviations (1.4826 x MAD) by which a pick must rise above its column's median
// to stand out of that column's noise. The largest of up to a thousand samples of Gaussian,
// half-normal or Rayleigh noise seldom reaches it.
inline constexpr double kPickNoiseSigmas = 6.0;

// Whether a window track follows a feature rather than the noise: it has at least three picks
// and at least half of them stand out of their column's noise over the window rows (a pick rises
// more than `sigmas` robust standard deviations above the column's median; a column without
// spread counts any pick above its median). A window of more than 256 rows is read on at most
// 256 of them, spread evenly: the median and spread of a few hundred noise values are as good a
// yardstick as those of thousands. Non-finite values are no noise samples and a non-finite pick
// never stands out.
bool track_stands_out(std::span<const double> s, std::size_t rows, std::size_t cols, const WindowTrack& track,
                      double sigmas = kPickNoiseSigmas);

// Columns of the running median a pick is compared with, centred on it (near the ends as many
// on either side as there are): wide enough that the short run of equal picks a smoothed noise
// spike leaves cannot make its own median.
inline constexpr std::size_t kTrackMedianSpan = 21;

// Rows a pick may lie off the course it is judged against: max(2, 3 % of the window's rows).
double track_tolerance(std::size_t window_rows);

// Share of the columns whose pick lies within track_tolerance of the running median of the
// picks over kTrackMedianSpan columns. Judged are the columns with at least five columns on
// either side (the middle ones of a narrower track): nearer an end the window is too short to
// outvote a run of equal picks. Picks are counted in rows of the window in frequency order, so
// the axis may run either way. The maxima of raw noise scatter over the whole window whatever
// the noise's distribution, while smoothed noise leaves runs of equal picks that fill the share
// of a few judged picks (kPathLeastColumns, kPathTakenColumns). A resonance's picks follow a
// smooth path, but a running median follows it only where it moves less than the tolerance over
// half the median's span: steep or coarsely sampled tracks fall short (track_model_share). Zero
// for an empty track.
double track_path_share(std::span<const double> freq, const WindowTrack& track);

// Share of the columns whose pick lies within track_tolerance of `model`, the frequency per
// column of the sinusoid fitted to the track, counted in rows of the window in frequency order
// (between two rows in proportion, beyond the window at its end rows' spacing). A non-finite
// model value is followed by no pick. Zero for an empty track.
double track_model_share(std::span<const double> freq, const WindowTrack& track, std::span<const double> model);

// Share of its picks a track keeps on its own fitted sinusoid to be taken as a feature.
inline constexpr double kModelShareTaken = 0.8;

// Columns from which that share tells a track from noise: a sinusoid's four coefficients follow
// half as many picks whatever they are.
inline constexpr std::size_t kModelLeastColumns = 8;

// Robust standard deviations by which half of the picks of a map of fewer than kPathLeastColumns
// columns must rise to be taken on their sinusoid: on so few columns the picks of smoothed noise
// can fill a sinusoid's share, but their median height stays near 2 (at most 3.1 in quick scans
// of 41 rows), while a track's is 4.7 and more from an SNR of 6.
inline constexpr double kModelPickSigmas = 4.0;

// Bias columns from which the running-median path is judged: below, its few judged picks are
// filled by the runs of equal picks of smoothed noise, and heavy-tailed noise passes the height
// test in half of the columns.
inline constexpr std::size_t kPathLeastColumns = 25;

// Bias columns from which a path followed in nine of ten judged picks is taken without the
// height test: 31 judged picks, which the runs of smoothed noise over a window of a few dozen
// rows do not fill (21 did in about one map of 300).
inline constexpr std::size_t kPathTakenColumns = 41;

// Rows of a column on either side of its pick left out of the column's background: a broad
// line's wings raise the median and spread of the rows near its peak. max(3, map rows / 8).
std::size_t track_neighbourhood(std::size_t map_rows);

// Share of a run-confirmed rise a pick's smoothed height must find on the unsmoothed map: a
// smoothed outlier is far taller than the map under it, a smoothed line is not.
inline constexpr double kRunShareOfRise = 0.5;

// Robust standard deviations by which the unsmoothed map must rise along a track's picks.
inline constexpr double kRunSigmas = 1.0;

// Whether a window track rises out of its columns' background: at least half of its columns
// (and three or more) hold a pick that
// - rises more than `sigmas` robust standard deviations (1.4826 x MAD) above the median of its
//   column of `s` over the map rows farther than track_neighbourhood from it (all rows when
//   fewer than three are), so that a broad line's wings cannot raise the yardstick; a column
//   without spread counts any pick above its median. On a map of more than 256 rows the
//   background is sampled on at most 256 rows spread evenly over the column; and
// - is confirmed on `raw`, the map before any smoothing (s itself in a first pass): the median
//   of raw at the picks of three adjacent columns (the column and its neighbours, at the ends
//   the nearest three) rises above raw's background (its median over the same rows) by more
//   than kRunSigmas of raw's robust standard deviation and kRunShareOfRise of the pick's own
//   rise in s. An isolated outlier is one value among three, and the blob it leaves on a
//   smoothed map stands far above the unsmoothed values under it.
// Non-finite values are no background samples and a non-finite pick never rises.
bool track_rises(std::span<const double> s, std::span<const double> raw, std::size_t rows, std::size_t cols,
                 const WindowTrack& track, double sigmas);

// Robust standard deviations by which both rows beside a pick must rise for the pick to have
// the width of a line.
inline constexpr double kShoulderSigmas = 1.0;

// Robust standard deviations by which a line narrower than a row must rise in every column but
// one from five columns on, its two rows nearest the centre together, to be taken without
// shoulders; on exactly four columns, where a sinusoid's four coefficients pass through any four
// picks, kLoneLineSigmasOnFour, and on three, which answer a line at most, kPickNoiseSigmas in
// every column. From four columns on it must also rise kLoneLineSpikeMargin times as far as the
// tallest background sample of the map: Student-t 2 noise lines up picks about as tall as its
// spikes. On the tiny maps of bench.spectrum_maps (41-201 rows) Student-t 2 noise then gives 2
// noise maps of 1,000 a curve (3 before), and at most 2 wrong sinusoids more per 200 track maps;
// the spike bar alone (10 sigmas in every column on five columns and more, 14 on four) found
// 3,367 of 6,000 narrow lines, these 3,785; 6 sigmas without the margin gave 7 wrong sinusoids
// more on five columns.
inline constexpr double kLoneLineSigmas = 5.0;
inline constexpr double kLoneLineSigmasOnFour = 10.0;
inline constexpr double kLoneLineSpikeMargin = 1.6;

// Whether a window track's picks have the width of a line on `raw`, the map before smoothing
// (s itself in a first pass). Either
// - at least half of its columns (and three or more) hold a pick whose two neighbouring map
//   rows (the one there is at a border of the map) both rise more than `sigmas` robust standard
//   deviations above the column's background, as in track_rises: a line from a half-width of
//   about one row; or
// - in every column (all but one from five columns on) the pick and the taller of its two
//   neighbouring rows (the two rows within a row of the line's centre, wherever between them it
//   lies) rise together more than kLoneLineSigmas (kLoneLineSigmasOnFour on four columns,
//   kPickNoiseSigmas on three) robust standard deviations above the column's background, and
//   more of them than the tallest background sample of the whole map rises above its own
//   column's background in its sigmas (kLoneLineSpikeMargin times as many from four columns
//   on): a line narrower than a row, or centred between two rows.
// A spike of heavy-tailed noise is one sample: the two noise values beside it rise together in
// two or three columns of a hundred, and spikes in every column of a tiny map seldom all stand
// above both the fixed height and the spikes its background shows. Non-finite values are no
// background samples and never rise.
bool track_has_width(std::span<const double> raw, std::size_t rows, std::size_t cols, const WindowTrack& track,
                     double sigmas = kShoulderSigmas);

// Whether a window track hugs its window's border from inside while the feature lies beyond it:
// at least half of the columns hold a pick within track_tolerance rows of a border past which
// the map goes on, and a larger value of that column within as many map rows beyond it. Only
// a window of consecutive map rows has such a border.
bool track_hugs_edge(std::span<const double> s, std::size_t rows, std::size_t cols, const WindowTrack& track);

// Share of the picks within track_tolerance of the median of all picks (rows of the window in
// frequency order): how level a track lies. Zero for an empty track.
double track_level_share(std::span<const double> freq, const WindowTrack& track);

// What a window track follows: nothing (the noise or a border), a feature whose sinusoid may be
// answered, or a level line whose window may answer only its line; either of the two rough,
// when the picks rise above their columns' background but not above their window rows: the
// caller lets the smoothed map answer first.
enum class TrackFeature { none, sinusoid, level, rough_sinusoid, rough_level };

// What a window track follows:
// - nothing when its picks hug the window's border with the feature beyond it (track_hugs_edge);
// - from kModelLeastColumns columns a feature when at least kModelShareTaken of its picks
//   follow `model` (track_model_share), the window's own fitted sinusoid, which follows a steep
//   or coarsely sampled track where a running median cannot, and the picks rise
//   (track_rises; by kModelPickSigmas below kPathLeastColumns columns, merely confirmed on
//   the unsmoothed map from there). Below kPathLeastColumns columns as many following their
//   level (track_level_share) and rising make a level line: a level track's sinusoid may fail
//   to fit, or bend through an outlier. Below kPathLeastColumns columns on the map before
//   smoothing either is rough unless the picks also stand out of their window rows by
//   kModelPickSigmas (track_stands_out): heavy-tailed noise rises that far above the
//   background away from them. Nothing else on 8 to 24 columns;
// - on fewer than kModelLeastColumns columns or from kPathLeastColumns on, a feature when
//   at least half of its picks follow their running median (track_path_share) and they rise
//   kPickNoiseSigmas (track_rises), or nine of ten follow it on at least kPathTakenColumns
//   columns and the rise is confirmed on the unsmoothed map. A path rougher than that must
//   also stand out of its window rows (track_stands_out) on the map before smoothing, on
//   fewer than kModelLeastColumns columns, and when fewer than eight of ten picks follow their
//   running median: heavy-tailed noise rises kPickNoiseSigmas above the background away from
//   such picks in half of the columns. On fewer than kModelLeastColumns columns the picks must
//   also have the width of a line on the unsmoothed map (track_has_width): on a handful of
//   columns the tallest single samples of heavy-tailed noise pass every test of height.
// `raw` is the map before smoothing, of s's shape, or empty for s itself (a first pass). Fewer
// than three columns are never a feature: a line through one or two picks fits them whatever
// they are.
TrackFeature track_feature(std::span<const double> freq, std::span<const double> s, std::size_t rows,
                           std::size_t cols, const WindowTrack& track, std::span<const double> model,
                           std::span<const double> raw = {});

// Whether track_feature finds anything.
bool track_is_feature(std::span<const double> freq, std::span<const double> s, std::size_t rows,
                      std::size_t cols, const WindowTrack& track, std::span<const double> model,
                      std::span<const double> raw = {});

// Scores of one scored dip of the flux-task detector.
struct FluxDip {
    std::size_t index = 0;
    double sharpness_norm = 0, left_norm = 0, right_norm = 0, ratio_norm = 0;
    double confidence = 0;
    double ratio = 0;  // left range / right range
};

// The flux-task dip detector: dips of amp found as peaks of -amp with a prominence of std(amp)/10,
// each with 5 <= index <= n - 6 scored from the curvature at the dip, the slopes of the five
// samples before it and of the five from it on (least-squares lines over x), and the ratio of
// their amplitude ranges. Throws std::invalid_argument for fewer than two samples.
std::vector<FluxDip> flux_dips(std::span<const double> x, std::span<const double> amp);

// 1 - 1/(1 + exp(-200*(loss - 0.009))): the spectroscopy-map confidence of a fit error.
double loss_confidence(double loss);

// |track[j] - track[j-1]| / span for j = 1..n-1.
std::vector<double> relative_steps(std::span<const double> track, double span);

// Longest run of consecutive relative steps below 0.01, counted as run length minus one, over the
// number of steps. Throws std::domain_error ("division by zero") without steps.
double track_compress(std::span<const double> steps);

}  // namespace tessivar
