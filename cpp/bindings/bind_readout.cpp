// _core.readout: separation score and threshold discriminator of single-shot readout clouds.
#include "bindings.hpp"

#include <complex>
#include <utility>
#include <vector>

#include "tessivar/readout.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

using namespace tessivar::readout;

// The discriminator's fields as NumPy values. params rows: along the axis (centres, major
// half-widths, projection widths, angle of cloud 0) and across it (centres, minor half-widths,
// projection widths, angle of cloud 1), two columns per quantity (cloud 0, cloud 1).
Record info_dict(ThresholdInfo&& t) {
    // References into t, not copies. They stay valid through the moves below because those take
    // the shot vectors and leave the two fits untouched.
    const CloudFit &a = t.fit0, &b = t.fit1;
    nb::dict d;
    d["threshold"] = t.threshold;
    d["phi"] = t.phi;
    d["signal0"] = to_numpy(std::move(t.signal0));
    d["signal1"] = to_numpy(std::move(t.signal1));
    d["idle0"] = to_numpy(std::move(t.idle0));
    d["idle1"] = to_numpy(std::move(t.idle1));
    d["center"] = to_numpy(std::vector<cplx>{t.center0, t.center1});
    // The fourteen values fill the 2 x 7 array row by row, so the eighth, a.across_mean, starts
    // the second row. The last column holds one angle per row and is the only one that is not half
    // of a cloud pair.
    d["params"] = to_numpy(std::vector<double>{a.along_mean, b.along_mean, a.major, b.major, a.along_std, b.along_std,
                                               a.angle, a.across_mean, b.across_mean, a.minor, b.minor, a.across_std,
                                               b.across_std, b.angle},
                           {2, 7});
    // Rows are the direction, along then across, and columns are the cloud, so element [1, 0] is
    // the across width of cloud 0.
    d["std"] = to_numpy(std::vector<double>{a.along_std, b.along_std, a.across_std, b.across_std}, {2, 2});
    const std::size_t m = t.cdf_x.size();
    std::vector<double> cdf;
    cdf.reserve(4 * m);
    // Appends the scan positions, the two distributions and the fidelity curve in this fixed
    // order, which is the row order of the result. All four must have m entries or the {4, m}
    // shape below does not fit; with m = 100 the buffer holds 400 values and row 1 starts at 100.
    for (auto* row : {&t.cdf_x, &t.cdf0, &t.cdf1, &t.cdf_fidelity}) cdf.insert(cdf.end(), row->begin(), row->end());
    d["cdf"] = to_numpy(std::move(cdf), {4, m});
    d["fidelity"] = t.fidelity;
    d["assignment"] = to_numpy(std::vector<double>(t.assignment.begin(), t.assignment.end()), {2, 2});
    return d;
}

}  // namespace

void bind_readout(nb::module_& m) {
    nb::module_ sub = m.def_submodule("readout", "Single-shot readout: separation score and threshold");

    sub.def(
        "separation_score",
        [](const InComplexVector& s0, const InComplexVector& s1) {
            return released([&] { return separation_score(view(s0), view(s1)); });
        },
        "s0"_a, "s1"_a, "1 - exp(-d/5) of the Mahalanobis distance d of the two cloud means.");
    sub.def(
        "threshold_info",
        [](const InComplexVector& s0, const InComplexVector& s1) {
            // The temporary result binds to the rvalue parameter of info_dict, which empties its
            // vectors into NumPy arrays once the lock is held again.
            return info_dict(released([&] { return threshold_info(view(s0), view(s1)); }));
        },
        "s0"_a, "s1"_a, "Threshold discriminator of the two clouds: frame angle, fits, threshold and scan.");
    sub.def(
        "analyse",
        [](const InComplexVector& s0, const InComplexVector& s1) -> Tuple<double, Record> {
            ShotAnalysis r = released([&] { return analyse(view(s0), view(s1)); });
            // The score and the moved info are separate members, so the order in which the two
            // arguments are evaluated does not matter.
            return nb::make_tuple(r.score, info_dict(std::move(r.info)));
        },
        "s0"_a, "s1"_a, "(separation score, threshold information) of one qubit's two clouds.");
}

}  // namespace tessivar::bindings
