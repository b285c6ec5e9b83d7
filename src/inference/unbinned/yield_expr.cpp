/*
 * Evaluates a yield as a function of theta together with its derivative entries. A yield is a
 * fixed value, one parameter, a parameter times a constant, or another yield multiplied by
 * modifier factors, and that last form recurses into its base. Evaluation makes its own range
 * checks, so it does not depend on validate_param_indices having run. Gradient entries are
 * appended only once the checks of a node have passed, so a failed evaluation leaves the caller's
 * list as it was.
 */
#include <cmath>

#include "core/checks.hpp"
#include "inference/unbinned/message.hpp"
#include "inference/unbinned/model.hpp"

namespace tl_unbinned::model {

using tl_core::validation_error;
using tl_unbinned::detail::format;

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;

// Finite and not negative (-0.0 passes).
bool acceptable(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

YieldExpr::Modified::Modified(YieldExpr b, std::vector<RateModifier> m)
    : base(std::make_unique<YieldExpr>(std::move(b))), modifiers(std::move(m)) {}
// The base is held by unique_ptr, so copying clones the whole nested expression. An absent base
// stays absent.
YieldExpr::Modified::Modified(const Modified& o)
    : base(o.base ? std::make_unique<YieldExpr>(*o.base) : nullptr), modifiers(o.modifiers) {}
YieldExpr::Modified& YieldExpr::Modified::operator=(const Modified& o) {
  if (this != &o) {
    base = o.base ? std::make_unique<YieldExpr>(*o.base) : nullptr;
    modifiers = o.modifiers;
  }
  return *this;
}
YieldExpr::Modified::~Modified() = default;

YieldExpr YieldExpr::modified(YieldExpr base, std::vector<RateModifier> modifiers) {
  return {Modified(std::move(base), std::move(modifiers))};
}

Status YieldExpr::validate_param_indices(std::size_t n) const {
  if (const auto* p = std::get_if<Parameter>(&node)) {
    if (p->index >= n) return validation_error(format("yield parameter index out of range: {} >= {}", p->index, n));
  } else if (const auto* s = std::get_if<Scaled>(&node)) {
    if (s->scale_index >= n)
      return validation_error(format("yield scale_index out of range: {} >= {}", s->scale_index, n));
  } else if (const auto* m = std::get_if<Modified>(&node)) {
    // A missing base is accepted here and counts as a yield of 0 in the evaluation.
    if (m->base) TL_TRY_VOID(m->base->validate_param_indices(n));
    for (const auto& r : m->modifiers)
      if (r.alpha_index >= n)
        return validation_error(format("rate modifier alpha_index out of range: {} >= {}", r.alpha_index, n));
  }
  return {};
}

namespace {

// The factor of one modifier and d ln f / d alpha (absent when nothing is to be appended).
struct Factor {
  double f = 1.0;
  std::optional<double> dlog;
};

Result<Factor> modifier_factor(const RateModifier& r, std::span<const double> theta) {
  const bool norm = r.kind == RateModifierKind::NormSys;
  const char* kind = norm ? "NormSys" : "WeightSys";
  if (!(std::isfinite(r.lo) && r.lo > 0.0 && std::isfinite(r.hi) && r.hi > 0.0))
    return validation_error(format("{} requires finite lo/hi > 0, got lo={}, hi={}", kind, r.lo, r.hi));
  if (r.alpha_index >= theta.size())
    return validation_error(format("{} alpha_index out of range: {}", kind, r.alpha_index));
  const double alpha = theta[r.alpha_index];
  if (!std::isfinite(alpha))
    return tl_core::refusal(true, format("{} requires finite alpha, got {} at index {}", kind, alpha, r.alpha_index));
  Factor out;
  if (norm) {
    // The factor is hi^alpha for alpha >= 0 and lo^(-alpha) below, so its log slope is constant on
    // each side. With lo = 0.8 and alpha = -1, g is -ln 0.8 = 0.223 and f = exp(-0.223) = 0.8. At
    // alpha = 0 the slope comes from the hi side.
    const double g = alpha >= 0.0 ? std::log(r.hi) : -std::log(r.lo);
    out.f = std::exp(g * alpha);
    // Underflow to 0 passes this test; overflow and NaN do not.
    if (std::isnan(out.f) || out.f == HUGE_VAL)
      return validation_error(format("NormSys factor overflow/NaN: alpha={}, lo={}, hi={}", alpha, r.lo, r.hi));
    if (g != 0.0) out.dlog = g;
    return out;
  }
  const auto [f, df] = TL_TRY(interp::histosys_interp(r.interp_code, alpha, r.lo, 1.0, r.hi));
  if (!std::isfinite(f))
    return validation_error(format("WeightSys factor overflow/NaN: alpha={}, lo={}, hi={}", alpha, r.lo, r.hi));
  // Zero is caught here too, so the division by f below has a positive divisor.
  if (f <= 0.0) {
    // A negative interpolated factor keeps the yield valid but tiny, with no slope.
    out.f = kMinNormal;
    return out;
  }
  out.f = f;
  // Since d ln f = df / f, a factor of 1.25 with df = 0.25 gives 0.2.
  const double g = df / f;
  if (g != 0.0) out.dlog = g;
  return out;
}

}  // namespace

Result<double> YieldExpr::value_and_sparse_grad(std::span<const double> theta, SparseGrad& grad) const {
  const std::size_t n = theta.size();
  if (const auto* f = std::get_if<Fixed>(&node)) {
    if (!acceptable(f->value)) return validation_error(format("fixed yield must be finite and >=0, got {}", f->value));
    return f->value;
  }
  if (const auto* p = std::get_if<Parameter>(&node)) {
    if (p->index >= n) return validation_error(format("yield parameter index out of range: {}", p->index));
    const double v = theta[p->index];
    if (!acceptable(v))
      return tl_core::refusal(!std::isfinite(v),
                              format("yield parameter must be finite and >=0, got {} at index {}", v, p->index));
    grad.emplace_back(p->index, 1.0);
    return v;
  }
  if (const auto* s = std::get_if<Scaled>(&node)) {
    if (!acceptable(s->base_yield))
      return validation_error(format("base_yield must be finite and >=0, got {}", s->base_yield));
    if (s->scale_index >= n) return validation_error(format("scale_index out of range: {}", s->scale_index));
    const double v = theta[s->scale_index];
    if (!acceptable(v))
      return tl_core::refusal(!std::isfinite(v),
                              format("scale parameter must be finite and >=0, got {} at index {}", v, s->scale_index));
    // The yield is linear in the scale: a base of 50 at scale 1.2 gives 60 with derivative 50.
    grad.emplace_back(s->scale_index, s->base_yield);
    return s->base_yield * v;
  }
  const auto& m = std::get<Modified>(node);
  // The base's entries are scaled by the product of the factors before they are appended,
  // so they are collected apart; the modifiers' own entries follow them.
  SparseGrad base_grad;
  const double nu_b = m.base ? TL_TRY(m.base->value_and_sparse_grad(theta, base_grad)) : 0.0;
  double factor = 1.0;
  std::vector<std::pair<std::size_t, double>> dlogs;
  dlogs.reserve(m.modifiers.size());
  for (const auto& r : m.modifiers) {
    const Factor f = TL_TRY(modifier_factor(r, theta));
    factor *= f.f;
    if (f.dlog) dlogs.emplace_back(r.alpha_index, *f.dlog);
  }
  const double nu = nu_b * factor;
  // Each factor can be finite while their product overflows, so the result is checked again.
  if (!acceptable(nu))
    return validation_error(
        format("modified yield is not finite / negative: base={}, factor={} => nu={}", nu_b, factor, nu));
  // By the product rule, a base parameter of 10 under one factor 1.2 with log slope 0.182 yields
  // the entries 1.2 for the parameter and 12 * 0.182 = 2.18 for the modifier. Entries with the
  // same index are not merged; their sum is the derivative.
  for (const auto& [i, d] : base_grad) grad.emplace_back(i, factor * d);
  for (const auto& [i, g] : dlogs) grad.emplace_back(i, nu * g);
  return nu;
}

}  // namespace tl_unbinned::model
