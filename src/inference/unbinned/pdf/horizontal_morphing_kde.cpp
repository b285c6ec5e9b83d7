/*
 * Evaluates, differentiates and samples a weighted mixture of normal kernels, each truncated to a
 * fixed support, whose weights and centers shift with the parameters. The factory validates the
 * nominal values and the down and up variations, and the object keeps them unchanged. For each
 * call, scratch interpolates them at the given parameters into morphed weights, centers, log
 * coefficients and derivatives, which the batch methods and the sampler then reuse for every event
 * or draw. In the parameter vector the weight systematics come first, followed by the center
 * systematics.
 */
#include "inference/unbinned/pdf/horizontal_morphing_kde.hpp"

#include <algorithm>

#include "core/checks.hpp"
#include "inference/unbinned/interp.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::horizontal_morphing_kde {

using namespace pdf::detail;

namespace {
constexpr std::string_view kType = "HorizontalMorphingKdePdf";
}

Result<HorizontalMorphingKdePdf> HorizontalMorphingKdePdf::make(std::string observable, Bounds support,
                                                                std::vector<double> centers,
                                                                std::vector<double> nominal_weights,
                                                                std::vector<HistogramSystematic> weight_sys,
                                                                std::vector<HistogramSystematic> center_sys, double h) {
  const auto [low, high] = support;
  if (!(low < high) || !std::isfinite(low) || !std::isfinite(high))
    return validation_error(
        format("HorizontalMorphingKdePdf requires finite support with low < high, got ({}, {})", low, high));
  if (!std::isfinite(h) || !(h > 0.0))
    return validation_error(format("HorizontalMorphingKdePdf bandwidth must be finite and > 0, got {}", h));
  if (centers.empty()) return validation_error("HorizontalMorphingKdePdf requires at least one center");
  const std::size_t n = centers.size();
  TL_TRY_VOID(tl_core::check_length({}, "HorizontalMorphingKdePdf nominal_weights", nominal_weights.size(), n));
  // Finiteness is tested before the range because NaN compares false with both bounds and would
  // slip through the range test alone.
  for (double c : centers)
    if (!std::isfinite(c)) return validation_error("HorizontalMorphingKdePdf nominal_centers must be finite");
  for (double c : centers)
    if (c < low || c > high)
      return validation_error(
          format("HorizontalMorphingKdePdf nominal_centers must lie within support [{}, {}]", low, high));
  for (double w : nominal_weights)
    if (!std::isfinite(w) || w < 0.0)
      return validation_error("HorizontalMorphingKdePdf nominal_weights must be finite and >= 0");
  // Single weights may be zero, but not all of them, since the mixture is divided by their sum.
  double w0 = 0.0;
  for (double w : nominal_weights) w0 += w;
  if (!std::isfinite(w0) || !(w0 > 0.0))
    return validation_error(format("HorizontalMorphingKdePdf requires sum(nominal_weights) > 0, got {}", w0));
  // Weight systematics may be absent, but at least one center systematic is required.
  if (center_sys.empty())
    return validation_error("HorizontalMorphingKdePdf requires at least one center systematic (n_center_params > 0)");
  for (std::size_t t = 0; t < center_sys.size(); ++t) {
    const auto& sys = center_sys[t];
    // Each systematic needs one down and one up value per kernel, because scratch indexes both by
    // kernel number without checking again.
    if (sys.down.size() != n || sys.up.size() != n)
      return validation_error(
          format("HorizontalMorphingKdePdf center_systematics[{}] length mismatch: expected {}, got down={} up={}", t,
                 n, sys.down.size(), sys.up.size()));
    for (const auto* v : {&sys.down, &sys.up})
      for (double c : *v)
        if (!std::isfinite(c))
          return validation_error(format("HorizontalMorphingKdePdf center_systematics[{}] requires finite centers", t));
    for (const auto* v : {&sys.down, &sys.up})
      for (double c : *v)
        if (c < low || c > high)
          return validation_error(
              format("HorizontalMorphingKdePdf center_systematics[{}] centers must lie within support [{}, {}]", t, low,
                     high));
  }
  for (std::size_t s = 0; s < weight_sys.size(); ++s) {
    const auto& sys = weight_sys[s];
    if (sys.down.size() != n || sys.up.size() != n)
      return validation_error(
          format("HorizontalMorphingKdePdf weight_systematics[{}] length mismatch: expected {}, got down={} up={}", s,
                 n, sys.down.size(), sys.up.size()));
    for (const auto* v : {&sys.down, &sys.up})
      for (double w : *v)
        if (!std::isfinite(w) || w < 0.0)
          return validation_error(
              format("HorizontalMorphingKdePdf weight_systematics[{}] requires finite and >=0 weights", s));
  }
  HorizontalMorphingKdePdf k;
  k.observable_ = std::move(observable);
  k.nominal_centers_ = std::move(centers);
  k.nominal_weights_ = std::move(nominal_weights);
  k.weight_systematics_ = std::move(weight_sys);
  k.center_systematics_ = std::move(center_sys);
  k.low_ = low;
  k.high_ = high;
  // The bandwidth is kept only as its inverse, which evaluation multiplies by; sample and scratch
  // invert it again where they need the width itself.
  k.inv_bandwidth_ = 1.0 / h;
  return k;
}

