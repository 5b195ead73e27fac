/*
 * Returns a string literal, which stays valid for the whole program.
 */
#include "tessivar/version.hpp"

namespace tessivar {

const char* version() { return "0.1.0"; }

}  // namespace tessivar
