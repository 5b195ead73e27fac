// An AVX2 variant of a hot loop beside its default one, picked once when the library loads.
//
// The pick is an ifunc resolver that runs while the dynamic loader relocates the library, before
// ThreadSanitizer's runtime is up, and an instrumented resolver crashes that load. Builds with
// TESSIVAR_NO_TARGET_CLONES (CMake: TESSIVAR_TARGET_CLONES=OFF, the default under ThreadSanitizer)
// keep the default variant alone; both variants do the same multiplies and adds, so they give
// the same bits and touch the same memory.
#pragma once

#if defined(TESSIVAR_NO_TARGET_CLONES)
#define TESSIVAR_AVX2_CLONES
#else
#define TESSIVAR_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
