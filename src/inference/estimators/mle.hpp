// Maximum-likelihood estimation for any LogDensityModel: the minimum-only fit, the full fit
// with finite-difference Hessian, covariance, standard errors and identifiability warnings,
// and the cached objective between the optimizer and the model.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "core/types.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "support/pool.hpp"

namespace tl_inference::mle {

using optimizer::Bound;
using optimizer::OptimizationResult;

// The model's nll as an ObjectiveFunction that remembers the last point: the optimizer asks
// for value and gradient at the same point, and models preferring a fused pass compute both
// on the first request. Points compare exactly, element by element (NaN never matches).
// Built for one minimisation; evaluation is serialised by a lock, so concurrent callers are
// safe but gain nothing.
template <tl_core::LogDensityModel M>
class CachedObjective final : public optimizer::ObjectiveFunction {
 public:
  explicit CachedObjective(const M& model)
      : own_(tl_core::make_prepared(model)),
        prepared_(&*own_),
        model_(model),
        fused_(tl_core::prefers_fused_nll_grad<M>()),
        scratch_(model.dim(), 0.0) {}
  // Evaluates through a prepared form of `model` lent by the caller (fits of one model in a
  // row share it); it must outlive the objective and serve no other thread meanwhile.
  CachedObjective(const M& model, tl_core::PreparedOf<M>& prepared)
      : prepared_(&prepared), model_(model), fused_(tl_core::prefers_fused_nll_grad<M>()), scratch_(model.dim(), 0.0) {}

  CachedObjective(const CachedObjective&) = delete;
  CachedObjective& operator=(const CachedObjective&) = delete;

  // The model's prepared form, for further evaluations once the minimisation is over (from
  // one thread at a time).
  tl_core::PreparedOf<M>& prepared() const { return *prepared_; }

  tl_core::Result<double> eval(std::span<const double> x) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (cache_.nll_valid && same_point(x)) return cache_.nll;
    TL_TRY_VOID(check_length(x));
    if (fused_) {
      TL_TRY_VOID(evaluate_fused(x));
      return cache_.nll;
    }
    auto v = prepared_->nll(x);
    if (!v) return v;
    cache_.x.assign(x.begin(), x.end());
    cache_.nll = *v;
    cache_.nll_valid = true;
    cache_.grad_valid = false;
    return *v;
  }

  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (grad.size() != x.size()) {
      return tl_core::validation_error("gradient buffer length " + std::to_string(grad.size()) +
                                       " != parameter length " + std::to_string(x.size()));
    }
    if (!(cache_.grad_valid && same_point(x))) {
      TL_TRY_VOID(check_length(x));
      if (fused_) {
        TL_TRY_VOID(evaluate_fused(x));
      } else {
        TL_TRY_VOID(model_.grad_nll(x, std::span<double>(scratch_)));
        cache_.x.assign(x.begin(), x.end());
        cache_.grad.swap(scratch_);
        scratch_.resize(cache_.grad.size());
        cache_.grad_valid = true;
        cache_.nll_valid = false;
      }
    }
    std::copy(cache_.grad.begin(), cache_.grad.end(), grad.begin());
    return {};
  }

 private:
  struct Cache {
    std::vector<double> x;
    std::vector<double> grad;
    double nll = 0.0;
    bool nll_valid = false;
    bool grad_valid = false;
  };

  bool same_point(std::span<const double> x) const {
    return x.size() == cache_.x.size() && std::equal(x.begin(), x.end(), cache_.x.begin());
  }

  // The model writes a gradient of exactly dim() components, so the point must match.
  tl_core::Status check_length(std::span<const double> x) const {
    if (x.size() != model_.dim()) {
      return tl_core::validation_error("parameter length " + std::to_string(x.size()) + " != model.dim() " +
                                       std::to_string(model_.dim()));
    }
    return {};
  }

  // Fills the cache from one fused pass; on error the cache is left unchanged.
  tl_core::Status evaluate_fused(std::span<const double> x) const {
    auto v = tl_core::nll_grad_prepared(model_, *prepared_, x, std::span<double>(scratch_));
    if (!v) return tl_core::fail(std::move(v).error());
    cache_.x.assign(x.begin(), x.end());
    cache_.grad.swap(scratch_);
    scratch_.resize(cache_.grad.size());
    cache_.nll = *v;
    cache_.nll_valid = true;
    cache_.grad_valid = true;
    return {};
  }

  std::optional<tl_core::PreparedOf<M>> own_;
  tl_core::PreparedOf<M>* prepared_;
  const M& model_;
  bool fused_;
  mutable std::mutex mu_;
  mutable Cache cache_;
  mutable std::vector<double> scratch_;  // gradient being computed, swapped in on success
};

