// Batches of unbinned toy fits on the pool: one task per toy (generate at seed + i, fit, retry
// from jittered starting points while unconverged). Every random stream derives from the seed
// and the toy's index, so results do not depend on the thread count or the schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "inference/unbinned/model.hpp"
#include "support/rng.hpp"

namespace tl_inference::unbinned_batch_cpu {

using tl_core::FitResult;
using tl_core::Result;
using tl_unbinned::model::UnbinnedModel;

inline constexpr double kJitterScale = 0.1;
inline constexpr std::uint64_t kJitterSeedXor = 0xDEADBEEF;

struct BatchSettings {
  mle::MaximumLikelihoodEstimator main{5000, 1e-6, 0, false};
  mle::MaximumLikelihoodEstimator retry{5000, 1e-6, 0, true};
  bool compute_hessian = false;
  std::uint64_t max_retries = 3;
  double jitter_scale = kJitterScale;

  // The main settings with max_iter, and the same with smooth bounds for the last retry.
  static BatchSettings with_max_iter(std::uint64_t max_iter, bool compute_hessian, std::uint64_t max_retries);
};

// values[i] + scale * width * w with w uniform in [-1, 1), clamped into the bounds; a
// parameter without a finite positive width keeps its value and takes no draw.
std::vector<double> jitter_params(std::span<const double> values, const tl_core::Bounds& bounds,
                                  tl_support::ChaCha12Rng& rng, double scale);

// A minimum-only fit as a FitResult: zero uncertainties, no covariance, NaN diagnostics.
FitResult fit_result_from_opt(const optimizer::OptimizationResult& opt);

// The task of toy i from the common starting point (exposed for the sequential reference).
Result<FitResult> fit_one_toy(const UnbinnedModel& model, std::span<const double> params, std::uint64_t seed,
                              std::size_t i, std::span<const double> start, const tl_core::Bounds& bounds,
                              const BatchSettings& settings);

// The most toys one batch holds results for; a larger request is refused before anything runs.
inline constexpr std::uint64_t kMaxToysPerBatch = 10'000'000;

// Exactly n_toys results in toy order.
Result<std::vector<Result<FitResult>>> fit_unbinned_toys_batch_cpu(const UnbinnedModel& model,
                                                                   std::span<const double> params, std::uint64_t n_toys,
                                                                   std::uint64_t seed, const BatchSettings& settings,
                                                                   std::optional<std::vector<double>> init_params);

}  // namespace tl_inference::unbinned_batch_cpu
