// Hamiltonian vocabulary shared by the NUTS, WALNUTS and MAMS samplers: the phase-space
// state, the mass-matrix metric, the leapfrog integrator, and the start-up pieces (how a
// chain starts, which metric shape it adapts).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compute/pair_lanes.hpp"
#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/mcmc/posterior.hpp"
#include "support/linalg.hpp"
#include "support/rng.hpp"

namespace tl_inference::hmc {

using tl_core::Error;
using tl_core::Result;
using tl_core::Status;

// How a chain starts.
enum class InitStrategy : std::uint8_t { Random = 0, Mle = 1, Pathfinder = 2 };
// Which metric shape the adaptation estimates; Auto is dense iff dim <= 32.
enum class MetricKind : std::uint8_t { Diagonal = 0, Dense = 1, Auto = 2 };

inline bool metric_kind_is_dense(MetricKind kind, std::size_t dim) {
  return kind == MetricKind::Dense || (kind == MetricKind::Auto && dim <= 32);
}

struct HmcState {
  std::vector<double> position;  // unconstrained z
  std::vector<double> momentum;
  std::vector<double> gradient;  // of the potential: minus the log-density gradient
  double potential = 0.0;        // minus the log density (Jacobian included)

  HmcState() = default;
  explicit HmcState(std::size_t n) : position(n, 0.0), momentum(n, 0.0), gradient(n, 0.0) {}
};

// dst = src in dst's storage (no allocation once the sizes match).
inline void copy_into(std::vector<double>& dst, std::span<const double> src) {
  dst.resize(src.size());
  std::copy(src.begin(), src.end(), dst.begin());
}

// dst takes src's position, momentum, gradient and potential in its own storage.
inline void copy_state(HmcState& dst, const HmcState& src) {
  copy_into(dst.position, src.position);
  copy_into(dst.momentum, src.momentum);
  copy_into(dst.gradient, src.gradient);
  dst.potential = src.potential;
}

namespace detail {

// Elementwise loops of the leapfrog two entries at a time; every entry is computed exactly
// as the plain loop computes it.
namespace lanes = tl_compute::simd::lanes;

// p[i] -= half * g[i]
inline void kick(double* p, const double* g, double half, std::size_t n) {
  std::size_t i = 0;
  const lanes::V2 h = {half, half};
  for (; i + 2 <= n; i += 2) lanes::store(p + i, lanes::load(p + i) - h * lanes::load(g + i));
  for (; i < n; ++i) p[i] -= half * g[i];
}

// x[i] += (eps * d[i]) * p[i]
inline void drift(double* x, const double* p, const double* d, double eps, std::size_t n) {
  std::size_t i = 0;
  const lanes::V2 e = {eps, eps};
  for (; i + 2 <= n; i += 2) lanes::store(x + i, lanes::load(x + i) + (e * lanes::load(d + i)) * lanes::load(p + i));
  for (; i < n; ++i) x[i] += (eps * d[i]) * p[i];
}

inline void copy_n(double* dst, const double* src, std::size_t n) {
  if (n > 0) std::memcpy(dst, src, n * sizeof(double));
}

}  // namespace detail

// Inverse mass matrix M^-1: diag(d), or L·Lᵀ with L lower triangular stored row by row
// (element (i, j) at i·n + j, zeros above the diagonal).
struct Metric {
  enum class Kind : std::uint8_t { Diagonal, Dense };

  Kind kind = Kind::Diagonal;
  std::vector<double> inv_mass_diag;  // Diagonal
  std::vector<double> chol_factor;    // Dense, n·n
  std::uint64_t dim = 0;              // Dense: n

  static Metric diagonal(std::vector<double> d) {
    Metric m;
    m.kind = Kind::Diagonal;
    m.inv_mass_diag = std::move(d);
    return m;
  }
  static Metric unit_diagonal(std::size_t n) { return diagonal(std::vector<double>(n, 1.0)); }
  static Metric dense(std::vector<double> chol_factor, std::size_t n) {
    Metric m;
    m.kind = Kind::Dense;
    m.chol_factor = std::move(chol_factor);
    m.dim = n;
    return m;
  }

  bool is_dense() const noexcept { return kind == Kind::Dense; }
  const char* type_name() const noexcept { return is_dense() ? "dense" : "diagonal"; }

