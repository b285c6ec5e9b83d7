// Period life tables per acquisition cohort and overall: at risk, churned and censored per
// period between caller-given boundaries, with period and cumulative retention.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::churn {

struct LifeTablePeriod {
  std::uint64_t n_at_risk = 0;
  std::uint64_t n_events = 0;
  std::uint64_t n_censored = 0;
  double retention_rate = 0.0;  // NaN when nobody is at risk
  double cumulative_retention = 1.0;
};

struct CohortMatrixRow {
  std::int64_t cohort = -1;  // -1 for the overall row
  std::uint64_t n_total = 0;
  std::uint64_t n_events = 0;
  std::vector<LifeTablePeriod> periods;
};

struct CohortRetentionMatrix {
  std::vector<double> period_boundaries;
  std::vector<CohortMatrixRow> cohorts;  // labels ascending
  CohortMatrixRow overall;
};

// Period k spans (b[k-1], b[k]] (from 0 for k = 0); boundaries are used as given. Lengths are
// the caller's to check (cohort_retention_matrix does).
CohortMatrixRow compute_life_table(std::span<const double> times, std::span<const std::uint8_t> events,
                                   std::span<const std::int64_t> groups, std::optional<std::int64_t> cohort,
                                   std::span<const double> period_boundaries);

tl_core::Result<CohortRetentionMatrix> cohort_retention_matrix(std::span<const double> times,
                                                               std::span<const std::uint8_t> events,
                                                               std::span<const std::int64_t> groups,
                                                               std::span<const double> period_boundaries);

}  // namespace tl_inference::churn
