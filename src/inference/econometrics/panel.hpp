// Linear panel regression with entity (and optionally time) fixed effects: the within
// estimator, by absorbing the effects and running OLS on the demeaned data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "support/json_read.hpp"

namespace tl_inference::econometrics::panel {

struct PanelFeResult {
  std::vector<double> coefficients;
  std::vector<double> se_ols;
  std::vector<double> se_cluster;
  double r_squared_within = 0.0;
  std::uint64_t n_obs = 0;
  std::uint64_t n_entities = 0;
  std::uint64_t n_time_periods = 0;  // 0 without time ids
  std::uint64_t n_regressors = 0;
  std::uint64_t df_absorbed = 0;
  double rss = 0.0;
};

constexpr auto json_record(tl_support::json_read::tag<PanelFeResult>) {
  namespace jr = tl_support::json_read;
  using R = PanelFeResult;
  return jr::record("PanelFeResult", jr::field("coefficients", &R::coefficients), jr::field("se_ols", &R::se_ols),
                    jr::field("se_cluster", &R::se_cluster), jr::field("r_squared_within", &R::r_squared_within),
                    jr::field("n_obs", &R::n_obs), jr::field("n_entities", &R::n_entities),
                    jr::field("n_time_periods", &R::n_time_periods), jr::field("n_regressors", &R::n_regressors),
                    jr::field("df_absorbed", &R::df_absorbed), jr::field("rss", &R::rss));
}

// x holds n rows of the p regressors. Labels are mapped to groups by first appearance. Without
// cluster ids the entity ids are the clusters.
tl_core::Result<PanelFeResult> panel_fe_fit(std::span<const std::uint64_t> entity_ids,
                                            std::optional<std::span<const std::uint64_t>> time_ids,
                                            tl_core::RowMajorView x, std::span<const double> y,
                                            std::optional<std::span<const std::uint64_t>> cluster_ids);

}  // namespace tl_inference::econometrics::panel