  // A momentum drawn from N(0, M): n standard normals in order, then scaled (diagonal) or
  // solved against Lᵀ (dense).
  std::vector<double> sample_momentum(tl_support::ChaCha12Rng& rng) const;
  void sample_momentum_into(tl_support::ChaCha12Rng& rng, std::span<double> out) const;

  // M^-1·p.
  std::vector<double> mul_inv_mass(std::span<const double> p) const;
  // Dense: out and tmp have n entries. Diagonal: min(len p, n) entries written; tmp unused.
  void mul_inv_mass_into(std::span<const double> p, std::span<double> out, std::span<double> tmp) const;

  // K(p) = pᵀ·M^-1·p, summed in index order; tmp_a and tmp_b (n each) are used by a dense metric.
  double kinetic(std::span<const double> p, std::span<double> tmp_a, std::span<double> tmp_b) const;

  // M^-1 row by row; absent for a diagonal metric.
  std::optional<std::vector<double>> inv_mass_matrix() const;
  // Diagonal of the mass matrix M (dense: of (L·Lᵀ)^-1, floored at 1e-12).
  std::vector<double> mass_diag() const;
};

// Advances states by leapfrog steps through a posterior target. Holds the metric (a copy),
// borrows the target, and keeps the work buffers so that a step allocates nothing.
template <tl_core::LogDensityModel M>
class LeapfrogIntegrator {
 public:
  LeapfrogIntegrator(Metric metric, posterior::Target<M>& target, double step_size)
      : metric(std::move(metric)),
        step_size(step_size),
        target_(&target),
        grad_(target.dim(), 0.0),
        tmp_a_(target.dim(), 0.0),
        tmp_b_(target.dim(), 0.0) {}

  Metric metric;
  double step_size;

  posterior::Target<M>& target() noexcept { return *target_; }
  std::size_t dim() const noexcept { return grad_.size(); }

  Result<HmcState> init_state(std::vector<double> position) {
    HmcState s;
    s.momentum.assign(position.size(), 0.0);
    s.gradient.assign(position.size(), 0.0);
    s.position = std::move(position);
    TL_TRY_VOID(evaluate_into(s));
    return s;
  }

  // Evaluates the potential and its gradient at the state's position.
  Status evaluate_into(HmcState& s) {
    s.potential = TL_TRY(target_->potential_grad(s.position, grad_));
    detail::copy_n(s.gradient.data(), grad_.data(), grad_.size());
    return {};
  }

  // One leapfrog step of signed size eps, in place. On an evaluation error the state keeps
  // the half-kicked momentum and the moved position with the old gradient and potential.
  Status step_impl(HmcState& s, double eps) {
    const std::size_t n = s.position.size();
    const double half = 0.5 * eps;
    detail::kick(s.momentum.data(), s.gradient.data(), half, n);
    if (metric.is_dense()) {
      metric.mul_inv_mass_into(s.momentum, tmp_a_, tmp_b_);
      for (std::size_t i = 0; i < n; ++i) s.position[i] += eps * tmp_a_[i];
    } else {
      const std::size_t nd = std::min(n, metric.inv_mass_diag.size());
      detail::drift(s.position.data(), s.momentum.data(), metric.inv_mass_diag.data(), eps, nd);
    }
    s.potential = TL_TRY(target_->potential_grad(s.position, grad_));
    detail::copy_n(s.gradient.data(), grad_.data(), n);
    detail::kick(s.momentum.data(), s.gradient.data(), half, n);
    return {};
  }

  double kinetic(std::span<const double> p) { return metric.kinetic(p, tmp_a_, tmp_b_); }
  double hamiltonian(const HmcState& s) { return s.potential + 0.5 * kinetic(s.momentum); }

 private:
  posterior::Target<M>* target_;
  std::vector<double> grad_;
  std::vector<double> tmp_a_;
  std::vector<double> tmp_b_;
};

// The last good position, gradient and potential of a chain, for rolling a state back when
// a transition ends where the density cannot be used.
struct GoodState {
  std::vector<double> position, gradient;
  double potential = 0.0;

