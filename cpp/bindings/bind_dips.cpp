// _core.dips: resonator dip conditioning and the single-dip and multi-dip searches.
#include "bindings.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>

#include "tessivar/dip_conditioning.hpp"
#include "tessivar/dip_multi.hpp"
#include "tessivar/dip_single.hpp"
#include "tessivar/stats.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

using dips::Dips;
using dips::DipCurves;
using dips::Sweep;

// Trimmed indices as int64 for NumPy indexing, and the confidences.
Tuple<NumpyArray<std::int64_t>, NumpyArray<>> dips_tuple(Dips&& d) {
    // Copied element by element because the integer type changes on the way; the confidences keep
    // their type and are moved. Entry k of one belongs to entry k of the other.
    std::vector<std::int64_t> index(d.index.begin(), d.index.end());
    return nb::make_tuple(to_numpy(std::move(index)), to_numpy(std::move(d.confidence)));
}

// The conditioned curves under the detectors' attribute names and the kept range.
Record sweep_dict(Sweep&& s) {
    // Takes the sweep by rvalue and moves each curve into its array, so the sweep must not be read
    // again afterwards. The keys are what Python callers look up, so renaming one changes the
    // interface.
    nb::dict out;
    out["start"] = s.trim.start;
    out["stop"] = s.trim.stop;
    out["amp_norm"] = to_numpy(std::move(s.amp_norm));
    out["phi_norm"] = to_numpy(std::move(s.phi_norm));
    out["x_norm"] = to_numpy(std::move(s.x_norm));
    out["amp_smooth"] = to_numpy(std::move(s.amp_smooth));
    out["phi_smooth"] = to_numpy(std::move(s.phi_smooth));
    out["amp_smooth_norm"] = to_numpy(std::move(s.amp_smooth_norm));
    out["phi_smooth_norm"] = to_numpy(std::move(s.phi_smooth_norm));
    return out;
}

// Conditions a sweep and searches it in one call without the GIL.
template <class Condition, class Detect>
Record analyse(InVector x, InVector amp, InVector phi, double min_sharpness, Condition condition, Detect detect) {
    // Both steps share one released block, so the GIL is given up and taken back once per sweep.
    // The input arrays are held by this function's arguments, which keeps their views valid
    // meanwhile.
    auto [sweep, found] = released([&] {
        Sweep s = condition(view(x), view(amp), view(phi));
        // The search reads the curves held in s, so it has to finish before s is moved into the
        // pair below.
        Dips d = detect(s.curves(), min_sharpness);
        return std::pair{std::move(s), std::move(d)};
    });
    // Python objects are created only from here on, with the GIL held again.
    nb::tuple dips_found = dips_tuple(std::move(found));
    nb::dict out = sweep_dict(std::move(sweep));
    // The dips join the curves in the same dictionary. The indices count from the start of the
    // trimmed curves; adding start gives the position in the sweep as it was passed in.
    out["index"] = dips_found[0];
    out["confidence"] = dips_found[1];
    return out;
}

// Collects seven arrays into one set of views without copying, so the arrays have to live as long
// as the result. Both detectors that take conditioned curves go through this check.
DipCurves curves_of(const InVector& x_norm, const InVector& amp, const InVector& amp_norm, const InVector& amp_smooth,
                    const InVector& amp_smooth_norm, const InVector& phi_norm, const InVector& phi_smooth_norm) {
    // x_norm sets the length and the other six are held against it: 100 positions with 99 values
    // in one curve raise ValueError before a search can index past the shorter one.
    const std::size_t n = x_norm.shape(0);
    for (const InVector* v : {&amp, &amp_norm, &amp_smooth, &amp_smooth_norm, &phi_norm, &phi_smooth_norm})
        if (v->shape(0) != n) throw nb::value_error("the conditioned curves must have one length");
    // The members are filled by position and have alike types, so an exchange of two would compile
    // and quietly feed the search the wrong curve.
    return {view(x_norm), view(amp), view(amp_norm), view(amp_smooth), view(amp_smooth_norm), view(phi_norm),
            view(phi_smooth_norm)};
}

// Exact, lower-case names only; another spelling raises ValueError instead of falling back to one
// of the curves.
dips::Curve curve_named(const std::string& name) {
    if (name == "amp") return dips::Curve::amplitude;
    if (name == "phi") return dips::Curve::phase;
    throw nb::value_error("curve must be 'amp' or 'phi'");
}

