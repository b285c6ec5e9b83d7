// Log posterior density of a model with independent priors, in the model's own coordinates
// and, Jacobian included, in the unconstrained coordinates the samplers move in.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "core/error.hpp"
#include "core/traits.hpp"
#include "prob/transforms.hpp"

namespace tl_inference::posterior {

using tl_core::Error;
using tl_core::Result;
using tl_core::Status;

enum class PriorKind : std::uint8_t { Flat, Normal };

// One prior per parameter. Normal adds -0.5 ((theta - center) / width)^2, no constants.
struct Prior {
  PriorKind kind = PriorKind::Flat;
  double center = 0.0;
  double width = 1.0;  // standard deviation

  static Prior flat() { return {}; }
  static Prior normal(double center, double width) { return {PriorKind::Normal, center, width}; }

  // The log density term at x and its derivative; 0 for Flat. The width is not checked here.
  double log_density(double x) const {
    if (kind != PriorKind::Normal) return 0.0;
    const double u = (x - center) / width;
    return -0.5 * u * u;
  }
  double grad_log_density(double x) const {
    if (kind != PriorKind::Normal) return 0.0;
    return -(x - center) / (width * width);
  }
};

// "Normal prior width must be finite and > 0, got {}"
Status check_prior_width(double width);
// "expected {what} length = model.dim() = {dim}, got {len}"
Error length_error(const char* what, std::size_t dim, std::size_t len);

// The log prior of theta: the Normal terms of the first min(priors, theta) entries summed from
// 0, each width checked as it is reached.
Result<double> log_prior(std::span<const Prior> priors, std::span<const double> theta);
// Adds the Normal priors' gradient terms to grad over the first min(priors, theta, grad)
// entries, each width checked as it is reached.
Status add_log_prior_gradient(std::span<const Prior> priors, std::span<const double> theta, std::span<double> grad);

// The change-of-variables term: the sum of log |d theta_i / d z_i| over the first
// min(transform, z) entries, from 0.
double log_abs_det_jacobian(const tl_prob::transforms::ParameterTransform& transform, std::span<const double> z);
// The gradient in z of a density whose gradient in theta is grad_theta, the Jacobian term's
// gradient included, over the first min(transform, z, grad_theta) entries.
std::vector<double> grad_to_unconstrained(const tl_prob::transforms::ParameterTransform& transform,
                                          std::span<const double> z, std::span<const double> grad_theta);

template <tl_core::LogDensityModel M>
class Posterior {
 public:
  // Borrows the model: the posterior must not outlive it.
  explicit Posterior(const M& model)
      : transform_(make_transform(model)), priors_(model.dim()), model_(&model), priors_all_flat_(true) {}

  const M& model() const noexcept { return *model_; }
  std::size_t dim() const { return model_->dim(); }
  const tl_prob::transforms::ParameterTransform& transform() const noexcept { return transform_; }
  const std::vector<Prior>& priors() const noexcept { return priors_; }
  bool priors_all_flat() const noexcept { return priors_all_flat_; }

  // Installs one prior per parameter. A vector of another length is refused, so that no
  // evaluation can read past it.
  Status set_priors(std::vector<Prior> priors) {
    if (priors.size() != dim()) return tl_core::fail(length_error("priors", dim(), priors.size()));
    priors_all_flat_ = true;
    for (const auto& p : priors)
      if (p.kind != PriorKind::Flat) priors_all_flat_ = false;
    priors_ = std::move(priors);
    return {};
  }

  Status validate_theta_len(std::span<const double> theta) const {
    if (theta.size() != dim()) return tl_core::fail(length_error("theta", dim(), theta.size()));
    return tl_core::check_finite({}, "theta", theta);
  }

