// The profile-likelihood curve of a scan in plot-ready columns: q_mu (clamped at 0, and 0
// below mu_hat) and twice the NLL difference to the free fit (neither clamped nor zeroed, so
// negative wherever a fixed fit ends below the free minimum).
#pragma once

#include <cstdint>
#include <vector>

#include "inference/frequentist/profile_scan.hpp"
#include "support/json_read.hpp"

namespace tl_viz::profile {

struct ProfileCurvePoint {
  double mu = 0.0;
  double q_mu = 0.0;
  double nll_mu = 0.0;
  bool converged = false;
  std::uint64_t n_iter = 0;

  bool operator==(const ProfileCurvePoint&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ProfileCurvePoint>) {
  using namespace tl_support::json_read;
  using P = ProfileCurvePoint;
  return whole_arrays(record("ProfileCurvePoint", field("mu", &P::mu), field("q_mu", &P::q_mu),
                             field("nll_mu", &P::nll_mu), field("converged", &P::converged),
                             field("n_iter", &P::n_iter)));
}

struct ProfileCurveArtifact {
  tl_support::json_read::Usize poi_index;
  double mu_hat = 0.0;
  double nll_hat = 0.0;
  std::vector<ProfileCurvePoint> points;
  std::vector<double> mu_values;
  std::vector<double> q_mu_values;
  std::vector<double> twice_delta_nll;

  // Takes the scan's points in order; their fit diagnostics are dropped.
  static ProfileCurveArtifact from_scan(tl_inference::profile_likelihood::ProfileLikelihoodScan&& scan);

  bool operator==(const ProfileCurveArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ProfileCurveArtifact>) {
  using namespace tl_support::json_read;
  using A = ProfileCurveArtifact;
  return whole_arrays(record("ProfileCurveArtifact", field("poi_index", &A::poi_index), field("mu_hat", &A::mu_hat),
                             field("nll_hat", &A::nll_hat), field("points", &A::points),
                             field("mu_values", &A::mu_values), field("q_mu_values", &A::q_mu_values),
                             field("twice_delta_nll", &A::twice_delta_nll)));
}

}  // namespace tl_viz::profile
