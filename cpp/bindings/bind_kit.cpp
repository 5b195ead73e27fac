#include "bindings.hpp"

namespace nb = nanobind;

namespace tessivar::bindings {

void bind_kit(nb::module_& m) {
    nb::module_ sub = m.def_submodule("kit");
    (void)sub;
}

}  // namespace tessivar::bindings
