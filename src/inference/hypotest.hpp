// Asymptotic CLs tests of the parameter of interest with the q̃μ statistic, and the upper
// limits built on them (bracket and bisection, or a scan with linear interpolation).
#pragma once

#include <span>

#include "core/error.hpp"

namespace tl_inference::hypotest {

// The x where the sampled curve ys(xs) crosses y0: the first bracketing segment is
// interpolated linearly; a curve that never reaches y0 gives its end point; a curve with
// no monotone crossing falls back to the first sign change (logged) or the closest point.
tl_core::Result<double> interp_limit(std::span<const double> xs, std::span<const double> ys, double y0);

}  // namespace tl_inference::hypotest
