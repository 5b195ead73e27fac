// Elementwise exponential over arrays, vectorised with AVX2/FMA where the processor has them
// (checked at run time), std::exp otherwise. Within 2 ulp of std::exp; inf, NaN, overflow and
// underflow behave as std::exp. Costs of the fitters spend most of their time here.
#pragma once

#include <span>

namespace tessivar {

// out[i] = exp(in[i]); in and out may be the same array.
void vexp(std::span<const double> in, std::span<double> out);

// Whether vexp takes the vectorised path on this processor (false with TESSIVAR_SCALAR, see
// dispatch.hpp). The kit's exp limits and cosine and its fused costs follow this one answer.
bool vexp_vectorised();

}  // namespace tessivar
