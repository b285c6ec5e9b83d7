// MAMS: the Metropolis-adjusted microcanonical sampler. The state carries a unit velocity
// that isokinetic dynamics turn by the preconditioned gradient in closed form; each
// transition partially refreshes the velocity, integrates a fixed number of steps and
// accepts or rejects the end point on its total energy change.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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

namespace tl_inference::mams {

using hmc::HmcState;
using hmc::InitStrategy;
using tl_core::Error;
using tl_core::Result;
using tl_core::Status;

// Energy errors beyond this end a trajectory as divergent.
inline constexpr double kDivergenceThreshold = 1000.0;
// Smallest usable trajectory length: the step-size search clamps to [1e-4, L/2].
inline constexpr double kMinTrajectoryLength = 2e-4;

struct MamsConfig {
  std::uint64_t n_warmup = 3500;
  std::uint64_t n_samples = 1000;
  double target_accept = 0.985;
  double init_step_size = 0.0;  // <= 0: search
  double init_l = 0.0;          // trajectory length; <= 0: sqrt(dim)
  std::uint64_t max_leapfrog = 1024;
  double eps_jitter = 0.0;  // relative half-width, |eps_jitter| <= 1; 0 or NaN: none, the sign is ignored
  InitStrategy init_strategy = InitStrategy::Random;
  bool diagonal_precond = true;

  // Settings that would make the tuning undefined: target_accept outside (0, 1), no step
  // allowed per transition, a non-finite starting step size or trajectory length, a step-size
  // jitter wider than the step itself (it would allow non-positive or infinite steps).
  Status validate() const;
};

// The trajectory length in force for a model of dimension dim: init_l when > 0, else
// sqrt(dim). Refused when below 2e-4 or not finite.
Result<double> trajectory_length(const MamsConfig& config, std::size_t dim);

struct MamsTransitionResult {
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> gradient;
  double potential = 0.0;
  double energy_change = 0.0;  // +inf when the trajectory diverged
  std::uint64_t n_steps = 0;
  bool accepted = false;
};

// Turns the state's velocity (its momentum) by the preconditioned gradient over `step`;
// returns the kinetic-energy change of the update. n_d is d - 1.
double b_step(double step, double n_d, HmcState& state, std::span<const double> sigma);

// Refreshes u for a time t with decoherence length L: rotates it towards a random direction
// orthogonal to it by the angle acos(exp(-t/L)) (d normals are drawn, even when nothing
// changes). Any angle keeps the uniform law on the sphere. An empty u draws nothing.
void partial_velocity_refresh_sphere(std::span<double> u, tl_support::ChaCha12Rng& rng, double t, double l,
                                     std::span<double> z);
void partial_velocity_refresh_sphere(std::span<double> u, tl_support::ChaCha12Rng& rng, double t, double l);

// dim normals scaled to unit length (returned as drawn when their norm is below 1e-30).
std::vector<double> sample_unit_vector(std::size_t dim, tl_support::ChaCha12Rng& rng);

// Steps per transition: L/eps rounded half away from zero, clamped to [1, max_steps].
std::uint64_t steps_for(double l, double eps, std::uint64_t max_steps);

// Warm-up phase lengths: A, B, A again, C.
struct PhaseSplit {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t a2 = 0;
  std::uint64_t c = 0;
};
PhaseSplit phase_split(std::uint64_t n_warmup, bool pathfinder_ok);

// Inverse-mass diagonal re-estimated from k positions with variances var.
std::vector<double> regularized_inv_mass(std::span<const double> var, std::uint64_t k);

// Work buffers of one chain's transitions.
struct MamsScratch {
  HmcState work;
  std::vector<double> u0;
  std::vector<double> normals;
  std::vector<double> grad;

