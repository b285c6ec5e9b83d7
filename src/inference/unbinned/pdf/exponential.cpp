/*
 * Evaluates, differentiates and samples a density proportional to exp(lambda x) on a bounded
 * interval. Both batch methods take the normaliser from logz_and_ex once per call and then loop
 * over the events; the gradient also uses the mean that comes back with it. The parameter count is
 * checked before params[0] is read, and the output sizes are checked before anything is written.
 * Sampling needs no normaliser, because it inverts the cumulative distribution directly.
 */
#include "inference/unbinned/pdf/exponential.hpp"

#include <algorithm>

#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::exponential {

using namespace pdf::detail;

Result<std::pair<double, double>> logz_and_ex(double lambda, double low, double high) {
  // The closed form divides by lambda, so a slope this close to 0 takes the flat limit at the end:
  // ln of the width and the midpoint. On [0, 4] that gives ln 4 and 2.
  if (std::abs(lambda) < 1e-12) {
    const double w = high - low;
    if (!(w > 0.0 && std::isfinite(w)))
      return validation_error(format("invalid bounds for ExponentialPdf: ({}, {})", low, high));
  } else {
    // Only the difference of the two end exponents is exponentiated, so a large lambda * x does
    // not overflow. With lambda = 2 on [0, 1], m = 2 and f = exp(-2) = 0.135, so log_z = 2 +
    // ln(0.865) - ln 2 = 1.161 and mean = 1 / 0.865 - 0.5 = 0.657.
    const double d = lambda * high, e = lambda * low;
    const double m = std::max(d, e), mp = std::min(d, e);
    const double f = std::exp(mp - m);
    const double s = d != e ? m + std::log1p(-std::exp(mp - m)) : -kInf;
    if (!(1.0 - f <= 0.0)) {
      const double log_z = s - std::log(std::abs(lambda));
      const double mean =
          d >= e ? (high - low * f) / (1.0 - f) - 1.0 / lambda : (low - high * f) / (1.0 - f) - 1.0 / lambda;
      return std::pair{log_z, mean};
    }
  }
  return std::pair{std::log(high - low), 0.5 * (low + high)};
}

namespace {

Status check_params(std::span<const double> p) {
  if (p.size() != 1) return validation_error(format("ExponentialPdf expects 1 param (lambda), got {}", p.size()));
  return {};
}
Status check_value(double lambda) {
  if (!std::isfinite(lambda))
    return tl_core::refusal(true, format("ExponentialPdf parameter must be finite, got lambda={}", lambda));
  return {};
}

}  // namespace

Status ExponentialPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                      std::span<double> out) const {
  TL_TRY_VOID(check_params(params));
  const double lambda = params[0];
  TL_TRY_VOID(check_value(lambda));
  TL_TRY_VOID(check_out("ExponentialPdf", events.n_events(), out.size()));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const auto [log_z, mean] = TL_TRY(logz_and_ex(lambda, c.low, c.high));
  (void)mean;
  const double* x = c.x.data();
  double* o = out.data();
  const std::size_t n = c.x.size();
  for (std::size_t i = 0; i < n; ++i) o[i] = lambda * x[i] - log_z;
  return {};
}

Status ExponentialPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                           std::span<double> out_logp, std::span<double> out_grad) const {
  TL_TRY_VOID(check_params(params));
  const double lambda = params[0];
  TL_TRY_VOID(check_value(lambda));
  TL_TRY_VOID(check_out_grad("ExponentialPdf", events.n_events(), out_logp.size(), out_grad.size(), 1));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const auto [log_z, mean] = TL_TRY(logz_and_ex(lambda, c.low, c.high));
  const double* x = c.x.data();
  double* lp = out_logp.data();
  double* g = out_grad.data();
  const std::size_t n = c.x.size();
  for (std::size_t i = 0; i < n; ++i) {
    lp[i] = lambda * x[i] - log_z;
    // The derivative of log_z with respect to lambda is the mean of x under the density, hence x
    // minus mean.
    g[i] = x[i] - mean;
  }
  return {};
}

Result<EventStore> ExponentialPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                          std::span<const Bounds> support, Rng& rng) const {
  TL_TRY_VOID(check_params(params));
  TL_TRY_VOID(check_support_count("ExponentialPdf", support));
  const double lambda = params[0];
  TL_TRY_VOID(check_value(lambda));
  TL_TRY_VOID(check_finite_support("ExponentialPdf", support[0]));
  const auto [low, high] = support[0];
  // The inverse CDF relative to the end where exp(lambda x) is largest, so that lambda * high
  // beyond the double range (lambda = 1000 on [0, 1]) does not send every draw to one end.
  const double em1 = std::expm1(-std::abs(lambda) * (high - low));
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    const double u = uniform(rng);
    double x;
    // Both sloped branches map u = 0 to low and u = 1 to high. With lambda = -2 on [0, 1], em1 =
    // -0.865, and u = 0.5 gives ln(1 - 0.432) / -2 = 0.283, nearer the dense low end.
    if (std::abs(lambda) < 1e-12)
      x = low + (high - low) * u;
    else if (lambda > 0.0)
      x = high + std::log1p((1.0 - u) * em1) / lambda;
    else
      x = low + std::log1p(u * em1) / lambda;
    // Rounding in the log and the division can land a draw just past an end, so it is pulled back
    // into the support.
    draws.push_back(clamp_to(x, low, high));
  }
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::exponential
