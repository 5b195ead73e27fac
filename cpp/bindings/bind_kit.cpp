// Fitting-kit models, costs, guesses and fits. Arrays arrive as contiguous float64 NumPy arrays
// (the Python layer converts them); every call releases the GIL while the core computes.
#include <complex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "tessivar/basinhopping.hpp"
#include "tessivar/fit_cos.hpp"
#include "tessivar/fit_exp.hpp"
#include "tessivar/fit_rabi.hpp"
#include "tessivar/fit_rb.hpp"
#include "tessivar/fit_t1.hpp"
#include "tessivar/fit_t2.hpp"
#include "tessivar/kit_common.hpp"
#include "tessivar/row_to_ripe.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

kit::Revision revision_of(const std::string& r) {
    if (r == "A") return kit::Revision::A;
    if (r == "B") return kit::Revision::B;
    if (r == "C") return kit::Revision::C;
    throw std::invalid_argument("unknown kit revision " + r);
}

// The core's result as a plain dict; the Python layer wraps it in its result record.
nb::dict result_dict(OptimizeResult&& r) {
    nb::dict d;
    const std::size_t n = r.x.size();
    const std::size_t m = r.fvec.size();
    d["x"] = to_numpy(std::move(r.x));
    d["fun"] = r.fun;
    if (m > 0) {
        d["fvec"] = to_numpy(std::move(r.fvec));
        if (r.jac.size() == m * n) d["jac"] = to_numpy(std::move(r.jac), {m, n});
        d["optimality"] = r.optimality;
    }
    d["success"] = r.success;
    d["status"] = r.status;
    d["message"] = r.message;
    d["nfev"] = r.nfev;
    d["njev"] = r.njev;
    d["nit"] = r.nit;
    return d;
}

kit::OscillationSettings oscillation(bool gauss, const std::string& revision,
                                     std::optional<double> T1, double phi, bool hilbert) {
    kit::OscillationSettings s;
    s.gauss = gauss;
    s.revision = revision_of(revision);
    s.T1 = T1;
    s.phi = phi;
    s.hilbert = hilbert;
    return s;
}

template <class Model>
NumpyArray<> eval_model(const InVector& x, const InVector& p, Model model) {
    std::vector<double> out(x.shape(0));
    released([&] {
        model(view(x), view(p), std::span<double>(out));
        return 0;
    });
    return to_numpy(std::move(out));
}

nb::tuple oscillation_result(kit::OscillationFit&& fit) {
    return nb::make_tuple(result_dict(std::move(fit.result)),
                          to_numpy(std::move(fit.densified.x)),
                          to_numpy(std::move(fit.densified.y)));
}

}  // namespace

