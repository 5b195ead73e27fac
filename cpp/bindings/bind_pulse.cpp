// _core.pulse: the per-qubit detectors of the pulse calibrations. Each call analyses one qubit
// with the GIL released; the Python faces unpack records, print and build the result records.
#include "bindings.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessivar/common_extremum.hpp"
#include "tessivar/drag_crossing.hpp"
#include "tessivar/first_peak.hpp"
#include "tessivar/stats.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

using Vec = InVector;
using Mat = InMatrix;

// None stands for the absence of a fit, while a fit that is present carries its own success flag,
// so callers have to test for None before they read success. The curve vectors are moved out and
// the fit is spent afterwards.
Optional<Record> curve_fit_dict(std::optional<pulse::CurveFit>&& fit) {
    if (!fit) return Optional<Record>(nb::none());
    Record d{nb::dict()};
    d["success"] = fit->success;
    // The parameters are copied into a vector because to_numpy is given a vector to take over; the
    // two curves already are in a form that can be moved.
    d["params"] = to_numpy(std::vector<double>(fit->params.begin(), fit->params.end()));
    d["r2"] = fit->r2;
    d["y_fit"] = to_numpy(std::move(fit->y_fit));
    d["y_filt"] = to_numpy(std::move(fit->y_filt));
    return Optional<Record>(std::move(d));
}

// Consumes the curve: params and grid_values move into NumPy arrays, the latter under the key
// pred, and the scalars are copied.
Record poly_curve_dict(pulse::PolyCurve&& c) {
    nb::dict d;
    d["params"] = to_numpy(std::move(c.params));
    d["rank_deficient"] = c.rank_deficient;
    d["loss"] = c.loss;
    d["confidence"] = c.confidence;
    d["pred"] = to_numpy(std::move(c.grid_values));
    return d;
}

}  // namespace

void bind_pulse(nb::module_& m) {
    nb::module_ sub = m.def_submodule("pulse", "Per-qubit detectors of the pulse calibrations");

    sub.def(
        "r_squared",
        [](const Vec& y_true, const Vec& y_pred, double min_ss_tot) {
            return released([&] { return r_squared(view(y_true), view(y_pred), min_ss_tot); });
        },
        "y_true"_a, "y_pred"_a, "min_ss_tot"_a,
        "R², 0 when SS_tot is at most min_ss_tot or the curve is flat.");
    sub.def(
        "fit_curve",
        [](const Vec& x, const Vec& y, double sigma, bool integer_output) {
            // The braces fill the smoothing settings by position, sigma first and then the
            // integer_output flag, so reordering those members would change the meaning here
            // without a visible edit.
            auto fit = released(
                [&] { return pulse::fit_curve(view(x), view(y), {sigma, integer_output}); });
            return curve_fit_dict(std::move(fit));
        },
        "x"_a, "y"_a, "sigma"_a, "integer_output"_a,
        "Smoothed cosine fit of one curve with its R² against the raw curve; None when the fit fails.");
    sub.def(
        "common_peak",
        [](const Vec& x, const Mat& curves, double sigma, bool integer_output, double r2_threshold,
           std::optional<std::vector<double>> weights, double dist_penalty_k) -> Tuple<bool, double, double> {
            pulse::CommonPeakSettings s;
            s.smoothing = {sigma, integer_output};
            s.r2_threshold = r2_threshold;
            // With None the weights that CommonPeakSettings starts with stay in force.
            if (weights) s.weights = std::move(*weights);
            s.dist_penalty_k = dist_penalty_k;
            // The rows are handed over as one flat block with the row count beside it: 3 curves of
            // 50 samples give 150 values and the count 3, from which the row length follows. No
            // strides are passed, so the matrix has to be contiguous.
            const std::span<const double> block(curves.data(), curves.shape(0) * curves.shape(1));
            const pulse::CommonPeak p =
                released([&] { return pulse::find_common_peak(view(x), block, curves.shape(0), s); });
            return nb::make_tuple(p.found, p.position, p.confidence);
        },
        "x"_a, "curves"_a, "sigma"_a, "integer_output"_a, "r2_threshold"_a, "r2_weights"_a.none(),
        "dist_penalty_k"_a, "(found, position, confidence) of the common maximum of the rows of curves.");
    sub.def(
        "baseline_ratio",
        [](const Vec& y_fit, long peak_idx, double A) {
            return released([&] { return pulse::baseline_ratio(view(y_fit), peak_idx, A); });
        },
        "y_fit"_a, "peak_idx"_a, "A"_a, "Rise of the peak above its higher neighbouring valley, in [0, 1].");
    sub.def(
        "first_peak",
        [](const Vec& x, const Vec& amp, double sigma, bool apply_filter, double r2_threshold,
           double cos_weight) -> Record {
            // Filled by position. The r2_threshold and cos_weight values are both doubles, so
            // swapping them would compile and silently change the result.
            const pulse::FirstPeakSettings s{sigma, apply_filter, r2_threshold, cos_weight};
            const pulse::FirstPeak p =
                released([&] { return pulse::detect_first_peak(view(x), view(amp), s); });
            nb::dict d;
            // Without a peak the record holds just has_peak and confidence. Python callers must
            // test has_peak before asking for position, amplitude or the other keys, which would
            // raise KeyError.
            if (!p.has_peak) {
                d["has_peak"] = false;
                d["confidence"] = p.confidence;
                return d;
            }
            d["position"] = p.position;
            d["amplitude"] = p.amplitude;
            d["confidence"] = p.confidence;
            d["has_peak"] = true;
            d["r2"] = p.r2;
            d["baseline_ratio"] = p.baseline_ratio;
            d["start_penalty"] = p.start_penalty;
            return d;
        },
        "x"_a, "amp"_a, "sigma"_a, "apply_filter"_a, "r2_threshold"_a, "cos_weight"_a,
        "First maximum of the cosine fitted to a curve, with its confidence.");
    sub.def(
        "crossing_confidence",
        [](const Vec& x, const Vec& y0, const Vec& y1, double x_intersect) {
            return released(
                [&] { return pulse::crossing_confidence(view(x), view(y0), view(y1), x_intersect); });
        },
        "x"_a, "y0"_a, "y1"_a, "x_intersect"_a, "Confidence of one crossing of two DRAG curves.");
    sub.def(
        "drag_crossings",
        [](const Vec& x, const Vec& y0, const Vec& y1) -> Record {
            // Not const, because the grid and both curves are moved out of it below.
            pulse::DragCrossings r =
                released([&] { return pulse::detect_drag_crossings(view(x), view(y0), view(y1)); });
            nb::list points;
            // Each crossing becomes a pair of its two coordinates. The list is built after the
            // released call, since creating Python objects needs the interpreter lock; with no
            // crossings it stays empty.
            for (const auto& p : r.intersections) points.append(nb::make_tuple(p[0], p[1]));
            nb::dict d;
            d["grid"] = to_numpy(std::move(r.grid));
            // The helper takes an rvalue, so each curve is converted once and not used again. Both
            // records have the same keys, which lets callers treat the two curves alike.
            d["curve0"] = poly_curve_dict(std::move(r.curve0));
            d["curve1"] = poly_curve_dict(std::move(r.curve1));
            d["intersections"] = points;
            d["confidences"] = r.confidences;
            return d;
        },
        "x"_a, "y0"_a, "y1"_a, "Degree-8 fits of two curves, their crossings and confidences.");
}

}  // namespace tessivar::bindings