// Does the work that depends on the parameters but not on the events, so callers run it once per
// batch. It also checks the parameter count, which log_prob_batch and sample leave to it.
Result<KdeScratch> HorizontalMorphingKdePdf::scratch(std::span<const double> params) const {
  const std::size_t sw = weight_systematics_.size(), scn = center_systematics_.size(), n = nominal_centers_.size();
  TL_TRY_VOID(tl_core::check_length({}, "HorizontalMorphingKdePdf params", params.size(), sw + scn));
  KdeScratch r;
  r.n_weight_params = sw;
  r.n_center_params = scn;
  r.morphed_weights.resize(n);
  r.morphed_centers.resize(n);
  r.log_coef.resize(n);
  r.dlog_weight_sum.assign(sw, 0.0);
  // The derivative tables are laid out by kernel, then by parameter: entry i * sw + s belongs to
  // kernel i and weight parameter s.
  r.dlog_weights.assign(n * sw, 0.0);
  r.dcenters.assign(n * scn, 0.0);
  r.dneg_log_norm.assign(n, 0.0);
  double* d = r.dlog_weights.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double v0 = nominal_weights_[i];
    double w = v0;
    for (std::size_t s = 0; s < sw; ++s) {
      const auto& sys = weight_systematics_[s];
      const auto [v, dv] = TL_TRY(interp::histosys_interp(sys.interp, params[s], sys.down[i], v0, sys.up[i]));
      // At this stage the table holds the plain derivative of the weight; it becomes the
      // derivative of its logarithm only further down.
      d[i * sw + s] = dv;
      // Each systematic contributes its shift from the nominal value, and the shifts add up. A
      // nominal weight of 2 with interpolated values 2.5 and 1.8 becomes 2 + 0.5 - 0.2 = 2.3.
      w += v - v0;
    }
    if (!std::isfinite(w))
      return validation_error(format("HorizontalMorphingKdePdf interpolated weight is not finite (kernel {})", i));
    // Added shifts can push a weight to zero or below, where its logarithm does not exist. The
    // weight is then held at a tiny constant, so its derivatives are set to zero to match.
    if (w <= 0.0) {
      w = kMinNormal;
      std::fill_n(d + i * sw, sw, 0.0);
    }
    r.morphed_weights[i] = w;
  }
  double total = 0.0;
  for (double w : r.morphed_weights) total += w;
  if (!std::isfinite(total) || !(total > 0.0))
    return validation_error(
        format("HorizontalMorphingKdePdf requires sum(weights) > 0 for interpolated weights, got {}", total));
  r.log_weight_sum = std::log(total);
  // The sums need the plain weight derivatives, so this must run before the table is divided by
  // the weights. For weights 1 and 3 with derivatives 0.5 and 0.1, the sum's log derivative is 0.6
  // / 4 = 0.15, and the table then becomes 0.5 and 0.033.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < sw; ++s) r.dlog_weight_sum[s] += d[i * sw + s];
  for (double& v : r.dlog_weight_sum) v *= 1.0 / total;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < sw; ++s) d[i * sw + s] *= 1.0 / r.morphed_weights[i];
  for (std::size_t i = 0; i < n; ++i) {
    const double c0 = nominal_centers_[i];
    double c = c0;
    for (std::size_t t = 0; t < scn; ++t) {
      const auto& sys = center_systematics_[t];
      const auto [v, dv] = TL_TRY(interp::histosys_interp(sys.interp, params[sw + t], sys.down[i], c0, sys.up[i]));
      r.dcenters[i * scn + t] = dv;
      // Center shifts add up in the same way. Each variation lies within the support, but their
      // sum may not, and a center outside it is accepted as long as it is finite.
      c += v - c0;
    }
    if (!std::isfinite(c))
      return validation_error(format("HorizontalMorphingKdePdf interpolated center is not finite (kernel {})", i));
    r.morphed_centers[i] = c;
  }
  const double ih = inv_bandwidth_;
  const double log_h = std::log(1.0 / ih);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = r.morphed_centers[i];
    const double a_hi = (high_ - c) * ih, a_lo = (low_ - c) * ih;
    // This is the share of the kernel that falls inside the support; dividing by it makes each
    // truncated kernel integrate to one.
    double z = phi_cdf(a_hi) - phi_cdf(a_lo);
    // A center far outside the support can leave no measurable mass. The floor keeps the logarithm
    // finite, and since the floor does not vary with the center, the derivative is zero.
    if (!std::isfinite(z) || !(z > 0.0)) {
      z = kMinNormal;
      r.dneg_log_norm[i] = 0.0;
    } else {
      // Derivative of -ln z with respect to the center. It vanishes for a center in the middle of
      // the support and is negative near the low end, where moving inward brings more of the
      // kernel inside.
      r.dneg_log_norm[i] = (phi_pdf(a_hi) - phi_pdf(a_lo)) * (ih / z);
    }
    // Weights enter here without being normalised, so callers must subtract log_weight_sum from
    // the mixture's logarithm.
    r.log_coef[i] = std::log(r.morphed_weights[i]) + (-log_h - std::log(z));
  }
  return r;
}

