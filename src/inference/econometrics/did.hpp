// Treatment effects over time: the canonical two-group, two-period difference-in-differences
// (OLS on treat, post and their product) and the event study (one indicator per event time,
// entity and time effects absorbed).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::econometrics::did {

struct DidResult {
  double att = 0.0;  // coefficient of treat·post
  double se = 0.0;
  double se_cluster = 0.0;
  double t_stat = 0.0;  // att / se_cluster; not-a-number when se_cluster is 0
  double mean_treated_post = 0.0;
  double mean_treated_pre = 0.0;
  double mean_control_post = 0.0;
  double mean_control_pre = 0.0;
  std::uint64_t n_obs = 0;
};

struct EventStudyResult {
  std::vector<std::int64_t> relative_times;  // the window without the reference period
  std::vector<double> coefficients;
  std::vector<double> se_cluster;
  std::vector<double> ci_lower;
  std::vector<double> ci_upper;
  std::uint64_t n_obs = 0;
  std::int64_t reference_period = 0;
};

constexpr auto json_record(tl_support::json_read::tag<DidResult>) {
  namespace jr = tl_support::json_read;
  using R = DidResult;
  return jr::record(
      "DidResult", jr::field("att", &R::att), jr::field("se", &R::se), jr::field("se_cluster", &R::se_cluster),
      jr::field("t_stat", &R::t_stat), jr::field("mean_treated_post", &R::mean_treated_post),
      jr::field("mean_treated_pre", &R::mean_treated_pre), jr::field("mean_control_post", &R::mean_control_post),
      jr::field("mean_control_pre", &R::mean_control_pre), jr::field("n_obs", &R::n_obs));
}

constexpr auto json_record(tl_support::json_read::tag<EventStudyResult>) {
  namespace jr = tl_support::json_read;
  using R = EventStudyResult;
  return jr::record("EventStudyResult", jr::field("relative_times", &R::relative_times),
                    jr::field("coefficients", &R::coefficients), jr::field("se_cluster", &R::se_cluster),
                    jr::field("ci_lower", &R::ci_lower), jr::field("ci_upper", &R::ci_upper),
                    jr::field("n_obs", &R::n_obs), jr::field("reference_period", &R::reference_period));
}

// treat and post hold 0/1 codes.
tl_core::Result<DidResult> did_canonical(std::span<const double> y, std::span<const std::uint8_t> treat,
                                         std::span<const std::uint8_t> post,
                                         std::span<const std::uint64_t> cluster_ids);

// Observations whose relative time is the reference period or outside [min_lag, max_lag]
// get no indicator; they form the comparison group.
tl_core::Result<EventStudyResult> event_study(std::span<const double> y, std::span<const std::uint64_t> entity_ids,
                                              std::span<const std::uint64_t> time_ids,
                                              std::span<const std::int64_t> relative_time, std::int64_t min_lag,
                                              std::int64_t max_lag, std::int64_t reference_period,
                                              std::span<const std::uint64_t> cluster_ids);

}  // namespace tl_inference::econometrics::did
