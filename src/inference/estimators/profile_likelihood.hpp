// Profile-likelihood interval of one parameter of any model by bisection of the profiled NLL
// against a chi-square threshold.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/estimators/mle.hpp"
#include "support/json_read.hpp"

namespace tl_inference::profile_likelihood {

// A model with one parameter held at a fixed value: its parameter vector is the model's
// without entry fixed_index. Refers to the model, which must outlive it.
template <tl_core::LogDensityModel M>
class FixedParamWrapper {
 public:
  FixedParamWrapper(const M& model, std::size_t fixed_index, double fixed_value)
      : model_(&model), fixed_index_(fixed_index), fixed_value_(fixed_value) {}

  static constexpr bool prefers_fused_nll_grad = true;

  std::size_t dim() const { return model_->dim() - 1; }
  std::vector<std::string> parameter_names() const { return drop(model_->parameter_names()); }
  tl_core::Bounds parameter_bounds() const { return drop(model_->parameter_bounds()); }
  std::vector<double> parameter_init() const { return drop(model_->parameter_init()); }

  // The full parameter vector: fixed_value inserted at fixed_index.
  void expand(std::span<const double> x, std::span<double> full) const {
    for (std::size_t i = 0, j = 0; i < full.size(); ++i) full[i] = i == fixed_index_ ? fixed_value_ : x[j++];
  }

  tl_core::Result<double> nll(std::span<const double> x) const {
    TL_TRY_VOID(check(x));
    std::vector<double> full(model_->dim());
    expand(x, full);
    return model_->nll(full);
  }

  tl_core::Status grad_nll(std::span<const double> x, std::span<double> grad) const {
    TL_TRY_VOID(check(x));
    std::vector<double> full(model_->dim());
    std::vector<double> full_grad(model_->dim());
    expand(x, full);
    TL_TRY_VOID(model_->grad_nll(full, full_grad));
    shrink(full_grad, grad);
    return {};
  }

  // Prepared form with its own full-length buffers: evaluations through it allocate nothing.
  struct Prepared {
    const FixedParamWrapper* wrapper;
    tl_core::PreparedOf<M> inner;
    std::vector<double> full;
    std::vector<double> full_grad;

    tl_core::Result<double> nll(std::span<const double> x) {
      TL_TRY_VOID(wrapper->check(x));
      wrapper->expand(x, full);
      return inner.nll(std::span<const double>(full));
    }
  };

  Prepared prepared() const {
    return Prepared{this, tl_core::make_prepared(*model_), std::vector<double>(model_->dim()),
                    std::vector<double>(model_->dim())};
  }

  tl_core::Result<double> nll_grad_prepared(Prepared& p, std::span<const double> x, std::span<double> grad) const {
    TL_TRY_VOID(check(x));
    expand(x, p.full);
    auto v =
        tl_core::nll_grad_prepared(*model_, p.inner, std::span<const double>(p.full), std::span<double>(p.full_grad));
    if (!v) return v;
    shrink(p.full_grad, grad);
    return v;
  }

  std::size_t fixed_index() const { return fixed_index_; }
  double fixed_value() const { return fixed_value_; }

 private:
  template <class T>
  std::vector<T> drop(std::vector<T> v) const {
    if (fixed_index_ < v.size()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(fixed_index_));
    return v;
  }

  void shrink(std::span<const double> full_grad, std::span<double> grad) const {
    for (std::size_t i = 0, j = 0; i < full_grad.size(); ++i) {
      if (i != fixed_index_) grad[j++] = full_grad[i];
    }
  }

  tl_core::Status check(std::span<const double> x) const {
    if (x.size() + 1 != model_->dim()) {
      return tl_core::validation_error("Parameter length mismatch: expected " + std::to_string(dim()) + ", got " +
                                       std::to_string(x.size()));
    }
    return {};
  }

  const M* model_;
  std::size_t fixed_index_;
  double fixed_value_;
};

struct ProfileCi {
  std::size_t param_idx = 0;
  double mle = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  std::uint64_t n_evals = 0;
};

constexpr auto json_record(tl_support::json_read::tag<ProfileCi>) {
  namespace jr = tl_support::json_read;
  return jr::record("ProfileCi", jr::field("param_idx", &ProfileCi::param_idx), jr::field("mle", &ProfileCi::mle),
                    jr::field("ci_lower", &ProfileCi::ci_lower), jr::field("ci_upper", &ProfileCi::ci_upper),
                    jr::field("n_evals", &ProfileCi::n_evals));
}

// Profile-likelihood interval of parameter param_idx within [lo, hi]: a value v lies
// outside when 2 (P(v) − nll_hat) > chi2_level, P the NLL minimised over the other
// parameters. Each side bisects (at most 100 evaluations, down to a bracket width tol)
// between the free-fit value and the end of the range, unless the end itself is inside.
template <tl_core::LogDensityModel M>
tl_core::Result<ProfileCi> profile_ci(const M& model, const mle::MaximumLikelihoodEstimator& mle,
                                      std::span<const double> theta_hat, std::size_t param_idx, double nll_hat,
                                      double lo, double hi, double chi2_level, double tol) {
  const std::size_t dim = model.dim();
  if (param_idx >= dim) {
    return tl_core::validation_error("param_idx " + std::to_string(param_idx) +
                                     " out of range (dim=" + std::to_string(dim) + ")");
  }
  if (theta_hat.size() != dim) {
    return tl_core::validation_error("theta_hat length " + std::to_string(theta_hat.size()) + " != model.dim() " +
                                     std::to_string(dim));
  }
  ProfileCi out;
  out.param_idx = param_idx;
  out.mle = theta_hat[param_idx];
  std::vector<double> x0;
  x0.reserve(dim - 1);
  for (std::size_t i = 0; i < dim; ++i) {
    if (i != param_idx) x0.push_back(theta_hat[i]);
  }

  // Profiled NLL at v from start; the fitted reduced parameters replace `start`.
  auto profile = [&](double v, std::vector<double>& start) -> tl_core::Result<double> {
    const FixedParamWrapper<M> fixed(model, param_idx, v);
    auto fit = TL_TRY(mle.fit_minimum_from(fixed, start));
    out.n_evals += fit.n_fev;
    start = std::move(fit.x);
    return fit.fval;
  };
  auto outside = [&](double p) { return 2.0 * (p - nll_hat) > chi2_level; };

  // One side: `end` is the range end, `inner` the free-fit value.
  auto side = [&](double end, bool lower) -> tl_core::Result<double> {
    std::vector<double> start = x0;
    if (!outside(TL_TRY(profile(end, start)))) return end;
    double a = lower ? end : out.mle;  // a: inside end for the upper side, outside for the lower
    double b = lower ? out.mle : end;
    std::vector<double> warm = x0;
    for (int evals = 0; std::abs(b - a) >= tol && evals < 100; ++evals) {
      const double m = 0.5 * (a + b);
      const bool out_m = outside(TL_TRY(profile(m, warm)));
      if (lower == out_m) {
        a = m;
      } else {
        b = m;
      }
    }
    return 0.5 * (a + b);
  };

  out.ci_lower = TL_TRY(side(lo, true));
  out.ci_upper = TL_TRY(side(hi, false));
  return out;
}

}  // namespace tl_inference::profile_likelihood
