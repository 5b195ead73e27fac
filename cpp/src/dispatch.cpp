#include "tessivar/dispatch.hpp"

#include <cstdlib>

#include "tessivar/vexp.hpp"

namespace tessivar {

bool scalar_forced() {
    static const bool forced = [] {
        const char* v = std::getenv("TESSIVAR_SCALAR");
        return v != nullptr && *v != '\0' && std::string_view(v) != "0";
    }();
    return forced;
}

bool avx2_loops() {
#if defined(__x86_64__) && !defined(TESSIVAR_NO_TARGET_CLONES)
    static const bool on = [] {
        __builtin_cpu_init();
        return !scalar_forced() && __builtin_cpu_supports("avx2");
    }();
    return on;
#else
    return false;
#endif
}

std::vector<std::pair<std::string_view, std::string_view>> dispatch_choices() {
    return {{"exp", vexp_vectorised() ? "avx2+fma" : "default"}, {"loops", avx2_loops() ? "avx2" : "default"}};
}

}  // namespace tessivar