// Offers each search at two levels: from a raw sweep, conditioning included, and from curves that
// are already conditioned. The default sharpness is the same at both levels of one search, 1e-05
// for single and 0.0001 for multi, and should be changed in both places together.
void bind_searches(nb::module_& sub) {
    sub.def(
        "single_dip",
        [](InVector x, InVector amp, InVector phi, double min_sharpness) {
            // The conditioning and the search are passed as a pair, so the curves given to a
            // detector come from its own conditioning.
            return analyse(x, amp, phi, min_sharpness, dips::condition_single, dips::detect_single_dip);
        },
        "x"_a, "amp"_a, "phi"_a, "min_sharpness"_a = 1e-05,
        "Single-dip conditioning and search of one sweep: curves, kept range, dip index and confidence.");
    sub.def(
        "multi_dip",
        [](InVector x, InVector amp, InVector phi, double min_sharpness) {
            return analyse(x, amp, phi, min_sharpness, dips::condition_multi, dips::detect_multi_dip);
        },
        "x"_a, "amp"_a, "phi"_a, "min_sharpness"_a = 0.0001,
        "Multi-dip conditioning and search of one sweep: curves, kept range, dip indices and confidences.");
    sub.def(
        "detect_single_dip",
        [](InVector x_norm, InVector amp, InVector amp_norm, InVector amp_smooth, InVector amp_smooth_norm,
           InVector phi_norm, InVector phi_smooth_norm, double min_sharpness) {
            // Built before the GIL is released, because the length check inside can raise. The
            // views refer to this function's arguments, which last until the search is done.
            const DipCurves c = curves_of(x_norm, amp, amp_norm, amp_smooth, amp_smooth_norm, phi_norm, phi_smooth_norm);
            return dips_tuple(released([&] { return dips::detect_single_dip(c, min_sharpness); }));
        },
        "x_norm"_a, "amp"_a, "amp_norm"_a, "amp_smooth"_a, "amp_smooth_norm"_a, "phi_norm"_a, "phi_smooth_norm"_a,
        "min_sharpness"_a = 1e-05, "Single-dip search of conditioned curves: (trimmed indices, confidences).");
    sub.def(
        "detect_multi_dip",
        [](InVector x_norm, InVector amp, InVector amp_norm, InVector amp_smooth, InVector amp_smooth_norm,
           InVector phi_norm, InVector phi_smooth_norm, double min_sharpness) {
            // The same length check and order of curves as for the single search; only the
            // detector called differs.
            const DipCurves c = curves_of(x_norm, amp, amp_norm, amp_smooth, amp_smooth_norm, phi_norm, phi_smooth_norm);
            return dips_tuple(released([&] { return dips::detect_multi_dip(c, min_sharpness); }));
        },
        "x_norm"_a, "amp"_a, "amp_norm"_a, "amp_smooth"_a, "amp_smooth_norm"_a, "phi_norm"_a, "phi_smooth_norm"_a,
        "min_sharpness"_a = 0.0001, "Multi-dip search of conditioned curves: (trimmed indices, confidences).");
}

// Exposes the steps of the conditioning one by one, so that each can be called from Python on its
// own. Most run with the GIL released and return a new array, leaving the input as it was.
void bind_conditioning(nb::module_& sub) {
    sub.def(
        "condition_phase", [](InVector phi) { return to_numpy(released([&] { return dips::condition_phase(view(phi)); })); },
        "phi"_a, "Measured phase filled at non-finite samples, unwrapped and linearly detrended.");
    sub.def(
        "edge_trim",
        [](InVector y, double threshold_ratio) -> Tuple<std::size_t, std::size_t> {
            // Runs with the GIL held and returns only the two limits; cutting the curves is left
            // to the caller.
            const dips::Trim t = dips::edge_trim(view(y), threshold_ratio);
            return nb::make_tuple(t.start, t.stop);
        },
        "y"_a, "threshold_ratio"_a, "Kept range (start, stop) after cutting flat runs of y at both ends.");
    sub.def(
        "normalize", [](InVector y) { return to_numpy(released([&] { return minmax_scale(view(y)); })); }, "y"_a,
        "(y - min) / (max - min) over the whole row.");
    sub.def(
        "smooth_single",
        [](InVector y, InVector stats, std::size_t n_x, const std::string& curve) {
            // The name is resolved before the released block, so a wrong one raises at once and no
            // smoothing is done.
            const dips::Curve kind = curve_named(curve);
            return to_numpy(released([&] { return dips::smooth_single(view(y), view(stats), n_x, kind); }));
        },
        "y"_a, "stats"_a, "n_x"_a, "curve"_a, "Two-pass curvature-adaptive low-pass of the single-dip detector.");
    // Takes no curve name, unlike smooth_single: amplitude and phase are treated alike here.
    sub.def(
        "smooth_multi",
        [](InVector y, InVector stats, std::size_t n_x) {
            return to_numpy(released([&] { return dips::smooth_multi(view(y), view(stats), n_x); }));
        },
        "y"_a, "stats"_a, "n_x"_a, "One-pass curvature-adaptive low-pass of the multi-dip detector.");
    // pad_to is a length in samples and concerns rows shorter than the filter can take by
    // themselves.
    sub.def(
        "lowpass",
        [](InVector y, double cutoff, std::size_t pad_to) {
            return to_numpy(released([&] { return dips::lowpass(view(y), cutoff, pad_to); }));
        },
        "y"_a, "cutoff"_a, "pad_to"_a = 16, "Order-4 Butterworth low-pass forwards and backwards, short rows padded.");
    // With the defaults the mean over three samples is taken three times, each pass working on the
    // result of the one before.
    sub.def(
        "moving_average",
        [](InVector y, std::size_t window, int passes) {
            return to_numpy(released([&] { return dips::moving_average(view(y), window, passes); }));
        },
        "y"_a, "window"_a = 3, "passes"_a = 3, "Repeated moving mean over the reflection-extended row.");
    // Returned through nanobind's own conversion and not through to_numpy, so the result is no
    // NumPy array, unlike the dip indices of the searches.
    sub.def(
        "strict_minima", [](InVector a) { return dips::strict_minima(view(a)); }, "arr"_a,
        "Indices strictly below both neighbours, ascending.");
}

}  // namespace

// Both groups of functions land in one submodule, and the names within it must differ.
void bind_dips(nb::module_& m) {
    nb::module_ sub = m.def_submodule("dips", "Resonator dip conditioning and searches");
    // Lets Python callers catch this failure as ZeroDivisionError. Exceptions of other types are
    // not caught here and go on to nanobind's other translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const dips::WalkWithoutStep& e) {
            PyErr_SetString(PyExc_ZeroDivisionError, e.what());
        }
    });
    bind_conditioning(sub);
    bind_searches(sub);
}

}  // namespace tessivar::bindings
