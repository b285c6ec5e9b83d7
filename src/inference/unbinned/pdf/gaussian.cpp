/*
 * Evaluates, differentiates and samples a normal density cut off at the observable's bounds. The
 * batch methods turn the bounds into standard units, take the normal mass between them as the
 * normaliser, and fold all terms that do not depend on the event into one constant before the
 * loop. Sampling draws a uniform probability between the CDF values of the two bounds and inverts
 * it. Parameters are read only after their count is checked, and sigma is divided by only after it
 * is known to be positive.
 */
#include "inference/unbinned/pdf/gaussian.hpp"

#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::gaussian {

using namespace pdf::detail;

namespace {

Status check_params(std::span<const double> p) {
  if (p.size() != 2) return validation_error(format("GaussianPdf expects 2 params (mu, sigma), got {}", p.size()));
  return {};
}
Status check_values(double mu, double sigma) {
  // The negated form also catches NaN. The flag handed to refusal tells a non-finite parameter
  // apart from a finite sigma that is zero or negative.
  if (!(std::isfinite(mu) && std::isfinite(sigma) && sigma > 0.0))
    return tl_core::refusal(
        !std::isfinite(mu) || !std::isfinite(sigma),
        format("GaussianPdf parameters must be finite with sigma > 0, got mu={}, sigma={}", mu, sigma));
  return {};
}

// Truncation mass Phi(z_b) - Phi(z_a), floored at the smallest normal double.
double truncated_mass(double za, double zb) {
  // Far in one tail both CDF values can round to the same number: bounds 50 and 51 sigma above mu
  // give 1 - 1 = 0. The floor keeps the logarithm and the divisions by this mass finite.
  const double z = phi_cdf(zb) - phi_cdf(za);
  return (z > 0.0 && std::isfinite(z)) ? z : kMinNormal;
}

}  // namespace

Status GaussianPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out) const {
  TL_TRY_VOID(check_params(params));
  const double mu = params[0], sigma = params[1];
  TL_TRY_VOID(check_values(mu, sigma));
  TL_TRY_VOID(check_out("GaussianPdf", events.n_events(), out.size()));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const double s = 1.0 / sigma;
  const double log_z = std::log(truncated_mass((c.low - mu) * s, (c.high - mu) * s));
  const double c0 = -kLnSqrt2Pi - std::log(sigma) - log_z;
  const double* x = c.x.data();
  double* o = out.data();
  const std::size_t n = c.x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double z = (x[i] - mu) * s;
    o[i] = c0 - 0.5 * z * z;
  }
  return {};
}

Status GaussianPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                        std::span<double> out_logp, std::span<double> out_grad) const {
  TL_TRY_VOID(check_params(params));
  const double mu = params[0], sigma = params[1];
  TL_TRY_VOID(check_values(mu, sigma));
  TL_TRY_VOID(check_out_grad("GaussianPdf", events.n_events(), out_logp.size(), out_grad.size(), 2));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const double s = 1.0 / sigma;
  const double za = (c.low - mu) * s, zb = (c.high - mu) * s;
  const double z_mass = truncated_mass(za, zb);
  const double log_z = std::log(z_mass);
  double pa = phi_pdf(za), pb = phi_pdf(zb);
  // z * phi(z) is 0 at infinite bounds (phi underflows first); keep it from becoming NaN.
  const double za_pa = std::isfinite(za) ? za * pa : 0.0;
  const double zb_pb = std::isfinite(zb) ? zb * pb : 0.0;
  // These are the derivatives of log_z. Raising mu by one unit moves both standardised bounds down
  // by s, and raising sigma shrinks each bound in proportion to its own value, which is where the
  // z * phi(z) terms come from.
  const double dmu = s * (pa - pb) / z_mass;
  const double dsigma = s * (za_pa - zb_pb) / z_mass;
  const double c0 = -kLnSqrt2Pi - std::log(sigma) - log_z;
  const double* x = c.x.data();
  double* lp = out_logp.data();
  double* g = out_grad.data();
  const std::size_t n = c.x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double z = (x[i] - mu) * s;
    lp[i] = c0 - 0.5 * z * z;
    // The gradient is interleaved per event, mu first and then sigma. Each entry is the derivative
    // of the untruncated log density minus that of log_z.
    g[2 * i] = z * s - dmu;
    g[2 * i + 1] = (z * z - 1.0) * s - dsigma;
  }
  return {};
}

Result<EventStore> GaussianPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                       std::span<const Bounds> support, Rng& rng) const {
  TL_TRY_VOID(check_params(params));
  TL_TRY_VOID(check_support_count("GaussianPdf", support));
  const double mu = params[0], sigma = params[1];
  TL_TRY_VOID(check_values(mu, sigma));
  TL_TRY_VOID(check_finite_support("GaussianPdf", support[0]));
  const auto [low, high] = support[0];
  double pa = phi_cdf((low - mu) / sigma), pb = phi_cdf((high - mu) / sigma);
  // Bounds whose CDF values coincide leave nothing to invert, so sampling fails here, whereas the
  // batch methods carry on with the floored mass.
  if (!(pa < pb && std::isfinite(pa) && std::isfinite(pb)))
    return validation_error(
        format("GaussianPdf sample has invalid truncated CDF range: Phi(z_a)={}, Phi(z_b)={}", pa, pb));
  // The inverse is infinite at probabilities 0 and 1, so both ends are kept off them. A window
  // from -10 to -9 sigma passes the test above, but both its values are below 1e-15, clamp to the
  // same number and are refused next.
  pa = clamp_to(pa, 1e-15, 1.0 - 1e-15);
  pb = clamp_to(pb, 1e-15, 1.0 - 1e-15);
  if (pa >= pb)
    return validation_error(
        format("GaussianPdf sample has degenerate truncated CDF range after clamping: [{}, {}]", pa, pb));
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    const double p = pa + (pb - pa) * uniform(rng);
    // Phi(z) equals erfc(-z / sqrt 2) / 2, so z = -sqrt(2) * erfc_inv(2p). For p = 0.5 the inverse
    // of 1 is 0 and x is mu.
    const double x = mu - sigma * kSqrt2 * erfc_inv(2.0 * p);
    draws.push_back(clamp_to(x, low, high));
  }
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::gaussian
