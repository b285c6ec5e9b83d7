// Causal-inference tools over caller-supplied scores: the augmented inverse-propensity-weighted
// (doubly robust) average treatment effect, and Rosenbaum's sensitivity bounds for the
// Wilcoxon signed-rank test over matched pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::econometrics::aipw {

struct AipwResult {
  double ate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;  // ate ∓ 1.96·se
  double ci_upper = 0.0;
  std::uint64_t n_treated = 0;  // kept after trimming
  std::uint64_t n_control = 0;
  double mean_propensity = 0.0;
};

struct RosenbaumResult {
  std::vector<double> gammas;
  std::vector<double> p_upper;  // one-sided p-value bounds, one per gamma
  std::vector<double> p_lower;
  std::optional<double> gamma_critical;  // first gamma (input order) with p_upper > 0.05
};

constexpr auto json_record(tl_support::json_read::tag<AipwResult>) {
  namespace jr = tl_support::json_read;
  using R = AipwResult;
  return jr::record("AipwResult", jr::field("ate", &R::ate), jr::field("se", &R::se),
                    jr::field("ci_lower", &R::ci_lower), jr::field("ci_upper", &R::ci_upper),
                    jr::field("n_treated", &R::n_treated), jr::field("n_control", &R::n_control),
                    jr::field("mean_propensity", &R::mean_propensity));
}

constexpr auto json_record(tl_support::json_read::tag<RosenbaumResult>) {
  namespace jr = tl_support::json_read;
  using R = RosenbaumResult;
  return jr::record("RosenbaumResult", jr::field("gammas", &R::gammas), jr::field("p_upper", &R::p_upper),
                    jr::field("p_lower", &R::p_lower), jr::field("gamma_critical", &R::gamma_critical));
}

// treat holds 0/1 codes; observations with propensity outside [trim, 1 − trim] are left out
// (a not-a-number propensity is kept). trim must lie in [0, 0.5).
tl_core::Result<AipwResult> aipw_ate(std::span<const double> y, std::span<const std::uint8_t> treat,
                                     std::span<const double> propensity, std::span<const double> mu1,
                                     std::span<const double> mu0, double trim);

// Pair i is (y_treated[i], y_control[i]); every gamma must be at least 1.
tl_core::Result<RosenbaumResult> rosenbaum_bounds(std::span<const double> y_treated, std::span<const double> y_control,
                                                  std::span<const double> gammas);

}  // namespace tl_inference::econometrics::aipw
