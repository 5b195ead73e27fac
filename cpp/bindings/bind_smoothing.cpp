// _core.smoothing: Gaussian filters with scipy.ndimage's names, numpy.convolve and numpy.pad.
#include "bindings.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessivar/smoothing.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// Any C-contiguous CPU array; the element type is dispatched at run time.
using InArray = nb::ndarray<nb::c_contig, nb::device::cpu>;

std::vector<std::size_t> shape_of(const InArray& a) {
    std::vector<std::size_t> s(a.ndim());
    for (std::size_t d = 0; d < s.size(); ++d) s[d] = a.shape(d);
    return s;
}

// Calls f(span<const T>, span<T>) for the array's element type; the result keeps that type.
template <class F>
AnyArray with_dtype(const InArray& a, F&& f) {
    auto run = [&]<class T>(T*) -> AnyArray {
        const std::span<const T> in(static_cast<const T*>(a.data()), a.size());
        std::vector<T> out(a.size());
        released([&] { f(in, std::span<T>(out)); });
        return nb::cast(to_numpy(std::move(out), std::span<const std::size_t>(shape_of(a))));
    };
    const nb::dlpack::dtype t = a.dtype();
    if (t == nb::dtype<double>()) return run(static_cast<double*>(nullptr));
    if (t == nb::dtype<float>()) return run(static_cast<float*>(nullptr));
    if (t == nb::dtype<std::int64_t>()) return run(static_cast<std::int64_t*>(nullptr));
    if (t == nb::dtype<std::int32_t>()) return run(static_cast<std::int32_t*>(nullptr));
    if (t == nb::dtype<std::int16_t>()) return run(static_cast<std::int16_t*>(nullptr));
    if (t == nb::dtype<std::int8_t>()) return run(static_cast<std::int8_t*>(nullptr));
    if (t == nb::dtype<std::uint64_t>()) return run(static_cast<std::uint64_t*>(nullptr));
    if (t == nb::dtype<std::uint32_t>()) return run(static_cast<std::uint32_t*>(nullptr));
    if (t == nb::dtype<std::uint16_t>()) return run(static_cast<std::uint16_t*>(nullptr));
    if (t == nb::dtype<std::uint8_t>()) return run(static_cast<std::uint8_t*>(nullptr));
    throw nb::type_error("expected an array of real floating-point or integer numbers");
}

// The input as a C-contiguous array of its own dtype in native byte order (booleans become
// float64; lists what NumPy makes of them).
InArray as_array(nb::handle obj) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("ascontiguousarray")(obj);
    nb::object dtype = arr.attr("dtype");
    if (dtype.attr("kind").equal(nb::str("b"))) arr = arr.attr("astype")("float64");
    else if (!nb::cast<bool>(dtype.attr("isnative"))) arr = arr.attr("astype")(dtype.attr("newbyteorder")("="));
    InArray a;
    if (!nb::try_cast(arr, a, false))
        throw nb::type_error("expected an array of real floating-point or integer numbers");
    return a;
}

