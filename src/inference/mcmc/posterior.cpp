/*
 * Computes the prior and change-of-variables sums one parameter at a time, plus the errors that go
 * with them. Each loop stops at its shortest input and leaves surplus entries out without an
 * error, so callers that need equal lengths check them first, as Posterior does with length_error.
 */
#include "inference/mcmc/posterior.hpp"

#include <algorithm>

#include "support/numtext.hpp"

namespace tl_inference::posterior {

Status check_prior_width(double width) {
  // Infinity passes the > 0 test, so isfinite has to stop it; a zero width would divide by zero in
  // the density.
  if (std::isfinite(width) && width > 0.0) return {};
  return tl_core::validation_error("Normal prior width must be finite and > 0, got " + tl_support::fmt_float(width));
}

Error length_error(const char* what, std::size_t dim, std::size_t len) {
  return Error::validation("expected " + std::string(what) + " length = model.dim() = " + std::to_string(dim) +
                           ", got " + std::to_string(len));
}

Result<double> log_prior(std::span<const Prior> priors, std::span<const double> theta) {
  double lp = 0.0;
  const std::size_t n = std::min(priors.size(), theta.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& p = priors[i];
    if (p.kind != PriorKind::Normal) continue;
    TL_TRY_VOID(check_prior_width(p.width));
    lp += p.log_density(theta[i]);
  }
  return lp;
}

Status add_log_prior_gradient(std::span<const Prior> priors, std::span<const double> theta, std::span<double> grad) {
  const std::size_t n = std::min({priors.size(), theta.size(), grad.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& p = priors[i];
    if (p.kind != PriorKind::Normal) continue;
    // On a bad width the entries before i have already been changed, so grad is meaningful only on
    // success.
    TL_TRY_VOID(check_prior_width(p.width));
    grad[i] += p.grad_log_density(theta[i]);
  }
  return {};
}

double log_abs_det_jacobian(const tl_prob::transforms::ParameterTransform& transform, std::span<const double> z) {
  const auto& bij = transform.bijectors();
  double jac = 0.0;
  const std::size_t n = std::min(bij.size(), z.size());
  for (std::size_t i = 0; i < n; ++i) jac += bij[i].log_abs_det_jacobian(z[i]);
  return jac;
}

std::vector<double> grad_to_unconstrained(const tl_prob::transforms::ParameterTransform& transform,
                                          std::span<const double> z, std::span<const double> grad_theta) {
  const auto& bij = transform.bijectors();
  std::vector<double> out(std::min({bij.size(), z.size(), grad_theta.size()}));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each theta_i depends on z_i alone, so the chain rule needs one factor per entry. For theta =
    // exp(z) at z = 0 with grad_theta 3, this gives 3 * 1 + 1 = 4.
    out[i] = grad_theta[i] * bij[i].jacobian(z[i]) + bij[i].grad_log_abs_det_jacobian(z[i]);
  }
  return out;
}

}  // namespace tl_inference::posterior
