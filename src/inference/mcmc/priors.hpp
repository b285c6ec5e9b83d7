// A model with independent per-parameter priors added to its negative log-likelihood, itself
// a LogDensityModel, so that every generic algorithm (fits, samplers) runs on it unchanged.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/mcmc/posterior.hpp"

namespace tl_inference::priors {

using posterior::Prior;
using posterior::PriorKind;
using tl_core::Result;
using tl_core::Status;

// Owns the model and one prior per parameter: each prior's log density is subtracted from nll
// and its gradient from the model's gradient (Prior::log_density); Flat adds nothing.
// Names, bounds, initial values and the parameter count are the model's.
template <tl_core::LogDensityModel M>
class WithPriors {
 public:
  static constexpr bool prefers_fused_nll_grad = tl_core::prefers_fused_nll_grad<M>();

  WithPriors(M model, std::vector<Prior> priors) : model_(std::move(model)), priors_(std::move(priors)) {}

  const M& model() const noexcept { return model_; }
  const std::vector<Prior>& priors() const noexcept { return priors_; }

  std::size_t dim() const { return model_.dim(); }
  std::vector<std::string> parameter_names() const { return model_.parameter_names(); }
  tl_core::Bounds parameter_bounds() const { return model_.parameter_bounds(); }
  std::vector<double> parameter_init() const { return model_.parameter_init(); }

  // Checks, in this order: the prior count against the parameter count, the model's own
  // evaluation, then every Normal width as it is reached.
  Result<double> nll(std::span<const double> x) const {
    TL_TRY_VOID(check_count(x));
    const double v = TL_TRY(model_.nll(x));
    return add_value_terms(v, x);
  }

  Status grad_nll(std::span<const double> x, std::span<double> grad) const {
    TL_TRY_VOID(check_count(x));
    TL_TRY_VOID(model_.grad_nll(x, grad));
    for (std::size_t i = 0; i < priors_.size() && i < grad.size(); ++i) {
      const Prior& p = priors_[i];
      if (p.kind != PriorKind::Normal) continue;
      TL_TRY_VOID(posterior::check_prior_width(p.width));
      grad[i] -= p.grad_log_density(x[i]);
    }
    return {};
  }

  // The model's prepared form under the priors.
  struct Prepared {
    const WithPriors* self;
    tl_core::PreparedOf<M> inner;
    Result<double> nll(std::span<const double> x) {
      TL_TRY_VOID(self->check_count(x));
      const double v = TL_TRY(inner.nll(x));
      return self->add_value_terms(v, x);
    }
  };
  Prepared prepared() const { return Prepared{this, tl_core::make_prepared(model_)}; }

  // The model's combined evaluation once, then value and gradient terms in one pass. Relies
  // on a prior list of the right length with valid widths (as a Posterior builds it).
  Result<double> nll_grad_prepared(Prepared& p, std::span<const double> x, std::span<double> grad) const {
    double v = TL_TRY(tl_core::nll_grad_prepared(model_, p.inner, x, grad));
    const std::size_t n = std::min({priors_.size(), x.size(), grad.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const Prior& pr = priors_[i];
      if (pr.kind != PriorKind::Normal) continue;
      v -= pr.log_density(x[i]);
      grad[i] -= pr.grad_log_density(x[i]);
    }
    return v;
  }

 private:
  Status check_count(std::span<const double> x) const {
    if (priors_.size() != x.size()) {
      return tl_core::validation_error("priors length must match params length: " + std::to_string(priors_.size()) +
                                       " != " + std::to_string(x.size()));
    }
    return {};
  }

  Result<double> add_value_terms(double v, std::span<const double> x) const {
    for (std::size_t i = 0; i < priors_.size(); ++i) {
      const Prior& p = priors_[i];
      if (p.kind != PriorKind::Normal) continue;
      TL_TRY_VOID(posterior::check_prior_width(p.width));
      v -= p.log_density(x[i]);
    }
    return v;
  }

  M model_;
  std::vector<Prior> priors_;
};

}  // namespace tl_inference::priors
