// WALNUTS: the No-U-Turn sampler with a per-leaf adaptive step size. Every leaf of the
// trajectory (one macro step) is integrated as a number of micro steps, halving the micro
// step until the energy change across the macro step is small enough, and keeping that
// halving level only when the same choice would be made from the far end.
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
#include "support/cancel.hpp"
#include "support/rng.hpp"

namespace tl_inference::walnuts {

using hmc::HmcState;
using hmc::InitStrategy;
using hmc::LeapfrogIntegrator;
using hmc::Metric;
using hmc::MetricKind;
using tl_core::Error;
using tl_core::Result;
using tl_core::Status;

// ---------------------------------------------------------------------------------------
// Configuration

// Most micro steps one macro step (leaf) may take at any halving level. It bounds the work
// of a leaf: min_micro_steps above it is refused, halving levels that would need more micro
// steps are not tried, and the adapted micro-step count is capped at it.
inline constexpr std::uint64_t kMaxMicroSteps = 65536;

// Settings of one transition.
struct WalnutsConfig {
  std::uint64_t max_treedepth = 10;     // doublings per transition, >= 1
  std::uint64_t max_step_halvings = 4;  // levels 0 ..= max_step_halvings are tried (within kMaxMicroSteps)
  std::uint64_t min_micro_steps = 1;    // micro steps per macro step at level 0, in [1, kMaxMicroSteps]
  double max_energy_error = 2.0;        // largest accepted |ΔH| across a macro step

  Status validate() const;
};

// Settings of one chain.
struct AdaptiveWalnutsConfig {
  WalnutsConfig walnuts;
  double target_accept = 0.8;
  double target_tree_depth = 4.0;  // what the micro-step adaptation aims at
  InitStrategy init_strategy = InitStrategy::Random;
  MetricKind metric = MetricKind::Diagonal;
  double init_jitter = 0.0;  // absolute Gaussian jitter of the start (Mle only); <= 0: none
  std::optional<double> init_jitter_rel;
  std::optional<double> init_overdispersed_rel;
  double stepsize_jitter = 0.0;  // relative half-width of the per-draw step-size jitter

  Status validate() const;
};

// Tuning in force after warm-up.
struct RuntimeWalnutsTuning {
  Metric metric;
  double step_size = 0.0;
  std::uint64_t min_micro_steps = 1;

  Status validate(std::uint64_t dim) const;
};

// The starting metric: unit diagonal, dense identity, or (Auto) dense up to dimension 32.
Metric initial_metric(MetricKind kind, std::size_t dim);
Metric dense_identity_metric(std::size_t dim);

// ---------------------------------------------------------------------------------------
// Transition

enum class Direction : std::uint8_t { Backward = 0, Forward = 1 };

struct ProposalW {
  std::vector<double> position;
  std::vector<double> gradient;
  double potential = 0.0;
};

// A contiguous stretch of one trajectory.
struct SpanW {
  HmcState backward_end;
  HmcState forward_end;
  ProposalW proposal;
  double logw_backward = 0.0;  // -H of backward_end
  double logw_forward = 0.0;   // -H of forward_end
  double logw_total = 0.0;     // log of the summed exp(-H) over the stretch

  SpanW() = default;
  explicit SpanW(std::size_t n)
      : backward_end(n), forward_end(n), proposal{std::vector<double>(n), std::vector<double>(n), 0.0} {}

