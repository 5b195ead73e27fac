// Elementwise exponential over arrays, vectorised with AVX2/FMA where the processor has them
// (checked at run time), std::exp otherwise. Within 2 ulp of std::exp; inf, NaN, overflow and
// underflow behave as std::exp. Costs of the fitters spend most of their time here.
#pragma once

#include <span>

namespace tessivar {

// out[i] = exp(in[i]); in and out may be the same array.
void vexp(std::span<const double> in, std::span<double> out);

// Whether vexp takes the vectorised path on this processor. Every vectorised path of the core
// (vexp, the kit's exp limits and cosine, the fused kit costs) follows this one answer.
bool vexp_vectorised();

// TESSIVAR_SCALAR set to anything but "" or "0" when the process starts forces the scalar paths,
// so they can be tested on a machine with AVX2. Read once, at the first call.
bool scalar_forced();

}  // namespace tessivar