  // Copy assignment: no allocation once the sizes match.
  void save(const HmcState& s) {
    position = s.position;
    gradient = s.gradient;
    potential = s.potential;
  }
  void restore(HmcState& s) const {
    s.position = position;
    s.gradient = gradient;
    s.potential = potential;
  }
  // Installs a transition's end point in `s` (its momentum is left alone). A non-finite
  // position is rolled back to the good copy (false); otherwise it becomes the good copy.
  bool install(HmcState& s, std::span<const double> end_position, std::span<const double> end_gradient,
               double end_potential) {
    s.position.assign(end_position.begin(), end_position.end());
    s.gradient.assign(end_gradient.begin(), end_gradient.end());
    s.potential = end_potential;
    for (double x : s.position) {
      if (!std::isfinite(x)) {
        restore(s);
        return false;
      }
    }
    save(s);
    return true;
  }
};

// The constrained image of a kept draw at the state's position, written into theta. When the
// mapping refuses the position as not finite, the state goes back to `good`, the draw is
// marked divergent with acceptance 0, and theta takes the good position's image (or a row of
// NaN); any other error fails as "<sampler> to_constrained failed: ...".
template <tl_core::LogDensityModel M>
Status constrained_draw_into(const posterior::Posterior<M>& post, HmcState& state, const GoodState& good,
                             const char* sampler, bool& divergent, double& accept, std::vector<double>& theta) {
  auto st = post.to_constrained_into(state.position, theta);
  if (st) return {};
  if (!st.error().is_non_finite_refusal())
    return tl_core::validation_error(std::string(sampler) + " to_constrained failed: " + st.error().display());
  good.restore(state);
  if (!post.to_constrained_into(state.position, theta))
    theta.assign(post.dim(), std::numeric_limits<double>::quiet_NaN());
  divergent = true;
  accept = 0.0;
  return {};
}

template <tl_core::LogDensityModel M>
Result<std::vector<double>> constrained_draw(const posterior::Posterior<M>& post, HmcState& state,
                                             const GoodState& good, const char* sampler, bool& divergent,
                                             double& accept) {
  std::vector<double> theta;
  TL_TRY_VOID(constrained_draw_into(post, state, good, sampler, divergent, accept, theta));
  return theta;
}

// A log weight with NaN read as -inf.
inline double nan_to_neg_inf(double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; }
// log(exp(a) + exp(b)) of two log weights, NaN read as -inf and +inf absorbing.
double log_sum_weights(double a, double b);

// A step size drawn uniformly from eps·[1 - jitter, 1 + jitter] when jitter > 0, else eps.
inline double jittered_step_size(double eps, double jitter, tl_support::ChaCha12Rng& rng) {
  return jitter > 0.0 ? eps * (1.0 + jitter * (2.0 * rng.uniform() - 1.0)) : eps;
}

// The start of a transition: z takes the state's position, gradient and potential and a
// momentum drawn from the integrator's metric. Returns the Hamiltonian at z.
template <tl_core::LogDensityModel M>
double refresh_momentum(LeapfrogIntegrator<M>& integrator, const HmcState& state, HmcState& z,
                        tl_support::ChaCha12Rng& rng) {
  copy_into(z.position, state.position);
  copy_into(z.gradient, state.gradient);
  z.potential = state.potential;
  integrator.metric.sample_momentum_into(rng, z.momentum);
  return integrator.hamiltonian(z);
}

// Replaces non-finite unconstrained coordinates: NaN by 0, -inf by -20, +inf by +20.
void sanitize_position(std::span<double> z);

// A random starting point: up to 100 draws of z uniform in [-2, 2)^n whose constrained
// image has a finite nll; else the model's parameter_init mapped to unconstrained space
// (sanitised). Fails only when that fallback mapping fails.
template <tl_core::LogDensityModel M>
Result<std::vector<double>> sample_random_valid_position(const M& model, const posterior::Posterior<M>& post,
                                                         std::size_t dim, tl_support::ChaCha12Rng& rng) {
  std::vector<double> z(dim, 0.0);
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = 0; i < dim; ++i) z[i] = 4.0 * rng.uniform() - 2.0;
    auto theta = post.to_constrained(z);
    if (!theta) continue;
    auto v = model.nll(*theta);
    if (v && std::isfinite(*v)) return z;
  }
  const auto init = model.parameter_init();
  auto z0 = TL_TRY(post.to_unconstrained(init));
  sanitize_position(z0);
  return z0;
}

// The constrained start of an Mle chain: the converged minimum of a maximum-likelihood fit
// (at most 1000 iterations, tolerance 1e-6), else the model's parameter_init.
template <tl_core::LogDensityModel M>
std::vector<double> mle_start_point(const M& model) {
  mle::MaximumLikelihoodEstimator estimator;
  estimator.max_iter = 1000;
  estimator.tol = 1e-6;
  auto fit = estimator.fit_minimum(model);
  if (fit && fit->converged) return std::move(fit->x);
  return model.parameter_init();
}

