// _core.spectrum: the spectrum peak finders, their confidence and the per-curve detection.
#include "bindings.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessivar/spectrum_peaks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

using namespace tessivar::spectrum;
using InIndices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Interval = std::optional<std::pair<std::optional<double>, std::optional<double>>>;
static_assert(sizeof(Index) == sizeof(std::int64_t));

using bindings::view;
std::span<const Index> view(const InIndices& a) { return {reinterpret_cast<const Index*>(a.data()), a.shape(0)}; }

NumpyArray<std::int64_t> indices(std::vector<Index> v) {
    return to_numpy(std::vector<std::int64_t>(v.begin(), v.end()));
}

std::optional<Bounds> bounds(const Interval& v) {
    if (!v) return std::nullopt;
    return Bounds{v->first, v->second};
}

// `edge` already lower-cased by the caller; None selects strict peaks only.
Edge edge_of(const std::optional<std::string>& e) {
    if (!e) return Edge::none;
    if (*e == "rising") return Edge::rising;
    if (*e == "falling") return Edge::falling;
    if (*e == "both") return Edge::both;
    return Edge::other;
}

Finder finder_of(const std::string& name) {
    if (name == "scipy") return Finder::scipy;
    if (name == "ampd") return Finder::ampd;
    if (name == "marcos") return Finder::duarte;
    throw nb::value_error(("unknown peak finder " + name).c_str());
}

Storage storage_of(const std::string& dtype) {
    static const std::pair<const char*, Storage> names[] = {
        {"float64", Storage::float64}, {"float32", Storage::float32}, {"int8", Storage::int8},
        {"int16", Storage::int16},     {"int32", Storage::int32},     {"int64", Storage::int64},
        {"uint8", Storage::uint8},     {"uint16", Storage::uint16},   {"uint32", Storage::uint32},
        {"uint64", Storage::uint64},   {"bool", Storage::boolean}};
    for (const auto& [name, s] : names)
        if (dtype == name) return s;
    throw nb::value_error(("unsupported amplitude type " + dtype).c_str());
}

DuarteOptions duarte_options(std::optional<double> mph, double mpd, double threshold,
                             const std::optional<std::string>& edge, bool kpsh, bool valley) {
    return {mph, mpd, threshold, edge_of(edge), kpsh, valley};
}

void warn_peak_property(const char* text) {
    nb::object cls = nb::module_::import_("tessivar._core.peaks").attr("PeakPropertyWarning");
    if (PyErr_WarnEx(cls.ptr(), text, 1) < 0) throw nb::python_error();
}

Tuple<NumpyArray<>, NumpyArray<>, NumpyArray<>> detect_py(const InVector& x, const InVector& amp, const std::string& finder, double sigma,
                    const std::string& storage, const Interval& prominence, const Interval& width, double rel_height,
                    std::optional<double> mph, double mpd, double threshold, const std::optional<std::string>& edge,
                    bool kpsh, bool valley) {
    DetectOptions o;
    o.finder = finder_of(finder);
    o.sigma = sigma;
    o.storage = storage_of(storage);
    o.scipy.prominence = bounds(prominence);
    o.scipy.width = bounds(width);
    o.scipy.rel_height = rel_height;
    o.duarte = duarte_options(mph, mpd, threshold, edge, kpsh, valley);
    SpectrumPeaks r = released([&] { return tessivar::spectrum::detect(view(x), view(amp), o); });
    // find_peaks warns as SciPy's does, with the warning class of _core.peaks
    if (r.zero_prominence) warn_peak_property("some peaks have a prominence of 0");
    if (r.zero_width) warn_peak_property("some peaks have a width of 0");
    return nb::make_tuple(to_numpy(std::move(r.positions)), to_numpy(std::move(r.confidences)),
                          to_numpy(std::move(r.widths)));
}

}  // namespace

void bind_spectrum(nb::module_& m) {
    nb::module_ sub = m.def_submodule("spectrum", "Spectrum peak finders, their confidence and detection");

    sub.def(
        "ampd", [](const InVector& x) { return indices(released([&] { return ampd(view(x)); })); }, "x"_a,
        "Samples that are strict local maxima at every scale up to the scale with the most maxima.");
    sub.def(
        "duarte_peaks",
        [](const InVector& x, std::optional<double> mph, double mpd, double threshold,
           const std::optional<std::string>& edge, bool kpsh, bool valley) {
            const DuarteOptions o = duarte_options(mph, mpd, threshold, edge, kpsh, valley);
            return indices(released([&] { return duarte_peaks(view(x), o); }));
        },
        "x"_a, "mph"_a = nb::none(), "mpd"_a = 1.0, "threshold"_a = 0.0, "edge"_a = "rising", "kpsh"_a = false,
        "valley"_a = false, "Peak indices of M. Duarte's detect_peaks (edge lower-cased, None for strict peaks).");
    sub.def(
        "width_confidence",
        [](const InVector& x, const InVector& amp, const InIndices& peaks) -> Tuple<NumpyArray<>, NumpyArray<>> {
            WidthConfidence r = released([&] { return width_confidence(view(x), view(amp), view(peaks)); });
            return nb::make_tuple(to_numpy(std::move(r.confidences)), to_numpy(std::move(r.mean_cut_widths)));
        },
        "x"_a, "amp"_a, "peak_indices"_a, "(confidences, mean-cut widths) of the given peaks.");
    sub.def(
        "working_amplitude",
        [](const InVector& amp, double sigma, const std::string& storage) {
            const Storage s = storage_of(storage);
            return to_numpy(released([&] { return working_amplitude(view(amp), sigma, s); }));
        },
        "amp"_a, "sigma"_a, "storage"_a = "float64",
        "Gaussian-smoothed amplitude stored as the given NumPy type (a copy for sigma <= 0).");
    sub.def("detect", &detect_py, "x"_a, "amp"_a, "finder"_a, "sigma"_a, "storage"_a = "float64",
            "prominence"_a = nb::none(), "width"_a = nb::none(), "rel_height"_a = 0.5, "mph"_a = nb::none(),
            "mpd"_a = 1.0, "threshold"_a = 0.0, "edge"_a = "rising", "kpsh"_a = false, "valley"_a = false,
            "(positions, confidences, widths) of the peaks of one curve with confidence >= 0.1.");
}

}  // namespace tessivar::bindings
