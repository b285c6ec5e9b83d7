/*
 * Minimises a HistFactory negative log-likelihood over its parameters and builds on that minimum
 * either a covariance or a profiled test statistic. The public fits differ in where the start
 * point, bounds and PreparedModel come from; they all end in minimize, which wraps the prepared
 * model and the caller's FitScratch in an HFObjective for the estimator's optimizer. The full fit
 * then differences gradients around the minimum, while the profiled statistics run a free and a
 * fixed-POI fit on one scratch and differentiate at both minima. A scratch serves one fit at a
 * time, and errors travel up through TL_TRY.
 */
#include "inference/histfactory/histfactory_fit.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "support/log.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"

namespace tl_inference::histfactory_fit {

namespace {

// The objective of one HistFactory fit: value and gradient from one fused pass on the lent
// scratch, the gradient kept for the request that follows at the same point. Evaluations
// are serialised (the scratch serves one at a time).
class HFObjective final : public optimizer::ObjectiveFunction {
 public:
  HFObjective(const PreparedModel& prepared, FitScratch& scratch) : prepared_(prepared), s_(scratch) {
    // The lent scratch may still hold the last point of a fit to other data. Two toys started from
    // the same parameters would otherwise match on x alone, and the second would get the first
    // one's value and gradient.
    s_.valid = false;
  }

  tl_core::Result<double> eval(std::span<const double> x) const override {
    // at() writes to the scratch although the method is const, so the lock has to cover both the
    // evaluation and the read of its result. Released in between, it would let another thread move
    // the cache to a different point.
    std::lock_guard<std::mutex> lock(mu_);
    TL_TRY_VOID(at(x));
    return s_.value;
  }

  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override {
    std::lock_guard<std::mutex> lock(mu_);
    TL_TRY_VOID(at(x));
    // Writes as many values as x has, so grad must be at least that long.
    std::copy(s_.grad.begin(), s_.grad.end(), grad.begin());
    return {};
  }

 private:
  tl_core::Status at(std::span<const double> x) const {
    // A hit needs exact equality, with no tolerance: after eval at (1.0, 0.5) a gradient at (1.0,
    // 0.5) is just copied, while (1.0, 0.5000001) runs a new pass. A NaN coordinate equals nothing
    // and so never hits.
    if (s_.valid && x.size() == s_.x.size() && std::equal(x.begin(), x.end(), s_.x.begin())) return {};
    // Cleared before the pass because a failure returns from the middle of this method, when grad
    // may be partly overwritten while x still names the previous point. The flag is set again only
    // once value, gradient and point belong together.
    s_.valid = false;
    s_.grad.resize(x.size());
    s_.value = TL_TRY(prepared_.nll_grad_reuse(x, s_.grad, s_.pass));
    s_.x.assign(x.begin(), x.end());
    s_.valid = true;
    return {};
  }

