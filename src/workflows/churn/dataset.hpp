// Customer lifetimes for churn analysis: the per-customer record, the data set of parallel
// vectors, and the ingestion of caller-supplied arrays with its data-quality warnings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tl_inference::churn {

struct CustomerRecord {
  std::uint64_t customer_id = 0;  // input row (ingestion) or generation number
  std::uint64_t cohort = 0;
  double usage_score = 0.0;
  double time = 0.0;
  std::uint8_t plan = 0;
  std::uint8_t region = 0;
  std::uint8_t support_tickets = 0;
  std::uint8_t treated = 0;
  bool event = false;
};

// Parallel per-customer vectors in one customer order; covariates has no rows or one row each,
// all of one width (never ragged).
struct ChurnDataset {
  std::vector<CustomerRecord> records;
  std::vector<double> times;
  std::vector<std::uint8_t> events;  // 1 = churn observed
  std::vector<std::int64_t> groups;
  std::vector<std::uint8_t> treated;
  tl_core::RowMajorMatrix covariates;
};

struct ChurnIngestResult {
  ChurnDataset dataset;
  std::vector<std::string> warnings;
  std::vector<std::string> covariate_names;
  std::uint64_t n_dropped = 0;
};

// Rows with a time that is not finite and positive, a covariate row of another width than the
// first or with a non-finite value, or a treated flag above 1 are dropped and counted; no
// covariate rows means no covariates. With
// observation_end, longer times are cut there and censored. Refusals are Validation errors:
// "no rows in input data", "mapping config error: {}", "all events are censored — no churn
// events found".
tl_core::Result<ChurnIngestResult> ingest_churn_arrays(std::span<const double> times,
                                                       std::span<const std::uint8_t> events,
                                                       std::optional<std::span<const std::int64_t>> groups,
                                                       std::optional<std::span<const std::uint8_t>> treated,
                                                       tl_core::RowMajorView covariates,
                                                       const std::vector<std::string>& covariate_names,
                                                       std::optional<double> observation_end);

}  // namespace tl_inference::churn
