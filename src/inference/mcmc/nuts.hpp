// One NUTS chain: start-up, warm-up with step-size dual averaging and windowed metric
// adaptation, then the kept draws as a Chain record.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/mcmc/adapt.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/hmc.hpp"
#include "inference/mcmc/posterior.hpp"
#include "inference/mcmc/tree_hmc.hpp"
#include "support/cancel.hpp"
#include "support/rng.hpp"

namespace tl_inference::nuts {

using hmc::InitStrategy;
using hmc::MetricKind;
using tl_core::Result;
using tl_core::Status;

// Carries one chain from its start to its recorded draws. Each warm-up pass copies the metric and
// step size from the adaptation into the integrator, runs one tree transition, then feeds the new
// position and acceptance back. The kept draws run with the metric fixed and the step size varied
// only by the jitter. The state moves in unconstrained coordinates, and each draw is also recorded
// in the model's own. One generator serves the start, the step-size searches and the transitions,
// so reordering those calls changes the draws a seed gives.
struct NutsConfig {
  std::optional<double> init_jitter_rel;         // relative jitter of the start (Mle only)
  std::optional<double> init_overdispersed_rel;  // relative over-dispersion of the start (Mle only)
  std::uint64_t max_treedepth = 10;
  double target_accept = 0.8;
  double init_jitter = 0.0;      // absolute start jitter sd (Mle only)
  double stepsize_jitter = 0.0;  // per-draw step-size jitter fraction after warm-up
  InitStrategy init_strategy = InitStrategy::Random;
  MetricKind metric = MetricKind::Diagonal;
};

// Runs one chain on `model` (read only; concurrent chains may share it).
template <tl_core::LogDensityModel M>
Result<chain::Chain> sample_nuts(const M& model, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
                                 const NutsConfig& config) {
  const posterior::Posterior<M> post(model);
  posterior::Target<M> target(post);
  const std::size_t n = model.dim();
  tl_support::ChaCha12Rng rng(seed);

  // Starting point and metric.
  if (config.init_strategy == InitStrategy::Mle) {
    // The absolute jitter counts when above 0, the relative ones as soon as they are set, even to
    // 0. So init_jitter = 0.1 with init_jitter_rel = 0.0 counts 2 and is refused.
    const int n_rel =
        (config.init_jitter > 0.0 ? 1 : 0) + (config.init_jitter_rel ? 1 : 0) + (config.init_overdispersed_rel ? 1 : 0);
    if (n_rel >= 2)
      return tl_core::validation_error("init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
  }
  hmc::StartPoint start = TL_TRY(hmc::start_point(model, post, config.init_strategy, config.metric, config.init_jitter,
                                                  config.init_jitter_rel, config.init_overdispersed_rel, rng));
  std::vector<double> z0 = std::move(start.position);
  const hmc::Metric start_metric = start.metric ? std::move(*start.metric) : hmc::Metric::unit_diagonal(n);
  const double eps0 = adapt::find_reasonable_step_size(target, z0, start_metric, rng);
  adapt::WindowedAdaptation adaptation(n, n_warmup, config.metric, config.target_accept, eps0);
  // The first pass copies this metric into the integrator, so it must be the one eps0 was found
  // under.
  adaptation.metric = start_metric;

  hmc::LeapfrogIntegrator<M> integrator(start_metric, target, eps0);
  auto init = integrator.init_state(std::move(z0));
  if (!init) return tl_core::validation_error("NUTS init_state failed: " + init.error().display());
  hmc::HmcState state = std::move(*init);
  hmc::GoodState good;
  good.save(state);

  tree_hmc::TreeTransitionScratch scratch(n);
  tree_hmc::TreeTransitionResult r;
  std::uint64_t warmup_leapfrogs = 0;

  for (std::uint64_t i = 0; i < n_warmup; ++i) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    integrator.metric = adaptation.metric;  // copy-assign reuses the integrator's storage
    integrator.step_size = adaptation.step_size();
    TL_TRY_VOID(tree_hmc::tree_transition(integrator, state, config.max_treedepth, rng, scratch, r));
    warmup_leapfrogs += r.n_leapfrog;
    // A state that install turns down counts as acceptance 0 in the adaptation, whatever the tree
    // reported.
    const double accept = good.install(state, r.position, r.gradient, r.potential) ? r.accept_stat : 0.0;
    // When update returns true, the step size is searched again at the current position under the
    // adaptation's metric, and the adaptation restarts from it.
    if (adaptation.update(i, state.position, accept)) {
      const double eps_new = adapt::find_reasonable_step_size(target, state.position, adaptation.metric, rng);
      adaptation.restart(eps_new);
    }
  }

  const double eps = n_warmup > 0 ? adaptation.final_step_size() : eps0;
  // The loop copies the metric before update runs, so a change made in the last warm-up pass
  // reaches the integrator only here. Without warm-up, the start metric and eps0 stand.
  integrator.metric = n_warmup > 0 ? adaptation.metric : start_metric;
  integrator.step_size = eps;
  double jitter = config.stepsize_jitter;
  // NaN needs its own test because clamp would return it unchanged; 1.7 becomes 1 and -0.2 becomes
  // 0.
  jitter = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);

  chain::Chain out;
  out.reserve(n_samples, n);
  std::vector<double> theta(n);
  for (std::uint64_t k = 0; k < n_samples; ++k) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    // Jitters from the fixed eps, not from the previous draw's value, so the variations do not
    // compound.
    integrator.step_size = hmc::jittered_step_size(eps, jitter, rng);
    TL_TRY_VOID(tree_hmc::tree_transition(integrator, state, config.max_treedepth, rng, scratch, r));
    bool divergent = r.divergent;
    double accept = r.accept_stat;
    if (!good.install(state, r.position, r.gradient, r.potential)) {
      // The draw is still recorded, flagged divergent, while its depth, energy and leapfrog count
      // stay those of the tree.
      divergent = true;
      accept = 0.0;
    }
    TL_TRY_VOID(hmc::constrained_draw_into(post, state, good, "NUTS", divergent, accept, theta));
    out.push_draw(state.position, theta, divergent, r.depth, accept, r.energy, r.n_leapfrog);
  }

  out.mass_diag = integrator.metric.mass_diag();
  out.metric_type = integrator.metric.type_name();
  out.inv_mass_matrix = integrator.metric.inv_mass_matrix();
  out.n_leapfrog_warmup_total = warmup_leapfrogs;
  out.max_treedepth = config.max_treedepth;
  // Reports the step size before jitter; integrator.step_size holds the last draw's jittered
  // value.
  out.step_size = eps;
  return out;
}

}  // namespace tl_inference::nuts