  // Log posterior in model coordinates; no Jacobian term.
  Result<double> logpdf(std::span<const double> theta) const {
    TL_TRY_VOID(validate_theta_len(theta));
    const double nll = TL_TRY(model_->nll(theta));
    double lp = -nll;
    for (std::size_t i = 0; i < priors_.size(); ++i) {
      const Prior& p = priors_[i];
      if (p.kind != PriorKind::Normal) continue;
      TL_TRY_VOID(check_prior_width(p.width));
      lp = lp + p.log_density(theta[i]);
    }
    return lp;
  }

  Result<std::vector<double>> grad(std::span<const double> theta) const {
    TL_TRY_VOID(validate_theta_len(theta));
    std::vector<double> g(dim(), 0.0);
    TL_TRY_VOID(model_->grad_nll(theta, g));
    for (double& v : g) v = -v;
    TL_TRY_VOID(add_log_prior_gradient(priors_, theta, g));
    return g;
  }

  Result<std::vector<double>> to_constrained(std::span<const double> z) const {
    if (z.size() != dim()) return tl_core::fail(length_error("z", dim(), z.size()));
    TL_TRY_VOID(tl_core::check_finite({}, "z", z));
    return transform_.forward(z);
  }

  // to_constrained into out (resized to the image's length; no allocation once it fits).
  Status to_constrained_into(std::span<const double> z, std::vector<double>& out) const {
    if (z.size() != dim()) return tl_core::fail(length_error("z", dim(), z.size()));
    TL_TRY_VOID(tl_core::check_finite({}, "z", z));
    out.resize(std::min(transform_.size(), z.size()));
    transform_.forward_into(z, out);
    return {};
  }

  Result<std::vector<double>> to_unconstrained(std::span<const double> theta) const {
    TL_TRY_VOID(validate_theta_len(theta));
    std::vector<double> z(std::min(transform_.size(), theta.size()));
    transform_.inverse_into(theta, z);
    return z;
  }

  // The sampler target (allocating form; samplers use Target below).
  Result<std::pair<double, std::vector<double>>> logpdf_grad_unconstrained(std::span<const double> z) const;

 private:
  static tl_prob::transforms::ParameterTransform make_transform(const M& model) {
    const auto bounds = model.parameter_bounds();
    return tl_prob::transforms::ParameterTransform::from_bounds_with_options(bounds, false);
  }

  tl_prob::transforms::ParameterTransform transform_;
  std::vector<Prior> priors_;
  const M* model_;
  bool priors_all_flat_;
};

// Per-thread evaluator of the unconstrained log density and its gradient: owns the model's
// prepared form and the work buffers, so an evaluation allocates nothing. Borrows the
// posterior; one per chain.
template <tl_core::LogDensityModel M>
class Target {
 public:
  explicit Target(const Posterior<M>& posterior)
      : posterior_(&posterior),
        prepared_(tl_core::make_prepared(posterior.model())),
        theta_(posterior.dim(), 0.0),
        grad_theta_(posterior.dim(), 0.0) {}

  const Posterior<M>& posterior() const noexcept { return *posterior_; }
  std::size_t dim() const noexcept { return theta_.size(); }

  // The potential -logpdf_grad(z) with its gradient (the negated log-density gradient) in
  // grad; the same bits as negating logpdf_grad's results, without the two negations where
  // the model's own nll and gradient are the potential (identity transform, flat priors).
  Result<double> potential_grad(std::span<const double> z, std::span<double> grad) {
    const Posterior<M>& post = *posterior_;
    if (!post.transform().is_identity() || !post.priors_all_flat() || z.size() != theta_.size() ||
        grad.size() != theta_.size()) {
      const double lp = TL_TRY(logpdf_grad(z, grad));
      for (double& g : grad) g = -g;
      return -lp;
    }
    for (double v : z) {
      if (!std::isfinite(v)) return refused_potential(grad);
    }
    auto r = tl_core::nll_grad_prepared(post.model(), prepared_, z, grad);
    if (!r) {
      if (r.error().is_non_finite_refusal()) return refused_potential(grad);
      return tl_core::fail(std::move(r).error());
    }
    return *r;
  }

