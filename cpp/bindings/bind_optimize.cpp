// tessivar._core.optimize: the optimisers, with Python callables or native problems as costs.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "bindings.hpp"
#include "tessivar/basinhopping.hpp"
#include "tessivar/least_squares.hpp"
#include "tessivar/levenberg_marquardt.hpp"
#include "tessivar/nelder_mead.hpp"
#include "tessivar/optimize_problems.hpp"
#include "tessivar/optimize_result.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// Python costs: the GIL stays held and the parameter vector crosses as a fresh NumPy array.
ScalarCost python_scalar(nb::object f) {
    // The closure owns a reference to f, so it has to be copied, called and destroyed with the GIL
    // held. That is why it is never handed to a path that goes through released.
    return [f](std::span<const double> x) {
        nb::object r = f(to_numpy(x));
        const double v = PyFloat_AsDouble(r.ptr());
        // PyFloat_AsDouble reports failure as -1.0 plus a pending error. A genuine cost of -1.0
        // has no error set and is returned as it is.
        if (v == -1.0 && PyErr_Occurred()) {
            // Like SciPy: a one-element array is accepted through .item().
            PyErr_Clear();
            // A returned list [3.5] becomes an array whose item() gives 3.5. With two elements
            // item() raises, and that error is replaced by the ValueError below.
            try {
                return nb::cast<double>(nb::module_::import_("numpy").attr("asarray")(r).attr("item")());
            } catch (const nb::python_error&) {
                throw nb::value_error("The user-provided objective function must return a scalar value.");
            } catch (const nb::cast_error&) {
                throw nb::value_error("The user-provided objective function must return a scalar value.");
            }
        }
        return v;
    };
}

ResidualFn python_residuals(nb::object f) {
    return [f](std::span<const double> x, std::span<double> out) {
        std::vector<double> r = as_vector(f(to_numpy(x)));
        // The length of out was fixed when the engine started. Returning 19 values where 20 are
        // expected stops the run, and returning more would otherwise write past the end of out.
        if (r.size() != out.size())
            throw std::invalid_argument("the residual function changed the number of residuals");
        std::copy(r.begin(), r.end(), out.begin());
    };
}

// Finds the number of residuals by evaluating f once at the start point. The engine does not see
// this call, so the callable runs one time more than the engine asks for.
std::size_t residual_count(nb::object f, const std::vector<double>& x0) {
    return as_vector(f(to_numpy(x0))).size();
}

CandidateTest python_accept(nb::object test) {
    // No test gives an empty CandidateTest, not one that accepts everything by calling Python.
    if (test.is_none()) return {};
    return [test](const HopCandidate& c) {
        // Called with SciPy's keywords, so tests written for SciPy (named or **kwargs) work.
        nb::object r = test("f_new"_a = c.f_new, "x_new"_a = to_numpy(c.x_new),
                            "f_old"_a = c.f_old, "x_old"_a = to_numpy(c.x_old));
        // Any truthy return value counts as acceptance, including NumPy booleans. A value of -1
        // means the truth test itself raised, for example on an array of two elements, and that
        // Python error is passed on.
        const int truth = PyObject_IsTrue(r.ptr());
        if (truth < 0) throw nb::python_error();
        return truth == 1;
    };
}

// Runs the engine on a native problem with the GIL released, or on a Python callable with it held.
template <class Native, class Py>
OptimizeResult dispatch(nb::handle fun, Native native, Py py) {
    if (nb::isinstance<problems::Problem>(fun)) {
        // The cast works on a Python object and so comes before released. The reference stays
        // valid during the run because the caller's argument keeps the Problem alive.
        const auto& p = nb::cast<const problems::Problem&>(fun);
        return released([&] { return native(p); });
    }
    if (!PyCallable_Check(fun.ptr())) throw nb::type_error("fun must be callable or a native Problem");
    return py(nb::borrow<nb::object>(fun));
}

std::mt19937_64 seeded(std::optional<std::uint64_t> seed) {
    // Without a seed the engine is initialised from one random_device draw, so such generators
    // differ between calls.
    return std::mt19937_64(seed ? *seed : std::random_device{}());
}