// The five diagnostics of a finished minimisation.
struct FitDiagnostics {
  std::string termination_reason;
  double final_grad_norm = 0.0;  // NaN when there is no final gradient
  double initial_nll = 0.0;
  std::uint64_t n_active_bounds = 0;
  double edm = 0.0;
};

FitDiagnostics diagnostics_from_opt(const OptimizationResult& opt, std::span<const Bound> bounds);

// σ_i = 1/√max(|H_ii|, 1e-12); a NaN diagonal entry gives 1e6.
std::vector<double> diagonal_uncertainties(const Eigen::MatrixXd& h);

// Singular or ill-conditioned Hessian, non-finite standard errors, flat directions.
std::vector<std::string> identifiability_warnings(const Eigen::MatrixXd& h, std::span<const std::string> names,
                                                  std::span<const double> uncertainties);

struct CovarianceEstimate {
  std::vector<double> uncertainties;
  std::optional<std::vector<double>> covariance;  // n·n, column by column
  std::vector<std::string> warnings;
};

// Standard errors, covariance and identifiability warnings from the Hessian at a minimum.
// Logs "Hessian inversion failed, using diagonal approximation" or "Invalid covariance
// diagonal; omitting covariance matrix" (target "tl_inference::mle") when it falls back.
// Given the parameters' scales (one per row of h), the warnings judge the curvature in their
// own units, S·H·S: a coefficient of a column in large or small units is neither
// ill-conditioned nor flat for that alone.
CovarianceEstimate covariance_from_hessian(const Eigen::MatrixXd& h, std::span<const std::string> names,
                                           std::span<const double> scales = {});

// The same standard errors and covariance (with the same fallbacks and log lines), without
// identifiability warnings.
CovarianceEstimate covariance_without_warnings(const Eigen::MatrixXd& h);

namespace detail {

// Step of the central differences, ε^(1/3)·max(|x|, s) with s the parameter's width (its
// scale, 1 for a model that gives none): it balances their truncation error (of order h²)
// against rounding (of order ε/h) in the parameter's own units, so that a coefficient of a
// column measured in other units is differenced over the same change of the model. A NaN x
// gives ε^(1/3)·s.
inline constexpr double kCbrtEpsilon = 6.055454452393339e-06;  // (2^-52)^(1/3)

inline double hessian_step(double x, double scale = 1.0) {
  const double a = std::abs(x);
  return (a > scale ? a : scale) * kCbrtEpsilon;
}

inline Eigen::MatrixXd symmetrised(Eigen::MatrixXd h) {
  for (Eigen::Index i = 0; i < h.rows(); ++i) {
    for (Eigen::Index j = i; j < h.cols(); ++j) {
      const double v = (h(i, j) + h(j, i)) * 0.5;
      h(i, j) = v;
      h(j, i) = v;
    }
  }
  return h;
}

// How one column is differenced: centrally, or, when the central pair would leave the
// parameter's bounds (a parameter at its bound, a scale at its floor), by the one-sided
// second-order formula on the side inside them, where the model is defined.
struct HessianColumn {
  enum class Kind : std::uint8_t { Central, Forward, Backward };
  std::size_t index = 0;  // parameter differenced
  double step = 0.0;
  Kind kind = Kind::Central;

