#include "bindings.hpp"

namespace nb = nanobind;

namespace tessivar::bindings {

void bind_signal(nb::module_& m) {
    nb::module_ sub = m.def_submodule("signal");
    (void)sub;
}

}  // namespace tessivar::bindings
