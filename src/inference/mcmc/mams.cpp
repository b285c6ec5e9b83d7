/*
 * Numerical steps of the sampler that do not depend on the model type: settings checks, velocity
 * updates, step counts, the warm-up split and the preconditioner. The velocity lives in
 * HmcState::momentum as a unit vector, and both functions that turn it rescale it to unit length.
 * A transition calls the partial refresh once, then b_step with half a step on either side of each
 * position move. A chain validates its settings first, and after phase B it turns position
 * variances into an inverse mass and that into sigma.
 */
#include "inference/mcmc/mams.hpp"

#include <algorithm>

#include "support/numtext.hpp"

namespace tl_inference::mams {

Status MamsConfig::validate() const {
  if (!(std::isfinite(target_accept) && target_accept > 0.0 && target_accept < 1.0))
    return tl_core::validation_error("target_accept must be finite and in (0, 1)");
  if (max_leapfrog == 0) return tl_core::validation_error("max_leapfrog must be >= 1");
  if (!std::isfinite(init_step_size)) return tl_core::validation_error("init_step_size must be finite");
  if (!std::isfinite(init_l)) return tl_core::validation_error("init_l must be finite");
  if (std::fabs(eps_jitter) > 1.0)  // NaN passes: it disables the jitter
    return tl_core::validation_error("eps_jitter must be in [-1, 1] or NaN, got " + tl_support::fmt_float(eps_jitter));
  return {};
}

Result<double> trajectory_length(const MamsConfig& config, std::size_t dim) {
  const double l = config.init_l > 0.0 ? config.init_l : std::sqrt(static_cast<double>(dim));
  // With init_l unset, a model of dimension 0 gives L = 0 and is refused here.
  if (!(std::isfinite(l) && l >= kMinTrajectoryLength)) {
    return tl_core::validation_error("MAMS trajectory length must be finite and >= 0.0002, got " +
                                     tl_support::fmt_float(l));
  }
  return l;
}

// Works with the unit vector e = sigma·g/|sigma·g| and turns u towards -e, downhill in potential.
// n_d divides the step, so it must be positive; mams_transition calls this only for d > 1.
double b_step(double step, double n_d, HmcState& state, std::span<const double> sigma) {
  const std::size_t d = state.position.size();
  if (d == 0) return 0.0;
  std::vector<double>& u = state.momentum;
  const std::vector<double>& g = state.gradient;
  double g2 = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double sg = sigma[i] * g[i];
    g2 += sg * sg;
  }
  const double gn = std::sqrt(g2);
  if (gn < 1e-30) return 0.0;
  double c = 0.0;
  for (std::size_t i = 0; i < d; ++i) c += (sigma[i] * g[i] / gn) * u[i];
  // Rounding can push the dot product of two unit vectors just past 1, which would take the log1p
  // argument below out of its range.
  c = std::clamp(c, -1.0, 1.0);
  const double delta = step * gn / n_d;
  const double j = std::expm1(-2.0 * delta);
  // The exact solution of the isokinetic flow du/dt = -(I - u u')·e·|g|/(d - 1) over the step,
  // up to a positive factor. The returned kinetic-energy change accounts for this flow only:
  // any other turn of u makes the chain's stationary law depend on the step size.
  const double zeta = std::exp(-delta);
  // expm1 keeps 1 - zeta accurate for tiny delta, where subtracting from 1 would lose digits.
  const double one_minus_zeta = -std::expm1(-delta);
  const double along_e = one_minus_zeta * (1.0 + zeta - c * one_minus_zeta);
  double w2 = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    u[i] = 2.0 * zeta * u[i] - along_e * (sigma[i] * g[i] / gn);
    w2 += u[i] * u[i];
  }
  const double wn = std::sqrt(w2);
  if (wn > 1e-12) {
    for (std::size_t i = 0; i < d; ++i) u[i] /= wn;
  } else {
    // With u along e the unscaled vector is 2·zeta²·e, which vanishes for large delta, so -e is
    // used rather than dividing by almost zero.
    for (std::size_t i = 0; i < d; ++i) u[i] = -(sigma[i] * g[i] / gn);
  }
  // Equals n_d·log(cosh(delta) - c·sinh(delta)) without the overflow of cosh. For c = -1 it gives
  // n_d·delta = step·gn, for c = 1 the negative of that.
  return n_d * (delta + std::log1p(std::fmax(j * (c + 1.0) / 2.0, -1.0)));
}