  // The one-state span of `state` with every log weight equal to logw.
  static SpanW from_state(const HmcState& state, double logw);
  // In-place form of from_state into a span whose vectors already have the state's size.
  void assign_from_state(const HmcState& state, double logw);
};

// Counters shared by every leaf of one transition.
struct SpanStats {
  std::uint64_t n_leapfrog = 0;  // every micro step, reversibility checks and failed steps included
  std::uint64_t accept_count = 0;
  double accept_sum = 0.0;
};

struct WalnutsTransitionResult {
  std::vector<double> position;
  std::vector<double> gradient;
  double potential = 0.0;
  std::uint64_t depth = 0;
  double accept_stat = 0.0;
  double energy = 0.0;  // H at the start, after the momentum refresh
  std::uint64_t n_leapfrog = 0;
  bool divergent = false;
  // Divergent because the leaf's level was not reversible, not because of its energy error.
  bool reversibility_stop = false;
};

// How a sub-trajectory build ended.
enum class BuildStatus : std::uint8_t {
  Built,              // the span was written
  UTurn,              // stop: a U-turn inside the new sub-trajectory
  NoAcceptableLevel,  // stop: a leaf found no level within the energy error (divergence)
  NotReversible,      // stop: a leaf's level would not be chosen from its far end (divergence)
};

// Work buffers of the transitions of one chain, sized once and reused.
struct WalnutsScratch {
  HmcState current;  // the starting state with its fresh momentum
  HmcState leaf;     // a leaf's micro steps
  HmcState reverse;  // a leaf's reversibility checks
  SpanW trajectory;
  SpanW subtree;
  std::vector<SpanW> levels;          // second halves of sub-trajectories, by depth
  std::vector<double> delta, v, tmp;  // U-turn test

  WalnutsScratch() = default;
  explicit WalnutsScratch(std::size_t n)
      : current(n), leaf(n), reverse(n), trajectory(n), subtree(n), delta(n), v(n), tmp(n) {}

  std::size_t dim() const noexcept { return delta.size(); }
  void ensure_level(std::size_t d) {
    while (levels.size() <= d) levels.emplace_back(dim());
  }
};

// True when joining `older` and the adjacent `newer` (beyond it in `direction`) turned back:
// with Δ the position difference of the outer ends, Δ·M^-1·p is negative (or not finite) at
// either outer end. delta, v and tmp are work buffers of n entries.
bool is_uturn(Direction direction, const SpanW& older, const SpanW& newer, const Metric& metric,
              std::span<double> delta, std::span<double> v, std::span<double> tmp);
bool is_uturn(Direction direction, const SpanW& older, const SpanW& newer, const Metric& metric);

// Joins `newer` (beyond `older` in `direction`) into `older` and draws the proposal: biased
// (top level) takes newer's with probability min(1, w_new/w_old), unbiased with
// w_new/(w_old + w_new). `newer` is consumed (its buffers are swapped into `older`).
void combine_spans(tl_support::ChaCha12Rng& rng, bool biased, Direction direction, SpanW& older, SpanW& newer);

// Number of micro steps m·2^v of halving level v, saturating at the largest value.
std::uint64_t micro_steps_at_level(std::uint64_t m, std::uint64_t v);

namespace detail {

using hmc::copy_into;
using hmc::copy_state;

template <tl_core::LogDensityModel M>
double log_weight(LeapfrogIntegrator<M>& integrator, const HmcState& z) {
  return -(z.potential + 0.5 * integrator.kinetic(z.momentum));
}

// Runs k steps of size eps on z; false when a step failed. Every step taken is counted.
template <tl_core::LogDensityModel M>
bool integrate(LeapfrogIntegrator<M>& integrator, HmcState& z, std::uint64_t k, double eps, SpanStats& stats) {
  for (std::uint64_t j = 0; j < k; ++j) {
    ++stats.n_leapfrog;
    if (!integrator.step_impl(z, eps)) return false;
  }
  return true;
}

// One leaf: the smallest halving level of one macro step from the end of `span` in
// `direction` whose energy error is acceptable, kept only when every coarser level, level 0
// included, fails from the far end backwards. Stopping there rather than trying finer levels
// keeps the choice symmetric: from the far end the same level is the smallest acceptable one.
template <tl_core::LogDensityModel M>
BuildStatus build_leaf(LeapfrogIntegrator<M>& integrator, Direction direction, const SpanW& span, SpanStats& stats,
                       const WalnutsConfig& config, SpanW& out, WalnutsScratch& s) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  const bool forward = direction == Direction::Forward;
  const HmcState& end = forward ? span.forward_end : span.backward_end;
  const double w0 = forward ? span.logw_forward : span.logw_backward;
  const std::uint64_t m = config.min_micro_steps;
  const double h = forward ? integrator.step_size : -integrator.step_size;
  const double tol = config.max_energy_error;
  HmcState& z = s.leaf;
  for (std::uint64_t v = 0;; ++v) {
    const std::uint64_t n = micro_steps_at_level(m, v);
    if (n > kMaxMicroSteps) break;
    const double step = v >= 2048 ? 0.0 * h : std::ldexp(h, -static_cast<int>(v));
    copy_state(z, end);
    const bool ok = integrate(integrator, z, n, step, stats);
    const double w = ok ? log_weight(integrator, z) : kNegInf;
    if (v == 0) {
      double a = 0.0;
      if (std::isfinite(w0) && std::isfinite(w)) a = std::fmin(1.0, std::exp(-std::fabs(w - w0)));
      if (!std::isfinite(a)) a = 0.0;
      stats.accept_sum += a;
      ++stats.accept_count;
    }
    if (ok && std::isfinite(w) && std::fabs(w - w0) <= tol) {
      // A coarser level that would be accepted from z backwards breaks reversibility.
      HmcState& r = s.reverse;
      std::uint64_t k = n;
      double sk = step;
      while (k > m) {
        k /= 2;
        sk *= 2.0;
        copy_state(r, z);
        if (integrate(integrator, r, k, -sk, stats)) {
          const double w2 = log_weight(integrator, r);
          if (std::isfinite(w2) && std::fabs(w2 - w) <= tol) return BuildStatus::NotReversible;
        }
      }
      out.assign_from_state(z, w);
      return BuildStatus::Built;
    }
    if (v >= config.max_step_halvings) break;
  }
  return BuildStatus::NoAcceptableLevel;
}

}  // namespace detail

