// An AVX2 variant of a hot loop beside its default one, picked at each call by avx2_loops().
//
//     with_avx2_clone([=]() TESSIVAR_CLONED_LOOP { for (...) ...; });
//
// The loop is inlined twice: into a function built for AVX2 and into the caller as it is. It
// captures by value and is passed by value, so that its captures are locals of each variant,
// which no store through an output pointer can change (else the loop does not vectorise). Both
// do the same multiplies and adds (no contraction into FMA), so they give the same bits and
// touch the same memory. The pick is a plain branch, no ifunc resolver: TESSIVAR_SCALAR reaches
// it, and sanitizer builds load it as any other code. Builds with TESSIVAR_NO_TARGET_CLONES
// (CMake: TESSIVAR_TARGET_CLONES=OFF) keep the default variant alone.
#pragma once

#include "tessivar/dispatch.hpp"

// The loop's body is inlined into each variant, so that each is vectorised for its own target.
#define TESSIVAR_CLONED_LOOP __attribute__((always_inline))

namespace tessivar {

#if defined(TESSIVAR_NO_TARGET_CLONES) || !defined(__x86_64__)
template <class Loop>
inline void with_avx2_clone(Loop&& loop) {
    loop();
}
#else
template <class Loop>
__attribute__((target("avx2"))) void avx2_clone(Loop loop) {
    loop();
}

template <class Loop>
inline void with_avx2_clone(Loop&& loop) {
    if (avx2_loops())
        avx2_clone(loop);
    else
        loop();
}
#endif

}  // namespace tessivar
