// Each family of the core binds itself into its own submodule of tessivar._core.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/variant.h>

#include <complex>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::bindings {

void bind_optimize(nanobind::module_& m);  // optimisers (Nelder-Mead, basin hopping, least squares, LM)
void bind_curve_fit(nanobind::module_& m);  // curve_fit, into the optimize submodule
void bind_signal(nanobind::module_& m);    // signal and array kernels
void bind_kit(nanobind::module_& m);       // fitting kit models, guesses and fits
void bind_grid(nanobind::module_& m);      // grid sinusoid regression
void bind_pickle(nanobind::module_& m);    // structural walk of pickle streams
void bind_peaks(nanobind::module_& m);     // peak finding
void bind_smoothing(nanobind::module_& m);  // Gaussian filters, convolution, padding
void bind_dips(nanobind::module_& m);      // resonator dip conditioning and searches
void bind_arrays(nanobind::module_& m);    // array operations, covariance, inverse
void bind_powershift(nanobind::module_& m);  // power-shift dip search and line detector
void bind_text(nanobind::module_& m);      // repr and strict JSON of result records
void bind_flux(nanobind::module_& m);      // flux-map classification
void bind_spectrum(nanobind::module_& m);  // spectrum peak finders and confidence
void bind_readout(nanobind::module_& m);   // single-shot readout score and threshold
void bind_pulse(nanobind::module_& m);     // pulse-calibration detectors
void bind_cancel(nanobind::module_& m);    // cancellation of one file's work
void bind_dispatch(nanobind::module_& m);  // the variants the dispatched loops take, into _core itself

}  // namespace tessivar::bindings

// Helpers every binding file shares: array types, views, hand-over to NumPy, the GIL release.
namespace tessivar::bindings {

// Inputs: contiguous float64 (or complex128) arrays on the CPU; nanobind refuses others.
using InVector = nanobind::ndarray<const double, nanobind::ndim<1>, nanobind::c_contig, nanobind::device::cpu>;
using InMatrix = nanobind::ndarray<const double, nanobind::ndim<2>, nanobind::c_contig, nanobind::device::cpu>;
using InComplexVector =
    nanobind::ndarray<const std::complex<double>, nanobind::ndim<1>, nanobind::c_contig, nanobind::device::cpu>;

// Outputs: a NumPy array of any shape that owns its buffer.
template <class T = double>
using NumpyArray = nanobind::ndarray<nanobind::numpy, T>;

inline std::span<const double> view(const InVector& a) { return {a.data(), a.shape(0)}; }
inline std::span<const double> view(const InMatrix& a) { return {a.data(), a.shape(0) * a.shape(1)}; }
inline std::span<const std::complex<double>> view(const InComplexVector& a) { return {a.data(), a.shape(0)}; }

// Hands a vector's buffer to NumPy without copying (an lvalue is copied once); the capsule frees
// it. Without a shape the array is one-dimensional.
template <class T>
NumpyArray<T> to_numpy(std::vector<T> v, std::initializer_list<std::size_t> shape = {}) {
    auto* owned = new std::vector<T>(std::move(v));
    nanobind::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    const std::size_t flat[1] = {owned->size()};
    if (shape.size() == 0) return NumpyArray<T>(owned->data(), 1, flat, owner);
    return NumpyArray<T>(owned->data(), shape.size(), shape.begin(), owner);
}

// The same with a shape known only at run time (the shape of an input array).
template <class T>
NumpyArray<T> to_numpy(std::vector<T> v, std::span<const std::size_t> shape) {
    auto* owned = new std::vector<T>(std::move(v));
    nanobind::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return NumpyArray<T>(owned->data(), shape.size(), shape.data(), owner);
}

// A copy of borrowed values as a new one-dimensional NumPy array.
inline NumpyArray<double> to_numpy(std::span<const double> s) {
    return to_numpy(std::vector<double>(s.begin(), s.end()));
}

// Runs `f` with the GIL released and returns its value.
template <class F>
auto released(F&& f) {
    nanobind::gil_scoped_release release;
    return f();
}

// np.ascontiguousarray(obj, dtype=float64).ravel() as a vector: any sequence or array of numbers.
inline std::vector<double> as_vector(nanobind::handle obj) {
    using namespace nanobind::literals;
    nanobind::module_ np = nanobind::module_::import_("numpy");
    nanobind::object arr = np.attr("ascontiguousarray")(obj, "dtype"_a = "float64").attr("ravel")();
    auto a = nanobind::cast<InVector>(arr);
    return {a.data(), a.data() + a.shape(0)};
}

// What the type stubs say of values built at run time: a record (dict[str, Any]), a tuple with
// its item types, and an object that is one of a few types (the variant's alternatives; an
// optional for "or None"). They change nothing of the value itself.
using Record = nanobind::typed<nanobind::dict, nanobind::str, nanobind::any>;
template <class... T>
using Tuple = nanobind::typed<nanobind::tuple, T...>;
template <class... T>
using OneOf = nanobind::typed<nanobind::object, std::variant<T...>>;
template <class T>
using Optional = nanobind::typed<nanobind::object, std::optional<T>>;
// An array of the input's own dtype.
using AnyArray = nanobind::typed<nanobind::object, nanobind::ndarray<nanobind::numpy>>;

// Any array-like as a C-contiguous float64 array of the given nanobind type: an array that
// already is one is taken as it is, anything else goes through np.ascontiguousarray first (so
// lists and integer arrays are accepted as NumPy accepts them).
template <class Array>
Array as_float64(nanobind::handle obj) {
    using namespace nanobind::literals;
    Array a;
    if (nanobind::try_cast(nanobind::borrow(obj), a, false)) return a;
    nanobind::module_ np = nanobind::module_::import_("numpy");
    return nanobind::cast<Array>(np.attr("ascontiguousarray")(obj, "dtype"_a = "float64"));
}

}  // namespace tessivar::bindings
