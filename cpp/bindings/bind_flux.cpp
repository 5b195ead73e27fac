// _core.flux: the flux-map classification kernels (sinusoid model fits, error measures, tracks,
// dip scores, confidences).
#include "bindings.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessivar/flux_map.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// Widens or narrows each index to the integer type NumPy uses for indexing. The braces still
// select the range constructor, since iterators cannot be converted to integers.
std::vector<std::int64_t> as_int64(const std::vector<std::size_t>& v) { return {v.begin(), v.end()}; }

using InIndices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Indices checked against [0, bound).
std::vector<std::size_t> as_indices(const InIndices& a, std::size_t bound) {
    // The result has the length and order of the input, and repeated indices are kept.
    std::vector<std::size_t> out(a.shape(0));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t v = a.data()[i];
        // The sign is tested first, because -1 cast to unsigned would be the largest number there
        // is. With a bound of 10, 9 passes while 10 and -1 raise IndexError; Python's counting
        // from the end is not offered. A bound of 0 refuses any index.
        if (v < 0 || static_cast<std::uint64_t>(v) >= bound) throw nb::index_error("track index out of range");
        out[i] = static_cast<std::size_t>(v);
    }
    return out;
}

// The window track (rows, picks) of window_track, its rows checked against the map's n_rows.
WindowTrack track_of(const InIndices& rows, const InIndices& picks, std::size_t n_rows) {
    WindowTrack t;
    // Rows come first because their number is the bound for the picks. A pick is a place within
    // rows, not a row of the map: with rows 40, 41, 42 a pick of 2 means row 42, and a pick of 3
    // raises.
    t.rows = as_indices(rows, n_rows);
    t.picks = as_indices(picks, t.rows.size());
    return t;
}

// (ok, coeffs): a list of flags and the starts x 4 coefficients.
using SineFits = Tuple<nb::typed<nb::list, bool>, NumpyArray<>>;

// Splits the fits into a list of flags and one flat run of coefficients, both in the order of the
// start frequencies.
SineFits fits_to_python(const std::vector<SineStartFit>& fits) {
    nb::list ok;
    std::vector<double> coeffs;
    coeffs.reserve(4 * fits.size());
    for (const SineStartFit& f : fits) {
        // A failed fit adds its flag and its coefficients like the others, so row k of the array
        // belongs to flag k. Leaving failures out would shift the rows after them.
        ok.append(f.ok);
        coeffs.insert(coeffs.end(), f.coeffs.begin(), f.coeffs.end());
    }
    // Three fits make 12 values shaped 3 x 4, and no fits make an empty 0 x 4 array, so callers
    // can index the columns in both cases.
    return nb::make_tuple(ok, to_numpy(std::move(coeffs), {fits.size(), 4}));
}

// Row k of previous belongs to start frequency k. Three frequencies need a 3 x 4 array; another
// shape raises ValueError before the fits would read the flat data at wrong places.
void check_previous(const InVector& start_freqs, const InMatrix& previous) {
    if (previous.shape(1) != 4 || previous.shape(0) != start_freqs.shape(0))
        throw nb::value_error("previous must hold 4 coefficients per start frequency");
}