void bind_kit(nb::module_& m) {
    nb::module_ sub = m.def_submodule("kit", "Fitting-kit models, costs, guesses and fits");
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const kit::type_error& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });

    sub.def("seed", [](std::uint64_t s) { seed_global_rng(s); }, "seed"_a,
            "Seed the process-wide generator of the basin hopping (tests only).");

    // Row conditioning.
    sub.def("space", [](const InVector& y) { return released([&] { return kit::space(view(y)); }); });
    sub.def("smooth", [](const InMatrix& y, double f0) {
        const std::size_t rows = y.shape(0), n = y.shape(1);
        std::vector<double> out(rows * n);
        released([&] {
            for (std::size_t r = 0; r < rows; ++r) {
                const auto row = kit::smooth(view(y).subspan(r * n, n), f0);
                std::copy(row.begin(), row.end(), out.begin() + static_cast<long>(r * n));
            }
            return 0;
        });
        return to_numpy(std::move(out), {rows, n});
    });
    sub.def("fourier", [](double sample, const InMatrix& y, bool detrend, long zero_padding,
                          long cycle_extension, const std::string& window) {
        kit::Spectrum s = released([&] {
            return kit::fourier(sample, view(y), y.shape(0), detrend, zero_padding,
                                cycle_extension, window);
        });
        const std::size_t rows = y.shape(0), bins = s.w.size();
        return nb::make_tuple(to_numpy(std::move(s.f)), to_numpy(std::move(s.w)),
                              to_numpy(std::move(s.yt), {rows, bins}));
    });
    sub.def("envelope", [](const InVector& y, double responsetime) {
        return to_numpy(released([&] { return kit::envelope(view(y), responsetime); }));
    });
    sub.def("envelope_hilbert", [](const InMatrix& y) {
        const std::size_t rows = y.shape(0), n = y.shape(1);
        return to_numpy(released([&] { return kit::envelope_hilbert(view(y), rows); }),
                                {rows, n});
    });
    sub.def("interpolate", [](const InVector& x, const InVector& y, long num_points) {
        kit::Densified d = released([&] { return kit::interpolate(view(x), view(y), num_points); });
        return nb::make_tuple(to_numpy(std::move(d.x)), to_numpy(std::move(d.y)));
    });
    sub.def("polyfit", [](const InVector& x, const InVector& y, int deg) {
        return to_numpy(released([&] { return kit::checked_polyfit(view(x), view(y), deg); }));
    });
    sub.def("safe_log_data", [](const InVector& y, double epsilon, const std::string& revision) {
        return to_numpy(released(
            [&] { return kit::safe_log_data(view(y), epsilon, revision_of(revision)); }));
    });
    sub.def("bounds_test", [](const InVector& x, const InVector& xmin, const InVector& xmax) {
        // The core test reads one bound per element; other lengths cannot be compared.
        if (xmin.shape(0) != x.shape(0) || xmax.shape(0) != x.shape(0)) {
            throw std::invalid_argument("bounds and candidate differ in length");
        }
        const kit::Bounds b{{xmin.data(), xmin.data() + xmin.shape(0)},
                            {xmax.data(), xmax.data() + xmax.shape(0)}};
        return b(view(x));
    });

    // Decay.
    sub.def("exp_model", [](const InVector& x, const InVector& p, bool gauss) {
        return eval_model(x, p, [gauss](auto xs, auto ps, auto out) { kit::exp_model(xs, ps, gauss, out); });
    });
    sub.def("exp_cost", [](const InVector& p, const InVector& x, const InVector& y, bool gauss) {
        return released([&] { return kit::exp_cost(view(p), view(x), view(y), gauss); });
    });
    sub.def("exp_guess", [](const InVector& x, const InVector& y, bool gauss, const std::string& rev) {
        return to_numpy(released([&] { return kit::guess_exp(view(x), view(y), gauss, revision_of(rev)); }));
    });
    sub.def("exp_fit", [](const InVector& x, const InVector& y, bool gauss, const std::string& rev) {
        return result_dict(released([&] { return kit::fit_exp(view(x), view(y), gauss, revision_of(rev)); }));
    });

    // Cosine.
    sub.def("cos_model", [](const InVector& x, const InVector& p) {
        return eval_model(x, p, [](auto xs, auto ps, auto out) { kit::cos_model(xs, ps, out); });
    });
    sub.def("cos_cost", [](const InVector& p, const InVector& x, const InVector& y) {
        return released([&] { return kit::cos_cost(view(p), view(x), view(y)); });
    });
    sub.def("cos_residuals", [](const InVector& p, const InVector& x, const InVector& y) {
        return to_numpy(released([&] { return kit::cos_residuals(view(p), view(x), view(y)); }));
    });
    sub.def("cos_guess", [](const InVector& x, const InVector& y) {
        const auto g = released([&] { return kit::guess_cos(view(x), view(y)); });
        return nb::make_tuple(g[0], g[1], g[2], 0);
    });
    sub.def("cos_polish", [](const InVector& x, const InVector& y, const InVector& p0) {
        return result_dict(released([&] { return kit::polish_cos(view(x), view(y), view(p0)); }));
    });
    sub.def("cos_fit", [](const InVector& x, const InVector& y, std::optional<double> phi) {
        return result_dict(released([&] { return kit::fit_cos(view(x), view(y), phi); }));
    }, "x"_a, "y"_a, "phi"_a.none());

    // T1.
    sub.def("t1_model", [](const InVector& x, const InVector& p, double b_lim) {
        return eval_model(x, p, [b_lim](auto xs, auto ps, auto out) { kit::t1_model(xs, ps, b_lim, out); });
    });
    sub.def("t1_cost", [](const InVector& p, const InVector& x, const InVector& y, double b_lim) {
        return released([&] { return kit::t1_cost(view(p), view(x), view(y), b_lim); });
    });
    sub.def("t1_guess", [](const InVector& x, const InVector& y, double T1_limt, const std::string& rev) {
        return to_numpy(released([&] { return kit::guess_t1(view(x), view(y), T1_limt, revision_of(rev)); }));
    });
    sub.def("t1_fit", [](const InVector& x, const InVector& y, double T1_limt, double b_lim, const std::string& rev) {
        return result_dict(released([&] {
            return kit::fit_t1(view(x), view(y), kit::T1Settings{T1_limt, b_lim}, revision_of(rev));
        }));
    });
    sub.def("t1_fit_map", [](const InVector& y, const InMatrix& s, double T1_limt, double b_lim, const std::string& rev) {
        std::vector<OptimizeResult> fits = released([&] {
            return kit::fit_t1_map(view(y), view(s), s.shape(0), kit::T1Settings{T1_limt, b_lim},
                                   revision_of(rev));
        });
        nb::list out;
        for (auto& f : fits) out.append(result_dict(std::move(f)));
        return out;
    });

    // T2 and T2 envelope.
    sub.def("t2_model", [](const InVector& x, const InVector& p) {
        return eval_model(x, p, [](auto xs, auto ps, auto out) { kit::t2_model(xs, ps, out); });
    });
    sub.def("t2_cost", [](const InVector& p, const InVector& x, const InVector& y) {
        return released([&] { return kit::t2_cost(view(p), view(x), view(y)); });
    });
    sub.def("t2_guess", [](const InVector& x, const InVector& y_new, const InVector& y, bool gauss,
                           const std::string& rev, std::optional<double> T1) {
        const auto s = oscillation(gauss, rev, T1, 0.0, false);
        return to_numpy(released([&] { return kit::guess_t2(view(x), view(y_new), view(y), s); }));
    }, "x"_a, "y_new"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none());
    sub.def("t2_fit", [](const InVector& x, const InVector& y, bool gauss, const std::string& rev,
                         std::optional<double> T1, double phi, bool hilbert) {
        const auto s = oscillation(gauss, rev, T1, phi, hilbert);
        return oscillation_result(released([&] { return kit::fit_t2(view(x), view(y), s); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none(), "phi"_a, "hilbert"_a);
    sub.def("t2_envelope_model", [](const InVector& x, const InVector& p) {
        return eval_model(x, p, [](auto xs, auto ps, auto out) { kit::t2_envelope_model(xs, ps, out); });
    });
    sub.def("t2_envelope_cost", [](const InVector& p, const InVector& x, const InVector& y) {
        return released([&] { return kit::t2_envelope_cost(view(p), view(x), view(y)); });
    });
    sub.def("t2_envelope_guess", [](const InVector& x, const InVector& y, bool gauss, const std::string& rev) {
        return to_numpy(released([&] { return kit::guess_t2_envelope(view(x), view(y), gauss, revision_of(rev)); }));
    });
    sub.def("t2_envelope_fit", [](const InVector& x, const InVector& y, bool gauss, const std::string& rev) {
        return result_dict(released([&] { return kit::fit_t2_envelope(view(x), view(y), gauss, revision_of(rev)); }));
    });

    // Rabi.
    sub.def("rabi_model", [](const InVector& x, const InVector& p) {
        return eval_model(x, p, [](auto xs, auto ps, auto out) { kit::rabi_model(xs, ps, out); });
    });
    sub.def("rabi_cost", [](const InVector& p, const InVector& x, const InVector& y) {
        return released([&] { return kit::rabi_cost(view(p), view(x), view(y)); });
    });
    sub.def("rabi_guess", [](const InVector& x, const InVector& y_new, const InVector& y, bool gauss,
                             const std::string& rev, std::optional<double> T1) {
        const auto s = oscillation(gauss, rev, T1, 0.0, false);
        return to_numpy(released([&] { return kit::guess_rabi(view(x), view(y_new), view(y), s); }));
    }, "x"_a, "y_new"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none());
    sub.def("rabi_fit", [](const InVector& x, const InVector& y, bool gauss, const std::string& rev,
                           std::optional<double> T1, double phi, bool hilbert) {
        const auto s = oscillation(gauss, rev, T1, phi, hilbert);
        return oscillation_result(released([&] { return kit::fit_rabi(view(x), view(y), s); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none(), "phi"_a, "hilbert"_a);

    // Randomized benchmarking.
    sub.def("rb_model", [](const InVector& x, const InVector& p, std::optional<double> B) {
        return eval_model(x, p, [B](auto xs, auto ps, auto out) { kit::rb_model(xs, ps, B, out); });
    }, "x"_a, "paras"_a, "B"_a.none());
    sub.def("rb_residuals", [](const InVector& p, const InVector& x, const InVector& y, std::optional<double> B) {
        return to_numpy(released([&] { return kit::rb_residuals(view(p), view(x), view(y), B); }));
    }, "paras"_a, "x"_a, "y"_a, "B"_a.none());
    sub.def("rb_guess", [](const InVector& x, const InVector& y, std::optional<double> B) {
        const auto g = released([&] { return kit::guess_rb(view(x), view(y), B); });
        return nb::make_tuple(g[0], g[1], g[2]);
    }, "x"_a, "y"_a, "B"_a.none());
    sub.def("rb_fit", [](const InVector& x, const InVector& y, std::optional<double> B) {
        return result_dict(released([&] { return kit::fit_rb(view(x), view(y), B); }));
    }, "x"_a, "y"_a, "B"_a.none());
}

}  // namespace tessivar::bindings