void bind_result_and_problems(nb::module_& sub) {
    nb::class_<OptimizeResult>(sub, "OptimizeResult", "Result of an optimiser, read as SciPy's OptimizeResult.")
        .def_prop_ro("x", [](const OptimizeResult& r) { return nb::typed<nb::object, NumpyArray<>>(nb::cast(to_numpy(r.x))); })
        .def_prop_ro("fun",
                     [](const OptimizeResult& r) -> OneOf<double, NumpyArray<>> {
                         // Least-squares engines report the residual vector as fun, like SciPy.
                         if (!r.fvec.empty()) return nb::cast(to_numpy(r.fvec));
                         // Scalar engines leave fvec empty and report the number itself. The cost
                         // property returns r.fun in both cases, so it is the one to read when a
                         // scalar is needed.
                         return nb::cast(r.fun);
                     })
        .def_prop_ro("cost", [](const OptimizeResult& r) { return r.fun; })
        .def_prop_ro("jac",
                     [](const OptimizeResult& r) -> Optional<NumpyArray<>> {
                         // The check on x also prevents a division by zero in the next line.
                         if (r.jac.empty() || r.x.empty()) return nb::none();
                         // The row count is derived from the flat size: 200 entries with 4
                         // parameters make 50 rows.
                         const std::size_t n = r.x.size(), rows = r.jac.size() / n;
                         return nb::cast(to_numpy(r.jac, {rows, n}));
                     })
        .def_ro("optimality", &OptimizeResult::optimality)
        .def_ro("success", &OptimizeResult::success)
        .def_ro("status", &OptimizeResult::status)
        .def_ro("message", &OptimizeResult::message)
        .def_ro("nfev", &OptimizeResult::nfev)
        .def_ro("njev", &OptimizeResult::njev)
        .def_ro("nit", &OptimizeResult::nit)
        .def("__getitem__", [](nb::handle self, const char* key) { return nb::typed<nb::object, nb::any>(nb::getattr(self, key)); }, "key"_a,
             "A field by name, as the attribute of that name.")
        .def("__repr__", [](const OptimizeResult& r) {
            std::string s = "OptimizeResult(success=" + std::string(r.success ? "True" : "False") +
                            ", status=" + std::to_string(r.status) + ", message='" + r.message +
                            "', nfev=" + std::to_string(r.nfev) + ")";
            return s;
        });

    nb::class_<problems::Problem>(sub, "Problem", "A native cost: residual vector and sum of squares")
        .def_ro("name", &problems::Problem::name)
        .def_ro("m", &problems::Problem::m)
        .def_ro("n", &problems::Problem::n)
        .def("cost", [](const problems::Problem& p, const std::vector<double>& x) { return p.cost(x); }, "x"_a,
             "Sum of squared residuals at x.")
        .def("residuals", [](const problems::Problem& p, const std::vector<double>& x) {
            // residuals writes into a buffer supplied by the caller, so it must be sized to p.m
            // beforehand.
            std::vector<double> out(p.m);
            p.residuals(x, out);
            return to_numpy(std::move(out));
        }, "x"_a, "Residual vector at x.");

    sub.def("rosenbrock", &problems::rosenbrock, "n"_a = 2, "The n-dimensional Rosenbrock problem as residuals.");
    sub.def("exp_decay", [](InVector x, InVector y) { return problems::exp_decay(view(x), view(y)); }, "x"_a, "y"_a,
            "Residuals of a*exp(-x/t) + b against y.");
    sub.def("damped_cosine", [](InVector x, InVector y) { return problems::damped_cosine(view(x), view(y)); },
            "x"_a, "y"_a, "Residuals of a damped cosine against y.");
}

void bind_local(nb::module_& sub) {
    sub.def(
        "nelder_mead",
        [](nb::handle fun, nb::handle x0, double xatol, double fatol, long maxiter, long maxfev,
           bool adaptive) {
            // The start point is copied into a C++ vector while the GIL is held, so the native
            // path can use it after the GIL is released.
            const std::vector<double> x = as_vector(x0);
            const NelderMeadOptions o{.xatol = xatol, .fatol = fatol, .maxiter = maxiter, .maxfev = maxfev,
                                      .adaptive = adaptive};
            // Both lambdas capture x and o by reference, which works because dispatch runs the
            // chosen one before it returns. The options are identical on either path; only the
            // source of the cost differs.
            return dispatch(
                fun, [&](const problems::Problem& p) { return nelder_mead(p.cost, x, o); },
                [&](nb::object f) { return nelder_mead(python_scalar(f), x, o); });
        },
        "fun"_a, "x0"_a, "xatol"_a = 1e-4, "fatol"_a = 1e-4, "maxiter"_a = 0, "maxfev"_a = 0,
        "adaptive"_a = false,
        "minimize(method='Nelder-Mead'); maxiter/maxfev 0 take SciPy's defaults.");

    sub.def("simplex_argsort", [](const std::vector<double>& f) { return simplex_argsort(f); }, "f"_a,
            "The order Nelder-Mead keeps the vertices in: by value, NaN last, ties by index (stable argsort).");
}

