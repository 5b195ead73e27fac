// Which variant each loop of the core with a processor-specific variant runs. The processor is
// asked once per process; TESSIVAR_SCALAR set to anything but "" or "0" when the process starts
// picks the default variants everywhere, so that they can be tested on a machine with AVX2.
// TESSIVAR_SCALAR=loops picks them for the loops alone (avx2_loops), the exponentials keeping
// theirs, so that a test compares the loops' two variants under the same exponentials and sines.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace tessivar {

// Whether TESSIVAR_SCALAR asks for the default variants everywhere. Read once, at the first call.
bool scalar_forced();

// Whether the AVX2 variants of the hot loops run (gradient, nan_to_num, the Gaussian filter's
// correlation, AMPD's scale counts): the processor has AVX2, the scalar paths are not forced and
// the build has the variants (CMake TESSIVAR_TARGET_CLONES).
bool avx2_loops();

// Each family of dispatched loops and the variant it takes in this process: "exp" (vexp, the
// kit's exponentials, cosines and fused costs: "avx2+fma" or "default") and "loops" (as
// avx2_loops: "avx2" or "default").
std::vector<std::pair<std::string_view, std::string_view>> dispatch_choices();

}  // namespace tessivar
