// _core.powershift: the per-row dip search of the power-shift task.
#include "bindings.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <tuple>
#include <utility>

#include "tessivar/powershift.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

void bind_powershift(nb::module_& m) {
    nb::module_ ps = m.def_submodule("powershift", "Per-row resonator dip search of the power-shift task");

    ps.def(
        "trim_flat_edges",
        [](const InVector& y, double threshold_ratio) {
            // Only the inner lambda runs without the interpreter lock; it returns a plain C++
            // value, and the Python pair is made from it afterwards.
            const auto r = released([&] { return powershift::trim_flat_edges(view(y), threshold_ratio); });
            return std::make_pair(r.start, r.end);
        },
        "y"_a, "threshold_ratio"_a = 0.0,
        "Inclusive (start, end) of a trace after its flat end runs are cut.");

    ps.def(
        "smooth_trace",
        [](const InVector& y) { return to_numpy(released([&] { return powershift::smooth_trace(view(y)); })); },
        "y"_a, "Zero-phase Butterworth low-pass (order 4, cutoff 0.5) of one trace, short traces extended to 16.");

    ps.def(
        "prepare_phase_map",
        [](const InMatrix& phase) {
            const std::size_t p = phase.shape(0), f = phase.shape(1);
            // The routine sees the map as a flat run of values plus its two sizes and returns a
            // flat vector, which is given the shape of the input again here. The result must
            // therefore hold exactly p times f values, row after row.
            return to_numpy(released([&] { return powershift::prepare_phase_map(view(phase), p, f); }), {p, f});
        },
        "phase"_a, "Phase map (P x F) unwrapped and linearly detrended along the power axis.");

    ps.def(
        "detect_shift_rows",
        [](const InVector& freq, const InMatrix& magnitude, const InMatrix& phase) {
            // Only one pair of sizes is passed on for both maps, so a smaller phase map would be
            // read past its end. Each dimension is compared because equal element counts are not
            // enough: 3 x 100 and 100 x 3 both hold 300 values but differ in row layout.
            if (magnitude.shape(0) != phase.shape(0) || magnitude.shape(1) != phase.shape(1))
                throw nb::value_error("magnitude and phase maps differ in shape");
            const std::size_t p = magnitude.shape(0), f = magnitude.shape(1);
            auto dips = released(
                [&] { return powershift::detect_shift_rows(view(freq), view(magnitude), view(phase), p, f); });
            // The three arrays are parallel: entry i of each describes the same dip. Rows without
            // an accepted dip have no entry, so the position in the arrays is not the power row;
            // rows has to be consulted for that.
            return std::make_tuple(to_numpy(std::move(dips.rows)), to_numpy(std::move(dips.columns)),
                                   to_numpy(std::move(dips.confidences)));
        },
        "freq"_a, "magnitude"_a, "phase"_a,
        "Accepted dips of every power row of P x F maps: (rows, columns, confidences), one per row at most.");
}

}  // namespace tessivar::bindings
