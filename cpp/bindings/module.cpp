/*
 * Assembles the _core extension at import by handing the one module object to each bind function
 * in turn; a family declared in bindings.hpp shows up in Python once its call stands here too.
 */
#include "bindings.hpp"

NB_MODULE(_core, m) {
    m.doc() = "Compiled numerical core of tessivar";
    tessivar::bindings::bind_optimize(m);
    tessivar::bindings::bind_curve_fit(m);
    tessivar::bindings::bind_signal(m);
    tessivar::bindings::bind_kit(m);
    tessivar::bindings::bind_grid(m);
    tessivar::bindings::bind_pickle(m);
    tessivar::bindings::bind_peaks(m);
    tessivar::bindings::bind_smoothing(m);
    tessivar::bindings::bind_dips(m);
    tessivar::bindings::bind_arrays(m);
    tessivar::bindings::bind_powershift(m);
    tessivar::bindings::bind_text(m);
    tessivar::bindings::bind_flux(m);
    tessivar::bindings::bind_spectrum(m);
    tessivar::bindings::bind_readout(m);
    tessivar::bindings::bind_pulse(m);
    tessivar::bindings::bind_cancel(m);
    tessivar::bindings::bind_dispatch(m);
}
