/*
 * Implements the mass matrix shared by momentum draws, velocities and kinetic energy, along with
 * the preparation of starting points and the first metric built from a fit. A Metric holds the
 * inverse mass, either as a diagonal or as a row-by-row lower factor L with L·Lᵀ equal to it, and
 * every method branches on that. Working with the factor avoids forming the matrix while sampling:
 * products apply Lᵀ and then L, and momentum draws solve against Lᵀ.
 */
#include "inference/mcmc/hmc.hpp"

#include <algorithm>
#include <limits>

namespace tl_inference::hmc {

namespace {

// Below this size, or when not finite, a pivot would blow up the division in a triangular solve,
// so the solves skip that row.
inline bool usable_pivot(double l) { return std::isfinite(l) && std::fabs(l) >= 1e-14; }

}  // namespace

void Metric::sample_momentum_into(tl_support::ChaCha12Rng& rng, std::span<double> out) const {
  const std::size_t n = out.size();
  // All normals are drawn first, in index order, so the generator advances by the same number of
  // draws for either kind of metric.
  for (std::size_t i = 0; i < n; ++i) out[i] = rng.standard_normal();
  if (!is_dense()) {
    for (std::size_t i = 0; i < n; ++i) {
      const double d = i < inv_mass_diag.size() ? inv_mass_diag[i] : 1.0;
      // Momentum has the mass as its variance: an inverse mass of 4 gives a standard deviation of
      // 0.5. An entry that is not positive leaves the draw unscaled.
      const double s = d > 0.0 ? std::sqrt(1.0 / d) : 1.0;
      out[i] = s * out[i];
    }
    return;
  }
  // Back substitution Lᵀ·p = z, in place: entries above i already hold p.
  const std::size_t m = std::min<std::size_t>(n, dim);
  // With z standard normal, p = L⁻ᵀ·z has covariance (L·Lᵀ)⁻¹, which is the mass matrix. The loop
  // must run from the last row up, since each row uses the solved entries after it.
  const double* l = chol_factor.data();
  for (std::size_t ii = m; ii-- > 0;) {
    const double pivot = l[ii * dim + ii];
    if (!usable_pivot(pivot)) continue;  // keep the raw draw
    double acc = 0.0;
    for (std::size_t j = ii + 1; j < m; ++j) acc += l[j * dim + ii] * out[j];
    out[ii] = (out[ii] - acc) / pivot;
  }
}

std::vector<double> Metric::sample_momentum(tl_support::ChaCha12Rng& rng) const {
  std::vector<double> p(is_dense() ? dim : inv_mass_diag.size(), 0.0);
  sample_momentum_into(rng, p);
  return p;
}

// The dense branch does not check sizes: p, out and tmp each need dim entries. out and tmp must
// not overlap, because the second pass writes out while still reading tmp. The diagonal branch
// never touches tmp.
void Metric::mul_inv_mass_into(std::span<const double> p, std::span<double> out, std::span<double> tmp) const {
  if (!is_dense()) {
    const std::size_t n = std::min({p.size(), inv_mass_diag.size(), out.size()});
    for (std::size_t i = 0; i < n; ++i) out[i] = inv_mass_diag[i] * p[i];
    return;
  }
  const std::size_t n = dim;
  const double* l = chol_factor.data();
  for (std::size_t i = 0; i < n; ++i) {  // t = Lᵀ·p
    double acc = 0.0;
    for (std::size_t j = i; j < n; ++j) acc += l[j * n + i] * p[j];
    tmp[i] = acc;
  }
  for (std::size_t i = 0; i < n; ++i) {  // r = L·t
    double acc = 0.0;
    const double* row = l + i * n;
    for (std::size_t j = 0; j <= i; ++j) acc += row[j] * tmp[j];
    out[i] = acc;
  }
}

std::vector<double> Metric::mul_inv_mass(std::span<const double> p) const {
  if (!is_dense()) {
    std::vector<double> r(std::min(p.size(), inv_mass_diag.size()));
    mul_inv_mass_into(p, r, {});
    return r;
  }
  std::vector<double> r(dim, 0.0), t(dim, 0.0);
  mul_inv_mass_into(p, r, t);
  return r;
}

// Returns pᵀ·M⁻¹·p with no factor of one half: p = 2 with inverse mass 0.5 gives 2. Both buffers
// need dim entries for a dense metric and are unused for a diagonal one.
double Metric::kinetic(std::span<const double> p, std::span<double> tmp_a, std::span<double> tmp_b) const {
  double k = 0.0;
  if (!is_dense()) {
    const std::size_t n = std::min(p.size(), inv_mass_diag.size());
    for (std::size_t i = 0; i < n; ++i) k += p[i] * (inv_mass_diag[i] * p[i]);
    return k;
  }
  mul_inv_mass_into(p, tmp_a, tmp_b);
  for (std::size_t i = 0; i < dim; ++i) k += p[i] * tmp_a[i];
  return k;
}

std::optional<std::vector<double>> Metric::inv_mass_matrix() const {
  if (!is_dense()) return std::nullopt;
  const std::size_t n = dim;
  const double* l = chol_factor.data();
  std::vector<double> out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double acc = 0.0;
      // The sum covers whole rows, so the entries of L above the diagonal must be stored as zeros.
      for (std::size_t k = 0; k < n; ++k) acc += l[i * n + k] * l[j * n + k];
      out[i * n + j] = acc;
      out[j * n + i] = acc;
    }
  }
  return out;
}

