// Grid sinusoid regression: the linear scan of y ≈ a·cos(ω·x) + b·sin(ω·x) + c over a grid
// of angular frequencies ω.
//
// Every grid frequency is solved the way numpy.linalg.lstsq(design, y, rcond=None) solves it:
// singular values at or below eps·max(n, 3)·s_max count as zero and dependent columns give
// the minimum-norm solution. The n-by-3 design is reduced by Householder QR (no normal
// equations, whose squared condition number ruins low frequencies where cos(ω·x) is close to
// the constant column); the 3-by-3 triangle is solved by back substitution when it is
// provably far from the rank cut-off, and by its SVD otherwise.
//
// The scan walks an evenly spaced grid (linspace) by rotating the design from one frequency to
// the next and evaluates cos/sin afresh every 16 frequencies, wherever the spacing breaks and
// wherever |ω·x| exceeds 4096, so its design stays within a few dozen ulp of ω·x (at most
// about 1e-11) of np.cos(ω·x), np.sin(ω·x).
#pragma once

#include <cstddef>
#include <span>

namespace tessivar {

// Least-squares solution at one frequency.
struct SinusoidLstsq {
    double rss = 0.0;  // residual sum of squares (NaN or inf when y is not finite)
    double a = 0.0;    // cosine coefficient
    double b = 0.0;    // sine coefficient
    double c = 0.0;    // constant
    int rank = 0;      // numerical rank of the design under lstsq's cut-off
};

enum class GridScanStatus {
    ok,               // a frequency won
    no_winner,        // empty grid, or no frequency with a finite residual
    nonfinite_design  // cos(ω·x) or sin(ω·x) is not finite at `index` (lstsq's SVD fails there)
};

struct GridScanResult {
    GridScanStatus status = GridScanStatus::no_winner;
    std::ptrdiff_t index = -1;  // grid index of the winner (or of the non-finite design)
    double rss = 0.0;
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double freq = 0.0;       // freq_grid[index]
    double amplitude = 0.0;  // sqrt(a² + b²)
    double phase = 0.0;      // atan2(a, b): cosine coefficient first
};

// One frequency. x and y have equal lengths (std::invalid_argument otherwise).
SinusoidLstsq sinusoid_lstsq(std::span<const double> x, std::span<const double> y, double omega);

// The whole grid in one pass. The winner is the first grid index with the strictly smallest
// finite rss. When rss_out / coef_out are non-empty they receive every frequency's rss and
// (a, b, c) row by row (sizes n_grid and 3·n_grid); entries after a non-finite design are
// left untouched. Throws std::invalid_argument for mismatched sizes.
GridScanResult grid_linear_scan(std::span<const double> x, std::span<const double> y,
                                std::span<const double> freq_grid, std::span<double> rss_out = {},
                                std::span<double> coef_out = {});

}  // namespace tessivar