// Start jitter of an Mle chain, added to its unconstrained start z0 (theta0: the constrained
// start). With init_overdispersed_rel, else init_jitter_rel, > 0: a normal step per
// coordinate of sd r·scale/|dθ/dz| on a bounded coordinate (scale: the bound width, or
// max(|θ0|, 1) with one bound), else r·(|z| + 1), clamped to [1e-6, 20] (over-dispersion) or
// [1e-6, 5]. Else with init_jitter > 0: a normal step of that sd on every coordinate.
void apply_start_jitter(double init_jitter, std::optional<double> init_jitter_rel,
                        std::optional<double> init_overdispersed_rel, std::span<const std::pair<double, double>> bounds,
                        const tl_prob::transforms::ParameterTransform& transform, std::span<const double> theta0,
                        std::span<double> z0, tl_support::ChaCha12Rng& rng);

// Metric from a fit's covariance (dense: Cholesky of w·C + 0.001·(1 - w)·I, w = d/(d + 5)) or
// from its squared uncertainties (diagonal, 1 where unusable).
Metric laplace_metric(const tl_core::FitResult& fit, std::size_t d, MetricKind kind);

// Start from a full maximum-likelihood fit: its point (unconstrained, sanitised) and a
// metric from its covariance or uncertainties. The fit's error is returned.
template <tl_core::LogDensityModel M>
Result<std::pair<std::vector<double>, Metric>> pathfinder_init_nuts(const M& model, const posterior::Posterior<M>& post,
                                                                    std::size_t dim, MetricKind kind) {
  mle::MaximumLikelihoodEstimator estimator;
  estimator.max_iter = 1000;
  estimator.tol = 1e-6;
  tl_core::FitResult fit = TL_TRY(estimator.fit(model));
  const auto& theta = fit.parameters;
  if (theta.size() != post.dim()) return tl_core::fail(posterior::length_error("theta", post.dim(), theta.size()));
  const std::size_t d = std::min(dim, theta.size());
  const auto& bij = post.transform().bijectors();
  std::vector<double> z(d, 0.0);
  for (std::size_t i = 0; i < d && i < bij.size(); ++i) z[i] = bij[i].inverse(theta[i]);
  sanitize_position(z);
  return std::pair<std::vector<double>, Metric>{std::move(z), laplace_metric(fit, d, kind)};
}

// Where a chain starts: the unconstrained position and, after a successful Pathfinder fit,
// the metric from that fit.
struct StartPoint {
  std::vector<double> position;
  std::optional<Metric> metric;
};

// The start of a chain by strategy. Mle: mle_start_point mapped to unconstrained space,
// sanitised, then jittered by apply_start_jitter. Pathfinder: pathfinder_init_nuts with
// metric shape `kind`, falling back to Random when its fit fails. Random:
// sample_random_valid_position.
template <tl_core::LogDensityModel M>
Result<StartPoint> start_point(const M& model, const posterior::Posterior<M>& post, InitStrategy strategy,
                               MetricKind kind, double init_jitter, std::optional<double> init_jitter_rel,
                               std::optional<double> init_overdispersed_rel, tl_support::ChaCha12Rng& rng) {
  const std::size_t dim = model.dim();
  StartPoint start;
  switch (strategy) {
    case InitStrategy::Mle: {
      const std::vector<double> theta0 = mle_start_point(model);
      start.position = TL_TRY(post.to_unconstrained(theta0));
      sanitize_position(start.position);
      const auto bounds = model.parameter_bounds();
      apply_start_jitter(init_jitter, init_jitter_rel, init_overdispersed_rel, bounds, post.transform(), theta0,
                         start.position, rng);
      return start;
    }
    case InitStrategy::Pathfinder: {
      auto pf = pathfinder_init_nuts(model, post, dim, kind);
      if (pf) {
        start.position = std::move(pf->first);
        start.metric = std::move(pf->second);
        return start;
      }
      [[fallthrough]];
    }
    case InitStrategy::Random:
    default:
      start.position = TL_TRY(sample_random_valid_position(model, post, dim, rng));
      return start;
  }
}

}  // namespace tl_inference::hmc
