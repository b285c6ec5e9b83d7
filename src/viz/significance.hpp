// Local discovery significance over a scanned quantity, as points and in column form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::significance {

// One scan position with its test results. In the usual asymptotic one-sided discovery test the
// observed significance is the square root of q0, so q0 of 9 gives 3 and a p0 of about 0.00135;
// the fields are stored as given and this relation is not enforced.
struct SignificanceScanPoint {
  double scan_value = 0.0;
  double p0 = 0.0;
  double z_obs = 0.0;
  double z_exp = 0.0;
  double mu_hat = 0.0;
  double q0 = 0.0;

  bool operator==(const SignificanceScanPoint&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<SignificanceScanPoint>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("SignificanceScanPoint", field("scan_value", &SignificanceScanPoint::scan_value),
                             field("p0", &SignificanceScanPoint::p0), field("z_obs", &SignificanceScanPoint::z_obs),
                             field("z_exp", &SignificanceScanPoint::z_exp),
                             field("mu_hat", &SignificanceScanPoint::mu_hat), field("q0", &SignificanceScanPoint::q0)));
}

// Holds the scan twice, as rows in points and as four columns. mu_hat and q0 exist only in the
// rows, and an edit to one form does not reach the other, so both must be changed together.
struct SignificanceScanArtifact {
  std::string scan_label;
  std::vector<SignificanceScanPoint> points;
  std::vector<double> scan_values;
  std::vector<double> p0_values;
  std::vector<double> z_obs_values;
  std::vector<double> z_exp_values;
  std::uint64_t best_index = 0;  // not compared with the array lengths
  // Read separately rather than looked up through best_index, so the two have to be set together.
  double best_z_obs = 0.0;

  // Compares rows and columns alike; a NaN in either makes the artifact unequal to itself.
  bool operator==(const SignificanceScanArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<SignificanceScanArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("SignificanceScanArtifact", field("scan_label", &SignificanceScanArtifact::scan_label),
                             field("points", &SignificanceScanArtifact::points),
                             field("scan_values", &SignificanceScanArtifact::scan_values),
                             field("p0_values", &SignificanceScanArtifact::p0_values),
                             field("z_obs_values", &SignificanceScanArtifact::z_obs_values),
                             field("z_exp_values", &SignificanceScanArtifact::z_exp_values),
                             field("best_index", &SignificanceScanArtifact::best_index),
                             field("best_z_obs", &SignificanceScanArtifact::best_z_obs)));
}

}  // namespace tl_viz::significance