// The sinusoid fits of many start frequencies at once.
void def_sine_fits(nb::module_& sub) {
    sub.def(
        "fit_sine_starts",
        [](InVector x, InVector y, InVector start_freqs, InMatrix previous, std::size_t threads) {
            // Runs before the fits because previous is passed on as a bare span, which no longer
            // carries its shape.
            check_previous(start_freqs, previous);
            // The fits run with the GIL released; the list and the array are made from them once
            // it is held again.
            return fits_to_python(released(
                [&] { return fit_sine_starts(view(x), view(y), view(start_freqs), view(previous), threads); }));
        },
        "x"_a, "y"_a, "start_freqs"_a, "previous"_a, "threads"_a = 0,
        "Fits A*sin(w*x+phi)+offset from [max y, w0, 0, 323] for every start frequency (lm, maxfev 5000), "
        "side by side on up to threads threads (0: as many as are free); returns (ok, coeffs), a failed fit "
        "keeping its row of previous.");

    sub.def(
        "fit_sine_starts_many",
        [](const std::vector<InVector>& xs, const std::vector<InVector>& ys, InVector start_freqs, InMatrix previous,
           std::size_t threads) -> nb::typed<nb::list, SineFits> {
            // One check is enough, as the start frequencies and previous are shared by all point
            // sets.
            check_previous(start_freqs, previous);
            // The spans borrow from the arrays in xs and ys, which this call's arguments keep
            // alive until the fits are done. They are built beforehand so that the released block
            // handles no Python objects.
            std::vector<std::span<const double>> x_views, y_views;
            for (const InVector& x : xs) x_views.push_back(view(x));
            for (const InVector& y : ys) y_views.push_back(view(y));
            const auto fits = released([&] {
                return fit_sine_starts_many(x_views, y_views, view(start_freqs), view(previous), threads);
            });
            nb::list out;
            // Each point set gets its own (ok, coeffs) pair of the kind fit_sine_starts returns,
            // so both functions can share the code that reads them.
            for (const auto& set : fits) out.append(fits_to_python(set));
            return out;
        },
        "xs"_a, "ys"_a, "start_freqs"_a, "previous"_a, "threads"_a = 0,
        "fit_sine_starts of every point set (xs[k], ys[k]), all fits side by side; returns a list of (ok, coeffs).");
}

// Errors of fitted sinusoids: per point, trimmed and plain.
void def_error_measures(nb::module_& sub) {
    sub.def(
        "score_sine_models",
        [](InVector x, InVector y, InMatrix coeffs, bool trimmed) -> Tuple<NumpyArray<>, nb::typed<nb::list, nb::str>> {
            // The core gets the coefficients as one flat run, so a row of another length would
            // shift the models that follow it. Two models need a 2 x 4 array.
            if (coeffs.shape(1) != 4) throw nb::value_error("coeffs must hold 4 values per model");
            SineScores r = released([&] { return score_sine_models(view(x), view(y), view(coeffs), trimmed); });
            nb::list kept;
            // Each entry is text made in the core, not a list of numbers, and callers that want
            // numbers have to parse it.
            for (const std::string& k : r.kept) kept.append(k);
            return nb::make_tuple(to_numpy(std::move(r.errors)), kept);
        },
        "x"_a, "y"_a, "coeffs"_a, "trimmed"_a,
        "Errors of sinusoid models (one row of coeffs each) on the points: trimmed (with the printed list "
        "of the residuals averaged) or plain mean squared; returns (errors, kept).");

    sub.def(
        "sine_squared_residuals",
        [](InVector x, InVector y, InVector coeffs) {
            return to_numpy(released([&] { return sine_squared_residuals(view(x), view(y), view(coeffs)); }));
        },
        "x"_a, "y"_a, "coeffs"_a, "(y - (A*sin(w*x+phi)+offset))**2 per point.");

    sub.def(
        "trimmed_mse",
        [](InVector squared) -> Tuple<nb::str, double> {
            // A short computation, done with the GIL held. The residuals kept are turned into text
            // for the first item, while the error stays a number.
            const TrimmedError t = trimmed_mse(view(squared));
            return nb::make_tuple(python_float_list(t.kept), t.error);
        },
        "squared"_a, "Mean of the squared residuals below the largest: (printed list of those kept, error).");

    // Gives Python the same formatter that trimmed_mse uses for its first item, so both texts
    // agree.
    sub.def(
        "python_float_list", [](InVector values) { return python_float_list(view(values)); }, "values"_a,
        "The text str(list_of_floats) gives, formatted in the core.");

    // Also runs with the GIL held, and returns a plain float.
    sub.def("plain_mse", [](InVector squared) { return plain_mse(view(squared)); }, "squared"_a,
            "Mean of the squared residuals (NaN when empty).");
}

