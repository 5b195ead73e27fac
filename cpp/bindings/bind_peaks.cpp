// _core.peaks: peak finding with scipy.signal's names, keywords and results.
#include "bindings.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessivar/peaks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

using InIndices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// The overload below reads int64 array memory as Index without converting it, so a platform where
// the two sizes differ must fail to build instead of misreading every element.
static_assert(sizeof(Index) == sizeof(std::int64_t));

using bindings::view;
// Borrows the array's buffer without a copy or a reference. The array must outlive the span, which
// is why callers keep the InIndices in a local while the computation runs.
std::span<const Index> view(const InIndices& a) {
    return {reinterpret_cast<const Index*>(a.data()), a.shape(0)};
}

using InArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

// The signal as a 1-D float64 array; lists and other dtypes are converted, as SciPy does.
InArray signal_row(nb::handle x) {
    // InArray fixes the dtype and contiguity but not the number of dimensions, so a matrix gets
    // through this conversion and has to be turned away by the rank test below.
    InArray a = as_float64<InArray>(x);
    if (a.ndim() != 1) throw nb::value_error("`x` must be a 1-D array");
    return a;
}

// The total element count equals the length only because signal_row has already refused anything
// but one dimension; a matrix passed here would be read as one long row.
std::span<const double> view(const InArray& a) { return {a.data(), a.size()}; }

// Peak indices as intp: integer arrays and sequences only, as SciPy checks them.
InIndices peak_indices(nb::handle peaks) {
    InIndices a;
    // The false forbids implicit conversion: a contiguous 1-D int64 array is used as it is, and
    // everything else takes the NumPy route below, where its dtype is inspected before any cast.
    // Letting the caster convert would skip that inspection.
    if (nb::try_cast(nb::borrow(peaks), a, false)) return a;
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(peaks);
    // NumPy turns an empty list into a float64 array, which the kind test would reject, so empty
    // input of any dtype or shape is replaced by an empty 1-D intp array and means no peaks.
    if (nb::cast<std::size_t>(arr.attr("size")) == 0) arr = np.attr("zeros")(0, "dtype"_a = "intp");
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    // Floats (kind f) and booleans (kind b) are refused even when their values are whole numbers:
    // [1.0, 2.0] raises TypeError while [1, 2] passes.
    if (kind != "i" && kind != "u") throw nb::type_error("cannot safely cast `peaks` to dtype('intp')");
    // Besides fixing dtype and layout, this call gives back at least one dimension, so a bare
    // integer such as 5 becomes [5] and passes the rank test as a single peak.
    arr = np.attr("ascontiguousarray")(arr, "dtype"_a = "intp");
    if (nb::cast<int>(arr.attr("ndim")) != 1) throw nb::value_error("`peaks` must be a 1-D array");
    return nb::cast<InIndices>(arr);
}

// The elements are copied once even when the argument is moved in, because Index and std::int64_t
// may be distinct types of equal size and a vector of one cannot become a vector of the other.
NumpyArray<std::int64_t> indices(std::vector<Index> v) {
    return to_numpy(std::vector<std::int64_t>(v.begin(), v.end()));
}

// Converts one end of a range. None gives an empty optional, meaning that this end has no bound.
std::optional<double> number_or_none(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    if (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr())) return nb::cast<double>(h);
    // NumPy scalars and other objects with a float conversion arrive here; Python's own float()
    // decides, and its exception reaches the caller for anything it cannot convert.
    return nb::cast<double>(nb::module_::import_("builtins").attr("float")(h));
}

// A find_peaks condition: None, a number (the lower end) or a (min, max) pair of numbers or None.
std::optional<Bounds> condition(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    // Only tuples and lists count as pairs. A two-element NumPy array goes on to the rank test
    // below and is refused there as a per-sample condition.
    if (nb::isinstance<nb::tuple>(h) || nb::isinstance<nb::list>(h)) {
        nb::sequence s = nb::borrow<nb::sequence>(h);
        if (nb::len(s) != 2)
            throw nb::value_error((std::string("`") + name + "` must be a number or a (min, max) pair").c_str());
        return Bounds{number_or_none(s[0]), number_or_none(s[1])};
    }
    if (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr())) return Bounds{nb::cast<double>(h), std::nullopt};
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(h);
    if (nb::cast<int>(arr.attr("ndim")) != 0)
        throw nb::value_error((std::string("`") + name + "` given per sample is not supported").c_str());
    // What remains is a NumPy scalar, a zero-dimensional array or another single object, taken as
    // the lower end.
    return Bounds{number_or_none(h), std::nullopt};
}

