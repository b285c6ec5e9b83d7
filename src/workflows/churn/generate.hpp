// Synthetic customer bases: exponential lifetimes whose hazard depends on plan, usage and
// treatment, censored at an observation horizon.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "workflows/churn/dataset.hpp"

namespace tl_inference::churn {

struct ChurnGenerationConfig {
  std::uint64_t n_customers = 2000;
  std::uint64_t n_cohorts = 6;
  double max_time = 24.0;
  double treatment_fraction = 0.3;
  double base_hazard_free = 0.08;
  double hazard_ratio_basic = 0.65;
  double hazard_ratio_premium = 0.4;
  double usage_hazard_ratio = 0.8;
  double hazard_ratio_treated = 0.7;
  std::uint64_t seed = 42;
};

// Approximate bytes one generated customer occupies in the data set, for callers that check a
// requested size against the memory available before asking for it.
inline constexpr std::uint64_t kGeneratedCustomerBytes = 160;

// The validation of generate_churn_dataset, for callers that check a requested size only after
// the configuration is known to be valid.
tl_core::Status check_generation_config(const ChurnGenerationConfig& config);

// Groups are the plan codes; covariates [plan_basic, plan_premium, usage_score, tickets].
// Throws std::bad_alloc when the customers cannot be allocated.
tl_core::Result<ChurnDataset> generate_churn_dataset(const ChurnGenerationConfig& config);

}  // namespace tl_inference::churn