  static HessianColumn plan(std::size_t index, double x, std::pair<double, double> bound, double scale = 1.0);
  // Offset of gradient evaluation `which` (0 or 1) of the column.
  double offset(int which) const;
  // The derivative from the gradient components a, b at the two offsets and g0 at the point.
  double derivative(double a, double b, double g0) const;
};

// A gradient of the model: writes it at a point into out (length dim), or fails.
struct GradientCallback {
  tl_core::Status (*fn)(const void* context, std::span<const double> at, std::span<double> out);
  const void* context;
  tl_core::Status operator()(std::span<const double> at, std::span<double> out) const { return fn(context, at, out); }
};

// The same gradient for tasks on the pool at once: reserve(context, k) makes k scratch slots
// ready, and fn evaluates on slot s alone (one task per slot at a time), reading the model's
// prepared form shared between them.
struct SlottedGradient {
  tl_core::Status (*reserve)(void* context, std::size_t slots);
  tl_core::Status (*fn)(void* context, std::size_t slot, std::span<const double> at, std::span<double> out);
  void* context;
};

// The differences of hessian_block for a model of dimension n with the given bounds and
// parameter scales (empty: 1 for each); the evaluations may run on the pool when `parallel`
// and one gradient is slow, or, given `slotted`, when all of them together are.
tl_core::Result<Eigen::MatrixXd> difference_hessian(std::span<const double> x, std::span<const std::size_t> idx,
                                                    const tl_core::Bounds& bounds, std::span<const double> scales,
                                                    std::size_t n, GradientCallback gradient, bool parallel,
                                                    const SlottedGradient* slotted = nullptr);

// A prepared form whose value and gradient can also be computed on scratch lent by the caller,
// with the form itself const: tasks share it, each with its own scratch.
template <class P>
concept SharesPreparedForm = requires(const P& p, std::span<const double> x, std::span<double> g) {
  p.grad_scratch();
  {
    p.nll_grad_reuse(x, g, std::declval<std::add_lvalue_reference_t<decltype(p.grad_scratch())>>())
  } -> std::same_as<tl_core::Result<double>>;
};

// Central differences of the analytic gradient over the parameters in `idx`: column c holds
// the derivatives of gradient components idx[·] with respect to parameter idx[c]; the result
// is symmetrised. 2·|idx| gradient evaluations, one more when a column is one-sided.
// `scales` are the model's parameter scales (tl_core::parameter_scales), which set the steps.
template <tl_core::LogDensityModel M>
tl_core::Result<Eigen::MatrixXd> hessian_block(const M& model, std::span<const double> x,
                                               std::span<const std::size_t> idx, tl_core::PreparedOf<M>& prepared,
                                               std::span<const double> scales) {
  const std::size_t n = model.dim();
  if (x.size() != n) {
    return tl_core::validation_error("compute_hessian: point length " + std::to_string(x.size()) + " != model.dim() " +
                                     std::to_string(n));
  }
  // Models that prefer the fused pass and build a prepared form get their gradients from the
  // one prepared form instead of preparing themselves again inside every grad_nll call (and so
  // on this thread only); the others skip the value, which the differences do not use.
  constexpr bool kPrepared = tl_core::prefers_fused_nll_grad<M>() && tl_core::has_own_prepared<M>();
  struct Context {
    const M* model;
    tl_core::PreparedOf<M>* prepared;
  } context{&model, &prepared};
  const GradientCallback gradient{
      [](const void* c, std::span<const double> at, std::span<double> out) -> tl_core::Status {
        const auto& ctx = *static_cast<const Context*>(c);
        if constexpr (kPrepared) {
          auto v = tl_core::nll_grad_prepared(*ctx.model, *ctx.prepared, at, out);
          if (!v) return tl_core::fail(std::move(v).error());
          return {};
        } else {
          return ctx.model->grad_nll(at, out);
        }
      },
      &context};
  if constexpr (kPrepared && SharesPreparedForm<tl_core::PreparedOf<M>>) {
    // Each task of the pool evaluates on scratch of its own, made by the task itself on its
    // first evaluation (so that the tasks make theirs at once).
    using Scratch = decltype(std::declval<const tl_core::PreparedOf<M>&>().grad_scratch());
    struct Slots {
      const tl_core::PreparedOf<M>* prepared;
      std::vector<std::optional<Scratch>> scratch;
    } slots{&prepared, {}};
    const SlottedGradient slotted{
        [](void* c, std::size_t count) -> tl_core::Status {
          static_cast<Slots*>(c)->scratch.resize(count);
          return {};
        },
        [](void* c, std::size_t slot, std::span<const double> at, std::span<double> out) -> tl_core::Status {
          auto& s = *static_cast<Slots*>(c);
          std::optional<Scratch>& scratch = s.scratch[slot];
          if (!scratch) scratch.emplace(s.prepared->grad_scratch());
          auto v = s.prepared->nll_grad_reuse(at, out, *scratch);
          if (!v) return tl_core::fail(std::move(v).error());
          return {};
        },
        &slots};
    return difference_hessian(x, idx, model.parameter_bounds(), scales, n, gradient, false, &slotted);
  } else {
    return difference_hessian(x, idx, model.parameter_bounds(), scales, n, gradient, !kPrepared);
  }
}

template <tl_core::LogDensityModel M>
tl_core::Result<Eigen::MatrixXd> hessian_block(const M& model, std::span<const double> x,
                                               std::span<const std::size_t> idx) {
  auto prepared = tl_core::make_prepared(model);
  return hessian_block(model, x, idx, prepared, tl_core::parameter_scales(model));
}

// Places the estimate of the free parameters into the full parameter vector.
CovarianceEstimate expand_free(CovarianceEstimate&& free_est, std::span<const std::size_t> free, std::size_t n);

tl_core::FitResult assemble_fit(OptimizationResult&& opt, FitDiagnostics&& diag, CovarianceEstimate&& est);

}  // namespace detail