// Tracks of the resonance through a band or window of a map.
void def_tracks(nb::module_& sub) {
    sub.def(
        "band_track",
        [](InVector volt, InMatrix s, double lo, double hi) {
            // The map is viewed as one flat run, so its two sizes travel beside it. The result
            // holds one column index per row, converted to int64 after the search.
            return to_numpy(as_int64(released(
                [&] { return band_track(view(volt), view(s), s.shape(0), s.shape(1), lo, hi); })));
        },
        "volt"_a, "s"_a, "lo"_a, "hi"_a,
        "Per row of s, the column with lo <= volt <= hi holding the row's smallest value.");

    sub.def(
        "window_track",
        [](InVector freq, InMatrix s, double lo, double hi) -> Tuple<NumpyArray<std::int64_t>, NumpyArray<std::int64_t>> {
            // The two results belong together: rows are rows of s, picks are places within rows.
            // For rows 40 to 42 and a pick of 1, the map's row is 41. The functions below take the
            // pair back in this form.
            WindowTrack t = released(
                [&] { return window_track(view(freq), view(s), s.shape(0), s.shape(1), lo, hi); });
            return nb::make_tuple(to_numpy(as_int64(t.rows)), to_numpy(as_int64(t.picks)));
        },
        "freq"_a, "s"_a, "lo"_a, "hi"_a,
        "Rows with lo <= freq <= hi and per column the index among them of the largest value: (rows, picks).");

    sub.def(
        "track_stands_out",
        [](InMatrix s, const InIndices& rows, const InIndices& picks, double sigmas) {
            // The track comes from Python and may not belong to this map, so its indices are
            // checked again before the core uses them without the arrays' shapes. A row beyond s
            // raises IndexError.
            const WindowTrack t = track_of(rows, picks, s.shape(0));
            return released([&] { return track_stands_out(view(s), s.shape(0), s.shape(1), t, sigmas); });
        },
        "s"_a, "rows"_a, "picks"_a, "sigmas"_a = kPickNoiseSigmas,
        "Whether the window track (rows, picks) of window_track stands out of its columns' noise: "
        "half of its picks rise `sigmas` robust sigmas above the median of their column's window rows.");

    sub.def(
        "track_feature",
        [](InVector freq, InMatrix s, const InIndices& rows, const InIndices& picks, InVector model,
           std::optional<InMatrix> raw) -> nb::object {
            const WindowTrack t = track_of(rows, picks, s.shape(0));
            // Both maps are read with the sizes of s, so raw has to match it exactly. The check
            // stands before the released block and reaches Python as ValueError.
            if (raw && (raw->shape(0) != s.shape(0) || raw->shape(1) != s.shape(1)))
                throw std::invalid_argument("the unsmoothed map does not match the map");
            // An omitted raw goes on as an empty span, which is how the core can tell that no
            // unsmoothed map was given.
            const TrackFeature found = released([&] {
                return track_feature(view(freq), view(s), s.shape(0), s.shape(1), t, view(model),
                                     raw ? view(*raw) : std::span<const double>{});
            });
            // The strings are part of the interface, and callers compare against them. The default
            // branch answers None, so a value added to TrackFeature would come out as None too
            // until it gets a case of its own.
            switch (found) {
                case TrackFeature::sinusoid: return nb::str("sinusoid");
                case TrackFeature::level: return nb::str("level");
                case TrackFeature::rough_sinusoid: return nb::str("rough sinusoid");
                case TrackFeature::rough_level: return nb::str("rough level");
                default: return nb::none();
            }
        },
        "freq"_a, "s"_a, "rows"_a, "picks"_a, "model"_a, "raw"_a = nb::none(),
        "What the window track (rows, picks) of window_track follows: None (the noise, or its picks "
        "hug the window's border with the feature beyond it), \"sinusoid\", \"level\", \"rough "
        "sinusoid\" or \"rough level\". From 8 "
        "columns, eight of ten picks keep to model, the frequency per column of the sinusoid fitted "
        "to the track, and half of them rise above their column's background away from them (below "
        "25 columns by 4 robust sigmas), confirmed on raw, the map before smoothing (s when None): "
        "\"sinusoid\"; below 25 columns as many keeping to their level and rising: \"level\", a "
        "window that answers only its line; either rough when raw is None and below 25 columns the "
        "picks do not also rise 4 robust sigmas above their window rows. Below 8 or from 25 columns, half keep to the path of "
        "their running median and rise 6 robust sigmas (a path rougher than nine of ten on 41 "
        "columns also standing out of its window rows when raw is None, below 8 columns or when "
        "fewer than eight of ten keep to the path), or "
        "nine of ten keep to it on 41 columns or more and rise at all: \"sinusoid\".");

    sub.def(
        "track_path_share",
        [](InVector freq, const InIndices& rows, const InIndices& picks) {
            // No map is passed here, so the rows are checked against freq, which holds one
            // frequency per row of the map.
            const WindowTrack t = track_of(rows, picks, freq.shape(0));
            // With the track checked and copied, the share is computed from C++ data and the view
            // of freq alone, without the GIL.
            return released([&] { return track_path_share(view(freq), t); });
        },
        "freq"_a, "rows"_a, "picks"_a,
        "Share of the window track's picks (those five columns or more from either end) within "
        "max(2, 3 % of the window's rows) rows of their 21-column running median.");

    // Bound directly, so Python can ask for the tolerance the share functions describe. By its
    // formula a window of 50 rows gives max(2, 1.5) = 2 and one of 200 rows gives 6.
    sub.def("track_tolerance", &track_tolerance, "window_rows"_a,
            "Rows within which a pick keeps to a path or model: max(2, 3 % of the window's rows).");

    sub.def(
        "track_model_share",
        [](InVector freq, const InIndices& rows, const InIndices& picks, InVector model) {
            // As in track_path_share the bound is the length of freq. The model is a separate row
            // with one value per column, so it plays no part in checking the track.
            const WindowTrack t = track_of(rows, picks, freq.shape(0));
            return released([&] { return track_model_share(view(freq), t, view(model)); });
        },
        "freq"_a, "rows"_a, "picks"_a, "model"_a,
        "Share of the window track's picks within max(2, 3 % of the window's rows) rows of model, "
        "the frequency per column of the sinusoid fitted to the track.");
}