// Created once with the module and kept for the life of the process (never released, so no
// reference is dropped after the interpreter has shut down).
PyObject* peak_property_warning = nullptr;

void warn_property(const char* text) {
    // A negative return means that a warnings filter turned the warning into an exception, which
    // is already set and must be passed on. The call needs the interpreter lock, so it belongs
    // after the released computation and never inside it.
    if (PyErr_WarnEx(peak_property_warning, text, 1) < 0) throw nb::python_error();
}

// Which keys appear depends on the conditions that were requested, not on whether peaks were
// found, so a search without hits still returns its keys with empty arrays. The vectors are moved
// out of r, which must not be read for them afterwards.
Record properties(FindPeaksResult& r, const FindPeaksOptions& o) {
    nb::dict d;
    if (o.plateau_size) {
        d["plateau_sizes"] = indices(std::move(r.plateau_sizes));
        d["left_edges"] = indices(std::move(r.left_edges));
        d["right_edges"] = indices(std::move(r.right_edges));
    }
    if (o.height) d["peak_heights"] = to_numpy(std::move(r.peak_heights));
    if (o.threshold) {
        d["left_thresholds"] = to_numpy(std::move(r.left_thresholds));
        d["right_thresholds"] = to_numpy(std::move(r.right_thresholds));
    }
    // Widths are measured relative to prominences, so a width condition alone also reports the
    // prominence arrays.
    if (o.prominence || o.width) {
        d["prominences"] = to_numpy(std::move(r.prominences));
        d["left_bases"] = indices(std::move(r.left_bases));
        d["right_bases"] = indices(std::move(r.right_bases));
    }
    if (o.width) {
        d["widths"] = to_numpy(std::move(r.widths));
        d["width_heights"] = to_numpy(std::move(r.width_heights));
        d["left_ips"] = to_numpy(std::move(r.left_ips));
        d["right_ips"] = to_numpy(std::move(r.right_ips));
    }
    return d;
}

// All Python arguments are turned into C++ values first, then the search runs without the
// interpreter lock, and only then are warnings raised and NumPy results built. Code added to the
// middle step must not touch Python objects.
Tuple<NumpyArray<std::int64_t>, Record> find_peaks_py(
    nb::handle signal, nb::handle height, nb::handle threshold, std::optional<double> distance, nb::handle prominence,
    nb::handle width, std::optional<double> wlen, double rel_height, nb::handle plateau_size) {
    const InArray x = signal_row(signal);
    FindPeaksOptions o;
    o.height = condition(height, "height");
    o.threshold = condition(threshold, "threshold");
    o.distance = distance;
    o.prominence = condition(prominence, "prominence");
    o.width = condition(width, "width");
    o.wlen = wlen;
    o.rel_height = rel_height;
    o.plateau_size = condition(plateau_size, "plateau_size");
    FindPeaksResult r;
    // The view points into x, whose local handle keeps the buffer alive until the search has
    // filled r.
    released([&] { find_peaks(view(x), o, r); });
    // Under a filter that makes warnings errors, this throws and the computed result is discarded.
    if (r.zero_prominence) warn_property("some peaks have a prominence of 0");
    if (r.zero_width) warn_property("some peaks have a width of 0");
    auto peaks = indices(std::move(r.peaks));
    return nb::make_tuple(peaks, properties(r, o));
}

}  // namespace

