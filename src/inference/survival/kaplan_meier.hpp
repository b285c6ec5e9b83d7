// Kaplan-Meier product-limit estimate of a survival function from right-censored rows, with
// Greenwood's variance and a pointwise interval on the log(-log) scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "inference/survival/common.hpp"
#include "support/special.hpp"

namespace tl_inference::survival {

struct KaplanMeierStep {
  double time = 0.0;          // an event time
  std::uint64_t n_risk = 0;   // at risk just before it
  std::uint64_t n_event = 0;  // events at it
  std::uint64_t n_censored = 0;
  double survival = 1.0;  // just after it
  double variance = 0.0;  // Greenwood
  double ci_lower = 1.0;
  double ci_upper = 1.0;
};

struct KaplanMeierEstimate {
  std::vector<KaplanMeierStep> steps;  // one per distinct event time, ascending
  std::optional<double> median;        // first step with survival <= 0.5
  double conf_level = 0.95;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
};

// events: nonzero for an observed event. conf_level strictly inside (0, 1).
Result<KaplanMeierEstimate> kaplan_meier(std::span<const double> times, std::span<const std::uint8_t> events,
                                         double conf_level);

// "conf_level must be in (0, 1)" unless it is.
Status check_conf_level(double conf_level);

// The same estimate from non-empty rows already sorted by time (nonnegative_time_key), the
// lowest payload bit the event flag; conf_level checked by the caller.
KaplanMeierEstimate kaplan_meier_sorted(std::span<const KeyedRow> rows, double conf_level);

using tl_support::special::acklam_normal_quantile;

}  // namespace tl_inference::survival
