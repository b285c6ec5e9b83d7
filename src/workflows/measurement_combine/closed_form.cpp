/*
 * Solves the combination by generalised least squares with every systematic at its nominal size.
 * fixed_variance_solution works in the standardised units of the prepared input.
 * fixed_variance_result calls it, scales the mean and sigma back and adds the interval, the
 * goodness of fit and the diagnostics; chi2 has no unit and stays as it is.
 */
#include "workflows/measurement_combine/closed_form.hpp"

#include <cmath>
#include <string>

#include "support/numtext.hpp"
#include "support/special.hpp"

namespace tl_inference::measurement_combine {

double chi2_survival(double chi2, double df) {
  // The negated test also catches a NaN.
  if (!(chi2 > 0.0)) return 1.0;
  return 1.0 - tl_support::special::gamma_p(0.5 * df, 0.5 * chi2);
}

tl_core::Result<FixedVarianceSolution> fixed_variance_solution(const PreparedSpec& prepared) {
  const PreparedSpecShared& sh = *prepared.shared;
  // The fixed covariance itself rather than the pseudo-inverse of its precision, which would
  // lose the directions without fixed variance (a measurement without statistical variance).
  Eigen::MatrixXd v = sh.fixed_covariance;
  for (const SystematicPrepared& s : sh.systematics)
    v += s.magnitudes.asDiagonal() * s.corr * s.magnitudes.asDiagonal();
  const Eigen::MatrixXd w = TL_TRY(symmetric_pseudoinverse(v));
  const Eigen::VectorXd& y = prepared.observations;
  const Eigen::VectorXd w1 = w * sh.design_vector;
  const double d = sh.design_vector.dot(w1);
  // Must be positive and finite, as the lines below divide by it and take a root.
  if (!(std::isfinite(d) && d > 0.0)) {
    return tl_core::computation_error("invalid combination denominator: " + tl_support::fmt_float(d));
  }
  FixedVarianceSolution out;
  // With a design vector of ones, values 10 and 12 and variances 1 and 4, d is 1.25, the mean 13 /
  // 1.25 = 10.4 and chi2 0.8.
  out.mu_hat = w1.dot(y) / d;
  out.sigma = std::sqrt(1.0 / d);
  const Eigen::VectorXd r = y - out.mu_hat * sh.design_vector;
  out.chi2 = quad_form(w, r);
  return out;
}

tl_core::Result<MeasurementCombinationResult> fixed_variance_result(PreparedSpec prepared, double ci_level) {
  const FixedVarianceSolution sol = TL_TRY(fixed_variance_solution(prepared));
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::uint64_t>(prepared.observations.size());
  // Two-sided: a level of 0.95 takes the 0.975 quantile, about 1.96.
  const double z = tl_support::special::normal_quantile(0.5 * (1.0 + ci_level));
  // Back from the standardised units of the prepared input.
  const double mu_hat = sol.mu_hat * sh.unit;
  const double sigma = sol.sigma * sh.unit;
  MeasurementCombinationResult r;
  r.poi = sh.poi;
  r.mu_hat = mu_hat;
  r.confidence_interval = {ci_level, mu_hat - z * sigma, mu_hat + z * sigma, sigma};
  r.goodness_of_fit.chi2 = sol.chi2;
  // The count is unsigned, so 0 - 1 would wrap around.
  r.goodness_of_fit.df = n == 0 ? 0 : n - 1;
  if (n >= 2) r.goodness_of_fit.p_value = chi2_survival(sol.chi2, static_cast<double>(n - 1));
  r.goodness_of_fit.method = std::string(kClosedFormGofMethod);
  r.converged = true;
  r.optimizer = {std::string(kClosedFormOptimizerMethod), 1, 1, 0, std::string(kClosedFormOptimizerMessage)};
  r.diagnostics = ResearchDiagnostics::closed_form(n, sh.corr_regularization_deltas);
  return r;
}

}  // namespace tl_inference::measurement_combine
