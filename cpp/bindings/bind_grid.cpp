/*
 * Publishes the grid sinusoid regression to Python as the submodule grid. The functions take array
 * views and run the core computation inside released, then convert the outcome back once that has
 * returned. The two scan functions call the same grid_linear_scan; the profile variant also passes
 * it buffers for the per-frequency values.
 */
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <span>

#include "bindings.hpp"
#include "tessivar/grid_regression.hpp"

namespace nb = nanobind;

namespace tessivar::bindings {

void bind_grid(nb::module_& m) {
    nb::module_ sub = m.def_submodule("grid", "Grid sinusoid regression");

    nb::enum_<GridScanStatus>(sub, "GridScanStatus")
        .value("ok", GridScanStatus::ok)
        .value("no_winner", GridScanStatus::no_winner)
        .value("nonfinite_design", GridScanStatus::nonfinite_design);

    // The fields are read-only from Python, so a scan result cannot be altered after the fact.
    nb::class_<GridScanResult>(sub, "GridScanResult")
        .def_ro("status", &GridScanResult::status)
        .def_ro("index", &GridScanResult::index)
        .def_ro("rss", &GridScanResult::rss)
        .def_ro("a", &GridScanResult::a)
        .def_ro("b", &GridScanResult::b)
        .def_ro("c", &GridScanResult::c)
        .def_ro("freq", &GridScanResult::freq)
        .def_ro("amplitude", &GridScanResult::amplitude)
        .def_ro("phase", &GridScanResult::phase);

    sub.def(
        "linear_scan",
        [](const InVector& x, const InVector& y, const InVector& freq_grid) {
            return released([&] { return grid_linear_scan(view(x), view(y), view(freq_grid)); });
        },
        nb::arg("x"), nb::arg("y"), nb::arg("freq_grid"),
        "Least squares of y on cos(w x), sin(w x), 1 at every grid frequency w; the first "
        "strictly smallest finite residual sum of squares wins.");

    sub.def(
        "linear_scan_profile",
        [](const InVector& x, const InVector& y, const InVector& freq_grid) {
            const std::size_t m = freq_grid.shape(0);
            // Both arrays are created before released because making Python objects needs the GIL.
            // The core then writes through their raw data pointers.
            NumpyArray<> rss = to_numpy(std::vector<double>(m));
            // Coefficients lie row after row, so frequency i owns elements 3*i to 3*i+2: with m =
            // 4 there are 12 values and row 2 starts at 6.
            NumpyArray<> coef = to_numpy(std::vector<double>(3 * m), {m, 3});
            const GridScanResult result = released([&] {
                return grid_linear_scan(view(x), view(y), view(freq_grid), {rss.data(), m}, {coef.data(), 3 * m});
            });
            return std::make_tuple(result, rss, coef);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("freq_grid"),
        "linear_scan, also returning every frequency's rss and (a, b, c) rows.");

    sub.def(
        "sinusoid_lstsq",
        [](const InVector& x, const InVector& y, double omega) {
            const SinusoidLstsq r = released([&] { return sinusoid_lstsq(view(x), view(y), omega); });
            return std::make_tuple(r.rss, r.a, r.b, r.c, r.rank);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("omega"),
        "(rss, a, b, c, rank) of the least squares at one angular frequency.");
}

}  // namespace tessivar::bindings
