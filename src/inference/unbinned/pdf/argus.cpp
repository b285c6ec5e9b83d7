/*
 * Evaluates, differentiates and samples the ARGUS shape g(x) through D = 1 - (x / high)^2. Both
 * batch calls check parameters and output sizes first, fetch the event column with its bounds,
 * compute ln Z once and then walk the events in blocks, subtracting it from each ln g. The
 * quadrature and the sampler take ln g one point at a time from log_g, while the batch calls use
 * block_logs with shape_value, so the edge rules of the two must change together. Sampling inverts
 * a tabulated cumulative integral and needs no ln Z.
 */
#include "inference/unbinned/pdf/argus.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/checks.hpp"
#include "inference/unbinned/normalize.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::argus {

using namespace pdf::detail;

namespace {

// ln g(x) with endpoint m; -inf outside (0, |m|).
inline double log_g(double x, double m, double c, double p) {
  const double r = x / m;
  const double d = 1.0 - r * r;
  // The negated comparisons are also true for NaN: a NaN x is returned as it is, so it stays
  // visible, and any other x outside the range gives -inf. At x = m, D is 0 and the result is -inf
  // even for p = 0.
  if (!(x > 0.0) || !(d > 0.0)) return x != x ? x : -kInf;
  return std::log(x) + p * std::log(d) + c * d;
}

// ln x and ln D(x) of a block (1 where the logarithm is not needed) and D(x) itself.
void block_logs(const double* x, std::size_t m, double high, double* lx, double* ld, double* d) {
  double a[kBlock], b[kBlock];
  for (std::size_t i = 0; i < m; ++i) {
    const double r = x[i] / high;
    d[i] = 1.0 - r * r;
    a[i] = x[i] > 0.0 ? x[i] : 1.0;
    b[i] = d[i] > 0.0 ? d[i] : 1.0;
  }
  log_block(a, lx, m);
  log_block(b, ld, m);
}

// ln g(x) from the block's logarithms, with log_g's rules at the edges.
inline double shape_value(double x, double lx, double ld, double d, double c, double p) {
  if (!(x > 0.0) || !(d > 0.0)) return x != x ? x : -kInf;
  return lx + p * ld + c * d;
}

Status check_params(std::span<const double> p) {
  if (p.size() != 2) return validation_error(format("ArgusPdf expects 2 params (c, p), got {}", p.size()));
  return {};
}
Status check_values(double c, double p) {
  if (!(std::isfinite(c) && std::isfinite(p) && p >= 0.0))
    return tl_core::refusal(!std::isfinite(c) || !std::isfinite(p),
                            format("ArgusPdf: c must be finite, p must be >= 0, got c={}, p={}", c, p));
  return {};
}

}  // namespace

namespace {

// ln Z by the 64-point rule, and with `grad` its exact derivatives in c and p: the rule's
// weighted means of D(x) and ln D(x), the derivatives of each term's ln g.
Result<double> log_norm_terms(double low, double high, double c, double p, double* grad) {
  const auto& rule = normalize::gauss_legendre_nodes_weights();
  const double half = (high - low) / 2.0, mid = (low + high) / 2.0;
  std::array<double, 64> terms, d, ld;
  std::size_t n_terms = 0;
  for (std::size_t k = 0; k < 64; ++k) {
    const double w = half * rule.weights[k];
    // With high <= low no weight is positive, so every node is skipped and the call ends in the
    // zero-integral error below.
    if (!(w > 0.0)) continue;
    const double x = mid + half * rule.nodes[k];
    const double lg = log_g(x, high, c, p);
    if (std::isfinite(lg)) {
      const double r = x / high;
      d[n_terms] = 1.0 - r * r;
      ld[n_terms] = std::log(d[n_terms]);
      terms[n_terms++] = std::log(w) + lg;
    }
  }
  if (n_terms == 0) return computation_error("ArgusPdf: normalization integral is zero (all terms -inf)");
  // Factoring out the largest term makes its exponential exactly 1, so s lies between 1 and 64 and
  // cannot overflow, however large c is.
  const double m = *std::max_element(terms.begin(), terms.begin() + n_terms);
  double s = 0.0, sd = 0.0, sld = 0.0;
  for (std::size_t k = 0; k < n_terms; ++k) {
    const double e = std::exp(terms[k] - m);
    s += e;
    sd += e * d[k];
    sld += e * ld[k];
  }
  const double log_z = m + std::log(s);
  if (!std::isfinite(log_z)) return computation_error("ArgusPdf: normalization integral is not finite");
  if (grad != nullptr) {
    // The factor exp(-m) is in both sums and cancels, so these are the derivatives of the very sum
    // that gave log_z.
    grad[0] = sd / s;
    grad[1] = sld / s;
  }
  return log_z;
}

}  // namespace

