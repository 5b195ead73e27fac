#include "bindings.hpp"

namespace nb = nanobind;

namespace tessivar::bindings {

void bind_grid(nb::module_& m) {
    nb::module_ sub = m.def_submodule("grid");
    (void)sub;
}

}  // namespace tessivar::bindings
