#pragma once

namespace tessivar {

// Version of the compiled core; matches the Python package.
const char* version();

}  // namespace tessivar
