/*
 * Evaluates and samples a kernel mixture whose centres and bandwidth are fixed while the kernel
 * weights follow the parameters. make caches the part of each kernel's log coefficient that
 * depends only on centre, bandwidth and support. weights_scratch adds the parameter-dependent part
 * and is run once per batch by both density calls and by sample. The density calls then do a
 * log-sum-exp over kernels for each event, and the gradient call reuses its exponentials as mixing
 * weights.
 */
#include "inference/unbinned/pdf/morphing_kde.hpp"

#include <algorithm>

#include "core/checks.hpp"
#include "inference/unbinned/interp.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::morphing_kde {

using namespace pdf::detail;

Result<MorphingKdePdf> MorphingKdePdf::make(std::string observable, Bounds support, std::vector<double> centers,
                                            std::vector<double> nominal_weights,
                                            std::vector<HistogramSystematic> systematics, double h) {
  const auto [low, high] = support;
  if (!(low < high) || !std::isfinite(low) || !std::isfinite(high))
    return validation_error(format("MorphingKdePdf requires finite support with low < high, got ({}, {})", low, high));
  if (!std::isfinite(h) || !(h > 0.0))
    return validation_error(format("MorphingKdePdf bandwidth must be finite and > 0, got {}", h));
  if (centers.empty()) return validation_error("MorphingKdePdf requires at least one center");
  const std::size_t n = centers.size();
  TL_TRY_VOID(tl_core::check_length({}, "MorphingKdePdf nominal_weights", nominal_weights.size(), n));
  for (double c : centers)
    if (!std::isfinite(c)) return validation_error("MorphingKdePdf centers must be finite");
  for (double c : centers)
    if (c < low || c > high)
      return validation_error(format("MorphingKdePdf centers must lie within support [{}, {}]", low, high));
  // Individual weights may be zero here; the sum below then rejects a set in which all are zero or
  // whose total overflows.
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "MorphingKdePdf nominal_weights", nominal_weights));
  double w0 = 0.0;
  for (double w : nominal_weights) w0 += w;
  if (!std::isfinite(w0) || !(w0 > 0.0))
    return validation_error(format("MorphingKdePdf requires sum(nominal_weights) > 0, got {}", w0));
  if (systematics.empty()) return validation_error("MorphingKdePdf requires at least one systematic (n_params > 0)");
  // Templates are indexed by kernel, so both sides of each pair need exactly one entry per centre.
  for (std::size_t s = 0; s < systematics.size(); ++s) {
    const auto& sys = systematics[s];
    if (sys.down.size() != n || sys.up.size() != n)
      return validation_error(format("MorphingKdePdf systematic[{}] length mismatch: expected {}, got down={} up={}", s,
                                     n, sys.down.size(), sys.up.size()));
    for (double v : sys.down)
      if (!std::isfinite(v) || v < 0.0)
        return validation_error(format("MorphingKdePdf systematic[{}].down must be finite and >= 0", s));
    for (double v : sys.up)
      if (!std::isfinite(v) || v < 0.0)
        return validation_error(format("MorphingKdePdf systematic[{}].up must be finite and >= 0", s));
  }
  MorphingKdePdf k;
  const double inv_h = 1.0 / h, log_h = std::log(h);
  k.log_kernel_norm_.resize(n);
  // Parameters never move the centres, so the truncation mass is needed only once per kernel. The
  // loop must run before centers is moved into the object.
  for (std::size_t i = 0; i < n; ++i) k.log_kernel_norm_[i] = -log_h - kernel_log_mass(centers[i], inv_h, low, high);
  k.inv_bandwidth_ = inv_h;
  k.low_ = low;
  k.high_ = high;
  k.observable_ = std::move(observable);
  k.centers_ = std::move(centers);
  k.nominal_weights_ = std::move(nominal_weights);
  k.systematics_ = std::move(systematics);
  return k;
}

// Computes weights, log coefficients and weight derivatives for one parameter point. On return
// dlog_weights holds d ln w_i at i * ns + s and dlog_weight_sum holds d ln W, where W is the sum
// of the morphed weights.
Result<KernelWeightsScratch> MorphingKdePdf::weights_scratch(std::span<const double> params) const {
  const std::size_t ns = systematics_.size(), n = centers_.size();
  TL_TRY_VOID(tl_core::check_length({}, "MorphingKdePdf params", params.size(), ns));
  KernelWeightsScratch sc;
  sc.morphed_weights.resize(n);
  sc.log_coef.resize(n);
  sc.dlog_weights.assign(n * ns, 0.0);
  sc.dlog_weight_sum.assign(ns, 0.0);
  double* d = sc.dlog_weights.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double v0 = nominal_weights_[i];
    double w = v0;
    for (std::size_t s = 0; s < ns; ++s) {
      const auto& sys = systematics_[s];
      const auto [v, dv] = TL_TRY(interp::histosys_interp(sys.interp, params[s], sys.down[i], v0, sys.up[i]));
      // Stored as a plain derivative of the weight for now; it becomes a log derivative only at
      // the end of this method.
      d[i * ns + s] = dv;
      // Shifts from the nominal add up across systematics: v0 = 2 with interpolated values 2.5 and
      // 1.8 gives 2 + 0.5 - 0.2 = 2.3.
      w += v - v0;
    }
    if (!std::isfinite(w))
      return validation_error(format("MorphingKdePdf interpolated weight is not finite (kernel {})", i));
    // Combined downward shifts may drive a weight to zero or negative, where its log is undefined.
    // The floored weight is constant in the parameters, so its derivative row is zeroed to match.
    if (w <= 0.0) {
      w = kMinNormal;
      std::fill_n(d + i * ns, ns, 0.0);
    }
    sc.morphed_weights[i] = w;
    sc.log_coef[i] = std::log(w) + log_kernel_norm_[i];
  }
  double total = 0.0;
  for (double w : sc.morphed_weights) total += w;
  if (!std::isfinite(total) || !(total > 0.0))
    return validation_error(format("MorphingKdePdf requires sum(weights) > 0 for interpolated weights, got {}", total));
  // Order matters: the column sums need the plain derivatives, which the loop after next divides
  // by the weights in place. Weights 2 and 6 with slopes 1 and -0.5 give 0.5 / 8 = 0.0625 for the
  // sum, then 0.5 and -0.083 for the kernels.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < ns; ++s) sc.dlog_weight_sum[s] += d[i * ns + s];
  for (double& v : sc.dlog_weight_sum) v *= 1.0 / total;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < ns; ++s) d[i * ns + s] *= 1.0 / sc.morphed_weights[i];
  sc.weight_sum = total;
  sc.log_weight_sum = std::log(total);
  return sc;
}

