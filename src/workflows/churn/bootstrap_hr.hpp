// Bootstrap intervals of the churn risk model's hazard ratios: customers resampled with
// replacement and the model refitted per replicate on the worker pool, with percentile or BCa
// intervals (jackknife acceleration from leave-one-out refits). Replicate b draws from its own
// generator seeded with seed + b, so the result does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tl_inference::churn {

enum class BootstrapCiMethod : std::uint8_t { Percentile, Bca };

std::string_view to_string(BootstrapCiMethod m) noexcept;

struct BootstrapHrCoefficientDiagnostics {
  BootstrapCiMethod requested_method = BootstrapCiMethod::Percentile;
  BootstrapCiMethod effective_method = BootstrapCiMethod::Percentile;
  std::optional<double> z0;
  std::optional<double> acceleration;
  double alpha_low = 0.0;
  double alpha_high = 0.0;
  std::optional<double> alpha_low_adj;
  std::optional<double> alpha_high_adj;
  std::uint64_t n_bootstrap = 0;  // usable (finite, positive) replicate hazard ratios
  std::uint64_t n_jackknife = 0;  // usable jackknife estimates
  std::optional<std::string> fallback_reason;
};

struct BootstrapHrResult {
  std::vector<std::string> names;
  std::vector<double> hr_point;
  std::vector<double> hr_ci_lower;
  std::vector<double> hr_ci_upper;
  std::vector<BootstrapCiMethod> ci_method_effective;
  std::vector<BootstrapHrCoefficientDiagnostics> ci_diagnostics;
  std::uint64_t n_bootstrap = 0;
  std::uint64_t n_jackknife_requested = 0;
  std::uint64_t n_jackknife_attempted = 0;
  std::uint64_t n_converged = 0;
  double elapsed_s = 0.0;
  BootstrapCiMethod ci_method_requested = BootstrapCiMethod::Percentile;
};

// Approximate bytes one replicate holds while the bootstrap runs, per coefficient and fixed,
// for callers that check a requested count against the memory available.
inline constexpr std::uint64_t kReplicateBytesFixed = 64;
inline constexpr std::uint64_t kReplicateBytesPerCoefficient = 24;

// n_jackknife 0 means 200. Throws std::bad_alloc when the replicates cannot be allocated.
tl_core::Result<BootstrapHrResult> bootstrap_hazard_ratios_with_method(
    std::span<const double> times, std::span<const std::uint8_t> events, tl_core::RowMajorView covariates,
    const std::vector<std::string>& names, double conf_level, std::uint64_t n_bootstrap, std::uint64_t seed,
    BootstrapCiMethod ci_method, std::uint64_t n_jackknife);

// k distinct indices below n, ascending (all of them when k >= n).
std::vector<std::uint64_t> select_jackknife_indices(std::uint64_t n, std::uint64_t k, std::uint64_t seed);

}  // namespace tl_inference::churn
