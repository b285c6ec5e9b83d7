// Planning of an average-bioequivalence study: the exact TOST power for a total size, and
// the smallest total size reaching a target power.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "workflows/pharmacometrics/bioequivalence.hpp"

namespace tl_inference::bioequivalence {

struct BePowerConfig {
  double alpha = 0.05;
  double target_power = 0.80;  // read by the sample-size search only
  double cv = 0.30;            // within-subject (crossovers) or total (parallel) CV
  double gmr = 0.95;           // assumed true Test/Reference ratio
  double lower = 0.8;
  double upper = 1.25;
  BeDesign design = BeDesign::Crossover2x2;
};

struct BeSampleSizeResult {
  std::uint64_t n_per_sequence = 0;
  std::uint64_t n_total = 0;
  double achieved_power = 0.0;
};

tl_core::Status validate_power_config(const BePowerConfig& config);

// Probability that both one-sided tests reject at total size n:
// the integral over u > 0 of f(u) * max(0, Phi(dU - t u) - Phi(dL + t u)), where f is the
// density of the ratio of estimated to true standard deviation.
tl_core::Result<double> be_power(std::uint64_t n_total, const BePowerConfig& config);

tl_core::Result<BeSampleSizeResult> be_sample_size(const BePowerConfig& config);

}  // namespace tl_inference::bioequivalence