void partial_velocity_refresh_sphere(std::span<double> u, tl_support::ChaCha12Rng& rng, double t, double l,
                                     std::span<double> z) {
  const std::size_t d = u.size();
  if (d == 0) return;
  // u·u' = exp(-t/L): the velocity forgets its direction over the length L, as under
  // continuous noise. A turn of t/L radians would keep u·u' = 1 - O((t/L)²) and let the
  // velocity persist far beyond L, which leaves the chain slow to mix its scale.
  const double theta = std::acos(std::exp(-t / l));
  for (std::size_t i = 0; i < d; ++i) z[i] = rng.standard_normal();
  double zu = 0.0;
  for (std::size_t i = 0; i < d; ++i) zu += z[i] * u[i];
  double n2 = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    // Removing the part along u leaves an orthogonal direction; this relies on u having unit
    // length.
    z[i] -= zu * u[i];
    n2 += z[i] * z[i];
  }
  const double zn = std::sqrt(n2);
  // In one dimension nothing orthogonal remains, so u stays as it is. The negated test also stops
  // on NaN.
  if (!(zn > 1e-12)) return;
  // For t = L, ct = exp(-1) = 0.368 and st = 0.930.
  const double ct = std::cos(theta);
  const double st = std::sin(theta);
  double un2 = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    u[i] = ct * u[i] + st * (z[i] / zn);
    un2 += u[i] * u[i];
  }
  // Rescaling stops rounding errors from building up over many transitions.
  const double un = std::sqrt(un2);
  for (std::size_t i = 0; i < d; ++i) u[i] /= un;
}

void partial_velocity_refresh_sphere(std::span<double> u, tl_support::ChaCha12Rng& rng, double t, double l) {
  std::vector<double> z(u.size(), 0.0);
  partial_velocity_refresh_sphere(u, rng, t, l, z);
}

std::vector<double> sample_unit_vector(std::size_t dim, tl_support::ChaCha12Rng& rng) {
  std::vector<double> v(dim);
  double n2 = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    v[i] = rng.standard_normal();
    n2 += v[i] * v[i];
  }
  const double n = std::sqrt(n2);
  if (n > 1e-30)
    for (double& x : v) x /= n;
  return v;
}

std::uint64_t steps_for(double l, double eps, std::uint64_t max_steps) {
  const double x = std::round(l / eps);
  if (!(x >= 1.0)) return std::min<std::uint64_t>(1, max_steps);  // 0, negative or NaN
  // The cap comes before the cast because converting a double too large for the integer type is
  // undefined.
  if (x >= static_cast<double>(max_steps)) return max_steps;
  return static_cast<std::uint64_t>(x);
}

// For 1000 iterations without a Pathfinder metric: A = 150, B = 400, A again 150, C = 300. C also
// absorbs what truncation drops.
PhaseSplit phase_split(std::uint64_t n_warmup, bool pathfinder_ok) {
  const double fa = pathfinder_ok ? 0.1 : 0.15;
  const double fb = pathfinder_ok ? 0.15 : 0.4;
  const double n = static_cast<double>(n_warmup);
  PhaseSplit p;
  p.a = static_cast<std::uint64_t>(fa * n);
  p.b = static_cast<std::uint64_t>(fb * n);
  p.a2 = p.a;
  const std::uint64_t used = p.b + 2 * p.a;
  p.c = used > n_warmup ? 0 : n_warmup - used;
  return p;
}

// Shrinks the variances towards 0.001, less so as k grows: k = 95 gives w = 0.95, so a variance of
// 2 becomes 1.90005.
std::vector<double> regularized_inv_mass(std::span<const double> var, std::uint64_t k) {
  const double kd = static_cast<double>(k);
  const double w = kd / (kd + 5.0);
  std::vector<double> x(var.size());
  for (std::size_t i = 0; i < var.size(); ++i) x[i] = std::fmax(w * var[i] + 0.001 * (1.0 - w), 1e-10);
  return x;
}

namespace detail {

void sigma_from_inv_mass(std::span<const double> x, std::vector<double>& sigma) {
  sigma.resize(x.size());
  // fmax also replaces NaN by the floor, so sigma is at least 1e-15.
  for (std::size_t i = 0; i < x.size(); ++i) sigma[i] = std::sqrt(std::fmax(x[i], 1e-30));
}

}  // namespace detail

}  // namespace tl_inference::mams
