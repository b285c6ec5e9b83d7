/*
 * Fits a batch of Poisson toys drawn from one model and gathers one result per toy. The batch
 * function settles a common starting point and the bounds once, then runs the per-toy task in a
 * plain loop or on the pool. Each task draws its data, fits from the common start and, while
 * unconverged, refits the same data from jittered copies of that start. Tasks share the model,
 * start, bounds and settings read-only, while each has its own random generator.
 */
#include "inference/unbinned/batch_toys.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "support/pool.hpp"

namespace tl_inference::unbinned_batch_cpu {

BatchSettings BatchSettings::with_max_iter(std::uint64_t max_iter, bool compute_hessian, std::uint64_t max_retries) {
  BatchSettings s;
  s.main = mle::MaximumLikelihoodEstimator{max_iter, 1e-6, 0, false};
  // Copied before smooth_bounds is set, so the two estimators differ in that flag alone.
  s.retry = s.main;
  s.retry.smooth_bounds = true;
  s.compute_hessian = compute_hessian;
  s.max_retries = max_retries;
  return s;
}

std::vector<double> jitter_params(std::span<const double> values, const tl_core::Bounds& bounds,
                                  tl_support::ChaCha12Rng& rng, double scale) {
  // The shorter length wins, so the result can have fewer entries than values.
  const std::size_t n = values.size() < bounds.size() ? values.size() : bounds.size();
  std::vector<double> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto [lo, hi] = bounds[i];
    const double width = hi - lo;
    // The negated test also skips a NaN width, which a plain width <= 0 check would let through.
    if (!(std::isfinite(width) && width > 0.0)) continue;
    // Top 52 bits as the mantissa of a double in [1, 2), mapped onto [-1, 1).
    const std::uint64_t u = rng.next_u64();
    // u = 0 gives the double 1.0 and w = -1; u >> 12 equal to 2^51 gives 1.5 and w = 0.
    const double w = (std::bit_cast<double>((u >> 12) | 0x3FF0000000000000ull) - 1.0) * 2.0 - 1.0;
    const double v = values[i] + scale * width * w;
    // With bounds [0, 10], scale 0.1 and w = -0.5, a value of 0.2 moves by -0.5 to -0.3 and is
    // clamped to 0.
    out[i] = v < lo ? lo : (v > hi ? hi : v);
  }
  return out;
}

FitResult fit_result_from_opt(const optimizer::OptimizationResult& opt) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  FitResult r;
  r.parameters = opt.x;
  r.uncertainties.assign(opt.x.size(), 0.0);
  r.nll = opt.fval;
  r.converged = opt.converged;
  r.n_iter = opt.n_iter;
  r.n_fev = opt.n_fev;
  r.n_gev = opt.n_gev;
  r.final_grad_norm = kNaN;
  r.initial_nll = kNaN;
  r.edm = kNaN;
  r.n_active_bounds = 0;
  return r;
}

namespace {

Result<FitResult> fit_toy(const UnbinnedModel& toy, std::span<const double> start,
                          const mle::MaximumLikelihoodEstimator& est, bool compute_hessian) {
  if (compute_hessian) return est.fit_from(toy, start);
  auto opt = est.fit_minimum_from(toy, start);
  if (!opt) return tl_core::fail(std::move(opt).error());
  return fit_result_from_opt(*opt);
}

}  // namespace

Result<FitResult> fit_one_toy(const UnbinnedModel& model, std::span<const double> params, std::uint64_t seed,
                              std::size_t i, std::span<const double> start, const tl_core::Bounds& bounds,
                              const BatchSettings& settings) {
  const std::uint64_t toy_seed = seed + static_cast<std::uint64_t>(i);  // wraps
  const UnbinnedModel toy = TL_TRY(model.sample_poisson_toy(params, toy_seed));
  FitResult best = TL_TRY(fit_toy(toy, start, settings.main, settings.compute_hessian));
  if (best.converged || settings.max_retries == 0) return best;
  // Seeded from the toy's own seed, so the jitter repeats from run to run; the XOR keeps this seed
  // different from the one given to the sampler.
  tl_support::ChaCha12Rng rng(toy_seed ^ kJitterSeedXor);
  for (std::uint64_t r = 1; r <= settings.max_retries; ++r) {
    // Jitters around the common start, not the last fit; the generator runs on between rounds, so
    // each retry draws fresh offsets.
    const std::vector<double> jittered = jitter_params(start, bounds, rng, settings.jitter_scale);
    // Smooth bounds are kept for the final attempt of several: with three retries only r = 3 uses
    // them, with a single retry none does.
    const bool last_smooth = r == settings.max_retries && settings.max_retries > 1;
    FitResult next =
        TL_TRY(fit_toy(toy, jittered, last_smooth ? settings.retry : settings.main, settings.compute_hessian));
    if (next.converged) return next;
    // On equal nll the earlier fit stays.
    if (!(best.nll <= next.nll)) best = std::move(next);
  }
  return best;
}

Result<std::vector<Result<FitResult>>> fit_unbinned_toys_batch_cpu(const UnbinnedModel& model,
                                                                   std::span<const double> params, std::uint64_t n_toys,
                                                                   std::uint64_t seed, const BatchSettings& settings,
                                                                   std::optional<std::vector<double>> init_params) {
  if (n_toys > kMaxToysPerBatch)
    return tl_core::validation_error("n_toys " + std::to_string(n_toys) + " exceeds the limit of " +
                                     std::to_string(kMaxToysPerBatch) + " toys per batch");
  std::vector<double> start;
  if (init_params) {
    start = std::move(*init_params);
  } else {
    start = model.parameter_init();
    // A failed fit of the model's own data is not an error here: the toys then start from
    // parameter_init.
    if (auto fit = settings.main.fit_minimum_from(model, start)) start = std::move(fit->x);
  }
  const tl_core::Bounds bounds = model.parameter_bounds();
  auto task = [&](std::size_t i) { return fit_one_toy(model, params, seed, i, start, bounds, settings); };
  const std::size_t threads = tl_support::pool::num_threads();
  // With fewer toys than threads the batch runs on the calling thread; both paths call the same
  // task. A toy's error stays in its own slot and does not stop the others.
  if (threads < 2 || n_toys < threads) {
    std::vector<Result<FitResult>> out;
    out.reserve(static_cast<std::size_t>(n_toys));
    for (std::size_t i = 0; i < n_toys; ++i) out.push_back(task(i));
    return out;
  }
  return tl_support::pool::parallel_map(static_cast<std::size_t>(n_toys), task);
}

}  // namespace tl_inference::unbinned_batch_cpu
