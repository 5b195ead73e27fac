// Error of the dense linear-algebra steps inside the kernels (numpy.linalg.LinAlgError in Python).
#pragma once

#include <stdexcept>

namespace tessivar {

struct LinAlgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tessivar
