// Two-stage least squares with first-stage diagnostics (F statistic of the excluded
// instruments, R², partial R², weak-instrument threshold for 10% maximal size).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "support/json_read.hpp"

namespace tl_inference::econometrics::iv {

struct FirstStageDiagnostics {
  double f_stat = 0.0;
  double r_squared = 0.0;
  double partial_r_squared = 0.0;
  bool passes_stock_yogo_10 = false;
};

struct IvResult {
  std::vector<double> coefficients;  // exogenous first, then endogenous
  std::vector<std::string> names;
  std::vector<double> se;
  std::optional<std::vector<double>> se_cluster;  // absent without cluster ids
  std::uint64_t n_obs = 0;
  std::uint64_t n_instruments = 0;  // excluded instruments only
  std::vector<FirstStageDiagnostics> first_stage;
};

constexpr auto json_record(tl_support::json_read::tag<FirstStageDiagnostics>) {
  namespace jr = tl_support::json_read;
  using R = FirstStageDiagnostics;
  return jr::record("FirstStageDiagnostics", jr::field("f_stat", &R::f_stat), jr::field("r_squared", &R::r_squared),
                    jr::field("partial_r_squared", &R::partial_r_squared),
                    jr::field("passes_stock_yogo_10", &R::passes_stock_yogo_10));
}

constexpr auto json_record(tl_support::json_read::tag<IvResult>) {
  namespace jr = tl_support::json_read;
  using R = IvResult;
  return jr::record("IvResult", jr::field("coefficients", &R::coefficients), jr::field("names", &R::names),
                    jr::field("se", &R::se), jr::field("se_cluster", &R::se_cluster), jr::field("n_obs", &R::n_obs),
                    jr::field("n_instruments", &R::n_instruments), jr::field("first_stage", &R::first_stage));
}

// x_exog (n × k_exog), x_endog (n × k_endog) and z (n × m), one row per observation; the
// caller puts a constant column into x_exog for an intercept. Name lists of another length than
// their block are replaced by "exog_{}" / "endog_{}".
tl_core::Result<IvResult> iv_2sls(std::span<const double> y, tl_core::RowMajorView x_exog,
                                  tl_core::RowMajorView x_endog, tl_core::RowMajorView z,
                                  const std::vector<std::string>& exog_names,
                                  const std::vector<std::string>& endog_names,
                                  std::optional<std::span<const std::uint64_t>> cluster_ids);

}  // namespace tl_inference::econometrics::iv