Result<double> ArgusPdf::log_norm(double low, double high, double c, double p) {
  return log_norm_terms(low, high, c, p, nullptr);
}

Status ArgusPdf::log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const {
  TL_TRY_VOID(check_params(params));
  const double c = params[0], p = params[1];
  TL_TRY_VOID(check_values(c, p));
  TL_TRY_VOID(check_out("ArgusPdf", events.n_events(), out.size()));
  const Column1d col = TL_TRY(column_and_bounds(events, observable_, false));
  // The column's upper bound is the endpoint for the normaliser and for the events alike; using
  // different values would break the normalisation.
  const double log_z = TL_TRY(log_norm(col.low, col.high, c, p));
  const std::size_t n = col.x.size();
  double lx[kBlock], ld[kBlock], d[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = std::min(kBlock, n - start);
    block_logs(col.x.data() + start, m, col.high, lx, ld, d);
    for (std::size_t i = 0; i < m; ++i)
      out[start + i] = shape_value(col.x[start + i], lx[i], ld[i], d[i], c, p) - log_z;
  }
  return {};
}

Status ArgusPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                     std::span<double> out_logp, std::span<double> out_grad) const {
  TL_TRY_VOID(check_params(params));
  const double c = params[0], p = params[1];
  TL_TRY_VOID(check_values(c, p));
  TL_TRY_VOID(check_out_grad("ArgusPdf", events.n_events(), out_logp.size(), out_grad.size(), 2));
  const Column1d col = TL_TRY(column_and_bounds(events, observable_, false));
  double dz[2];
  const double log_z = TL_TRY(log_norm_terms(col.low, col.high, c, p, dz));
  const double dzc = dz[0], dzp = dz[1];
  const std::size_t n = col.x.size();
  double lx[kBlock], ld[kBlock], d[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = std::min(kBlock, n - start);
    block_logs(col.x.data() + start, m, col.high, lx, ld, d);
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t k = start + i;
      out_logp[k] = shape_value(col.x[k], lx[i], ld[i], d[i], c, p) - log_z;
      // Row k holds the derivatives in c, then p. For x = high / 2, D is 0.75, giving 0.75 - dzc
      // and ln 0.75 - dzp, about -0.288 - dzp. Where D is negative or zero only the normaliser's
      // part remains, so the gradient stays finite although out_logp is -inf.
      out_grad[2 * k] = std::max(d[i], 0.0) - dzc;
      out_grad[2 * k + 1] = (d[i] > 0.0 ? ld[i] : 0.0) - dzp;
    }
  }
  return {};
}

Result<EventStore> ArgusPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                    std::span<const Bounds> support, Rng& rng) const {
  TL_TRY_VOID(check_params(params));
  TL_TRY_VOID(check_support_count("ArgusPdf", support));
  const double c = params[0], p = params[1];
  TL_TRY_VOID(check_values(c, p));
  TL_TRY_VOID(check_finite_support("ArgusPdf", support[0]));
  // Here the shape's endpoint is the support's upper bound, so the draws follow the density of
  // log_prob_batch when the support equals the store's bounds.
  const auto [low, high] = support[0];
  constexpr std::size_t kGrid = 2048;
  const double dx = (high - low) / static_cast<double>(kGrid - 1);
  std::vector<double> xs(kGrid), ys(kGrid), cdf;
  for (std::size_t i = 0; i < kGrid; ++i) {
    xs[i] = low + dx * static_cast<double>(i);
    const double lg = log_g(xs[i], high, c, p);
    // Points where ln g is -inf, such as x = 0 or x = high, enter the table with zero density.
    ys[i] = std::isfinite(lg) ? std::exp(lg) : 0.0;
  }
  const double total = trapezoid_cdf(ys, dx, cdf);
  if (!(total > 0.0 && std::isfinite(total)))
    return computation_error("ArgusPdf::sample failed: numerical integral is non-positive");
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  // Each draw takes one uniform and rejects nothing; the clamp keeps a grid point rounded just
  // past high inside the support.
  for (std::uint64_t k = 0; k < n_events; ++k)
    draws.push_back(clamp_to(invert_table(xs, cdf, uniform(rng)), low, high));
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::argus