// Builds 2^depth new leaves beyond the end of `span` in `direction` into `out` (a buffer
// distinct from `span`), or reports why it stopped.
template <tl_core::LogDensityModel M>
BuildStatus build_span_with_policy(LeapfrogIntegrator<M>& integrator, tl_support::ChaCha12Rng& rng, std::uint64_t depth,
                                   Direction direction, const SpanW& span, SpanStats& stats,
                                   const WalnutsConfig& config, SpanW& out, WalnutsScratch& s) {
  if (depth == 0) return detail::build_leaf(integrator, direction, span, stats, config, out, s);
  const BuildStatus first = build_span_with_policy(integrator, rng, depth - 1, direction, span, stats, config, out, s);
  if (first != BuildStatus::Built) return first;
  s.ensure_level(depth);
  SpanW& second = s.levels[depth];
  const BuildStatus st = build_span_with_policy(integrator, rng, depth - 1, direction, out, stats, config, second, s);
  if (st != BuildStatus::Built) return st;
  if (is_uturn(direction, out, second, integrator.metric, s.delta, s.v, s.tmp)) return BuildStatus::UTurn;
  combine_spans(rng, false, direction, out, second);
  return BuildStatus::Built;
}

// One transition from `state` (not changed) into `out`. Fails on an invalid configuration
// and on a non-finite starting Hamiltonian.
template <tl_core::LogDensityModel M>
Status walnuts_transition(LeapfrogIntegrator<M>& integrator, const HmcState& state, const WalnutsConfig& config,
                          tl_support::ChaCha12Rng& rng, WalnutsScratch& s, WalnutsTransitionResult& out) {
  TL_TRY_VOID(config.validate());
  const std::size_t n = state.position.size();
  if (s.dim() != n) s = WalnutsScratch(n);
  HmcState& z = s.current;
  const double h0 = hmc::refresh_momentum(integrator, state, z, rng);
  if (!std::isfinite(h0)) return tl_core::validation_error("non-finite initial Hamiltonian in WALNUTS transition");

  SpanW& span = s.trajectory;
  span.assign_from_state(z, -h0);
  SpanStats stats;
  bool divergent = false;
  bool reversibility_stop = false;
  std::uint64_t depth = 0;
  for (std::uint64_t i = 0; i < config.max_treedepth; ++i) {
    const Direction dir = rng.coin() ? Direction::Forward : Direction::Backward;
    depth = i + 1;
    const BuildStatus st = build_span_with_policy(integrator, rng, i, dir, span, stats, config, s.subtree, s);
    if (st != BuildStatus::Built) {
      divergent = st != BuildStatus::UTurn;
      reversibility_stop = st == BuildStatus::NotReversible;
      break;
    }
    const bool turned = is_uturn(dir, span, s.subtree, integrator.metric, s.delta, s.v, s.tmp);
    combine_spans(rng, true, dir, span, s.subtree);
    if (turned) break;
  }

  double accept = 0.0;
  if (stats.accept_count > 0) {
    accept = stats.accept_sum / static_cast<double>(stats.accept_count);
    accept = accept < 0.0 ? 0.0 : (accept > 1.0 ? 1.0 : accept);
  }
  detail::copy_into(out.position, span.proposal.position);
  detail::copy_into(out.gradient, span.proposal.gradient);
  out.potential = span.proposal.potential;
  out.depth = depth;
  out.accept_stat = accept;
  out.energy = h0;
  out.n_leapfrog = stats.n_leapfrog;
  out.divergent = divergent;
  out.reversibility_stop = reversibility_stop;
  return {};
}

