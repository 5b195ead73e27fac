// T2 fitter A*exp(-(x/T2)^2 - (x/T1)/2)*cos(2*pi*w*x + phi) + B with paras [A, B, T1, T2, w, phi],
// and the T2 envelope fitter A*exp(-(x/T2)^2 - (x/T1)/2) + B with paras [A, B, T1, T2].
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "tessivar/kit_common.hpp"
#include "tessivar/row_to_ripe.hpp"

namespace tessivar::kit {

// Settings shared by the oscillation fitters (T2 and Rabi).
struct OscillationSettings {
    bool gauss = false;              // funcname == "gauss"
    std::optional<double> T1;        // fixed T1 start value, or from the envelope decay fit
    double phi = 0.0;                // phase start value of the final fit
    bool hilbert = false;            // envelopemethod == "hilbert"
    Revision revision = Revision::B;
};

struct OscillationFit {
    OptimizeResult result;
    Densified densified;
};

void t2_model(std::span<const double> x, std::span<const double> para, std::span<double> out);
double t2_cost(std::span<const double> para, std::span<const double> x,
               std::span<const double> y);
// x: densified axis, y_new: its envelope, y: densified signal. Six start values.
std::vector<double> guess_t2(std::span<const double> x, std::span<const double> y_new,
                             std::span<const double> y, const OscillationSettings& settings);
OscillationFit fit_t2(std::span<const double> x, std::span<const double> y,
                      const OscillationSettings& settings);

void t2_envelope_model(std::span<const double> x, std::span<const double> para,
                       std::span<double> out);
double t2_envelope_cost(std::span<const double> para, std::span<const double> x,
                        std::span<const double> y);
std::vector<double> guess_t2_envelope(std::span<const double> x, std::span<const double> y,
                                      bool gauss, Revision revision);
OptimizeResult fit_t2_envelope(std::span<const double> x, std::span<const double> y, bool gauss,
                               Revision revision);

// The decay fit of an envelope whose vector is unpacked into `expected` values.
std::vector<double> decay_of_envelope(std::span<const double> x, std::span<const double> y,
                                      const OscillationSettings& settings, std::size_t expected);
// v[5:-5]
std::span<const double> trim_ends(std::span<const double> v);

// Envelope of the densified row by the fitter's method (Hilbert or peak hold with rc 100).
std::vector<double> oscillation_envelope(std::span<const double> y, bool hilbert);

}  // namespace tessivar::kit
