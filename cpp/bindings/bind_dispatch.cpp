// _core.dispatch: which variant each dispatched family of loops takes in this process.
#include "bindings.hpp"

#include "tessivar/dispatch.hpp"

namespace nb = nanobind;

namespace tessivar::bindings {

void bind_dispatch(nb::module_& m) {
    // Defined on m itself, so dispatch is a function and not a submodule. Each call builds a new
    // dictionary, and changing it has no effect on the choices.
    m.def("dispatch", [] {
        nb::dict choices;
        // Names are passed with their length, so they need no terminating zero.
        for (const auto& [family, variant] : dispatch_choices())
            choices[nb::str(family.data(), family.size())] = nb::str(variant.data(), variant.size());
        return choices;
    }, "The variant each family of dispatched loops takes in this process: 'exp' (the vectorised "
       "exponential, the kit's cosines and fused costs: 'avx2+fma' or 'default') and 'loops' (gradient, "
       "nan_to_num, the Gaussian filter's correlation, AMPD: 'avx2' or 'default'). TESSIVAR_SCALAR=1 "
       "picks 'default' for both.");
}

}  // namespace tessivar::bindings
