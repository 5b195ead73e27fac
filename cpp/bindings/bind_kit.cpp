// Fitting-kit models, costs, guesses and fits. Arrays arrive as contiguous float64 NumPy arrays
// (the Python layer converts them); every call releases the GIL while the core computes.
#include <complex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/pair.h>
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
#include "tessivar/parallel.hpp"
#include "tessivar/row_to_ripe.hpp"
#include "tessivar/vexp.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// The core's result as a plain dict; the Python layer wraps it in its result record.
Record result_dict(OptimizeResult&& r) {
    // Building the dict needs the GIL, so callers invoke this only after released has returned.
    // The vectors are moved out of r, which must not be read for its data afterwards.
    nb::dict d;
    // Both sizes are taken before the moves below, because a moved-from vector no longer reports
    // its length and the Jacobian check still needs them.
    const std::size_t n = r.x.size();
    const std::size_t m = r.fvec.size();
    d["x"] = to_numpy(std::move(r.x));
    d["fun"] = r.fun;
    // An empty fvec marks a result without residuals. The keys fvec, jac and optimality are then
    // absent rather than None, so the Python side has to test for them.
    if (m > 0) {
        d["fvec"] = to_numpy(std::move(r.fvec));
        // The Jacobian is passed on only if it fills an m by n matrix: 50 residuals and 4
        // parameters need exactly 200 values, which become shape (50, 4). With any other size the
        // key is left out.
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

// Shared body of the model bindings: it allocates one output value per element of x, lets the
// model fill that span, and converts it once the GIL is held again. The model runs without the
// GIL, so the callable passed in must not touch Python objects.
template <class Model>
NumpyArray<> eval_model(const InVector& x, const InVector& p, Model model) {
    std::vector<double> out(x.shape(0));
    released([&] { model(view(x), view(p), std::span<double>(out)); });
    return to_numpy(std::move(out));
}

// Packs an oscillation fit as a tuple of the result dict and the two densified axes. It takes the
// fit by rvalue so that its vectors can be moved instead of copied, and it creates Python objects,
// so it runs outside released.
Tuple<Record, NumpyArray<>, NumpyArray<>> oscillation_result(kit::OscillationFit&& fit) {
    return nb::make_tuple(result_dict(std::move(fit.result)),
                          to_numpy(std::move(fit.densified.x)),
                          to_numpy(std::move(fit.densified.y)));
}

void bind_conditioning(nb::module_& sub) {
    sub.def("space", [](const InVector& y) { return released([&] { return kit::space(view(y)); }); }, "y"_a,
            "Count of samples that carry signal (RowToRipe.space).");
    sub.def("smooth", [](const InMatrix& y, double f0) {
        // The matrix is handled as one flat block in which row r starts at r * n. With 2 rows of
        // 100 samples, row 1 covers elements 100 to 199.
        const std::size_t rows = y.shape(0), n = y.shape(1);
        // A plain C++ vector collects the output because the loop runs without the GIL, where no
        // NumPy array may be created.
        std::vector<double> out(rows * n);
        released([&] {
            for (std::size_t r = 0; r < rows; ++r) {
                // Each row is filtered on its own, so rows do not influence each other. The copy
                // relies on smooth returning at most n values, as out has just n slots per row.
                const auto row = kit::smooth(view(y).subspan(r * n, n), f0);
                std::copy(row.begin(), row.end(), out.begin() + static_cast<long>(r * n));
            }
        });
        return to_numpy(std::move(out), {rows, n});
    }, "y"_a, "f0"_a, "Zero-phase third-order Butterworth low pass of every row at f0 (fraction of Nyquist).");
    sub.def("fourier", [](double sample, const InMatrix& y, bool detrend, long zero_padding,
                          long cycle_extension, const std::string& window)
                -> Tuple<NumpyArray<>, NumpyArray<>, NumpyArray<>> {
        // The whole matrix goes to the core in one call together with its row count, and a single
        // frequency axis w comes back for all rows.
        kit::Spectrum s = released([&] {
            return kit::fourier(sample, view(y), y.shape(0), detrend, zero_padding, cycle_extension, window);
        });
        // The bin count is read ahead of the tuple because the order in which the arguments of
        // make_tuple are evaluated is unspecified. Asking s.w for its size inside the call could
        // see a vector that was already moved from.
        const std::size_t rows = y.shape(0), bins = s.w.size();
        return nb::make_tuple(to_numpy(std::move(s.f)), to_numpy(std::move(s.w)),
                              to_numpy(std::move(s.yt), {rows, bins}));
    }, "sample"_a, "y"_a, "detrend"_a, "zero_padding"_a, "cycle_extension"_a, "window"_a,
            "(f, w, yt): dominant frequency of every row, frequency axis and one-sided spectra.");
    sub.def("envelope", [](const InVector& y, double responsetime) {
        return to_numpy(released([&] { return kit::envelope(view(y), responsetime); }));
    }, "y"_a, "responsetime"_a, "Peak hold with exponential decay responsetime/(responsetime+1) per sample.");
    sub.def("envelope_hilbert", [](const InMatrix& y) {
        const std::size_t rows = y.shape(0), n = y.shape(1);
        // Unlike smooth, this hands over all rows in one call. The flat result is given the shape
        // of the input again, so the core must return rows * n values.
        return to_numpy(released([&] { return kit::envelope_hilbert(view(y), rows); }), {rows, n});
    }, "y"_a, "|analytic signal| of every mean-free row, lifted by the mean of all of y.");
    sub.def("interpolate", [](const InVector& x, const InVector& y, long num_points)
                -> Tuple<NumpyArray<>, NumpyArray<>> {
        // Both densified axes come from one call, so they belong together point by point; they are
        // moved out separately only after the GIL is back.
        kit::Densified d = released([&] { return kit::interpolate(view(x), view(y), num_points); });
        return nb::make_tuple(to_numpy(std::move(d.x)), to_numpy(std::move(d.y)));
    }, "x"_a, "y"_a, "num_points"_a, "(x, y) densified by a cubic spline to len(x) * num_points points.");
    sub.def("polyfit", [](const InVector& x, const InVector& y, int deg) {
        return to_numpy(released([&] { return kit::checked_polyfit(view(x), view(y), deg); }));
    }, "x"_a, "y"_a, "deg"_a, "numpy.polyfit coefficients, highest power first, with its input checks.");
    sub.def("safe_log_data", [](const InVector& y, double epsilon, kit::Revision revision) {
        return to_numpy(released([&] { return kit::safe_log_data(view(y), epsilon, revision); }));
    }, "y"_a, "epsilon"_a, "revision"_a, "y clipped below at epsilon; revision B also takes the logarithm.");
    sub.def("bounds_test", [](const InVector& x, const InVector& xmin, const InVector& xmax) {
        // The core test reads one bound per element; other lengths cannot be compared.
        if (xmin.shape(0) != x.shape(0) || xmax.shape(0) != x.shape(0)) {
            // nanobind turns std::invalid_argument into a Python ValueError. A candidate of 3
            // elements with 2 lower bounds ends here, before any bound is read.
            throw std::invalid_argument("bounds and candidate differ in length");
        }
        // Each bound is given as a begin and end pointer pair over its array, and the check above
        // guarantees that both ranges are as long as x.
        const kit::Bounds b{{xmin.data(), xmin.data() + xmin.shape(0)}, {xmax.data(), xmax.data() + xmax.shape(0)}};
        return b(view(x));
    }, "x"_a, "xmin"_a, "xmax"_a, "Inclusive bounds accept test of a hop candidate (NaN rejects).");
}

// Registers the decay and T1 families, each with a model, a cost, a guess and a fit. Argument
// order differs on purpose of use: models take x first, whereas costs take the parameter vector
// first, the position in which a minimiser passes it. The cosine, T2, Rabi and benchmarking
// bindings keep the same convention.
void bind_decay(nb::module_& sub) {
    sub.def("exp_model", [](const InVector& x, const InVector& paras, bool gauss) {
        // The generic lambda adapts the core function to the three spans eval_model supplies.
        // Extra settings such as gauss are captured by value, so they stay fixed for the whole
        // evaluation.
        return eval_model(x, paras, [gauss](auto xs, auto ps, auto out) { kit::exp_model(xs, ps, gauss, out); });
    }, "x"_a, "paras"_a, "gauss"_a, "Decay model A*exp(-x*T1) + B, with gauss also -T2*x**2 in the exponent.");
    sub.def("exp_cost", [](const InVector& paras, const InVector& x, const InVector& y, bool gauss) {
        return released([&] { return kit::exp_cost(view(paras), view(x), view(y), gauss); });
    }, "paras"_a, "x"_a, "y"_a, "gauss"_a, "Sum of squared residuals of the decay model.");
    sub.def("exp_guess", [](const InVector& x, const InVector& y, bool gauss, kit::Revision revision) {
        return to_numpy(released([&] { return kit::guess_exp(view(x), view(y), gauss, revision); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "Start values of the decay fit in the given kit revision.");
    sub.def("exp_fit", [](const InVector& x, const InVector& y, bool gauss, kit::Revision revision) {
        // Only the fit itself runs inside released. result_dict is called on its return value,
        // when the GIL has been taken again.
        return result_dict(released([&] { return kit::fit_exp(view(x), view(y), gauss, revision); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "Basin-hopping fit of the decay model; the result as a dict.");

    sub.def("t1_model", [](const InVector& x, const InVector& paras, double b_lim) {
        // b_lim is a fixed setting captured by the lambda and not an element of paras, so callers
        // must pass the same value here, to t1_cost and to t1_fit for the results to be
        // comparable.
        return eval_model(x, paras, [b_lim](auto xs, auto ps, auto out) { kit::t1_model(xs, ps, b_lim, out); });
    }, "x"_a, "paras"_a, "b_lim"_a, "T1 model A*exp(-x/T1) + B*b_lim.");
    sub.def("t1_cost", [](const InVector& paras, const InVector& x, const InVector& y, double b_lim) {
        return released([&] { return kit::t1_cost(view(paras), view(x), view(y), b_lim); });
    }, "paras"_a, "x"_a, "y"_a, "b_lim"_a, "Sum of squared residuals of the T1 model.");
    sub.def("t1_guess", [](const InVector& x, const InVector& y, double T1_limt, kit::Revision revision) {
        return to_numpy(released([&] { return kit::guess_t1(view(x), view(y), T1_limt, revision); }));
    }, "x"_a, "y"_a, "T1_limt"_a, "revision"_a, "Start values of the T1 fit in the given kit revision.");
    sub.def("t1_fit", [](const InVector& x, const InVector& y, double T1_limt, double b_lim, kit::Revision revision) {
        return result_dict(released([&] {
            // T1Settings is filled by position with two doubles. Swapping them would still
            // compile, so the limit has to stay first and b_lim second.
            return kit::fit_t1(view(x), view(y), kit::T1Settings{T1_limt, b_lim}, revision);
        }));
    }, "x"_a, "y"_a, "T1_limt"_a, "b_lim"_a, "revision"_a, "Basin-hopping fit of the T1 model; the result as a dict.");
    sub.def("t1_fit_map", [](const InVector& y, const InMatrix& s, double T1_limt, double b_lim,
                             kit::Revision revision) -> nb::typed<nb::list, Record> {
        // All rows are fitted in a single stretch without the GIL. The flat matrix is accompanied
        // by its row count so the core can split it, while y is the one axis shared by every row.
        std::vector<OptimizeResult> fits = released([&] {
            return kit::fit_t1_map(view(y), view(s), s.shape(0), kit::T1Settings{T1_limt, b_lim}, revision);
        });
        // The list and its dicts are Python objects, so they are built after the fits are done.
        // Appending in vector order keeps list item i paired with fits[i], and an empty vector
        // gives an empty list.
        nb::list out;
        for (auto& f : fits) out.append(result_dict(std::move(f)));
        return out;
    }, "y"_a, "s"_a, "T1_limt"_a, "b_lim"_a, "revision"_a, "One T1 fit of every row of s over the axis y.");
}

// Registers the cosine family. Its parameter order [A, C, W, phi] puts the offset ahead of the
// frequency, and the start tuple from cos_guess follows the same order.
void bind_cosine(nb::module_& sub) {
    sub.def("cos_model", [](const InVector& x, const InVector& paras) {
        return eval_model(x, paras, [](auto xs, auto ps, auto out) { kit::cos_model(xs, ps, out); });
    }, "x"_a, "paras"_a, "Cosine model A*cos(2*pi*W*x + phi) + C, paras [A, C, W, phi].");
    sub.def("cos_cost", [](const InVector& paras, const InVector& x, const InVector& y) {
        return released([&] { return kit::cos_cost(view(paras), view(x), view(y)); });
    }, "paras"_a, "x"_a, "y"_a, "Sum of squared residuals of the cosine model.");
    // Returns one value per residual where cos_cost gives a single number, which is the form a
    // least-squares routine needs.
    sub.def("cos_residuals", [](const InVector& paras, const InVector& x, const InVector& y) {
        return to_numpy(released([&] { return kit::cos_residuals(view(paras), view(x), view(y)); }));
    }, "paras"_a, "x"_a, "y"_a, "Residual vector of the cosine model.");
    sub.def("cos_guess", [](const InVector& x, const InVector& y) -> Tuple<double, double, double, int> {
        const auto g = released([&] { return kit::guess_cos(view(x), view(y)); });
        // The core supplies three start values and the phase start is appended here as the integer
        // 0, so the last tuple element reaches Python as an int while the others are floats.
        return nb::make_tuple(g[0], g[1], g[2], 0);
    }, "x"_a, "y"_a, "Start values (A, C, W, 0) of the cosine fit.");
    // The start vector comes from the caller, so this step can be run by itself, without the guess
    // or the hopping that cos_fit goes through.
    sub.def("cos_polish", [](const InVector& x, const InVector& y, const InVector& p0) {
        return result_dict(released([&] { return kit::polish_cos(view(x), view(y), view(p0)); }));
    }, "x"_a, "y"_a, "p0"_a, "Least-squares polish of the cosine model from p0; the result as a dict.");
    sub.def("cos_fit", [](const InVector& x, const InVector& y, std::optional<double> phi) {
        // None for phi arrives as an empty optional and is forwarded as such. The argument has no
        // default, so Python must still pass it explicitly.
        return result_dict(released([&] { return kit::fit_cos(view(x), view(y), phi); }));
    }, "x"_a, "y"_a, "phi"_a.none(), "Basin hopping then least squares of the cosine model; the result as a dict.");
}

void bind_oscillations(nb::module_& sub) {
    sub.def("t2_model", [](const InVector& x, const InVector& para) {
        return eval_model(x, para, [](auto xs, auto ps, auto out) { kit::t2_model(xs, ps, out); });
    }, "x"_a, "para"_a, "T2 model A*exp(-(x/T2)**2 - (x/T1)/2)*cos(2*pi*w*x + phi) + B.");
    sub.def("t2_cost", [](const InVector& para, const InVector& x, const InVector& y) {
        return released([&] { return kit::t2_cost(view(para), view(x), view(y)); });
    }, "para"_a, "x"_a, "y"_a, "Sum of squared residuals of the T2 model.");
    sub.def("t2_guess", [](const InVector& x, const InVector& y_new, const InVector& y, bool gauss,
                           kit::Revision revision, std::optional<double> T1) {
        // Only three settings are given here; phi and hilbert keep the defaults of
        // OscillationSettings because the guess takes neither from Python.
        const kit::OscillationSettings s{.gauss = gauss, .T1 = T1, .revision = revision};
        return to_numpy(released([&] { return kit::guess_t2(view(x), view(y_new), view(y), s); }));
    }, "x"_a, "y_new"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none(), "Start values of the T2 fit.");
    sub.def("t2_fit", [](const InVector& x, const InVector& y, bool gauss, kit::Revision revision,
                         std::optional<double> T1, double phi, bool hilbert) {
        // Designated initialisers must follow the declaration order of the struct, which is why
        // revision comes last although the Python signature places it earlier. A new field has to
        // be inserted at its declared position.
        const kit::OscillationSettings s{.gauss = gauss, .T1 = T1, .phi = phi, .hilbert = hilbert, .revision = revision};
        // The fit also returns its densified axes, so Python receives a three-element tuple here,
        // not the bare dict that the decay and cosine fits return.
        return oscillation_result(released([&] { return kit::fit_t2(view(x), view(y), s); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none(), "phi"_a, "hilbert"_a,
            "(result dict, x_interp, y_interp) of the T2 fit.");

    sub.def("t2_envelope_model", [](const InVector& x, const InVector& para) {
        // The envelope form has no oscillating factor, so its parameter vector is not
        // interchangeable with that of t2_model.
        return eval_model(x, para, [](auto xs, auto ps, auto out) { kit::t2_envelope_model(xs, ps, out); });
    }, "x"_a, "para"_a, "T2 envelope model A*exp(-(x/T2)**2 - (x/T1)/2) + B.");
    sub.def("t2_envelope_cost", [](const InVector& para, const InVector& x, const InVector& y) {
        return released([&] { return kit::t2_envelope_cost(view(para), view(x), view(y)); });
    }, "para"_a, "x"_a, "y"_a, "Sum of squared residuals of the T2 envelope model.");
    sub.def("t2_envelope_guess", [](const InVector& x, const InVector& y, bool gauss, kit::Revision revision) {
        return to_numpy(released([&] { return kit::guess_t2_envelope(view(x), view(y), gauss, revision); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "Start values of the T2 envelope fit.");
    sub.def("t2_envelope_fit", [](const InVector& x, const InVector& y, bool gauss, kit::Revision revision) {
        // No densified data belongs to this fit, so it returns the plain dict, in contrast to
        // t2_fit.
        return result_dict(released([&] { return kit::fit_t2_envelope(view(x), view(y), gauss, revision); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "Basin-hopping fit of the T2 envelope model; the result as a dict.");

    sub.def("rabi_model", [](const InVector& x, const InVector& paras) {
        return eval_model(x, paras, [](auto xs, auto ps, auto out) { kit::rabi_model(xs, ps, out); });
    }, "x"_a, "paras"_a, "Rabi model A*exp(-x/T1)*cos(2*pi*w*x + phi) + B.");
    sub.def("rabi_cost", [](const InVector& paras, const InVector& x, const InVector& y) {
        return released([&] { return kit::rabi_cost(view(paras), view(x), view(y)); });
    }, "paras"_a, "x"_a, "y"_a, "Sum of squared residuals of the Rabi model.");
    sub.def("rabi_guess", [](const InVector& x, const InVector& y_new, const InVector& y, bool gauss,
                             kit::Revision revision, std::optional<double> T1) {
        // Rabi uses the same settings struct as T2, and again phi and hilbert stay at their
        // defaults for the guess.
        const kit::OscillationSettings s{.gauss = gauss, .T1 = T1, .revision = revision};
        return to_numpy(released([&] { return kit::guess_rabi(view(x), view(y_new), view(y), s); }));
    }, "x"_a, "y_new"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none(), "Start values of the Rabi fit.");
    sub.def("rabi_fit", [](const InVector& x, const InVector& y, bool gauss, kit::Revision revision,
                           std::optional<double> T1, double phi, bool hilbert) {
        const kit::OscillationSettings s{.gauss = gauss, .T1 = T1, .phi = phi, .hilbert = hilbert, .revision = revision};
        // Shares oscillation_result with t2_fit, so any change to that tuple alters both Python
        // signatures at once.
        return oscillation_result(released([&] { return kit::fit_rabi(view(x), view(y), s); }));
    }, "x"_a, "y"_a, "gauss"_a, "revision"_a, "T1"_a.none(), "phi"_a, "hilbert"_a,
            "(result dict, x_interp, y_interp) of the Rabi fit.");
}

void bind_benchmarking(nb::module_& sub) {
    sub.def("rb_model", [](const InVector& x, const InVector& paras, std::optional<double> B) {
        // The optional B is captured by value and forwarded unchanged, so the core, not this
        // layer, decides between a fixed and a fitted offset. The residuals, the guess and the fit
        // pass it on in the same way, and callers need to use one choice throughout.
        return eval_model(x, paras, [B](auto xs, auto ps, auto out) { kit::rb_model(xs, ps, B, out); });
    }, "x"_a, "paras"_a, "B"_a.none(), "Randomized-benchmarking model A*p**x + B; a fixed B replaces the fitted one.");
    sub.def("rb_residuals", [](const InVector& paras, const InVector& x, const InVector& y, std::optional<double> B) {
        return to_numpy(released([&] { return kit::rb_residuals(view(paras), view(x), view(y), B); }));
    }, "paras"_a, "x"_a, "y"_a, "B"_a.none(), "Residual vector of the randomized-benchmarking model.");
    sub.def("rb_guess", [](const InVector& x, const InVector& y, std::optional<double> B)
                -> Tuple<double, double, double> {
        const auto g = released([&] { return kit::guess_rb(view(x), view(y), B); });
        // The tuple order (A, B, p) is part of the Python interface, so reordering the core's
        // array would silently mislabel the start values.
        return nb::make_tuple(g[0], g[1], g[2]);
    }, "x"_a, "y"_a, "B"_a.none(), "Start values (A, B, p) of the randomized-benchmarking fit.");
    sub.def("rb_fit", [](const InVector& x, const InVector& y, std::optional<double> B) {
        return result_dict(released([&] { return kit::fit_rb(view(x), view(y), B); }));
    }, "x"_a, "y"_a, "B"_a.none(), "Bounded least-squares fit of the randomized-benchmarking model; the result as a dict.");
}

}  // namespace

void bind_kit(nb::module_& m) {
    nb::module_ sub = m.def_submodule("kit", "Fitting-kit models, costs, guesses and fits");
    // Makes kit::type_error surface as a Python TypeError. An exception of another type is not
    // caught here; it leaves the translator again and nanobind offers it to the next one.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const kit::type_error& e) {
            // Setting the Python error indicator is all a translator has to do; returning normally
            // tells nanobind that the exception has been handled.
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });

    // The guess and fit functions take a Revision argument, and nanobind can convert one only once
    // this enum is registered.
    nb::enum_<kit::Revision>(sub, "Revision", "The three forms of the kit (safe_log_data, decay and T1 guesses).")
        .value("A", kit::Revision::A)
        .value("B", kit::Revision::B)
        .value("C", kit::Revision::C);

    // Acts on the same state as the seed function of the optimize submodule, since both call
    // seed_global_rng. Seeding through either one restarts the sequence for both.
    sub.def("seed", [](std::uint64_t s) { seed_global_rng(s); }, "seed"_a,
            "Seed the process-wide generator of the basin hopping (tests only).");
    // Drawing advances the shared generator, so a call here changes what later users of that
    // generator receive.
    sub.def("draw_seeds", [](std::size_t count) { return draw_seeds(count); }, "count"_a,
            "count seeds drawn in order from the process-wide generator of the basin hopping.");
    // The setting belongs to the calling thread and nothing here undoes it after a fit. A thread
    // that is reused has to be given None to return to the process-wide generator.
    sub.def("set_thread_seed", [](std::optional<std::uint64_t> seed) { set_thread_seed_stream(seed); },
            "seed"_a.none(),
            "Give this thread's fits a seed stream of their own (None: back to the process-wide one).");
    sub.def("thread_count", [] { return parallel_capacity(); },
            "Threads of a parallel computation and of the per-qubit pool: TESSIVAR_THREADS, else the usable "
            "processors (ValueError when TESSIVAR_THREADS is not a positive whole number).");
    sub.def("vectorised", &vexp_vectorised,
            "Whether the AVX2 paths run (false without AVX2 or with TESSIVAR_SCALAR=1).");

    // The helpers only add functions to sub, so their order is free. Names must stay distinct
    // across them, because nanobind treats a repeated name as an overload.
    bind_conditioning(sub);
    bind_decay(sub);
    bind_cosine(sub);
    bind_oscillations(sub);
    bind_benchmarking(sub);
}

}  // namespace tessivar::bindings
