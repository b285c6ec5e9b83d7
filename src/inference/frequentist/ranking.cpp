/*
 * Prepares the start points of ranking refits and orders the finished rows. Both functions work
 * only on their arguments; the ranking calls the first before each refit and the second once,
 * after the rows are collected.
 */
#include "inference/frequentist/ranking.hpp"

#include <cmath>

#include "support/sort.hpp"

namespace tl_inference::ranking {

std::vector<double> conditioned_warm_start(const tl_core::FitResult& nominal,
                                           std::span<const std::pair<double, double>> bounds, std::size_t k, double x) {
  std::vector<double> start = nominal.parameters;
  const std::size_t n = start.size();
  if (k >= n) return start;
  start[k] = x;
  // Without a usable covariance the start is still valid: only parameter k has moved.
  if (!nominal.covariance || nominal.covariance->size() != n * n) return start;
  const std::vector<double>& c = *nominal.covariance;  // column by column: C(i, k) = c[k * n + i]
  const double c_kk = c[k * n + k];
  const double delta = x - nominal.parameters[k];
  if (!(std::isfinite(c_kk) && c_kk > 0.0) || !std::isfinite(delta)) return start;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == k) continue;
    const double c_ik = c[k * n + i];
    if (!std::isfinite(c_ik)) continue;
    // With C_kk = 4, C_ik = 2 and delta = 2, parameter i moves by 1.
    double v = nominal.parameters[i] + delta * c_ik / c_kk;
    if (i < bounds.size()) v = std::fmax(bounds[i].first, std::fmin(bounds[i].second, v));
    start[i] = v;
  }
  return start;
}

void sort_entries(std::vector<RankingEntry>& entries) {
  // The larger shift in either direction counts, so +0.1 and -0.3 rank as 0.3.
  auto impact = [](const RankingEntry& e) { return std::fmax(std::abs(e.delta_mu_up), std::abs(e.delta_mu_down)); };
  tl_support::sort::stable_sort(std::span<RankingEntry>(entries), [&](const RankingEntry& a, const RankingEntry& b) {
    const double ka = impact(a), kb = impact(b);
    if (ka > kb) return true;
    if (ka < kb) return false;
    return a.name < b.name;
  });
}

}  // namespace tl_inference::ranking
