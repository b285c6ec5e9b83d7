// A virtual population: individual parameters theta_j exp(eta_j) with eta drawn from the
// log-scale random effects (independent, or correlated through a packed correlation matrix).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "support/rng.hpp"
#include "workflows/pharmacometrics/trial_config.hpp"

namespace tl_inference::trial_simulation {

// "omega_correlation must have {} values, got {}" unless it packs exactly n(n+1)/2 values for
// n = the length of omega.
tl_core::Status check_omega_correlation(const TrialConfig& config);

// Reads theta, omega and omega_correlation; one stream seeded with `seed`, subject by subject,
// one standard normal per parameter in parameter order.
tl_core::Result<std::vector<std::vector<double>>> generate_virtual_population(const TrialConfig& config,
                                                                              std::uint64_t n_subjects,
                                                                              std::uint64_t seed);

// The same population in two stages, so that only the draws run in stream order: `draw` fills
// one row of standard normals per subject from the population stream (the row length is the
// length of theta), and
// `individual` turns one such row into that subject's parameters in place. The config must
// pass check_omega_correlation, with omega at least as long as theta.
class PopulationDraws {
 public:
  explicit PopulationDraws(const TrialConfig& config);
  void draw(std::span<double> z, tl_support::ChaCha12Rng& rng) const;
  void individual(std::span<double> row) const;

 private:
  const TrialConfig& config_;
  std::size_t p_ = 0, n_ = 0;
  std::vector<double> l_;  // n x n, row-major; empty for independent effects
};

}  // namespace tl_inference::trial_simulation