std::vector<double> Metric::mass_diag() const {
  if (!is_dense()) {
    std::vector<double> out(inv_mass_diag.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = inv_mass_diag[i] > 0.0 ? 1.0 / inv_mass_diag[i] : 1.0;
    return out;
  }
  const std::size_t n = dim;
  const double* l = chol_factor.data();
  std::vector<double> out(n), y(n), x(n);
  // Entry k of the diagonal is entry k of the solution of L·Lᵀ·x = e_k, so each parameter costs
  // one forward and one backward solve.
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) {  // L·y = e_k
      const double pivot = l[i * n + i];
      if (!usable_pivot(pivot)) {
        y[i] = 0.0;
        continue;
      }
      double acc = 0.0;
      for (std::size_t j = 0; j < i; ++j) acc += l[i * n + j] * y[j];
      y[i] = ((i == k ? 1.0 : 0.0) - acc) / pivot;
    }
    for (std::size_t i = n; i-- > 0;) {  // Lᵀ·x = y
      const double pivot = l[i * n + i];
      if (!usable_pivot(pivot)) {
        x[i] = 0.0;
        continue;
      }
      double acc = 0.0;
      for (std::size_t j = i + 1; j < n; ++j) acc += l[j * n + i] * x[j];
      x[i] = (y[i] - acc) / pivot;
    }
    // The floor keeps the reported mass positive where skipped pivots left a 0, and fmax also
    // replaces NaN.
    out[k] = std::fmax(x[k], 1e-12);
  }
  return out;
}

void sanitize_position(std::span<double> z) {
  for (double& v : z) {
    if (std::isnan(v))
      v = 0.0;
    else if (v == -std::numeric_limits<double>::infinity())
      v = -20.0;
    else if (v == std::numeric_limits<double>::infinity())
      v = 20.0;
  }
}

void apply_start_jitter(double init_jitter, std::optional<double> init_jitter_rel,
                        std::optional<double> init_overdispersed_rel, std::span<const std::pair<double, double>> bounds,
                        const tl_prob::transforms::ParameterTransform& transform, std::span<const double> theta0,
                        std::span<double> z0, tl_support::ChaCha12Rng& rng) {
  double r = 0.0;
  double cap = 0.0;
  // The first positive setting wins, overdispersed before relative before absolute, and the
  // settings are never combined.
  if (init_overdispersed_rel && *init_overdispersed_rel > 0.0) {
    r = *init_overdispersed_rel;
    cap = 20.0;
  } else if (init_jitter_rel && *init_jitter_rel > 0.0) {
    r = *init_jitter_rel;
    cap = 5.0;
  } else if (init_jitter > 0.0) {
    for (double& z : z0) z += init_jitter * rng.standard_normal();
    return;
  } else {
    return;
  }
  const auto& bij = transform.bijectors();
  const std::size_t n = std::min({z0.size(), bounds.size(), theta0.size(), bij.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const auto [lo, hi] = bounds[i];
    const bool lo_finite = std::isfinite(lo), hi_finite = std::isfinite(hi);
    double scale = 0.0;
    if (lo_finite && hi_finite)
      scale = std::fabs(hi - lo);
    else if (lo_finite != hi_finite)
      scale = std::max(std::fabs(theta0[i]), 1.0);
    double sd;
    // The scale is measured in constrained units, and dividing by the jacobian at z0 carries it to
    // the unconstrained space. Bounds 0 and 10 with r = 0.1 and a jacobian of 2.5 give 1 / 2.5 =
    // 0.4. Unbounded or zero-width parameters use the size of z0 instead.
    if ((lo_finite || hi_finite) && r * scale > 0.0)
      sd = r * scale / std::max(std::fabs(bij[i].jacobian(z0[i])), 1e-12);
    else
      sd = r * (std::fabs(z0[i]) + 1.0);
    sd = std::clamp(sd, 1e-6, cap);
    z0[i] += sd * rng.standard_normal();
  }
}

double log_sum_weights(double a, double b) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  a = nan_to_neg_inf(a);
  b = nan_to_neg_inf(b);
  // Infinities return early because subtracting the maximum from itself would give NaN.
  if (a == inf || b == inf) return inf;
  const double m = std::fmax(a, b);
  if (m == -inf) return -inf;
  // Taking out the maximum keeps exp from overflowing: for 1000 and 1000 the result is 1000 + log
  // 2.
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

Metric laplace_metric(const tl_core::FitResult& fit, std::size_t d, MetricKind kind) {
  if (metric_kind_is_dense(kind, d) && fit.covariance && fit.parameters.size() == d &&
      fit.covariance->size() == d * d) {
    // Shrinks the covariance towards a small multiple of the identity, less so in higher
    // dimensions: d = 5 gives w = 0.5 and adds 0.0005 to the diagonal.
    const double w = static_cast<double>(d) / (static_cast<double>(d) + 5.0);
    Eigen::MatrixXd c(d, d);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) c(i, j) = w * (*fit.covariance)[j * d + i];  // column by column
    for (std::size_t i = 0; i < d; ++i) c(i, i) += 0.001 * (1.0 - w);
    // If the factorisation fails, control falls through to the diagonal metric below.
    if (auto l = tl_support::linalg::cholesky_lower(c)) {
      std::vector<double> rows(d * d, 0.0);
      for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j <= i; ++j) rows[i * d + j] = (*l)(i, j);
      return Metric::dense(std::move(rows), d);
    }
  }
  std::vector<double> diag(d, 1.0);
  for (std::size_t i = 0; i < d && i < fit.uncertainties.size(); ++i) {
    const double s = fit.uncertainties[i] * fit.uncertainties[i];
    // Variances that are tiny, NaN or infinite keep the unit entry: an uncertainty of 0.5 gives
    // 0.25, while 1e-6 squares to 1e-12 and leaves 1.
    if (s > 1e-10 && std::isfinite(s)) diag[i] = s;
  }
  return Metric::diagonal(std::move(diag));
}

}  // namespace tl_inference::hmc
