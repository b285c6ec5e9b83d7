/*
 * Evaluates and samples a fixed mixture of truncated kernels, with the costly parts worked out
 * once at construction. from_samples is the only way to obtain an instance; it checks the inputs
 * and stores one log coefficient per kernel, the log of the weight sum and a normalised cumulative
 * weight table. log_prob_batch combines the first two with each event's kernel exponents, while
 * sample inverts the table to pick a kernel and then draws inside it. The gradient call forwards
 * to log_prob_batch, since there are no parameters to differentiate by.
 */
#include "inference/unbinned/pdf/kde.hpp"

#include <algorithm>

#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::kde {

using namespace pdf::detail;

Result<KdePdf> KdePdf::from_samples(std::string observable, Bounds support, std::vector<double> centers,
                                    std::optional<std::vector<double>> weights, double h) {
  const auto [low, high] = support;
  // Written as a negated comparison so that a NaN bound, for which low < high is false, is
  // rejected too.
  if (!(low < high) || !std::isfinite(low) || !std::isfinite(high))
    return validation_error(format("KdePdf requires finite support with low < high, got ({}, {})", low, high));
  if (!std::isfinite(h) || !(h > 0.0))
    return validation_error(format("KdePdf bandwidth must be finite and > 0, got {}", h));
  if (centers.empty()) return validation_error("KdePdf requires at least one center");
  for (double c : centers)
    if (!std::isfinite(c)) return validation_error("KdePdf centers must be finite");
  for (double c : centers)
    if (c < low || c > high)
      return validation_error(format("KdePdf centers must lie within support [{}, {}]", low, high));
  if (weights) {
    TL_TRY_VOID(tl_core::check_length({}, "KdePdf weights", weights->size(), centers.size()));
    for (double w : *weights)
      if (!std::isfinite(w)) return validation_error("KdePdf weights must be finite");
    for (double w : *weights)
      if (w < 0.0) return validation_error("KdePdf weights must be >= 0");
  }
  KdePdf k;
  const std::size_t n = centers.size();
  k.log_coef_.resize(n);
  k.weight_cdf_.resize(n);
  const double inv_h = 1.0 / h;
  const double log_h = std::log(h);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights ? (*weights)[i] : 1.0;
    sum += w;
    k.weight_cdf_[i] = sum;
    const double log_z = kernel_log_mass(centers[i], inv_h, low, high);
    // Subtracting log_z divides the kernel by its mass inside the support. With w = 2 and h = 0.5
    // the coefficient is 0.693 + 0.693 - log_z. A zero weight becomes -inf, so the kernel keeps
    // its index but contributes nothing.
    k.log_coef_[i] = (w > 0.0 ? std::log(w) : -kInf) - log_h - log_z;
  }
  // Catches what the per-weight checks cannot: weights that are all zero, and finite weights whose
  // sum overflows. It has to come before the division and the logarithm below.
  if (!std::isfinite(sum) || !(sum > 0.0))
    return validation_error(format("KdePdf requires sum(weights) > 0, got {}", sum));
  // Weights 1 and 3 accumulate to 1 and 4, which become 0.25 and 1.
  for (double& c : k.weight_cdf_) c /= sum;
  k.weight_cdf_.back() = 1.0;
  k.log_weight_sum_ = std::log(sum);
  k.inv_bandwidth_ = inv_h;
  k.low_ = low;
  k.high_ = high;
  // The moves come last because the loop above still reads centers.
  k.observable_ = std::move(observable);
  k.centers_ = std::move(centers);
  return k;
}

Status KdePdf::log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const {
  if (!params.empty()) return validation_error(format("KdePdf expects 0 params, got {}", params.size()));
  TL_TRY_VOID(check_out("KdePdf", events.n_events(), out.size()));
  auto b = events.bounds(observable_);
  if (!b) return validation_error(format("missing bounds for '{}'", observable_));
  TL_TRY_VOID(check_support_match("KdePdf", "events", low_, high_, *b));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  const std::size_t nk = centers_.size();
  std::vector<double> e(nk);
  for (std::size_t i = 0; i < col->size(); ++i) {
    const double x = (*col)[i];
    if (!std::isfinite(x)) return validation_error("KdePdf requires finite x");
    // Log-sum-exp over the kernels around their largest term: events far from every centre
    // stay finite. Zero-weight kernels have t = -inf and add nothing.
    const double m = kernel_terms(x, centers_.data(), log_coef_.data(), inv_bandwidth_, e.data(), nk);
    // Subtracting an infinite maximum from -inf terms would give NaN, so the zero density is
    // written out directly.
    if (!std::isfinite(m)) {
      out[i] = -kInf;
      continue;
    }
    for (std::size_t j = 0; j < nk; ++j) e[j] -= m;
    exp_block(e.data(), e.data(), nk);
    // After the shift the largest term is exp(0) = 1, so the sum is at least 1 and its log cannot
    // underflow. Terms -1000 and -1001 give m = -1000 and a sum of 1.368, hence -999.687 before
    // the weight sum is taken off.
    out[i] = m + std::log(sum4(e.data(), nullptr, nk)) - log_weight_sum_;
  }
  return {};
}

Status KdePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                                   std::span<double> out_grad) const {
  // Only out_grad is checked here; params and out_logp are checked by the call below.
  if (!out_grad.empty())
    return validation_error(format("KdePdf out_grad must be empty (n_params=0), got len={}", out_grad.size()));
  return log_prob_batch(events, params, out_logp);
}

Result<EventStore> KdePdf::sample(std::span<const double> params, std::uint64_t n_events,
                                  std::span<const Bounds> support, Rng& rng) const {
  if (!params.empty()) return validation_error(format("KdePdf expects 0 params, got {}", params.size()));
  if (support.size() != 1) return validation_error(format("KdePdf sample expects 1D support, got {}D", support.size()));
  TL_TRY_VOID(check_support_match("KdePdf", "support", low_, high_, support[0]));
  if (centers_.empty()) return validation_error("KdePdf requires at least one center");
  const double h = 1.0 / inv_bandwidth_;
  const std::size_t n = centers_.size();
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    const double u1 = uniform(rng);
    // Picks the first kernel whose cumulative weight reaches u1: with a table of 0.25 and 1, u1 =
    // 0.2 gives kernel 0 and u1 = 0.7 gives kernel 1.
    const std::size_t j = std::min(
        n - 1,
        static_cast<std::size_t>(std::lower_bound(weight_cdf_.begin(), weight_cdf_.end(), u1) - weight_cdf_.begin()));
    // Each event uses two uniforms, kernel first and position second; swapping them would change
    // the events a given generator state yields.
    const double u2 = uniform(rng);
    draws.push_back(TL_TRY(truncated_kernel_draw("KdePdf", centers_[j], h, low_, high_, u2)));
  }
  return store_of_draws(observable_, Bounds{low_, high_}, std::move(draws));
}

}  // namespace tl_unbinned::pdf::kde
