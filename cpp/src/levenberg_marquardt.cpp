#include "tessivar/levenberg_marquardt.hpp"

#include <stdexcept>

namespace tessivar {

OptimizeResult levenberg_marquardt(const ResidualFn&, std::span<const double>, std::size_t,
                                   const LevenbergMarquardtOptions&) {
    throw std::logic_error("levenberg_marquardt: not built yet");
}

}  // namespace tessivar