// Estimator configuration; immutable, reusable and safe to share between threads.
struct MaximumLikelihoodEstimator {
  std::uint64_t max_iter = 1000;
  double tol = 1e-6;
  std::uint64_t m = 0;
  bool smooth_bounds = false;

  optimizer::LbfgsbOptimizer optimizer() const { return {max_iter, tol, m, smooth_bounds, 0}; }

  template <tl_core::LogDensityModel M>
  tl_core::Result<OptimizationResult> fit_minimum_from(const M& model, std::span<const double> init) const {
    TL_TRY_VOID(check_init(model, init));
    return fit_minimum_within(model, init, model.parameter_bounds());
  }

  // fit_minimum_from within the given bounds (one pair per parameter) in place of the
  // model's: a parameter held at a value needs no copy of the model.
  template <tl_core::LogDensityModel M>
  tl_core::Result<OptimizationResult> fit_minimum_within(const M& model, std::span<const double> init,
                                                         std::span<const Bound> bounds) const {
    auto prepared = tl_core::make_prepared(model);
    return fit_minimum_within(model, init, bounds, prepared);
  }

  // The same on a prepared form of `model` made by the caller (tl_core::make_prepared), for
  // several fits of one model in a row.
  template <tl_core::LogDensityModel M>
  tl_core::Result<OptimizationResult> fit_minimum_within(const M& model, std::span<const double> init,
                                                         std::span<const Bound> bounds,
                                                         tl_core::PreparedOf<M>& prepared) const {
    TL_TRY_VOID(check_init(model, init));
    if (bounds.size() != model.dim()) {
      return tl_core::validation_error("fit_minimum_within: bounds length " + std::to_string(bounds.size()) +
                                       " != model.dim() " + std::to_string(model.dim()));
    }
    const CachedObjective<M> objective(model, prepared);
    return optimizer().minimize(objective, init, bounds, tl_core::parameter_scales(model));
  }

  template <tl_core::LogDensityModel M>
  tl_core::Result<OptimizationResult> fit_minimum(const M& model) const {
    const std::vector<double> init = model.parameter_init();
    return fit_minimum_from(model, init);
  }

  // The minimisation of fit_minimum_from, then the Hessian from the same prepared form.
  template <tl_core::LogDensityModel M>
  tl_core::Result<tl_core::FitResult> fit_from(const M& model, std::span<const double> init) const {
    TL_TRY_VOID(check_init(model, init));
    const tl_core::Bounds bounds = model.parameter_bounds();
    const CachedObjective<M> objective(model);
    const std::vector<double> scales = tl_core::parameter_scales(model);
    return complete_fit(model, optimizer().minimize(objective, init, bounds, scales), bounds, scales,
                        objective.prepared());
  }

