// A virtual population: individual parameters theta_j exp(eta_j) with eta drawn from the
// log-scale random effects (independent, or correlated through a packed correlation matrix).
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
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

}  // namespace tl_inference::trial_simulation
