/*
 * Turns a finished scan into plot columns in a single pass, so index i means the same scan point
 * in points and in each column.
 */
#include "viz/profile.hpp"

namespace tl_viz::profile {

ProfileCurveArtifact ProfileCurveArtifact::from_scan(tl_inference::profile_likelihood::ProfileLikelihoodScan&& scan) {
  ProfileCurveArtifact a;
  a.poi_index.value = scan.poi_index;
  a.mu_hat = scan.mu_hat;
  a.nll_hat = scan.nll_hat;
  const std::size_t n = scan.points.size();
  a.points.reserve(n);
  a.mu_values.reserve(n);
  a.q_mu_values.reserve(n);
  a.twice_delta_nll.reserve(n);
  for (const auto& p : scan.points) {
    a.points.push_back({p.mu, p.q_mu, p.nll_mu, p.converged, p.n_iter});
    a.mu_values.push_back(p.mu);
    a.q_mu_values.push_back(p.q_mu);
    // An nll_mu of 101.5 against an nll_hat of 100 gives 3.
    a.twice_delta_nll.push_back(2.0 * (p.nll_mu - scan.nll_hat));
  }
  return a;
}

}  // namespace tl_viz::profile
