// What the two solver-parity comparisons share: the differences of two result records, the
// block comparing the two baselines and the running maxima with their holders.
#pragma once

#include <optional>
#include <string>

#include "support/json_read.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kParityBaselineHolder = "baseline";

// Differences of a (lhs) and b (rhs); symmetric in the two sides.
struct ResultDifferences {
  double mu_abs_diff = 0.0;
  double sigma_abs_diff = 0.0;
  double sigma_rel_diff = 0.0;  // over max(|a.sigma|, |b.sigma|, 1e-12), the maximum skipping NaN
  double chi2_abs_diff = 0.0;
  std::optional<double> q_star_abs_diff;  // only when both sides carry q*
};

ResultDifferences result_differences(const MeasurementCombinationResult& a, const MeasurementCombinationResult& b);

struct MeasurementCombinationSolverParityBaseline {
  std::string lhs_optimizer_method;
  std::string rhs_optimizer_method;
  double mu_abs_diff = 0.0;
  double sigma_abs_diff = 0.0;
  double sigma_rel_diff = 0.0;
  double chi2_abs_diff = 0.0;
  std::optional<double> q_star_abs_diff;
  bool operator==(const MeasurementCombinationSolverParityBaseline&) const = default;
};

MeasurementCombinationSolverParityBaseline solver_parity_baseline(const MeasurementCombinationResult& lhs,
                                                                  const MeasurementCombinationResult& rhs);

// A maximum and the name holding it: a value replaces it only when strictly greater, so ties
// keep the earlier holder and NaN never replaces (nor is replaced).
struct HeldMaximum {
  double value = 0.0;
  std::string holder;
  void offer(double v, const std::string& name) {
    if (v > value) {
      value = v;
      holder = name;
    }
  }
};

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationSolverParityBaseline>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationSolverParityBaseline;
  return record("MeasurementCombinationSolverParityBaseline", field("lhs_optimizer_method", &R::lhs_optimizer_method),
                field("rhs_optimizer_method", &R::rhs_optimizer_method), field("mu_abs_diff", &R::mu_abs_diff),
                field("sigma_abs_diff", &R::sigma_abs_diff), field("sigma_rel_diff", &R::sigma_rel_diff),
                field("chi2_abs_diff", &R::chi2_abs_diff), field("q_star_abs_diff", &R::q_star_abs_diff));
}

}  // namespace tl_inference::measurement_combine