std::size_t normalize_axis(long axis, std::size_t ndim) {
    const long n = static_cast<long>(ndim);
    if (axis < -n || axis >= n)
        throw nb::value_error(("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                               std::to_string(ndim)).c_str());
    return static_cast<std::size_t>(axis < 0 ? axis + n : axis);
}

// A 1-D float64 row from any array-like (a number is a row of one, as NumPy's ndmin=1).
InVector row_of(nb::handle obj) {
    InVector a;
    if (nb::try_cast(nb::borrow(obj), a, false)) return a;
    nb::object arr = nb::module_::import_("numpy").attr("atleast_1d")(obj);
    if (nb::cast<int>(arr.attr("ndim")) != 1) throw nb::value_error("object too deep for desired array");
    return as_float64<InVector>(arr);
}

ConvolveMode convolve_mode(const std::string& mode) {
    if (mode == "full") return ConvolveMode::full;
    if (mode == "same") return ConvolveMode::same;
    if (mode == "valid") return ConvolveMode::valid;
    throw nb::value_error(("mode must be one of 'full', 'same', or 'valid' (got '" + mode + "')").c_str());
}

std::pair<std::size_t, std::size_t> pad_widths(nb::handle w) {
    auto count = [](nb::handle h) {
        const long v = nb::cast<long>(h);
        if (v < 0) throw nb::value_error("index can't contain negative values");
        return static_cast<std::size_t>(v);
    };
    if (nb::isinstance<nb::tuple>(w) || nb::isinstance<nb::list>(w)) {
        nb::sequence s = nb::borrow<nb::sequence>(w);
        if (nb::len(s) == 1) return {count(s[0]), count(s[0])};
        if (nb::len(s) == 2) return {count(s[0]), count(s[1])};
        throw nb::value_error("pad_width must be a number, (n,) or (before, after) for a 1-D array");
    }
    return {count(w), count(w)};
}

}  // namespace

void bind_smoothing(nb::module_& m) {
    nb::module_ sub =
        m.def_submodule("smoothing", "Gaussian filters, convolution and padding with NumPy/SciPy semantics");

    sub.def(
        "gaussian_filter1d",
        [](nb::handle input, double sigma, long axis, double truncate, std::optional<long> radius) {
            InArray a = as_array(input);
            if (a.ndim() == 0) throw nb::value_error("expected an array of at least one dimension");
            const std::vector<std::size_t> shape = shape_of(a);
            const std::size_t ax = normalize_axis(axis, shape.size());
            if (radius && *radius < 0) throw nb::value_error("Radius must be a nonnegative integer.");
            const std::optional<std::size_t> r = radius ? std::optional<std::size_t>(*radius) : std::nullopt;
            return with_dtype(a, [&](auto in, auto out) { gaussian_filter1d(in, shape, ax, sigma, out, truncate, r); });
        },
        "input"_a, "sigma"_a, "axis"_a = -1, "truncate"_a = 4.0, "radius"_a = nb::none(),
        "Gaussian smoothing along one axis, mode reflect; the result keeps the input's dtype.");
    sub.def(
        "gaussian_filter",
        [](nb::handle input, nb::handle sigma, double truncate) {
            InArray a = as_array(input);
            const std::vector<std::size_t> shape = shape_of(a);
            std::vector<double> sigmas = as_vector(sigma);
            if (sigmas.size() != 1 && sigmas.size() != shape.size())
                throw std::runtime_error("sequence argument must have length equal to input rank");
            return with_dtype(a, [&](auto in, auto out) { gaussian_filter(in, shape, sigmas, out, truncate); });
        },
        "input"_a, "sigma"_a, "truncate"_a = 4.0,
        "Gaussian smoothing over every axis, mode reflect; the result keeps the input's dtype.");
    sub.def(
        "convolve",
        [](nb::handle a_in, nb::handle v_in, const std::string& mode) {
            const InVector a = row_of(a_in), v = row_of(v_in);
            const ConvolveMode cm = convolve_mode(mode);
            return to_numpy(released([&] { return convolve(view(a), view(v), cm); }));
        },
        "a"_a, "v"_a, "mode"_a = "full", "Discrete linear convolution of two 1-D rows, as numpy.convolve.");
    sub.def(
        "pad",
        [](nb::handle values, nb::handle pad_width, const std::string& mode) {
            const InVector array = row_of(values);
            const auto [before, after] = pad_widths(pad_width);
            if (mode == "reflect") return to_numpy(released([&] { return pad_reflect(view(array), before, after); }));
            if (mode == "edge") return to_numpy(released([&] { return pad_edge(view(array), before, after); }));
            throw nb::value_error(("mode '" + mode + "' is not supported").c_str());
        },
        "array"_a, "pad_width"_a, "mode"_a, "A 1-D row padded as numpy.pad in mode 'reflect' or 'edge'.");
}

}  // namespace tessivar::bindings
