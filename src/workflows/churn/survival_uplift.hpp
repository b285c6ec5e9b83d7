// Retention of treated against untreated customers: customers outside the propensity overlap
// band are left out, each arm gets its Kaplan-Meier curve, restricted mean survival time and
// survival at chosen horizons, and the scores' overlap is summarised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "inference/survival/kaplan_meier.hpp"

namespace tl_inference::churn {

struct SurvivalUpliftArm {
  std::string arm;  // "treated" or "control"
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  double rmst = 0.0;
  std::optional<double> median;
};

struct SurvivalDiffPoint {
  double horizon = 0.0;
  double survival_treated = 1.0;
  double survival_control = 1.0;
  double delta_survival = 0.0;
};

struct SurvivalUpliftReport {
  double rmst_treated = 0.0;
  double rmst_control = 0.0;
  double delta_rmst = 0.0;
  double horizon = 0.0;
  bool ipw_applied = false;
  std::vector<SurvivalUpliftArm> arms;  // treated, control
  std::vector<SurvivalDiffPoint> survival_diffs;
  std::uint64_t n_total = 0;
  std::uint64_t n_after_trim = 0;
  std::uint64_t n_trimmed = 0;
  double mean_propensity = 0.0;
  double min_propensity = 0.0;
  double max_propensity = 1.0;
  double ess_treated = 0.0;
  double ess_control = 0.0;
};

// Area under a step curve from 0 to tau, the last value carried on to tau.
double compute_rmst(std::span<const survival::KaplanMeierStep> steps, double tau);

tl_core::Result<SurvivalUpliftReport> survival_uplift_report(std::span<const double> times,
                                                             std::span<const std::uint8_t> events,
                                                             std::span<const std::uint8_t> treated,
                                                             tl_core::RowMajorView covariates, double horizon,
                                                             double trim, std::span<const double> eval_horizons);

}  // namespace tl_inference::churn
