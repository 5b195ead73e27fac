// Each family of the core binds itself into its own submodule of tessivar._core.
#pragma once

#include <nanobind/nanobind.h>

namespace tessivar::bindings {

void bind_optimize(nanobind::module_& m);  // optimisers (Nelder-Mead, basin hopping, least squares, LM)
void bind_curve_fit(nanobind::module_& m);  // curve_fit, into the optimize submodule
void bind_signal(nanobind::module_& m);    // signal and array kernels
void bind_kit(nanobind::module_& m);       // fitting kit models, guesses and fits
void bind_grid(nanobind::module_& m);      // grid sinusoid regression
void bind_pickle(nanobind::module_& m);    // structural walk of pickle streams

}  // namespace tessivar::bindings
