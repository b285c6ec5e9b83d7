// Media-mix response transforms: geometric adstock carries a share of each period's spend into
// later periods; the Hill curve maps a spend level onto a saturating response in [0, 1].
#pragma once

#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::ads {

// a₀ = s₀, aₜ = decay·aₜ₋₁ + sₜ; decay in [0, 1], spend finite and >= 0.
tl_core::Result<std::vector<double>> adstock_geometric(std::span<const double> spend, double decay);

// 1 / ((x/ec)^(−slope) + 1), exactly 0 at x = 0.
tl_core::Result<double> hill(double x, double ec, double slope);

}  // namespace tl_inference::ads
