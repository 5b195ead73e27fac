// _core.signal: the signal and array kernels on one-dimensional NumPy arrays.
#include "bindings.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/optional.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessivar/filter.hpp"
#include "tessivar/interpolate.hpp"
#include "tessivar/linalg_error.hpp"
#include "tessivar/polynomial.hpp"
#include "tessivar/spectral.hpp"
#include "tessivar/stats.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

using cplx = std::complex<double>;
using InAny = nb::ndarray<const double, nb::device::cpu>;  // 1-D or 2-D, any strides

// Applies a row kernel along `axis` of a 1-D or 2-D array (every lane alike, as SciPy's axis
// argument). The kernel returns the same number of values for every lane.
template <class T, class F>
NumpyArray<T> map_lanes(const InAny& x, int axis, F&& kernel) {
    const int ndim = static_cast<int>(x.ndim());
    if (ndim != 1 && ndim != 2) throw nb::value_error("expected a 1-D or 2-D array");
    const int ax = axis < 0 ? axis + ndim : axis;
    if (ax < 0 || ax >= ndim)
        throw nb::value_error(("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                               std::to_string(ndim)).c_str());
    const std::size_t len = x.shape(static_cast<std::size_t>(ax));
    const std::int64_t step = x.stride(static_cast<std::size_t>(ax));
    const std::size_t lanes = ndim == 1 ? 1 : x.shape(static_cast<std::size_t>(1 - ax));
    const std::int64_t lane_step = ndim == 1 ? 0 : x.stride(static_cast<std::size_t>(1 - ax));
    const double* base = x.data();

    std::vector<T> out;
    std::size_t m = 0;
    released([&] {
        std::vector<double> lane(len);
        for (std::size_t l = 0; l < lanes; ++l) {
            const double* p = base + static_cast<std::ptrdiff_t>(l) * lane_step;
            for (std::size_t i = 0; i < len; ++i) lane[i] = p[static_cast<std::ptrdiff_t>(i) * step];
            std::vector<T> r = kernel(std::span<const double>(lane));
            if (l == 0) {
                m = r.size();
                out.resize(m * lanes);
            }
            // output is C-contiguous with m values along `ax`
            for (std::size_t i = 0; i < m; ++i) {
                const std::size_t at = ndim == 1 ? i : (ax == 1 ? l * m + i : i * lanes + l);
                out[at] = r[i];
            }
        }
    });
    if (ndim == 1) return to_numpy(std::move(out));
    return to_numpy(std::move(out), {ax == 0 ? m : lanes, ax == 0 ? lanes : m});
}

void warn_rank() {
    nb::object cls = nb::module_::import_("numpy.exceptions").attr("RankWarning");
    if (PyErr_WarnEx(cls.ptr(), "Polyfit may be poorly conditioned", 1) < 0) throw nb::python_error();
}

void bind_filters(nb::module_& sub) {
    sub.def(
        "butter_lowpass",
        [](int order, double Wn) {
            TransferFunction tf = released([&] { return butter_lowpass(order, Wn); });
            return Tuple<NumpyArray<>, NumpyArray<>>(nb::make_tuple(to_numpy(std::move(tf.b)), to_numpy(std::move(tf.a))));
        },
        "order"_a, "Wn"_a, "Digital Butterworth low-pass (b, a), Wn as a fraction of Nyquist.");
    sub.def(
        "lfilter",
        [](InVector b, InVector a, InVector x, std::optional<InVector> zi) {
            using Filtered = OneOf<NumpyArray<>, Tuple<NumpyArray<>, NumpyArray<>>>;
            if (!zi) return Filtered(nb::cast(to_numpy(released([&] { return lfilter(view(b), view(a), view(x)); }))));
            LfilterOutput out = released([&] { return lfilter_state(view(b), view(a), view(x), view(*zi)); });
            return Filtered(nb::make_tuple(to_numpy(std::move(out.y)), to_numpy(std::move(out.zf))));
        },
        "b"_a, "a"_a, "x"_a, "zi"_a = nb::none(), "y, or (y, zf) when zi is given.");
    sub.def(
        "lfilter_zi", [](InVector b, InVector a) { return to_numpy(released([&] { return lfilter_zi(view(b), view(a)); })); },
        "b"_a, "a"_a, "Steady-state initial condition of lfilter for a step input.");
    sub.def(
        "filtfilt",
        [](InVector b, InVector a, InAny x, int axis) {
            return map_lanes<double>(x, axis, [&](std::span<const double> row) { return filtfilt(view(b), view(a), row); });
        },
        "b"_a, "a"_a, "x"_a, "axis"_a = -1, "Zero-phase filtering, odd padding of 3*max(len(a), len(b)) samples.");
}

void bind_spectra(nb::module_& sub) {
    sub.def(
        "rfft", [](InAny x, int axis) { return map_lanes<cplx>(x, axis, [](std::span<const double> r) { return rfft(r); }); },
        "x"_a, "axis"_a = -1, "numpy.fft.rfft along axis.");
    sub.def("fft", [](InComplexVector x) { return to_numpy(released([&] { return fft(view(x)); })); }, "x"_a,
            "numpy.fft.fft of a complex row.");
    sub.def("ifft", [](InComplexVector x) { return to_numpy(released([&] { return ifft(view(x)); })); }, "x"_a,
            "numpy.fft.ifft of a complex row.");
    sub.def(
        "irfft", [](InComplexVector x, std::size_t n) { return to_numpy(released([&] { return irfft(view(x), n); })); },
        "x"_a, "n"_a, "numpy.fft.irfft to n points.");
    sub.def(
        "rfftfreq", [](std::size_t n, double d) { return to_numpy(released([&] { return rfftfreq(n, d); })); }, "n"_a,
        "d"_a = 1.0, "numpy.fft.rfftfreq(n, d).");
    sub.def(
        "get_window",
        [](std::string name, std::size_t n, bool fftbins) {
            return to_numpy(released([&] { return get_window(name, n, fftbins); }));
        },
        "window"_a, "Nx"_a, "fftbins"_a = true, "scipy.signal.get_window by name (periodic with fftbins).");
    sub.def(
        "detrend",
        [](InAny x, std::string type, int axis) {
            return map_lanes<double>(x, axis, [&](std::span<const double> r) { return detrend(r, type); });
        },
        "data"_a, "type"_a = "constant", "axis"_a = -1, "scipy.signal.detrend, 'constant' or 'linear', along axis.");
    sub.def(
        "hilbert",
        [](InAny x, int axis) { return map_lanes<cplx>(x, axis, [](std::span<const double> r) { return hilbert(r); }); },
        "x"_a, "axis"_a = -1, "Analytic signal as scipy.signal.hilbert, along axis.");
    sub.def("transform_bytes", &transform_bytes, "n"_a,
            "Bytes the transforms hold at most at once for a row of n points.");
}

void bind_interpolation_and_polynomials(nb::module_& sub) {
    nb::class_<CubicInterpolator>(sub, "CubicInterpolator",
                                  "Not-a-knot cubic spline, as interp1d(x, y, kind='cubic').")
        .def("__init__",
             [](CubicInterpolator* self, InVector x, InVector y) {
                 released([&] { new (self) CubicInterpolator(view(x), view(y)); });
             },
             "x"_a, "y"_a, "The spline through (x, y); x need not be sorted.")
        .def("__call__",
             [](const CubicInterpolator& f, InVector xi) {
                 return to_numpy(released([&] { return f(view(xi)); }));
             },
             "x_new"_a, "Spline values at x_new.")
        .def("__call__", [](const CubicInterpolator& f, double xi) { return f(xi); }, "x_new"_a,
             "Spline value at one point.");
    sub.def(
        "polyfit",
        [](InVector x, InVector y, int deg) {
            PolyfitResult r = released([&] { return polyfit(view(x), view(y), deg); });
            if (r.rank_deficient) warn_rank();
            return to_numpy(std::move(r.coefficients));
        },
        "x"_a, "y"_a, "deg"_a, "Least-squares coefficients, highest power first; warns RankWarning.");
    sub.def(
        "polyval",
        [](InVector p, InVector x) { return to_numpy(released([&] { return polyval(view(p), view(x)); })); }, "p"_a,
        "x"_a, "numpy.polyval at every x (Horner).");
    sub.def("polyval", [](InVector p, double x) { return polyval(view(p), x); }, "p"_a, "x"_a,
            "numpy.polyval at one x.");
    sub.def(
        "roots",
        [](nb::handle coefficients) -> OneOf<NumpyArray<>, NumpyArray<cplx>> {
            const auto a = as_float64<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(coefficients);
            if (a.ndim() > 1) throw nb::value_error("Input must be a rank-1 array.");
            const std::span<const double> p(a.data(), a.size());
            std::vector<cplx> r = released([&] { return roots(p); });
            // numpy hands back a real array when every root is real
            if (std::all_of(r.begin(), r.end(), [](const cplx& z) { return z.imag() == 0.0; })) {
                std::vector<double> re(r.size());
                for (std::size_t i = 0; i < r.size(); ++i) re[i] = r[i].real();
                return nb::cast(to_numpy(std::move(re)));
            }
            return nb::cast(to_numpy(std::move(r)));
        },
        "p"_a, "Roots of the polynomial with coefficients p (highest power first), as numpy.roots.");
}

void bind_reductions(nb::module_& sub) {
    sub.def("sum", [](InVector x) { return released([&] { return sum(view(x)); }); }, "x"_a,
            "numpy.sum with its pairwise summation.");
    sub.def("mean", [](InVector x) { return released([&] { return mean(view(x)); }); }, "x"_a,
            "numpy.mean (NaN for an empty row).");
    sub.def("var", [](InVector x, int ddof) { return released([&] { return var(view(x), ddof); }); }, "x"_a,
            "ddof"_a = 0, "numpy.var with ddof.");
    sub.def("std", [](InVector x, int ddof) { return released([&] { return std_dev(view(x), ddof); }); }, "x"_a,
            "ddof"_a = 0, "numpy.std with ddof.");
    sub.def("max", [](InVector x) { return amax(view(x)); }, "x"_a, "numpy.max: NaN propagates.");
    sub.def("min", [](InVector x) { return amin(view(x)); }, "x"_a, "numpy.min: NaN propagates.");
    sub.def("argmax", [](InVector x) { return argmax(view(x)); }, "x"_a,
            "numpy.argmax: the first NaN, else the first maximum.");
    sub.def("argmin", [](InVector x) { return argmin(view(x)); }, "x"_a,
            "numpy.argmin: the first NaN, else the first minimum.");
    sub.def(
        "linspace",
        [](double start, double stop, long num, bool endpoint) {
            if (num < 0)
                throw nb::value_error(("Number of samples, " + std::to_string(num) + ", must be non-negative.").c_str());
            return to_numpy(released([&] { return linspace(start, stop, static_cast<std::size_t>(num), endpoint); }));
        },
        "start"_a, "stop"_a, "num"_a = 50, "endpoint"_a = true, "numpy.linspace.");
    sub.def(
        "clip", [](InVector x, double lo, double hi) { return to_numpy(released([&] { return clip(view(x), lo, hi); })); },
        "x"_a, "lo"_a, "hi"_a, "numpy.clip; NaN in the values or a bound wins.");
    sub.def(
        "r_squared", [](InVector y, InVector y_fit) { return released([&] { return r_squared(view(y), view(y_fit)); }); },
        "y"_a, "y_fit"_a, "1 - SS_res/SS_tot; 0 for a flat row or when SS_tot is not positive.");
}

}  // namespace

void bind_signal(nb::module_& m) {
    nb::module_ sub = m.def_submodule("signal", "Signal and array kernels with NumPy/SciPy semantics");

    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const tessivar::LinAlgError& e) {
            nb::object cls = nb::module_::import_("numpy.linalg").attr("LinAlgError");
            PyErr_SetString(cls.ptr(), e.what());
        }
    });
    bind_filters(sub);
    bind_spectra(sub);
    bind_interpolation_and_polynomials(sub);
    bind_reductions(sub);
}

}  // namespace tessivar::bindings
