#include "tessivar/least_squares.hpp"

#include <stdexcept>

namespace tessivar {

OptimizeResult least_squares(const ResidualFn&, std::span<const double>, std::size_t,
                             const LeastSquaresOptions&) {
    throw std::logic_error("least_squares: not built yet");
}

}  // namespace tessivar
