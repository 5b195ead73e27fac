// tessivar._core.optimize.curve_fit: model fits as scipy.optimize.curve_fit makes them (no sigma).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "tessivar/curve_fit.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// A model written in C++: its fits run with the GIL released.
struct NativeCurveModel {
    // Used in the messages about a wrong number of parameters.
    std::string name;
    // Callers compare the number of parameters with this before they call fn, which has no way to
    // report a mismatch itself.
    std::size_t n_params;
    // Takes x, the parameters and the output, in that order; the output is allocated by the caller
    // with one place per x. A plain function pointer carries no Python object, which is what lets
    // a fit call it without the GIL.
    void (*fn)(std::span<const double>, std::span<const double>, std::span<double>);
};

// The flux tasks' sinusoid, its parameters named as their Python model names them.
struct SineModel : NativeCurveModel {};

// Set by bind_curve_fit when the module is built and read when a fit has no covariance. The
// reference made there is kept here, so the class outlives a deletion of the module's attribute.
PyObject* optimize_warning = nullptr;

}  // namespace

// Adds to the existing submodule optimize of m, so that submodule has to be there before this is
// called.
void bind_curve_fit(nb::module_& m) {
    nb::module_ sub = nb::borrow<nb::module_>(m.attr("optimize"));

    optimize_warning = PyErr_NewExceptionWithDoc(
        "tessivar._core.optimize.OptimizeWarning", "A fit result that is usable but incomplete.",
        PyExc_UserWarning, nullptr);
    sub.attr("OptimizeWarning") = nb::handle(optimize_warning);

    // Turns a wrong parameter count found in the core into TypeError. An exception of another type
    // leaves the try block uncaught, and nanobind then offers it to the other translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const ParameterCountError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });

    nb::class_<NativeCurveModel>(sub, "CurveModel", "A model of curve_fit computed in C++")
        .def_ro("name", &NativeCurveModel::name)
        .def("__call__", [](const NativeCurveModel& self, InVector x, nb::args p) {
            std::vector<double> params;
            for (nb::handle h : p) params.push_back(nb::cast<double>(h));
            // The count is known only once the variadic arguments have been collected, so it is
            // checked here and not by nanobind's signature matching.
            if (params.size() != self.n_params)
                throw nb::type_error((self.name + " takes exactly " + std::to_string(self.n_params) +
                                      " parameters").c_str());
            std::vector<double> out(x.shape(0));
            self.fn({x.data(), x.shape(0)}, params, out);
            return to_numpy(std::move(out));
        }, "x"_a, "p"_a, "The model at x with the parameters given one by one.");
    // Deriving from CurveModel keeps the isinstance test in curve_fit true for this class, while
    // its own __call__ names the four parameters so that they can be passed by keyword.
    nb::class_<SineModel, NativeCurveModel>(sub, "SineModel",
                                            "A*sin(freq*x + phi) + offset, a model of curve_fit computed in C++")
        .def("__call__", [](const SineModel& self, InVector x, double A, double freq, double phi, double offset) {
            // The order is that of p0 and popt for this model; the four named arguments make the
            // count check of the general __call__ unnecessary.
            const std::array<double, 4> params{A, freq, phi, offset};
            std::vector<double> out(x.shape(0));
            self.fn({x.data(), x.shape(0)}, params, out);
            return to_numpy(std::move(out));
        }, "x"_a, "A"_a, "freq"_a, "phi"_a, "offset"_a, "A*sin(freq*x + phi) + offset at every x.");
    // The inner braces fill the base struct. The 4 has to agree with the number of parameters
    // sine_curve reads, since the count checks rely on it.
    sub.attr("sine") = SineModel{{"sine", 4, &sine_curve}};

    sub.def(
        "curve_fit",
        [](nb::handle f, nb::handle xdata, nb::handle ydata, nb::handle p0, nb::object bounds,
           std::optional<std::string> method, std::optional<long> maxfev, const std::string& loss,
           double f_scale, bool full_output)
            -> OneOf<Tuple<NumpyArray<>, NumpyArray<>>, Tuple<NumpyArray<>, NumpyArray<>, Record, nb::str, int>> {
            // The data are copied into vectors of this call, so a native fit does not read
            // Python's arrays while the GIL is released.
            const std::vector<double> x = as_vector(xdata), y = as_vector(ydata), p = as_vector(p0);
            CurveFitOptions o;
            // Two entries, lower bounds first and upper bounds second. With None both stay as
            // CurveFitOptions has them.
            if (!bounds.is_none()) {
                if (nb::len(bounds) != 2) throw nb::value_error("`bounds` must contain 2 elements.");
                o.lb = as_vector(bounds[0]);
                o.ub = as_vector(bounds[1]);
            }
            if (method) o.method = *method;
            // Without maxfev the option keeps its default. Zero is refused like a negative number
            // and does not stand for no limit.
            if (maxfev) {
                if (*maxfev <= 0) throw nb::value_error("maxfev must be a positive integer");
                o.maxfev = *maxfev;
            }
            o.loss = loss;
            o.f_scale = f_scale;

            CurveFitResult r;
            // A native model is recognised before the callable test, because it is callable from
            // Python too and would otherwise be run through the slower Python path.
            if (nb::isinstance<NativeCurveModel>(f)) {
                const NativeCurveModel& model = nb::cast<const NativeCurveModel&>(f);
                // Checked before the fit starts, as fn receives bare spans: three starting values
                // for sine raise TypeError here.
                if (p.size() != model.n_params)
                    throw nb::type_error((model.name + " takes exactly " + std::to_string(model.n_params) +
                                          " parameters").c_str());
                r = released([&] { return curve_fit(model.fn, x, y, p, o); });
            } else {
                if (!PyCallable_Check(f.ptr())) throw nb::type_error("f must be callable or a native CurveModel");
                // Holds a reference to the function for the length of the fit.
                nb::object fn = nb::borrow<nb::object>(f);
                // One array of x is built and handed to each evaluation, which is why the adapter
                // leaves its own x argument unnamed.
                nb::object xs = nb::cast(to_numpy(x));
                // Adapts a Python function to the core's model type: each parameter becomes a
                // separate argument after x, and the returned values are copied into out.
                const CurveModel model = [&](std::span<const double>, std::span<const double> q,
                                             std::span<double> out) {
                    nb::list args;
                    args.append(xs);
                    for (double v : q) args.append(v);
                    const std::vector<double> v = as_vector(fn(*nb::tuple(args)));
                    // Has to come before the copy: a longer result would write past the end of
                    // out, and a shorter one would leave its tail unset. The exception reaches
                    // Python as ValueError.
                    if (v.size() != out.size())
                        throw std::invalid_argument("the model returned " + std::to_string(v.size()) +
                                                    " values for " + std::to_string(out.size()) + " points");
                    std::copy(v.begin(), v.end(), out.begin());
                };
                // Unlike the native branch this one keeps the GIL, since the model calls into
                // Python at each evaluation.
                r = curve_fit(model, x, y, p, o);
            }
            // The fit still returns its parameters in this case. Only a warnings filter that
            // raises turns the missing covariance into an exception, and then no result is
            // returned.
            if (!r.pcov_estimated &&
                PyErr_WarnEx(optimize_warning, "Covariance of the parameters could not be estimated", 1) < 0)
                throw nb::python_error();
            const std::size_t n = r.popt.size();
            // pcov is a flat run of n * n values; for the four parameters of sine its 16 values
            // become a 4 x 4 array.
            nb::object popt = nb::cast(to_numpy(r.popt)), pcov = nb::cast(to_numpy(r.pcov, {n, n}));
            // Two items without full_output, five with it, so callers have to unpack according to
            // the flag they passed.
            if (!full_output) return nb::make_tuple(popt, pcov);
            nb::dict info;
            info["nfev"] = r.info.nfev;
            info["fvec"] = nb::cast(to_numpy(r.info.fvec));
            return nb::make_tuple(popt, pcov, info, r.info.message, r.info.status);
        },
        "f"_a, "xdata"_a, "ydata"_a, "p0"_a, "bounds"_a = nb::none(), "method"_a = nb::none(),
        "maxfev"_a = nb::none(), "loss"_a = "linear", "f_scale"_a = 1.0, "full_output"_a = false,
        "curve_fit(f, xdata, ydata, p0, ...) -> (popt, pcov): 'lm' unbounded, 'trf' with bounds "
        "(loss 'huber' allowed). Raises RuntimeError 'Optimal parameters not found: ...' without "
        "convergence; warns OptimizeWarning when the covariance cannot be estimated.");
}

}  // namespace tessivar::bindings
