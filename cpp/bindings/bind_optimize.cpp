#include "bindings.hpp"

namespace nb = nanobind;

namespace tessivar::bindings {

void bind_optimize(nb::module_& m) {
    nb::module_ sub = m.def_submodule("optimize");
    (void)sub;
}

}  // namespace tessivar::bindings
