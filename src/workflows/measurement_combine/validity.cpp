/*
 * Computes one condition value per systematic from its theta vector and records whether it lies
 * below the threshold. The status function runs the same computation and turns the first failing
 * entry into an error.
 */
#include "workflows/measurement_combine/validity.hpp"

#include <algorithm>
#include <string>

namespace tl_inference::measurement_combine {

PerturbativeValidityDiagnostics compute_perturbative_validity(const PreparedSpecShared& shared,
                                                              const std::vector<Eigen::VectorXd>& thetas) {
  PerturbativeValidityDiagnostics d;
  d.threshold = 1.0;
  const std::size_t n = std::min(shared.systematics.size(), thetas.size());
  for (std::size_t j = 0; j < n; ++j) {
    const SystematicPrepared& s = shared.systematics[j];
    const double q = thetas[j].dot(s.corr_pinv * thetas[j]);
    // The bracket equals 2 eps^2: with eps 0.5 it is 0.5, so q = 1.5 gives 0.75 and passes, while
    // q = 2 gives exactly 1 and fails. A NaN also fails the strict comparison.
    const double c = q * (s.error_on_error * (s.error_on_error + s.error_on_error));
    d.systematic_names.push_back(s.name);
    d.condition_values.push_back(c);
    d.within_threshold.push_back(c < 1.0);
  }
  return d;
}

tl_core::Status ensure_perturbative_validity(const PreparedSpecShared& shared,
                                             const std::vector<Eigen::VectorXd>& thetas) {
  const PerturbativeValidityDiagnostics d = compute_perturbative_validity(shared, thetas);
  for (bool ok : d.within_threshold) {
    if (!ok) return tl_core::computation_error(std::string(kOutsideValidityRadius));
  }
  return {};
}

}  // namespace tl_inference::measurement_combine
