/*
 * Measures how far apart two solver results are and packs the gaps, with both optimizer methods,
 * into the block for the baselines. The arithmetic sits in one function, and the other only adds
 * the method names.
 */
#include "workflows/measurement_combine/solver_parity_baseline.hpp"

#include <cmath>

namespace tl_inference::measurement_combine {

ResultDifferences result_differences(const MeasurementCombinationResult& a, const MeasurementCombinationResult& b) {
  ResultDifferences d;
  const double sa = a.confidence_interval.sigma, sb = b.confidence_interval.sigma;
  d.mu_abs_diff = std::abs(a.mu_hat - b.mu_hat);
  d.sigma_abs_diff = std::abs(sa - sb);
  // Sigmas of 0.5 and 0.4 give a scale of 0.5 and a relative gap of 0.2. The floor prevents 0 / 0
  // when both are zero.
  double scale = 1e-12;
  if (std::abs(sa) > scale) scale = std::abs(sa);
  if (std::abs(sb) > scale) scale = std::abs(sb);
  d.sigma_rel_diff = d.sigma_abs_diff / scale;
  d.chi2_abs_diff = std::abs(a.goodness_of_fit.chi2 - b.goodness_of_fit.chi2);
  const auto& qa = a.diagnostics.bartlett.q_star;
  const auto& qb = b.diagnostics.bartlett.q_star;
  if (qa && qb) d.q_star_abs_diff = std::abs(*qa - *qb);
  return d;
}

MeasurementCombinationSolverParityBaseline solver_parity_baseline(const MeasurementCombinationResult& lhs,
                                                                  const MeasurementCombinationResult& rhs) {
  const ResultDifferences d = result_differences(lhs, rhs);
  // Filled by position, so this order must follow the struct's members.
  return {lhs.optimizer.method, rhs.optimizer.method, d.mu_abs_diff,    d.sigma_abs_diff,
          d.sigma_rel_diff,     d.chi2_abs_diff,      d.q_star_abs_diff};
}

}  // namespace tl_inference::measurement_combine