// Allocating convenience form.
template <tl_core::LogDensityModel M>
Result<WalnutsTransitionResult> walnuts_transition(LeapfrogIntegrator<M>& integrator, const HmcState& state,
                                                   const WalnutsConfig& config, tl_support::ChaCha12Rng& rng) {
  WalnutsScratch s(state.position.size());
  WalnutsTransitionResult r;
  TL_TRY_VOID(walnuts_transition(integrator, state, config, rng, s, r));
  return r;
}

// What a chain records of one installed transition.
struct InstalledDraw {
  double accept_stat = 0.0;
  std::uint64_t depth = 0;
  bool divergent = false;
  double energy = 0.0;
  bool reversibility_stop = false;
};

// Installs a transition result in `state` (its momentum is left alone). A non-finite new
// position is rolled back to the good copies and reported as divergent with acceptance 0;
// otherwise the good copies take the new values.
InstalledDraw recover_state_after_transition(HmcState& state, const WalnutsTransitionResult& result,
                                             hmc::GoodState& good);

// ---------------------------------------------------------------------------------------
// Driver

// Micro-step adaptation: the running mean of the non-divergent tree depths (the target
// counting as one pseudo-observation) divided by the target depth, rounded down, within
// [1, kMaxMicroSteps].
struct MicroStepAdaptation {
  double target_tree_depth = 4.0;
  double start_sum = 4.0;  // target_tree_depth·max(min_micro_steps, 1)
  double count = 1.0;
  double sum = 4.0;

  MicroStepAdaptation(double target_tree_depth, std::uint64_t min_micro_steps);
  void observe(std::uint64_t depth);
  void reset();
  std::uint64_t micro_steps() const;
};

namespace detail {

Status check_jitter_settings(const AdaptiveWalnutsConfig& config);
Error mutual_exclusion_error();

}  // namespace detail

