/*
 * Turns standard normals into log-normal individual parameters. The constructor prepares a scaled
 * Cholesky factor when effects are correlated; after that, rows of normals can be drawn in stream
 * order and converted independently of each other. generate_virtual_population runs both stages
 * subject by subject.
 */
#include "workflows/pharmacometrics/virtual_population.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "support/rng.hpp"

namespace tl_inference::trial_simulation {

tl_core::Status check_omega_correlation(const TrialConfig& config) {
  if (!config.omega_correlation) return {};
  const std::size_t n = config.omega.size();
  // Three effects need 3 x 4 / 2 = 6 values.
  const std::size_t want = n * (n + 1) / 2;
  if (config.omega_correlation->size() != want) {
    return tl_core::validation_error("omega_correlation must have " + std::to_string(want) + " values, got " +
                                     std::to_string(config.omega_correlation->size()));
  }
  return {};
}

// Only a reference to config is stored, so config must outlive this object and stay unchanged
// while individual is in use.
PopulationDraws::PopulationDraws(const TrialConfig& config)
    : config_(config), p_(config.theta.size()), n_(config.omega.size()) {
  // With a correlation matrix R: L with R = L L^T (row by row, a pivot at or below zero read as
  // zero), then row i scaled by omega_i, so that eta = L z.
  if (!config.omega_correlation) return;
  const std::size_t n = n_;
  const std::vector<double>& packed = *config.omega_correlation;
  std::vector<double> r(n * n, 0.0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      r[i * n + j] = packed[next];
      r[j * n + i] = packed[next];
      ++next;
    }
  }
  std::vector<double>& l = l_;
  l.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double s = r[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
      // A pivot near zero leaves the entry at 0 instead of dividing by it, as happens when two
      // effects are perfectly correlated.
      if (std::fabs(l[j * n + j]) > 1e-15) l[i * n + j] = s / l[j * n + j];
    }
    double d = r[i * n + i];
    for (std::size_t k = 0; k < i; ++k) d -= l[i * n + k] * l[i * n + k];
    // Rounding can push the pivot of a singular matrix slightly below zero, where the square root
    // would be NaN.
    l[i * n + i] = std::sqrt(std::fmax(d, 0.0));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // For correlation 0.6 the second row of L is 0.6, 0.8; with omega 0.2 it becomes 0.12, 0.16,
    // whose norm is again 0.2.
    for (std::size_t j = 0; j <= i; ++j) l[i * n + j] *= config.omega[i];
  }
}

void PopulationDraws::draw(std::span<double> z, tl_support::ChaCha12Rng& rng) const {
  for (double& v : z) v = rng.standard_normal();
}

// Works from a copy of the normals, because row[i] is overwritten while later parameters still
// need z[i]. Up to 16 parameters the copy stays on the stack.
void PopulationDraws::individual(std::span<double> row) const {
  constexpr std::size_t kSmall = 16;
  double small[kSmall];
  std::vector<double> large;
  double* z = small;
  if (p_ > kSmall) {
    large.assign(row.begin(), row.end());
    z = large.data();
  } else {
    std::copy(row.begin(), row.end(), small);
  }
  for (std::size_t i = 0; i < p_; ++i) {
    double eta = 0.0;
    if (config_.omega_correlation) {
      // The stride is n_, not p_, since omega may be longer than theta; the lower triangle needs
      // no normals beyond z[i].
      for (std::size_t j = 0; j <= i; ++j) eta += l_[i * n_ + j] * z[j];
    } else {
      eta = config_.omega[i] * z[i];
    }
    row[i] = config_.theta[i] * std::exp(eta);
  }
}

tl_core::Result<std::vector<std::vector<double>>> generate_virtual_population(const TrialConfig& config,
                                                                              std::uint64_t n_subjects,
                                                                              std::uint64_t seed) {
  TL_TRY_VOID(check_omega_correlation(config));
  const std::size_t p = config.theta.size();
  const std::size_t n = config.omega.size();
  // A longer omega is accepted, and its extra effects are neither drawn nor used.
  if (n < p) {
    return tl_core::validation_error("omega length (" + std::to_string(n) + ") must match theta length (" +
                                     std::to_string(p) + ")");
  }
  const PopulationDraws population(config);
  tl_support::ChaCha12Rng rng(seed);
  std::vector<std::vector<double>> out;
  out.reserve(static_cast<std::size_t>(n_subjects));
  for (std::uint64_t s = 0; s < n_subjects; ++s) {
    std::vector<double> params(p);
    for (double& v : params) v = rng.standard_normal();
    population.individual(params);
    out.push_back(std::move(params));
  }
  return out;
}

}  // namespace tl_inference::trial_simulation