// The kernels are normalised over the stored support, so events with other bounds are refused
// rather than evaluated.
Status HorizontalMorphingKdePdf::validate_support_matches(const EventStore& events, const std::string& observable,
                                                          double low, double high) {
  auto b = events.bounds(observable);
  if (!b) return validation_error(format("missing bounds for '{}'", observable));
  return check_support_match(kType, "events", low, high, *b);
}

Status HorizontalMorphingKdePdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                                std::span<double> out) const {
  TL_TRY_VOID(check_out(kType, events.n_events(), out.size()));
  TL_TRY_VOID(validate_support_matches(events, observable_, low_, high_));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  const KdeScratch sc = TL_TRY(scratch(params));
  std::vector<double> e(nominal_centers_.size());
  for (std::size_t k = 0; k < col->size(); ++k) {
    const Lse r = TL_TRY(kernel_lse(kType, (*col)[k], sc.morphed_centers, sc.log_coef, inv_bandwidth_, e));
    // The kernel sum comes back as a log scale r.m and a scaled sum r.s, so it is put together in
    // logs and does not underflow for an event far from all centers.
    out[k] = r.m + std::log(r.s) - sc.log_weight_sum;
  }
  return {};
}

Status HorizontalMorphingKdePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                     std::span<double> out_logp, std::span<double> out_grad) const {
  const std::size_t n = events.n_events(), sw = weight_systematics_.size(), scn = center_systematics_.size();
  const std::size_t np = sw + scn;
  // The message text is built only when a size is wrong, which spares the normal path the
  // formatting.
  if (out_logp.size() != n) TL_TRY_VOID(tl_core::check_length({}, format("{} out_logp", kType), out_logp.size(), n));
  if (params.size() != np) TL_TRY_VOID(tl_core::check_length({}, format("{} params", kType), params.size(), np));
  if (out_grad.size() != n * np)
    TL_TRY_VOID(tl_core::check_length({}, format("{} out_grad", kType), out_grad.size(), n * np));
  TL_TRY_VOID(validate_support_matches(events, observable_, low_, high_));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  const KdeScratch sc = TL_TRY(scratch(params));
  const std::size_t nk = nominal_centers_.size();
  const double ih = inv_bandwidth_, ih2 = ih * ih;
  // The tables are stored by kernel but summed over kernels for one parameter at a time, so
  // transposing them puts each parameter's values side by side for sum4.
  const std::vector<double> dlw = transpose(sc.dlog_weights, nk, sw);
  const std::vector<double> dc = transpose(sc.dcenters, nk, scn);
  std::vector<double> e(nk), eg(nk);
  for (std::size_t k = 0; k < n; ++k) {
    const double x = (*col)[k];
    const Lse r = TL_TRY(kernel_lse(kType, x, sc.morphed_centers, sc.log_coef, ih, e));
    // e_j times d t_j / d c_j.
    for (std::size_t j = 0; j < nk; ++j) eg[j] = e[j] * ((x - sc.morphed_centers[j]) * ih2 + sc.dneg_log_norm[j]);
    out_logp[k] = r.m + std::log(r.s) - sc.log_weight_sum;
    double* g = out_grad.data() + k * np;
    // e[j] / r.s acts as the share of kernel j in this event's density, so the first term is the
    // share-weighted mean of the log-weight derivatives. The subtracted term accounts for the
    // change of the total weight.
    for (std::size_t s = 0; s < sw; ++s) g[s] = sum4(e.data(), dlw.data() + s * nk, nk) / r.s - sc.dlog_weight_sum[s];
    // Center entries follow the weight entries in each event's row. No sum term is subtracted,
    // because the total weight does not depend on the centers.
    for (std::size_t t = 0; t < scn; ++t) g[sw + t] = sum4(eg.data(), dc.data() + t * nk, nk) / r.s;
  }
  return {};
}