void bind_global(nb::module_& sub) {
    sub.def("seed", &seed_global_rng, "seed"_a, "Seed the process-wide generator of the hops.");

    sub.def(
        "basinhopping",
        [](nb::handle fun, nb::handle x0, long niter, double T, double stepsize, long interval,
           double target_accept_rate, double stepwise_factor, nb::object accept_test,
           std::optional<std::uint64_t> seed, bool skip_hops) {
            const std::vector<double> x = as_vector(x0);
            BasinHoppingOptions o;
            o.niter = niter;
            o.T = T;
            o.stepsize = stepsize;
            o.interval = interval;
            o.target_accept_rate = target_accept_rate;
            o.stepwise_factor = stepwise_factor;
            o.skip_hops = skip_hops;
            std::mt19937_64 local = seeded(seed);
            // A null pointer selects the process-wide generator. A given seed points to local
            // instead, which lives until the run ends and leaves the shared sequence untouched.
            std::mt19937_64* rng = seed ? &local : nullptr;
            // Checked up front so that a wrong argument fails before the cost is evaluated at all.
            if (!accept_test.is_none() && !PyCallable_Check(accept_test.ptr()))
                throw nb::type_error("accept_test must be callable");
            // Only a native cost without an accept test involves no Python code, so this is the
            // one case that can run with the GIL released. The second lambda merely completes the
            // call to dispatch, as fun is already known to be a Problem.
            if (accept_test.is_none() && nb::isinstance<problems::Problem>(fun)) {
                return dispatch(
                    fun, [&](const problems::Problem& p) { return basinhopping(p.cost, x, o, {}, rng); },
                    [&](nb::object) { return OptimizeResult{}; });
            }
            const CandidateTest acc = python_accept(accept_test);
            // The cost is native here but the accept test is a Python callable invoked during the
            // run, so the GIL has to stay held and dispatch is bypassed.
            if (nb::isinstance<problems::Problem>(fun)) {
                const auto& p = nb::cast<const problems::Problem&>(fun);
                return basinhopping_candidates(p.cost, x, o, acc, rng);
            }
            // A Python cost keeps the GIL throughout. If accept_test was None, acc is empty at
            // this point.
            return basinhopping_candidates(python_scalar(nb::borrow<nb::object>(fun)), x, o, acc, rng);
        },
        "fun"_a, "x0"_a, "niter"_a = 100, "T"_a = 1.0, "stepsize"_a = 0.5, "interval"_a = 50,
        "target_accept_rate"_a = 0.5, "stepwise_factor"_a = 0.9, "accept_test"_a = nb::none(),
        "seed"_a = nb::none(), "skip_hops"_a = false,
        "basinhopping with Nelder-Mead local steps. accept_test(f_new=, x_new=, f_old=, x_old=) -> bool. seed gives a "
        "private generator; without it the process-wide generator is used.");

}

void bind_least_squares(nb::module_& sub) {
    sub.def(
        "least_squares",
        [](nb::handle fun, nb::handle x0, std::optional<std::vector<double>> lb,
           std::optional<std::vector<double>> ub, double ftol, double xtol, double gtol,
           long max_nfev, const std::string& loss, double f_scale) {
            const std::vector<double> x = as_vector(x0);
            // Omitted bounds become empty vectors, and each side can be left out independently of
            // the other.
            const LeastSquaresOptions o{.lb = lb.value_or(std::vector<double>{}), .ub = ub.value_or(std::vector<double>{}),
                                        .ftol = ftol, .xtol = xtol, .gtol = gtol, .max_nfev = max_nfev,
                                        .loss = loss, .f_scale = f_scale};
            // A native problem states its residual count as p.m, whereas a callable has to be
            // evaluated once at x to learn it.
            return dispatch(
                fun, [&](const problems::Problem& p) { return least_squares(p.residuals, x, p.m, o); },
                [&](nb::object f) {
                    return least_squares(python_residuals(f), x, residual_count(f, x), o);
                });
        },
        "fun"_a, "x0"_a, "lb"_a = nb::none(), "ub"_a = nb::none(), "ftol"_a = 1e-8,
        "xtol"_a = 1e-8, "gtol"_a = 1e-8, "max_nfev"_a = 0, "loss"_a = "linear",
        "f_scale"_a = 1.0, "least_squares(method='trf', jac='2-point').");

    sub.def(
        "levenberg_marquardt",
        [](nb::handle fun, nb::handle x0, double ftol, double xtol, double gtol, long maxfev,
           double epsfcn) {
            const std::vector<double> x = as_vector(x0);
            const LevenbergMarquardtOptions o{.ftol = ftol, .xtol = xtol, .gtol = gtol, .maxfev = maxfev, .epsfcn = epsfcn};
            // Follows the same pattern as least_squares, including the extra evaluation for a
            // Python callable, but this engine takes no bounds or loss.
            return dispatch(
                fun, [&](const problems::Problem& p) { return levenberg_marquardt(p.residuals, x, p.m, o); },
                [&](nb::object f) {
                    return levenberg_marquardt(python_residuals(f), x, residual_count(f, x), o);
                });
        },
        "fun"_a, "x0"_a, "ftol"_a = 1.49012e-8, "xtol"_a = 1.49012e-8, "gtol"_a = 0.0,
        "maxfev"_a = 0, "epsfcn"_a = 0.0, "MINPACK lmdif as curve_fit(method='lm') runs it.");
}

}  // namespace

void bind_optimize(nb::module_& m) {
    nb::module_ sub = m.def_submodule("optimize", "Optimisers with the semantics of scipy.optimize");
    // Registers OptimizeResult and Problem, which the optimisers below return and accept.
    bind_result_and_problems(sub);
    bind_local(sub);
    bind_global(sub);
    bind_least_squares(sub);
}

}  // namespace tessivar::bindings
