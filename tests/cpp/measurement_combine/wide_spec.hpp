// A combination of n measurements and k uncertain systematics with banded correlations, for
// tests that need n*k around a path switch.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "workflows/measurement_combine/spec.hpp"

namespace tl_test {

// The last systematic's correlation is rank-deficient when `singular` (its first two
// measurements fully correlated); `aux_mean` is that systematic's centre.
inline tl_inference::measurement_combine::MeasurementCombinationSpec wide_spec(std::size_t n, std::size_t k,
                                                                               bool singular, double aux_mean = 0.0) {
  using namespace tl_inference::measurement_combine;
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.stat_covariance.assign(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    s.measurements.push_back({"m" + std::to_string(i), 1.0 + 0.1 * std::sin(static_cast<double>(i))});
    s.stat_covariance[i][i] = 0.04 + 0.001 * static_cast<double>(i % 5);
  }
  for (std::size_t j = 0; j < k; ++j) {
    SystematicSource src;
    src.name = "s" + std::to_string(j);
    src.error_on_error = 0.2 + 0.1 * static_cast<double>(j % 3);
    src.corr.assign(n, std::vector<double>(n, 0.0));
    const double rho = 0.3 + 0.2 * static_cast<double>(j % 3);
    for (std::size_t i = 0; i < n; ++i) {
      src.magnitudes.push_back(0.05 + 0.01 * static_cast<double>((i + j) % 4));
      for (std::size_t l = 0; l < n; ++l) {
        src.corr[i][l] = std::pow(rho, std::abs(static_cast<double>(i) - static_cast<double>(l)));
      }
    }
    if (j + 1 == k) {
      if (singular) {
        src.corr[0][1] = src.corr[1][0] = 1.0;
        for (std::size_t l = 2; l < n; ++l) src.corr[1][l] = src.corr[l][1] = src.corr[0][l];
      }
      src.aux_mean = aux_mean;
    }
    s.systematics.push_back(std::move(src));
  }
  return s;
}

}  // namespace tl_test