Result<EventStore> HorizontalMorphingKdePdf::sample(std::span<const double> params, std::uint64_t n_events,
                                                    std::span<const Bounds> support, Rng& rng) const {
  if (support.size() != 1)
    return validation_error(format("{} sample expects 1D support, got {}D", kType, support.size()));
  TL_TRY_VOID(check_support_match(kType, "support", low_, high_, support[0]));
  const KdeScratch sc = TL_TRY(scratch(params));
  const std::size_t n = nominal_centers_.size();
  double total = 0.0;
  for (double w : sc.morphed_weights) total += w;
  std::vector<double> cdf(n);
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Running sum of normalised weights, so that a uniform value selects kernel j with probability
    // equal to its weight share. Weights 1 and 3 give 0.25 and 1, and a value of 0.6 selects the
    // second kernel.
    acc += sc.morphed_weights[i] / total;
    cdf[i] = acc;
  }
  // Rounding may leave the last sum just under 1, and a uniform value above it would then find no
  // kernel.
  cdf.back() = 1.0;
  const double h = 1.0 / inv_bandwidth_;
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    const double u1 = uniform(rng);
    const std::size_t j =
        std::min(n - 1, static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u1) - cdf.begin()));
    const double u2 = uniform(rng);
    // A failed kernel draw ends the call with that error, and the draws collected so far are
    // dropped.
    draws.push_back(TL_TRY(truncated_kernel_draw(kType, sc.morphed_centers[j], h, low_, high_, u2)));
  }
  // The store receives the density's own bounds rather than the caller's support, so they agree
  // exactly with what log_prob_batch compares against.
  return store_of_draws(observable_, Bounds{low_, high_}, std::move(draws));
}

}  // namespace tl_unbinned::pdf::horizontal_morphing_kde
