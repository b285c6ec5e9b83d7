// Signal-injection (linearity) test: fitted against injected values and the fitted line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::injection {

// Summary of the toy fits made at one injected signal strength. The mean and median of the fitted
// values are both kept because a few outlying fits can move the mean while barely changing the
// median.
struct InjectionPoint {
  double mu_injected = 0.0;
  double mu_hat_mean = 0.0;
  double mu_hat_std = 0.0;
  double mu_hat_median = 0.0;
  // For unbiased fits with correctly sized errors, pulls have a mean near 0 and a standard
  // deviation near 1.
  double pull_mean = 0.0;
  double pull_std = 0.0;
  std::uint32_t n_toys = 0;
  // The type does not enforce that this stays at or below n_toys.
  std::uint32_t n_converged = 0;

  bool operator==(const InjectionPoint&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<InjectionPoint>) {
  using namespace tl_support::json_read;
  return whole_arrays(
      record("InjectionPoint", field("mu_injected", &InjectionPoint::mu_injected),
             field("mu_hat_mean", &InjectionPoint::mu_hat_mean), field("mu_hat_std", &InjectionPoint::mu_hat_std),
             field("mu_hat_median", &InjectionPoint::mu_hat_median), field("pull_mean", &InjectionPoint::pull_mean),
             field("pull_std", &InjectionPoint::pull_std), field("n_toys", &InjectionPoint::n_toys),
             field("n_converged", &InjectionPoint::n_converged)));
}

struct InjectionArtifact {
  std::string poi_label;
  std::vector<InjectionPoint> points;
  // These three columns carry the names of fields in points, and nothing here keeps the two forms
  // in step. Code that changes one has to change the other.
  std::vector<double> mu_injected_values;
  std::vector<double> mu_hat_mean_values;
  std::vector<double> mu_hat_std_values;
  // A perfectly linear, unbiased response has slope 1 and intercept 0. With slope 0.9 and
  // intercept 0.1, an injected 2 corresponds to a fitted 1.9.
  double linearity_slope = 0.0;
  double linearity_intercept = 0.0;

  bool operator==(const InjectionArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<InjectionArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("InjectionArtifact", field("poi_label", &InjectionArtifact::poi_label),
                             field("points", &InjectionArtifact::points),
                             field("mu_injected_values", &InjectionArtifact::mu_injected_values),
                             field("mu_hat_mean_values", &InjectionArtifact::mu_hat_mean_values),
                             field("mu_hat_std_values", &InjectionArtifact::mu_hat_std_values),
                             field("linearity_slope", &InjectionArtifact::linearity_slope),
                             field("linearity_intercept", &InjectionArtifact::linearity_intercept)));
}

}  // namespace tl_viz::injection