  // Log density at z (Jacobian included) with its gradient written to grad (dim entries).
  // A non-finite z, or a model's non-finite refusal (Error::is_non_finite_refusal), gives -inf and
  // a zero gradient. Other model errors pass unchanged.
  Result<double> logpdf_grad(std::span<const double> z, std::span<double> grad) {
    const Posterior<M>& post = *posterior_;
    const std::size_t n = theta_.size();
    if (z.size() != n) return tl_core::fail(length_error("z", n, z.size()));
    if (grad.size() != n) return tl_core::fail(length_error("gradient", n, grad.size()));
    for (double v : z) {
      if (!std::isfinite(v)) return refused(grad);
    }
    const auto& priors = post.priors();
    if (post.transform().is_identity()) {
      auto r = tl_core::nll_grad_prepared(post.model(), prepared_, z, grad);
      if (!r) {
        if (r.error().is_non_finite_refusal()) return refused(grad);
        return tl_core::fail(std::move(r).error());
      }
      double lp = -*r;
      for (std::size_t i = 0; i < n; ++i) grad[i] = -grad[i];
      if (!post.priors_all_flat()) {
        for (std::size_t i = 0; i < n; ++i) {
          const Prior& p = priors[i];
          if (p.kind != PriorKind::Normal) continue;
          grad[i] = grad[i] + p.grad_log_density(z[i]);
          lp = lp + p.log_density(z[i]);
        }
      }
      return lp;
    }
    const auto& bij = post.transform().bijectors();
    post.transform().forward_into(z, theta_);
    auto r = tl_core::nll_grad_prepared(post.model(), prepared_, std::span<const double>(theta_),
                                        std::span<double>(grad_theta_));
    if (!r) {
      if (r.error().is_non_finite_refusal()) return refused(grad);
      return tl_core::fail(std::move(r).error());
    }
    double lp = -*r;
    for (std::size_t i = 0; i < n; ++i) grad_theta_[i] = -grad_theta_[i];
    for (std::size_t i = 0; i < n; ++i) {
      const Prior& p = priors[i];
      if (p.kind != PriorKind::Normal) continue;
      TL_TRY_VOID(check_prior_width(p.width));
      lp = lp + p.log_density(theta_[i]);
      grad_theta_[i] = grad_theta_[i] + p.grad_log_density(theta_[i]);
    }
    double jac = -0.0;
    const std::size_t nb = std::min(bij.size(), n);
    for (std::size_t i = 0; i < nb; ++i) jac += bij[i].log_abs_det_jacobian(z[i]);
    for (std::size_t i = 0; i < nb; ++i)
      grad[i] = grad_theta_[i] * bij[i].jacobian(z[i]) + bij[i].grad_log_abs_det_jacobian(z[i]);
    for (std::size_t i = nb; i < n; ++i) grad[i] = 0.0;
    return lp + jac;
  }

 private:
  static double refused_potential(std::span<double> grad) {
    for (double& g : grad) g = -0.0;
    return std::numeric_limits<double>::infinity();
  }
  static double refused(std::span<double> grad) {
    for (double& g : grad) g = 0.0;
    return -std::numeric_limits<double>::infinity();
  }

  const Posterior<M>* posterior_;
  tl_core::PreparedOf<M> prepared_;
  std::vector<double> theta_;
  std::vector<double> grad_theta_;
};

template <tl_core::LogDensityModel M>
Result<std::pair<double, std::vector<double>>> Posterior<M>::logpdf_grad_unconstrained(
    std::span<const double> z) const {
  if (z.size() != dim()) return tl_core::fail(length_error("z", dim(), z.size()));
  std::vector<double> g(z.size(), 0.0);
  Target<M> target(*this);
  const double lp = TL_TRY(target.logpdf_grad(z, g));
  return std::pair<double, std::vector<double>>{lp, std::move(g)};
}

}  // namespace tl_inference::posterior