// Dip scores, confidences and the compress of a track.
void def_dips_and_confidences(nb::module_& sub) {
    sub.def(
        "flux_dips",
        [](InVector x, InVector amp)
            -> nb::typed<nb::list, Tuple<std::size_t, double, double, double, double, double, double>> {
            // The dips are scored into C++ structs first, and only the loop below, which builds
            // the tuples, needs the GIL.
            const std::vector<FluxDip> dips = released([&] { return flux_dips(view(x), view(amp)); });
            nb::list out;
            // The tuple has no field names, so its order is the interface: index first, the
            // normalised measures next, then the confidence, and the ratio before normalising
            // last. It must agree with the return type above and with the documentation string.
            for (const FluxDip& d : dips)
                out.append(nb::make_tuple(d.index, d.sharpness_norm, d.left_norm, d.right_norm, d.ratio_norm,
                                          d.confidence, d.ratio));
            return out;
        },
        "x"_a, "amp"_a,
        "Scored dips of amp: (index, sharpness_norm, left_norm, right_norm, ratio_norm, confidence, ratio).");

    sub.def("loss_confidence", &loss_confidence, "loss"_a, "1 - 1/(1 + exp(-200*(loss - 0.009))).");

    // Gives one value fewer than the track has: 2, 5, 4 with a span of 10 become 0.3 and 0.1.
    // These are the steps track_compress expects.
    sub.def(
        "relative_steps",
        [](InVector track, double span) { return to_numpy(relative_steps(view(track), span)); },
        "track"_a, "span"_a, "|track[j] - track[j-1]| / span for j >= 1.");

    sub.def(
        "track_compress",
        [](InVector steps) {
            // The result is a share of the number of steps, so no steps leave nothing to divide
            // by. This happens for a track of a single point, whose relative_steps are empty.
            if (steps.shape(0) == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
                // python_error takes over the error that has just been set, so the call before it
                // is required.
                throw nb::python_error();
            }
            return track_compress(view(steps));
        },
        "steps"_a, "Longest run of consecutive steps below 0.01 (length - 1) over the number of steps.");
}

}  // namespace

// The four groups only add functions to the same submodule and do not depend on one another, so a
// new kernel can go into whichever group fits it.
void bind_flux(nb::module_& m) {
    nb::module_ sub = m.def_submodule("flux", "Flux-map classification kernels");
    def_sine_fits(sub);
    def_error_measures(sub);
    def_tracks(sub);
    def_dips_and_confidences(sub);
}

}  // namespace tessivar::bindings