Status MorphingKdePdf::validate_support_matches(const EventStore& events, const std::string& observable, double low,
                                                double high) {
  auto b = events.bounds(observable);
  if (!b) return validation_error(format("missing bounds for '{}'", observable));
  return check_support_match("MorphingKdePdf", "events", low, high, *b);
}

Status MorphingKdePdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                      std::span<double> out) const {
  TL_TRY_VOID(check_out("MorphingKdePdf", events.n_events(), out.size()));
  TL_TRY_VOID(validate_support_matches(events, observable_, low_, high_));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  const KernelWeightsScratch sc = TL_TRY(weights_scratch(params));
  std::vector<double> e(centers_.size());
  for (std::size_t k = 0; k < col->size(); ++k) {
    const Lse r = TL_TRY(kernel_lse("MorphingKdePdf", (*col)[k], centers_, sc.log_coef, inv_bandwidth_, e));
    // r.m is the exponent factored out of the sum and r.s the sum of the scaled exponentials, so
    // their logs add. Taking off the log weight sum normalises the mixture.
    out[k] = r.m + std::log(r.s) - sc.log_weight_sum;
  }
  return {};
}

Status MorphingKdePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                           std::span<double> out_logp, std::span<double> out_grad) const {
  const std::size_t n = events.n_events(), ns = systematics_.size();
  TL_TRY_VOID(tl_core::check_length({}, "MorphingKdePdf out_logp", out_logp.size(), n));
  TL_TRY_VOID(tl_core::check_length({}, "MorphingKdePdf params", params.size(), ns));
  TL_TRY_VOID(tl_core::check_length({}, "MorphingKdePdf out_grad", out_grad.size(), n * ns));
  TL_TRY_VOID(validate_support_matches(events, observable_, low_, high_));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  const KernelWeightsScratch sc = TL_TRY(weights_scratch(params));
  const std::size_t nk = centers_.size();
  // Swaps the table from kernel-major to systematic-major, so that the derivatives for one s lie
  // contiguously at s * nk, as the sum4 call below reads them.
  const std::vector<double> dlw = transpose(sc.dlog_weights, nk, ns);
  std::vector<double> e(nk);
  for (std::size_t k = 0; k < n; ++k) {
    const Lse r = TL_TRY(kernel_lse("MorphingKdePdf", (*col)[k], centers_, sc.log_coef, inv_bandwidth_, e));
    out_logp[k] = r.m + std::log(r.s) - sc.log_weight_sum;
    // Averages d ln w_i over kernels, weighted by each kernel's share of the density at this
    // event, then subtracts d ln W. With e = 1 and 0.5, derivatives 0.2 and -0.1, and d ln W =
    // 0.05, the result is 0.15 / 1.5 - 0.05 = 0.05. It relies on e as kernel_lse left it for this
    // event, so it must run before the next iteration.
    for (std::size_t s = 0; s < ns; ++s)
      out_grad[k * ns + s] = sum4(e.data(), dlw.data() + s * nk, nk) / r.s - sc.dlog_weight_sum[s];
  }
  return {};
}

// Morphs the weights once, then draws each event in two stages: a kernel by its share of the
// weight, and a position from that kernel truncated to the support. A failed draw returns its
// error and discards the earlier ones.
Result<EventStore> MorphingKdePdf::sample(std::span<const double> params, std::uint64_t n_events,
                                          std::span<const Bounds> support, Rng& rng) const {
  if (support.size() != 1)
    return validation_error(format("MorphingKdePdf sample expects 1D support, got {}D", support.size()));
  TL_TRY_VOID(check_support_match("MorphingKdePdf", "support", low_, high_, support[0]));
  const KernelWeightsScratch sc = TL_TRY(weights_scratch(params));
  const std::size_t n = centers_.size();
  std::vector<double> cdf(n);
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += sc.morphed_weights[i] / sc.weight_sum;
    cdf[i] = acc;
  }
  // Pins the end of the table against rounding, so that a u1 close to 1 still finds a kernel.
  cdf.back() = 1.0;
  const double h = 1.0 / inv_bandwidth_;
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    const double u1 = uniform(rng);
    // The first entry not below u1 wins, so a kernel is chosen in proportion to its step in the
    // table: morphed weights 1, 1 and 2 give 0.25, 0.5 and 1, and u1 = 0.4 selects kernel 1.
    const std::size_t j =
        std::min(n - 1, static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u1) - cdf.begin()));
    const double u2 = uniform(rng);
    draws.push_back(TL_TRY(truncated_kernel_draw("MorphingKdePdf", centers_[j], h, low_, high_, u2)));
  }
  return store_of_draws(observable_, Bounds{low_, high_}, std::move(draws));
}

}  // namespace tl_unbinned::pdf::morphing_kde
