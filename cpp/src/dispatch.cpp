/*
 * Decides once per process whether the AVX2 loops may run, from the TESSIVAR_SCALAR environment
 * variable and the CPU. Function-local statics hold each answer, so later changes to the variable
 * have no effect.
 */
#include "tessivar/dispatch.hpp"

#include <cstdlib>
#include <string>

#include "tessivar/vexp.hpp"

namespace tessivar {

namespace {

// TESSIVAR_SCALAR as the process found it at the first call ("" when unset).
std::string_view scalar_setting() {
    static const std::string setting = [] {
        const char* v = std::getenv("TESSIVAR_SCALAR");
        return std::string(v != nullptr ? v : "");
    }();
    return setting;
}

}  // namespace

bool scalar_forced() {
    static const bool forced = [] {
        const std::string_view v = scalar_setting();
        // "loops" does not count as forced here; avx2_loops checks for it separately, so that
        // value turns off just the loops.
        return !v.empty() && v != "0" && v != "loops";
    }();
    return forced;
}

bool avx2_loops() {
#if defined(__x86_64__) && !defined(TESSIVAR_NO_TARGET_CLONES)
    static const bool on = [] {
        __builtin_cpu_init();
        return !scalar_forced() && scalar_setting() != "loops" && __builtin_cpu_supports("avx2");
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
