// Treatment propensity by logistic regression, and the AIPW effect of treatment on churning by
// a horizon with its Rosenbaum sensitivity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tl_inference::churn {

// One score per customer in [0.01, 0.99]: a logistic regression of treated on an intercept
// and the covariates.
tl_core::Result<std::vector<double>> fit_propensity(std::span<const std::uint8_t> treated,
                                                    tl_core::RowMajorView covariates);

struct ChurnUpliftResult {
  double ate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  std::uint64_t n_treated = 0;
  std::uint64_t n_control = 0;
  // Rosenbaum's critical gamma over the arms paired by position; absent when the arms differ
  // in size or the bounds give none.
  std::optional<double> gamma_critical;
};

tl_core::Result<ChurnUpliftResult> churn_uplift(std::span<const double> times, std::span<const std::uint8_t> events,
                                                std::span<const std::uint8_t> treated, tl_core::RowMajorView covariates,
                                                double horizon);

}  // namespace tl_inference::churn
