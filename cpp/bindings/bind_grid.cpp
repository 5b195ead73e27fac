#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <span>

#include "bindings.hpp"
#include "tessivar/grid_regression.hpp"

namespace nb = nanobind;

namespace tessivar::bindings {

namespace {

using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OutArray = nb::ndarray<nb::numpy, double>;

std::span<const double> as_span(const Vector& a) { return {a.data(), a.shape(0)}; }

// A fresh NumPy array of the given shape that owns its buffer.
OutArray new_array(std::initializer_list<std::size_t> shape) {
    std::size_t size = 1;
    for (std::size_t d : shape) size *= d;
    double* data = new double[size == 0 ? 1 : size]();
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    return OutArray(data, shape.size(), shape.begin(), owner);
}

}  // namespace

void bind_grid(nb::module_& m) {
    nb::module_ sub = m.def_submodule("grid", "Grid sinusoid regression");

    nb::enum_<GridScanStatus>(sub, "GridScanStatus")
        .value("ok", GridScanStatus::ok)
        .value("no_winner", GridScanStatus::no_winner)
        .value("nonfinite_design", GridScanStatus::nonfinite_design);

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
        [](const Vector& x, const Vector& y, const Vector& freq_grid) {
            nb::gil_scoped_release release;
            return grid_linear_scan(as_span(x), as_span(y), as_span(freq_grid));
        },
        nb::arg("x"), nb::arg("y"), nb::arg("freq_grid"),
        "Least squares of y on cos(w x), sin(w x), 1 at every grid frequency w; the first "
        "strictly smallest finite residual sum of squares wins.");

    sub.def(
        "linear_scan_profile",
        [](const Vector& x, const Vector& y, const Vector& freq_grid) {
            const std::size_t m = freq_grid.shape(0);
            OutArray rss = new_array({m});
            OutArray coef = new_array({m, 3});
            GridScanResult result;
            {
                nb::gil_scoped_release release;
                result = grid_linear_scan(as_span(x), as_span(y), as_span(freq_grid),
                                          {rss.data(), m}, {coef.data(), 3 * m});
            }
            return std::make_tuple(result, rss, coef);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("freq_grid"),
        "linear_scan, also returning every frequency's rss and (a, b, c) rows.");

    sub.def(
        "sinusoid_lstsq",
        [](const Vector& x, const Vector& y, double omega) {
            SinusoidLstsq r;
            {
                nb::gil_scoped_release release;
                r = sinusoid_lstsq(as_span(x), as_span(y), omega);
            }
            return std::make_tuple(r.rss, r.a, r.b, r.c, r.rank);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("omega"),
        "(rss, a, b, c, rank) of the least squares at one angular frequency.");
}

}  // namespace tessivar::bindings