void bind_peaks(nb::module_& m) {
    nb::module_ sub = m.def_submodule("peaks", "Peak finding with scipy.signal semantics");
    // The new reference is held by the global pointer. It is set before the functions below are
    // registered, so none of them can warn with a null category, and deriving from RuntimeWarning
    // lets filters for that class apply.
    peak_property_warning =
        PyErr_NewException("tessivar._core.peaks.PeakPropertyWarning", PyExc_RuntimeWarning, nullptr);
    if (!peak_property_warning) throw nb::python_error();
    // Borrowing adds a reference for the module attribute, so deleting the attribute leaves the
    // global pointer valid.
    sub.attr("PeakPropertyWarning") = nb::borrow(peak_property_warning);

    sub.def("find_peaks", &find_peaks_py, "x"_a, "height"_a = nb::none(), "threshold"_a = nb::none(),
            "distance"_a = nb::none(), "prominence"_a = nb::none(), "width"_a = nb::none(), "wlen"_a = nb::none(),
            "rel_height"_a = 0.5, "plateau_size"_a = nb::none(),
            "Peak indices and the property dict of scipy.signal.find_peaks.");
    sub.def(
        "peak_prominences",
        [](nb::handle signal, nb::handle peak_list, std::optional<double> wlen) -> Tuple<NumpyArray<>, NumpyArray<std::int64_t>, NumpyArray<std::int64_t>> {
            const InArray x = signal_row(signal);
            const InIndices peaks = peak_indices(peak_list);
            Prominences p = released([&] { return peak_prominences(view(x), view(peaks), wlen); });
            if (p.zero_prominence) warn_property("some peaks have a prominence of 0");
            return nb::make_tuple(to_numpy(std::move(p.prominences)), indices(std::move(p.left_bases)),
                                  indices(std::move(p.right_bases)));
        },
        "x"_a, "peaks"_a, "wlen"_a = nb::none(), "(prominences, left_bases, right_bases) of the given peaks.");
    sub.def(
        "peak_widths",
        [](nb::handle signal, nb::handle peak_list, double rel_height, std::optional<nb::tuple> prominence_data,
           std::optional<double> wlen) -> Tuple<NumpyArray<>, NumpyArray<>, NumpyArray<>, NumpyArray<>> {
            const InArray x = signal_row(signal);
            const InIndices peaks = peak_indices(peak_list);
            // Stays empty unless the caller supplies prominence data. It lives outside the branch
            // because its address is handed to peak_widths further down.
            Prominences given;
            if (prominence_data) {
                if (nb::len(*prominence_data) != 3)
                    throw nb::value_error("`prominence_data` must be (prominences, left_bases, right_bases)");
                // The items are read in the order in which peak_prominences returns them, so its
                // result tuple can be passed straight in. Each goes through the same checks as the
                // main arguments.
                auto prom = signal_row((*prominence_data)[0]);
                auto left = peak_indices((*prominence_data)[1]);
                auto right = peak_indices((*prominence_data)[2]);
                given.prominences.assign(prom.data(), prom.data() + prom.shape(0));
                given.left_bases.assign(view(left).begin(), view(left).end());
                given.right_bases.assign(view(right).begin(), view(right).end());
            }
            Widths w = released([&] {
                // A null pointer, not an empty Prominences, tells peak_widths that no data was
                // given; an empty one would look like data for zero peaks.
                return peak_widths(view(x), view(peaks), rel_height, prominence_data ? &given : nullptr, wlen);
            });
            if (w.zero_width) warn_property("some peaks have a width of 0");
            return nb::make_tuple(to_numpy(std::move(w.widths)), to_numpy(std::move(w.width_heights)),
                                  to_numpy(std::move(w.left_ips)), to_numpy(std::move(w.right_ips)));
        },
        "x"_a, "peaks"_a, "rel_height"_a = 0.5, "prominence_data"_a = nb::none(), "wlen"_a = nb::none(),
        "(widths, width_heights, left_ips, right_ips) of the given peaks.");
    sub.def(
        "local_maxima_1d",
        [](nb::handle signal) -> Tuple<NumpyArray<std::int64_t>, NumpyArray<std::int64_t>, NumpyArray<std::int64_t>> {
            const InArray x = signal_row(signal);
            LocalMaxima lm = released([&] { return local_maxima_1d(view(x)); });
            return nb::make_tuple(indices(std::move(lm.midpoints)), indices(std::move(lm.left_edges)),
                                  indices(std::move(lm.right_edges)));
        },
        "x"_a, "(midpoints, left_edges, right_edges) of every local maximum, flat tops included.");
    sub.def(
        "argrelmax", [](nb::handle data, int order) -> Tuple<NumpyArray<std::int64_t>> {
            const InArray x = signal_row(data);
            // The search finishes inside released, so the array and the tuple are built with the
            // interpreter lock held again.
            return nb::make_tuple(indices(released([&] { return argrelmax(view(x), order); })));
        },
        "data"_a, "order"_a = 1, "Indices of the strict relative maxima, as a one-element tuple.");
    sub.def(
        "argrelmin", [](nb::handle data, int order) -> Tuple<NumpyArray<std::int64_t>> {
            const InArray x = signal_row(data);
            return nb::make_tuple(indices(released([&] { return argrelmin(view(x), order); })));
        },
        "data"_a, "order"_a = 1, "Indices of the strict relative minima, as a one-element tuple.");
}

}  // namespace tessivar::bindings