  MamsScratch() = default;
  explicit MamsScratch(std::size_t n) : work(n), u0(n), normals(n), grad(n) {}
  std::size_t dim() const noexcept { return u0.size(); }
};

namespace detail {

using hmc::copy_into;

inline void negate_into(std::vector<double>& dst, std::span<const double> src) {
  dst.resize(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = -src[i];
}

}  // namespace detail

// One transition from `state` (not changed) with n steps of size eps and trajectory length
// l into `out`. Never fails: evaluation errors, non-finite densities, energy errors above
// 1000 and non-finite positions give the divergent result (start position, reversed
// refreshed velocity, energy change +inf).
template <tl_core::LogDensityModel M>
void mams_transition(const HmcState& state, std::uint64_t n, posterior::Target<M>& target,
                     std::span<const double> sigma, tl_support::ChaCha12Rng& rng, double eps, double l, MamsScratch& s,
                     MamsTransitionResult& out) {
  const std::size_t d = state.position.size();
  if (s.dim() != d) s = MamsScratch(d);
  HmcState& w = s.work;
  hmc::copy_state(w, state);
  // The refresh covers the time the trajectory will take, so the velocity decorrelates over
  // the length L whatever the step size.
  partial_velocity_refresh_sphere(w.momentum, rng, static_cast<double>(n) * eps, l, s.normals);
  detail::copy_into(s.u0, w.momentum);
  const double u_start = state.potential;
  const double n_d = static_cast<double>(d) - 1.0;

  double k = 0.0;
  std::uint64_t done = 0;
  bool divergent = false;
  for (std::uint64_t step = 1; step <= n; ++step) {
    double dk1 = 0.0;
    if (d <= 1) {
      for (std::size_t i = 0; i < d; ++i) w.position[i] += eps * w.momentum[i];
    } else {
      dk1 = b_step(0.5 * eps, n_d, w, sigma);
      for (std::size_t i = 0; i < d; ++i) w.position[i] += eps * sigma[i] * w.momentum[i];
    }
    auto lp = target.logpdf_grad(w.position, s.grad);
    if (!lp || !std::isfinite(*lp)) {
      divergent = true;
      break;
    }
    w.potential = -*lp;
    for (std::size_t i = 0; i < d; ++i) w.gradient[i] = -s.grad[i];
    if (d > 1) {
      const double dk2 = b_step(0.5 * eps, n_d, w, sigma);
      k = k + dk1 + dk2;
    }
    done = step;
    if (!(k + (w.potential - u_start) <= kDivergenceThreshold)) {
      divergent = true;
      break;
    }
  }
  if (!divergent) {
    for (double v : w.position) divergent = divergent || !std::isfinite(v);
  }

  double de = std::numeric_limits<double>::infinity();
  bool accept = false;
  if (!divergent) {
    de = (w.potential - u_start) + k;
    if (std::isfinite(de)) {
      if (de <= 0.0)
        accept = true;
      else
        accept = !(std::exp(-de) <= rng.uniform());
    }
  }
  out.energy_change = de;
  out.n_steps = done;
  out.accepted = accept;
  if (accept) {
    detail::copy_into(out.position, w.position);
    detail::copy_into(out.velocity, w.momentum);
    detail::copy_into(out.gradient, w.gradient);
    out.potential = w.potential;
  } else {
    detail::copy_into(out.position, state.position);
    detail::negate_into(out.velocity, s.u0);
    detail::copy_into(out.gradient, state.gradient);
    out.potential = u_start;
  }
}

// Allocating convenience form.
template <tl_core::LogDensityModel M>
MamsTransitionResult mams_transition(const HmcState& state, std::uint64_t n, posterior::Target<M>& target,
                                     std::span<const double> sigma, tl_support::ChaCha12Rng& rng, double eps,
                                     double l) {
  MamsScratch s(state.position.size());
  MamsTransitionResult r;
  mams_transition(state, n, target, sigma, rng, eps, l, s, r);
  return r;
}

// Coarse step-size search: from max(L/10, 0.01), up to 10 rounds of 5 transitions from the
// same state, scaling by 1.5 above 95 % acceptance and by 0.5 below 50 %, within
// [1e-4, L/2]. Returns (eps, the last acceptance rate). L must be at least 2e-4.
template <tl_core::LogDensityModel M>
std::pair<double, double> find_mams_step_size(const HmcState& state, posterior::Target<M>& target,
                                              std::span<const double> sigma, tl_support::ChaCha12Rng& rng, double l,
                                              MamsScratch& s, MamsTransitionResult& r) {
  const double lo = 1e-4;
  const double hi = l / 2.0;
  auto clamp = [&](double e) { return std::fmin(std::fmax(e, lo), hi); };
  double eps = std::fmax(l / 10.0, 0.01);
  double rate = 0.0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::uint64_t n = steps_for(l, eps, 1024);
    int accepted = 0;
    for (int t = 0; t < 5; ++t) {
      mams_transition(state, n, target, sigma, rng, eps, l, s, r);
      if (r.accepted) ++accepted;
    }
    rate = accepted / 5.0;
    double factor;
    if (rate > 0.95)
      factor = 1.5;
    else if (rate < 0.5)
      factor = 0.5;
    else
      return {clamp(eps), rate};
    eps = clamp(eps * factor);
  }
  return {eps, rate};
}

template <tl_core::LogDensityModel M>
std::pair<double, double> find_mams_step_size(const HmcState& state, posterior::Target<M>& target,
                                              std::span<const double> sigma, tl_support::ChaCha12Rng& rng, double l) {
  MamsScratch s(state.position.size());
  MamsTransitionResult r;
  return find_mams_step_size(state, target, sigma, rng, l, s, r);
}

namespace detail {

// sigma_i = sqrt(max(X_i, 1e-30)).
void sigma_from_inv_mass(std::span<const double> x, std::vector<double>& sigma);

// The acceptance statistic a transition feeds to the dual averaging and records.
inline double accept_prob(double energy_change) {
  return std::isfinite(energy_change) ? std::fmin(1.0, std::exp(-energy_change)) : 0.0;
}

}  // namespace detail

// Runs one MAMS chain with the generator seeded from `seed`: start, four warm-up phases of
// step-size tuning (one preconditioner re-estimation), then n_samples kept draws.
template <tl_core::LogDensityModel M>
Result<chain::Chain> sample_mams(const M& model, const MamsConfig& config, std::uint64_t seed) {
  TL_TRY_VOID(config.validate());
  const std::size_t dim = model.dim();
  const double l = TL_TRY(trajectory_length(config, dim));
  tl_support::ChaCha12Rng rng(seed);
  const posterior::Posterior<M> post(model);
  posterior::Target<M> target(post);
  std::vector<double> inv_mass(dim, 1.0);
  bool pathfinder_ok = false;

  hmc::StartPoint start = TL_TRY(hmc::start_point(model, post, config.init_strategy, hmc::MetricKind::Diagonal, 0.0,
                                                  std::nullopt, std::nullopt, rng));
  const std::vector<double> z0 = std::move(start.position);
  if (start.metric) {
    if (!start.metric->is_dense() && start.metric->inv_mass_diag.size() == dim) inv_mass = start.metric->inv_mass_diag;
    pathfinder_ok = true;
  }

  HmcState state(dim);
  detail::copy_into(state.position, z0);
  {
    const double logd = TL_TRY(target.logpdf_grad(state.position, state.gradient));
    for (double& g : state.gradient) g = -g;
    state.potential = std::isfinite(logd) ? -logd : 1e6;
  }
  state.momentum = sample_unit_vector(dim, rng);

  std::vector<double> sigma;
  detail::sigma_from_inv_mass(inv_mass, sigma);
  MamsScratch scratch(dim);
  MamsTransitionResult r;
  const double eps0 = config.init_step_size > 0.0 ? config.init_step_size
                                                  : find_mams_step_size(state, target, sigma, rng, l, scratch, r).first;
  // Dual averaging alone: an adaptation over no warm-up iterations has no metric windows.
  adapt::WindowedAdaptation averaging(0, 0, hmc::MetricKind::Diagonal, config.target_accept, eps0);

  std::uint64_t warmup_leapfrogs = 0;
  auto install = [&](const MamsTransitionResult& res) {
    detail::copy_into(state.position, res.position);
    detail::copy_into(state.momentum, res.velocity);
    detail::copy_into(state.gradient, res.gradient);
    state.potential = res.potential;
  };
  auto tuning_phase = [&](std::uint64_t count, adapt::WelfordVariance* positions) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (tl_support::cancel::requested()) return;
      const double eps = averaging.step_size();
      mams_transition(state, steps_for(l, eps, config.max_leapfrog), target, sigma, rng, eps, l, scratch, r);
      install(r);
      averaging.update(0, {}, detail::accept_prob(r.energy_change));
      warmup_leapfrogs += r.n_steps;
      if (positions) positions->update(state.position);
    }
  };

  const PhaseSplit phases = phase_split(config.n_warmup, pathfinder_ok);
  tuning_phase(phases.a, nullptr);
  adapt::WelfordVariance positions(dim);
  tuning_phase(phases.b, config.diagonal_precond ? &positions : nullptr);
  if (config.diagonal_precond && positions.count >= 10) {
    inv_mass = regularized_inv_mass(positions.variance(), positions.count);
    detail::sigma_from_inv_mass(inv_mass, sigma);
    const double eps_new = find_mams_step_size(state, target, sigma, rng, l, scratch, r).first;
    averaging.restart(eps_new);
  }
  tuning_phase(phases.a2, nullptr);
  const double eps_star = config.n_warmup == 0 ? eps0 : averaging.final_step_size();

  const double jitter = std::isnan(config.eps_jitter) ? 0.0 : std::fabs(config.eps_jitter);
  auto jittered = [&]() { return hmc::jittered_step_size(eps_star, jitter, rng); };
  for (std::uint64_t i = 0; i < phases.c; ++i) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    const double eps = jittered();
    mams_transition(state, steps_for(l, eps, config.max_leapfrog), target, sigma, rng, eps, l, scratch, r);
    install(r);
    warmup_leapfrogs += r.n_steps;
  }

  chain::Chain out;
  out.reserve(config.n_samples, dim);
  std::vector<double> theta(dim);
  for (std::uint64_t i = 0; i < config.n_samples; ++i) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    const double eps = jittered();
    mams_transition(state, steps_for(l, eps, config.max_leapfrog), target, sigma, rng, eps, l, scratch, r);
    install(r);
    if (!post.to_constrained_into(state.position, theta)) theta.assign(dim, std::numeric_limits<double>::quiet_NaN());
    out.push_draw(state.position, theta, !std::isfinite(r.energy_change), 0, detail::accept_prob(r.energy_change),
                  r.potential, r.n_steps);
  }

  out.mass_diag.resize(dim);
  for (std::size_t i = 0; i < dim; ++i) out.mass_diag[i] = 1.0 / std::fmax(inv_mass[i], 1e-30);
  out.metric_type = "diagonal";
  out.inv_mass_matrix = std::nullopt;
  out.n_leapfrog_warmup_total = warmup_leapfrogs;
  out.max_treedepth = std::numeric_limits<std::uint64_t>::max();
  out.step_size = eps_star;
  return out;
}

}  // namespace tl_inference::mams