  // Both references are borrowed, so the prepared model and the scratch must outlive the
  // objective; minimize keeps it as a local for that reason to hold.
  const PreparedModel& prepared_;
  FitScratch& s_;
  mutable std::mutex mu_;
};

tl_core::Result<OptimizationResult> minimize(const MaximumLikelihoodEstimator& mle, const PreparedModel& prepared,
                                             std::span<const double> init, std::span<const Bound> bounds,
                                             FitScratch& scratch) {
  const HFObjective objective(prepared, scratch);
  return mle.optimizer().minimize(objective, init, bounds, prepared.parameter_scales());
}

tl_core::Result<OptimizationResult> minimize(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                                             std::span<const double> init, std::span<const Bound> bounds,
                                             FitScratch& scratch) {
  // Good for this one fit: the local lives until the minimisation has returned, which the
  // reference inside the objective needs.
  const PreparedModel prepared = model.prepared();
  return minimize(mle, prepared, init, bounds, scratch);
}

std::string length_message(const char* op, const char* what, std::size_t got, std::size_t dim) {
  return std::string(op) + ": " + what + " length " + std::to_string(got) + " != model.dim() " + std::to_string(dim);
}

}  // namespace

FitScratch FitScratch::for_model(const HistFactoryModel& model) {
  FitScratch s{tl_translate::pyhf::model::GradScratch::for_model(model), {}, {}, 0.0, false};
  // Only capacity is set aside. x and grad stay empty and valid is false, so the first request
  // runs a pass, and its resize and assign need no allocation for a model of this dimension.
  s.x.reserve(model.dim());
  s.grad.reserve(model.dim());
  return s;
}

tl_core::Result<std::size_t> poi_of(const HistFactoryModel& model) {
  if (!model.poi_index) return tl_core::validation_error("No POI defined");
  const std::size_t poi = *model.poi_index;
  // An index equal to dim() is already outside: with three parameters 2 passes and 3 is an error.
  // profiled_loss indexes fitted points with the result without testing it again.
  if (poi >= model.dim()) {
    return tl_core::validation_error("POI index out of bounds: poi=" + std::to_string(poi) +
                                     " bounds_len=" + std::to_string(model.dim()));
  }
  return poi;
}

tl_core::Bounds bounds_with_fixed(const HistFactoryModel& model, std::size_t index, double value) {
  return bounds_with_fixed(model.parameter_bounds(), index, value);
}

tl_core::Bounds bounds_with_fixed(tl_core::Bounds bounds, std::size_t index, double value) {
  // Works on its own copy, so the caller's bounds stay as they were. Index 1 and value 0 turn {(0,
  // 10), (-5, 5)} into {(0, 10), (0, 0)}; an index past the end returns the bounds unchanged,
  // without an error.
  if (index < bounds.size()) bounds[index] = {value, value};
  return bounds;
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_prepared(const MaximumLikelihoodEstimator& mle,
                                                                     const PreparedModel& prepared,
                                                                     std::span<const double> init,
                                                                     std::span<const Bound> bounds,
                                                                     FitScratch& scratch) {
  constexpr const char* kOp = "fit_minimum_histfactory_from_with_bounds_reuse";
  const std::size_t dim = prepared.model().dim();
  // The start point is tested first, so when both lengths are wrong the message is about
  // initial_params.
  if (init.size() != dim) return tl_core::validation_error(length_message(kOp, "initial_params", init.size(), dim));
  if (bounds.size() != dim) return tl_core::validation_error(length_message(kOp, "bounds", bounds.size(), dim));
  return minimize(mle, prepared, init, bounds, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_bounds_with_tape(
    const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model, std::span<const double> init,
    std::span<const Bound> bounds, FitScratch& scratch) {
  const PreparedModel prepared = model.prepared();
  return fit_minimum_histfactory_prepared(mle, prepared, init, bounds, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_bounds_reuse(
    const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model, std::span<const double> init,
    std::span<const Bound> bounds, FitScratch& scratch) {
  return fit_minimum_histfactory_from_with_bounds_with_tape(mle, model, init, bounds, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_with_tape_reuse(const MaximumLikelihoodEstimator& mle,
                                                                            const HistFactoryModel& model,
                                                                            FitScratch& scratch) {
  const std::vector<double> init = model.parameter_init();
  const tl_core::Bounds bounds = model.parameter_bounds();
  return fit_minimum_histfactory_from_with_bounds_with_tape(mle, model, init, bounds, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_tape(const MaximumLikelihoodEstimator& mle,
                                                                           const HistFactoryModel& model,
                                                                           std::span<const double> init,
                                                                           FitScratch& scratch) {
  // Tested here so that the message carries this function's name. The bounds come from the model
  // itself and go to minimize without a length check.
  if (init.size() != model.dim()) {
    return tl_core::validation_error(
        length_message("fit_minimum_histfactory_from_with_tape", "initial_params", init.size(), model.dim()));
  }
  const tl_core::Bounds bounds = model.parameter_bounds();
  return minimize(mle, model, init, bounds, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_with_tape(const MaximumLikelihoodEstimator& mle,
                                                                      const HistFactoryModel& model,
                                                                      FitScratch& scratch) {
  const std::vector<double> init = model.parameter_init();
  const tl_core::Bounds bounds = model.parameter_bounds();
  return minimize(mle, model, init, bounds, scratch);
}

namespace {

// Hessian columns by central differences of the gradient (one-sided where a bound leaves no
// room, as in mle::detail::hessian_block): column c is the change of the free gradient
// components for a step in free parameter c. Larger models difference their columns on the
// pool (each unit with its own scratch); every column is computed the same way either way.
tl_core::Result<Eigen::MatrixXd> hessian_columns(const HistFactoryModel& model, const PreparedModel& prepared,
                                                 std::span<const double> x, std::span<const Bound> bounds,
                                                 std::span<const std::size_t> free, FitScratch& scratch) {
  using mle::detail::HessianColumn;
  constexpr std::size_t kParallelFrom = 32;
  const std::size_t k = free.size();
  const std::size_t n = x.size();
  Eigen::MatrixXd h(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
  std::vector<HessianColumn> plan(k);
  bool one_sided = false;
  const std::vector<double>& scales = prepared.parameter_scales();
  for (std::size_t c = 0; c < k; ++c) {
    const std::size_t i = free[c];
    // A parameter without a bounds entry counts as unbounded, one without a scale gets 1. The plan
    // fixes both step offsets and the difference formula before any gradient is taken.
    plan[c] = HessianColumn::plan(i, x[i], i < bounds.size() ? bounds[i] : Bound{-INFINITY, INFINITY},
                                  i < scales.size() ? scales[i] : 1.0);
    one_sided = one_sided || plan[c].kind != HessianColumn::Kind::Central;
  }
  std::vector<double> g0;
  // The gradient at x itself enters only the one-sided formulas. When every column is central this
  // pass is saved, g0 stays empty and derivative receives 0.0 in its place.
  if (one_sided) {
    g0.assign(n, 0.0);
    TL_TRY_VOID(prepared.nll_grad_reuse(x, g0, scratch.pass));
  }
  auto column = [&](std::size_t c, std::vector<double>& xp, std::vector<double>& ga, std::vector<double>& gb,
                    tl_translate::pyhf::model::GradScratch& pass) -> tl_core::Status {
    const HessianColumn& col = plan[c];
    const std::size_t i = col.index;
    xp[i] = x[i] + col.offset(0);
    auto va = prepared.nll_grad_reuse(xp, ga, pass);
    xp[i] = x[i] + col.offset(1);
    // After a failed first pass the second is skipped and vb merely repeats the error, so the
    // coordinate is still restored before either error is returned.
    auto vb = va ? prepared.nll_grad_reuse(xp, gb, pass) : va;
    // Restored from x rather than by subtracting the offset, so no rounding residue reaches the
    // next column, which reuses xp.
    xp[i] = x[i];
    if (!va) return tl_core::fail(std::move(va).error());
    if (!vb) return tl_core::fail(std::move(vb).error());
    for (std::size_t r = 0; r < k; ++r) {
      const std::size_t j = free[r];
      // Column c is stored as row c; the caller averages with the transpose, so the orientation
      // does not matter. Parallel units handle different c and therefore write disjoint entries of
      // h without a lock.
      h(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r)) =
          col.derivative(ga[j], gb[j], g0.empty() ? 0.0 : g0[j]);
    }
    return {};
  };
  const std::size_t threads = k < kParallelFrom ? 1 : tl_support::pool::num_threads();
  if (threads < 2) {
    std::vector<double> xp(x.begin(), x.end()), ga(n), gb(n);
    for (std::size_t c = 0; c < k; ++c) TL_TRY_VOID(column(c, xp, ga, gb, scratch.pass));
    return h;
  }
  // One unit per worker at most (at least four columns each): a unit's scratch costs about
  // as much as a few columns, and more units than workers only lengthen the slowest one.
  const std::size_t per_unit = std::max<std::size_t>(4, (k + threads - 1) / threads);
  const std::size_t n_units = (k + per_unit - 1) / per_unit;
  auto statuses = tl_support::pool::parallel_map(n_units, [&](std::size_t u) -> tl_core::Status {
    // The caller's pass cannot be shared between units running at once, so each builds its own
    // along with its own point and gradient buffers.
    auto pass = tl_translate::pyhf::model::GradScratch::for_model(model);
    std::vector<double> xp(x.begin(), x.end()), ga(n), gb(n);
    for (std::size_t c = u * per_unit; c < std::min(k, (u + 1) * per_unit); ++c) {
      TL_TRY_VOID(column(c, xp, ga, gb, pass));
    }
    return {};
  });
  // One failed unit fails the whole matrix: its rows are incomplete, so h is dropped and the first
  // error in the list returned.
  for (auto& st : statuses) TL_TRY_VOID(std::move(st));
  return h;
}

}  // namespace

tl_core::Result<tl_core::FitResult> fit_histfactory_with_tape(const MaximumLikelihoodEstimator& mle,
                                                              const HistFactoryModel& model, FitScratch& scratch) {
  const PreparedModel prepared = model.prepared();
  return fit_histfactory_prepared(mle, prepared, scratch);
}

tl_core::Result<tl_core::FitResult> fit_histfactory_prepared(const MaximumLikelihoodEstimator& mle,
                                                             const PreparedModel& prepared, FitScratch& scratch) {
  const HistFactoryModel& model = prepared.model();
  const std::vector<double> init = model.parameter_init();
  const tl_core::Bounds bounds = model.parameter_bounds();
  OptimizationResult opt = TL_TRY(minimize(mle, prepared, init, bounds, scratch));
  // Taken while opt is still intact; it is moved into the result at the end. Unlike profiled_loss,
  // this function does not turn a minimum that failed to converge into an error.
  mle::FitDiagnostics diag = mle::diagnostics_from_opt(opt, bounds);

  // Curvature over the free parameters only: a fixed parameter (equal bounds) has no
  // uncertainty and must not feed its variance into the others.
  const std::size_t n = opt.x.size();
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    // Only a width of exactly zero counts as fixed; an unbounded parameter has infinite width and
    // stays free.
    if (i < bounds.size() && bounds[i].second - bounds[i].first == 0.0) continue;
    free.push_back(i);
  }
  const Eigen::MatrixXd h = TL_TRY(hessian_columns(model, prepared, opt.x, bounds, free, scratch));
  // Differencing leaves the two halves slightly unequal: entries 2.0 and 2.2 for the same pair
  // both become 2.1. The covariance step then gets an exactly symmetric matrix.
  const Eigen::MatrixXd hs = 0.5 * (h + h.transpose());
  mle::CovarianceEstimate est = mle::covariance_without_warnings(hs);
  // The estimate is indexed by position in free, not by parameter. With free = {0, 2} and n = 3
  // its second row belongs to parameter 2, so it has to be spread back to full size before it is
  // joined with opt.x.
  if (free.size() != n) est = mle::detail::expand_free(std::move(est), free, n);
  return mle::detail::assemble_fit(std::move(opt), std::move(diag), std::move(est));
}

namespace {

// The two fits and the gradient difference shared by q0 and q_mu.
tl_core::Result<LossAndGrad> profiled_loss(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                                           std::size_t channel_idx, std::size_t sample_idx,
                                           std::optional<double> mu_test) {
  // Both checks run ahead of the fits, so a missing POI or an unsuitable sample is reported
  // without the cost of two minimisations.
  const std::size_t poi = TL_TRY(poi_of(model));
  TL_TRY_VOID(model.validate_sample_nominal_override_linear_safe(channel_idx, sample_idx));
  FitScratch scratch = FitScratch::for_model(model);
  const PreparedModel prepared = model.prepared();
  const OptimizationResult free_fit = TL_TRY(
      fit_minimum_histfactory_prepared(mle, prepared, model.parameter_init(), model.parameter_bounds(), scratch));
  if (!free_fit.converged) return tl_core::validation_error("Free fit did not converge: " + free_fit.message);
  const double mu_hat = free_fit.x[poi];
  const double mu = mu_test.value_or(0.0);

  const tl_core::Bounds bounds = bounds_with_fixed(model, poi, mu);
  std::vector<double> start = free_fit.x;
  // The fixed fit starts from the free minimum, usually close to its own. The POI must be moved to
  // mu as well, or the start would lie outside the bounds that pin it.
  start[poi] = mu;
  const OptimizationResult fixed_fit = TL_TRY(fit_minimum_histfactory_prepared(mle, prepared, start, bounds, scratch));
  if (!fixed_fit.converged) {
    return tl_core::validation_error("Fixed fit (mu=" + tl_support::fmt_float(mu) +
                                     ") did not converge: " + fixed_fit.message);
  }
  // Minimiser tolerance can leave the fixed fit slightly below the free one, and the floor turns
  // that small negative into 0. Minima of 105.5 and 103.0 give q = 5. fmax also maps a NaN
  // difference to 0.
  const double q = std::fmax(2.0 * (fixed_fit.fval - free_fit.fval), 0.0);
  const std::size_t n_bins = TL_TRY(model.channel_bin_count(channel_idx));
  // The presence of mu_test, not its value, picks the rule. With mu_hat = 0.5, q0 is kept, whereas
  // q_mu at mu_test = 0 is zero because the fitted POI lies above it.
  const bool zero = mu_test ? (mu_hat > mu || q == 0.0) : (mu_hat < 0.0 || q == 0.0);
  if (zero) return LossAndGrad{0.0, std::vector<double>(n_bins, 0.0)};

  std::vector<double> g_free(n_bins, 0.0), g_fixed(n_bins, 0.0);
  auto& nll_scratch = scratch.pass.nll;
  // Each minimum also shifts when a nominal yield changes, but to first order that shift does not
  // alter the minimised value. The explicit derivative at fixed parameters is therefore enough,
  // and no derivative of the fitted point is needed.
  TL_TRY_VOID(
      prepared.grad_nll_wrt_sample_nominal_main_reuse(free_fit.x, nll_scratch, channel_idx, sample_idx, g_free));
  TL_TRY_VOID(
      prepared.grad_nll_wrt_sample_nominal_main_reuse(fixed_fit.x, nll_scratch, channel_idx, sample_idx, g_fixed));
  std::vector<double> grad(n_bins);
  // Follows q = 2 (fixed - free) bin by bin: derivatives 3.0 and 2.5 give 1.0. The constant of the
  // floor at 0 needs no case here, since q = 0 has already returned.
  for (std::size_t b = 0; b < n_bins; ++b) grad[b] = 2.0 * (g_fixed[b] - g_free[b]);
  return LossAndGrad{q, std::move(grad)};
}

}  // namespace

tl_core::Result<LossAndGrad> q0_like_loss_and_grad_sample_nominal(const MaximumLikelihoodEstimator& mle,
                                                                  const HistFactoryModel& model,
                                                                  std::size_t channel_idx, std::size_t sample_idx) {
  return profiled_loss(mle, model, channel_idx, sample_idx, std::nullopt);
}

tl_core::Result<LossAndGrad> qmu_like_loss_and_grad_sample_nominal(const MaximumLikelihoodEstimator& mle,
                                                                   const HistFactoryModel& model,
                                                                   std::size_t channel_idx, std::size_t sample_idx,
                                                                   double mu_test) {
  return profiled_loss(mle, model, channel_idx, sample_idx, mu_test);
}

}  // namespace tl_inference::histfactory_fit