// Runs one WALNUTS chain: validation, start, warm-up (dual averaging, windowed metric
// adaptation, micro-step adaptation), then n_samples kept draws. Every random draw comes
// from one generator seeded with `seed`, so a chain is reproducible from its seed.
template <tl_core::LogDensityModel M>
Result<chain::Chain> sample_walnuts(const M& model, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
                                    const AdaptiveWalnutsConfig& config) {
  TL_TRY_VOID(config.validate());
  TL_TRY_VOID(detail::check_jitter_settings(config));
  tl_support::ChaCha12Rng rng(seed);
  const posterior::Posterior<M> post(model);
  posterior::Target<M> target(post);
  const std::size_t dim = model.dim();
  // Starting point and metric.
  hmc::StartPoint start = TL_TRY(hmc::start_point(model, post, config.init_strategy, config.metric, config.init_jitter,
                                                  config.init_jitter_rel, config.init_overdispersed_rel, rng));
  std::vector<double> z0 = std::move(start.position);
  Metric metric0 = start.metric ? std::move(*start.metric) : initial_metric(config.metric, dim);

  const double eps0 = adapt::find_reasonable_step_size(target, z0, metric0, rng);
  adapt::WindowedAdaptation adaptation(dim, n_warmup, config.metric, config.target_accept, eps0);
  adaptation.metric = metric0;

  LeapfrogIntegrator<M> integrator(metric0, target, eps0);
  auto init = integrator.init_state(z0);
  if (!init) return tl_core::validation_error("WALNUTS init_state failed: " + init.error().display());
  HmcState state = std::move(*init);
  hmc::GoodState good;
  good.save(state);

  const WalnutsConfig& wc = config.walnuts;
  MicroStepAdaptation micro(config.target_tree_depth, wc.min_micro_steps);
  WalnutsConfig step_config = wc;
  WalnutsScratch scratch(dim);
  WalnutsTransitionResult result;
  std::uint64_t warmup_leapfrogs = 0;

  for (std::uint64_t i = 0; i < n_warmup; ++i) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    integrator.step_size = adaptation.step_size();
    step_config.min_micro_steps = micro.micro_steps();
    TL_TRY_VOID(walnuts_transition(integrator, state, step_config, rng, scratch, result));
    const InstalledDraw d = recover_state_after_transition(state, result, good);
    const bool window_closed = adaptation.update(i, state.position, d.accept_stat);
    if (!d.divergent) micro.observe(d.depth);
    if (window_closed) {
      const double eps_new = adapt::find_reasonable_step_size(target, state.position, adaptation.metric, rng);
      adaptation.restart(eps_new);
      integrator.metric = adaptation.metric;
      micro.reset();
    }
    warmup_leapfrogs += result.n_leapfrog;
  }

  const double eps = n_warmup == 0 ? eps0 : adaptation.final_step_size();
  RuntimeWalnutsTuning tuning{n_warmup == 0 ? metric0 : adaptation.metric, eps, micro.micro_steps()};
  TL_TRY_VOID(tuning.validate(dim));
  integrator.metric = tuning.metric;
  step_config.min_micro_steps = tuning.min_micro_steps;
  const double jitter = std::clamp(config.stepsize_jitter, 0.0, 1.0);
  good.save(state);

  chain::Chain out;
  out.reserve(n_samples, dim);
  std::vector<double> theta(dim);
  for (std::uint64_t i = 0; i < n_samples; ++i) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    integrator.step_size = hmc::jittered_step_size(eps, jitter, rng);
    TL_TRY_VOID(walnuts_transition(integrator, state, step_config, rng, scratch, result));
    InstalledDraw d = recover_state_after_transition(state, result, good);
    TL_TRY_VOID(hmc::constrained_draw_into(post, state, good, "WALNUTS", d.divergent, d.accept_stat, theta));
    out.push_draw(state.position, theta, d.divergent, d.depth, d.accept_stat, d.energy, result.n_leapfrog);
    if (d.divergent && d.reversibility_stop) ++out.n_reversibility_stops;
  }

  out.mass_diag = tuning.metric.mass_diag();
  out.metric_type = tuning.metric.type_name();
  out.inv_mass_matrix = tuning.metric.inv_mass_matrix();
  out.n_leapfrog_warmup_total = warmup_leapfrogs;
  out.max_treedepth = wc.max_treedepth;
  out.step_size = eps;
  return out;
}

}  // namespace tl_inference::walnuts