  // The same on a prepared form of `model` made by the caller (tl_core::make_prepared), for
  // fits of one model in a row whose data are replaced in place and re-read by the form.
  template <tl_core::LogDensityModel M>
  tl_core::Result<tl_core::FitResult> fit_from(const M& model, std::span<const double> init,
                                               tl_core::PreparedOf<M>& prepared) const {
    TL_TRY_VOID(check_init(model, init));
    const tl_core::Bounds bounds = model.parameter_bounds();
    const CachedObjective<M> objective(model, prepared);
    const std::vector<double> scales = tl_core::parameter_scales(model);
    return complete_fit(model, optimizer().minimize(objective, init, bounds, scales), bounds, scales, prepared);
  }

  template <tl_core::LogDensityModel M>
  tl_core::Result<tl_core::FitResult> fit(const M& model) const {
    const std::vector<double> init = model.parameter_init();
    return fit_from(model, init);
  }

  // Hessian of nll at x by central differences of grad_nll (2n gradient evaluations).
  template <tl_core::LogDensityModel M>
  tl_core::Result<Eigen::MatrixXd> compute_hessian(const M& model, std::span<const double> x) const {
    std::vector<std::size_t> all(model.dim());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return detail::hessian_block(model, x, all);
  }

  // Ridge-regularised Cholesky inverse with an LU fallback; absent when nothing valid exists.
  static std::optional<Eigen::MatrixXd> invert_hessian(const Eigen::MatrixXd& h);

 private:
  template <tl_core::LogDensityModel M>
  static tl_core::Status check_init(const M& model, std::span<const double> init) {
    if (init.size() == model.dim()) return {};
    return tl_core::validation_error("fit_minimum_from: initial_params length " + std::to_string(init.size()) +
                                     " != model.dim() " + std::to_string(model.dim()));
  }

  template <tl_core::LogDensityModel M>
  tl_core::Result<tl_core::FitResult> complete_fit(const M& model, tl_core::Result<OptimizationResult> minimum,
                                                   const tl_core::Bounds& bounds, std::span<const double> scales,
                                                   tl_core::PreparedOf<M>& prepared) const {
    if (!minimum) return tl_core::fail(std::move(minimum).error());
    OptimizationResult opt = std::move(*minimum);
    FitDiagnostics diag = diagnostics_from_opt(opt, bounds);
    // Fixed parameters (equal bounds) take no part in the curvature: only free columns are
    // differenced and inverted; they get uncertainty 0 and zero covariance rows and columns.
    const std::vector<std::string> names = model.parameter_names();
    std::vector<std::size_t> free;
    std::vector<std::string> free_names;
    for (std::size_t i = 0; i < opt.x.size(); ++i) {
      if (i < bounds.size() && bounds[i].second - bounds[i].first == 0.0) continue;
      free.push_back(i);
      if (i < names.size()) free_names.push_back(names[i]);
    }
    const Eigen::MatrixXd h_free = TL_TRY(detail::hessian_block(model, opt.x, free, prepared, scales));
    std::vector<double> free_scales;
    if (scales.size() == opt.x.size()) {
      for (std::size_t i : free) free_scales.push_back(scales[i]);
    }
    CovarianceEstimate est =
        free.size() == opt.x.size()
            ? covariance_from_hessian(h_free, names, free_scales)
            : detail::expand_free(covariance_from_hessian(h_free, free_names, free_scales), free, opt.x.size());
    std::vector<std::string> diverging = tl_core::divergence_warnings(model, std::span<const double>(opt.x));
    if (!diverging.empty()) {
      opt.converged = false;
      est.warnings.insert(est.warnings.begin(), std::make_move_iterator(diverging.begin()),
                          std::make_move_iterator(diverging.end()));
    }
    return detail::assemble_fit(std::move(opt), std::move(diag), std::move(est));
  }
};

}  // namespace tl_inference::mle
