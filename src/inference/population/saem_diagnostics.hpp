// The convergence diagnostics of a SAEM fit, from its theta trace.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tl_inference::saem {

// Per component between the last two entries: |b - a| / |a|, or |b - a| where |a| <= 1e-30;
// zeros of length n_theta with fewer than two entries.
std::vector<double> relative_change(const std::vector<std::vector<double>>& trace, std::size_t n_theta);

// Geweke z-scores per component: the first max(floor(n/10), 1) entries against the last
// max(floor(n/2), 1), (mean_A - mean_B) / sqrt(var_A/n_A + var_B/n_B) with sample variances
// (0 for a window of one), 0 where that root is below 1e-30. Nothing below 20 entries.
std::optional<std::vector<double>> geweke_scores(const std::vector<std::vector<double>>& trace);

}  // namespace tl_inference::saem
