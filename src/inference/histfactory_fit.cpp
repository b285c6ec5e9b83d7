/*
 * Fits HistFactory models by maximum likelihood and derives from those fits a full result with
 * covariance, or a profiled test statistic with its gradient over one sample's bins. The fit
 * variants fill in what the caller leaves out (start point, bounds, scratch) and all end in one
 * helper that hands the model to the estimator's optimizer as an objective. Tape and scratch are
 * working buffers that successive evaluations overwrite, so fits running at the same time need
 * their own. Equal lower and upper bounds mark a parameter as fixed, both for the profiled fits
 * and for the covariance step.
 */
#include "inference/histfactory_fit.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "support/numtext.hpp"

namespace tl_inference::histfactory_fit {

namespace {

using tl_translate::pyhf::model::PreparedModel;

// The objective of one HistFactory fit: value from the prepared likelihood on the lent
// scratch, gradient from one reverse sweep on the lent tape. Each buffer serves one
// evaluation at a time.
class HFObjective final : public optimizer::ObjectiveFunction {
 public:
  HFObjective(const HistFactoryModel& model, Tape& tape, NllScratch& scratch)
      : prepared_(model.prepare()), model_(model), tape_(tape), scratch_(scratch) {}

  tl_core::Result<double> eval(std::span<const double> x) const override {
    std::lock_guard<std::mutex> lock(scratch_mu_);
    return prepared_.nll_reuse(x, scratch_);
  }

  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override {
    std::lock_guard<std::mutex> lock(tape_mu_);
    return model_.gradient_reverse_reuse_into(x, tape_, grad);
  }

 private:
  PreparedModel prepared_;
  // Held by reference, like the two buffers below, so the model, tape and scratch must all outlive
  // the objective.
  const HistFactoryModel& model_;
  Tape& tape_;
  NllScratch& scratch_;
  // The locks belong to this objective, not to the buffers: they serialise calls made through one
  // instance, but two objectives lent the same buffer would not exclude each other. Having two
  // lets a value and a gradient be computed at the same time.
  mutable std::mutex scratch_mu_;
  mutable std::mutex tape_mu_;
};

// Does not check the lengths of init and bounds; callers either check them against model.dim()
// first or take both from the model itself.
tl_core::Result<OptimizationResult> minimize(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                                             std::span<const double> init, std::span<const Bound> bounds, Tape& tape,
                                             NllScratch& scratch) {
  const HFObjective objective(model, tape, scratch);
  return mle.optimizer().minimize(objective, init, bounds);
}

std::string length_message(const char* op, const char* what, std::size_t got, std::size_t dim) {
  return std::string(op) + ": " + what + " length " + std::to_string(got) + " != model.dim() " + std::to_string(dim);
}

}  // namespace

// Capacity grows linearly with the parameter count, so one tape made here can serve all the fits
// of an operation on the same model.
Tape tape_for(const HistFactoryModel& model) { return Tape::with_capacity(kTapeNodesPerParam * model.dim()); }

// Later code indexes fitted parameters and bounds with this value unchecked, so the range test
// matters: with dim 5, index 4 passes and index 5 is an error.
tl_core::Result<std::size_t> poi_of(const HistFactoryModel& model) {
  if (!model.poi_index) return tl_core::validation_error("No POI defined");
  const std::size_t poi = *model.poi_index;
  if (poi >= model.dim()) {
    return tl_core::validation_error("POI index out of bounds: poi=" + std::to_string(poi) +
                                     " bounds_len=" + std::to_string(model.dim()));
  }
  return poi;
}

// Starts from the model's own bounds and collapses one interval to a point, e.g. {0, 10} becomes
// {1, 1} for value 1. An index past the end leaves the bounds unchanged, so callers that need the
// parameter fixed must validate the index first.
tl_core::Bounds bounds_with_fixed(const HistFactoryModel& model, std::size_t index, double value) {
  tl_core::Bounds bounds = model.parameter_bounds();
  if (index < bounds.size()) bounds[index] = {value, value};
  return bounds;
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_bounds_reuse(
    const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model, std::span<const double> init,
    std::span<const Bound> bounds, Tape& tape, NllScratch& scratch) {
  constexpr const char* kOp = "fit_minimum_histfactory_from_with_bounds_reuse";
  const std::size_t dim = model.dim();
  // Lengths are checked before any evaluation, and the error names the offending argument with
  // both sizes, e.g. "bounds length 3 != model.dim() 4" after the function name.
  if (init.size() != dim) return tl_core::validation_error(length_message(kOp, "initial_params", init.size(), dim));
  if (bounds.size() != dim) return tl_core::validation_error(length_message(kOp, "bounds", bounds.size(), dim));
  return minimize(mle, model, init, bounds, tape, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_bounds_with_tape(
    const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model, std::span<const double> init,
    std::span<const Bound> bounds, Tape& tape) {
  // A new scratch is built on each call; code that fits the same model repeatedly avoids this by
  // calling the reuse variant with its own.
  NllScratch scratch = NllScratch::for_model(model);
  return fit_minimum_histfactory_from_with_bounds_reuse(mle, model, init, bounds, tape, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_with_tape_reuse(const MaximumLikelihoodEstimator& mle,
                                                                            const HistFactoryModel& model, Tape& tape,
                                                                            NllScratch& scratch) {
  const std::vector<double> init = model.parameter_init();
  const tl_core::Bounds bounds = model.parameter_bounds();
  return fit_minimum_histfactory_from_with_bounds_reuse(mle, model, init, bounds, tape, scratch);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_tape(const MaximumLikelihoodEstimator& mle,
                                                                           const HistFactoryModel& model,
                                                                           std::span<const double> init, Tape& tape) {
  // Checked here although the callee checks again, so that the message names the function the
  // caller actually used.
  if (init.size() != model.dim()) {
    return tl_core::validation_error(
        length_message("fit_minimum_histfactory_from_with_tape", "initial_params", init.size(), model.dim()));
  }
  const tl_core::Bounds bounds = model.parameter_bounds();
  return fit_minimum_histfactory_from_with_bounds_with_tape(mle, model, init, bounds, tape);
}

tl_core::Result<OptimizationResult> fit_minimum_histfactory_with_tape(const MaximumLikelihoodEstimator& mle,
                                                                      const HistFactoryModel& model, Tape& tape) {
  const std::vector<double> init = model.parameter_init();
  const tl_core::Bounds bounds = model.parameter_bounds();
  NllScratch scratch = NllScratch::for_model(model);
  return minimize(mle, model, init, bounds, tape, scratch);
}

tl_core::Result<tl_core::FitResult> fit_histfactory_with_tape(const MaximumLikelihoodEstimator& mle,
                                                              const HistFactoryModel& model, Tape& tape) {
  // Convergence is not required at this point: an optimizer result that came back without an error
  // goes on to the covariance step even if its converged flag is false.
  OptimizationResult opt = TL_TRY(fit_minimum_histfactory_with_tape(mle, model, tape));
  const tl_core::Bounds bounds = model.parameter_bounds();
  mle::FitDiagnostics diag = mle::diagnostics_from_opt(opt, bounds);

  // Curvature over the free parameters only: a fixed parameter (equal bounds) has no
  // uncertainty and must not feed its variance into the others.
  const std::size_t n = opt.x.size();
  const std::vector<std::string> names = model.parameter_names();
  std::vector<std::size_t> free;
  std::vector<std::string> free_names;
  for (std::size_t i = 0; i < n; ++i) {
    // A parameter with bounds {1, 1} is skipped, one with {0, 10} is kept, and one without a
    // bounds entry counts as free.
    if (i < bounds.size() && bounds[i].second - bounds[i].first == 0.0) continue;
    free.push_back(i);
    free_names.push_back(i < names.size() ? names[i] : std::string());
  }
  std::vector<double> g0(n), g(n);
  // Gradient at the fitted point, the common baseline of all the differences below. The Hessian
  // therefore costs one sweep here plus one for each free parameter.
  TL_TRY_VOID(model.gradient_reverse_reuse_into(opt.x, tape, g0));
  const auto k = static_cast<Eigen::Index>(free.size());
  Eigen::MatrixXd h(k, k);
  std::vector<double> xp = opt.x;
  for (Eigen::Index c = 0; c < k; ++c) {
    const std::size_t i = free[static_cast<std::size_t>(c)];
    // The step is relative for large values and absolute for small ones: x = 50 gives 0.005, while
    // x = 0.2 or 0 gives 0.0001, so it never shrinks to zero.
    const double step = 1e-4 * std::fmax(std::abs(opt.x[i]), 1.0);
    xp[i] = opt.x[i] + step;
    TL_TRY_VOID(model.gradient_reverse_reuse_into(xp, tape, g));
    // Restored from the fit rather than by subtracting the step, so no rounding error builds up
    // and the next column moves one parameter only.
    xp[i] = opt.x[i];
    for (Eigen::Index r = 0; r < k; ++r) {
      const std::size_t j = free[static_cast<std::size_t>(r)];
      // Row c holds the change of the free gradient components when free parameter c moves. The
      // indices i and j refer to the full parameter list, c and r to the reduced one.
      h(c, r) = (g[j] - g0[j]) / step;
    }
  }
  // Forward differences give slightly different values for (c, r) and (r, c); averaging them
  // restores the symmetry that a Hessian has.
  const Eigen::MatrixXd hs = 0.5 * (h + h.transpose());
  mle::CovarianceEstimate est = mle::covariance_from_hessian(hs, free_names);
  // The estimate so far covers the free parameters only; the list of free indices maps it back to
  // all n parameters when some were left out.
  if (free.size() != n) est = mle::detail::expand_free(std::move(est), free, n);
  est.warnings.clear();
  return mle::detail::assemble_fit(std::move(opt), std::move(diag), std::move(est));
}

namespace {

// The two fits and the gradient difference shared by q0 and q_mu.
tl_core::Result<LossAndGrad> profiled_loss(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                                           std::size_t channel_idx, std::size_t sample_idx,
                                           std::optional<double> mu_test) {
  // The index and the sample override are validated before the two fits, so invalid input fails
  // before the expensive work.
  const std::size_t poi = TL_TRY(poi_of(model));
  TL_TRY_VOID(model.validate_sample_nominal_override_linear_safe(channel_idx, sample_idx));
  Tape tape = tape_for(model);
  NllScratch scratch = NllScratch::for_model(model);

  const OptimizationResult free_fit = TL_TRY(fit_minimum_histfactory_with_tape_reuse(mle, model, tape, scratch));
  if (!free_fit.converged) return tl_core::validation_error("Free fit did not converge: " + free_fit.message);
  const double mu_hat = free_fit.x[poi];
  // Without a test value the hypothesis is mu = 0, which is the q0 case.
  const double mu = mu_test.value_or(0.0);

  const tl_core::Bounds bounds = bounds_with_fixed(model, poi, mu);
  // Starts at the free optimum, usually close to the constrained one, with the parameter of
  // interest moved to mu so that the start satisfies its collapsed bounds.
  std::vector<double> start = free_fit.x;
  start[poi] = mu;
  const OptimizationResult fixed_fit =
      TL_TRY(fit_minimum_histfactory_from_with_bounds_reuse(mle, model, start, bounds, tape, scratch));
  if (!fixed_fit.converged) {
    return tl_core::validation_error("Fixed fit (mu=" + tl_support::fmt_float(mu) +
                                     ") did not converge: " + fixed_fit.message);
  }
  // Twice the rise in negative log-likelihood: 101.5 fixed against 100.0 free gives q = 3. The
  // fixed fit cannot truly be lower, but optimizer tolerance can leave it slightly so, and the
  // clamp turns that into 0.
  const double q = std::fmax(2.0 * (fixed_fit.fval - free_fit.fval), 0.0);
  const std::size_t n_bins = TL_TRY(model.channel_bin_count(channel_idx));
  // Both statistics are one-sided. For mu = 1, a fitted 1.2 gives zero and a fitted 0.7 keeps q;
  // for q0 only a negative fitted value gives zero.
  const bool zero = mu_test ? (mu_hat > mu || q == 0.0) : (mu_hat < 0.0 || q == 0.0);
  if (zero) return LossAndGrad{0.0, std::vector<double>(n_bins, 0.0)};

  const PreparedModel prepared = model.prepare();
  std::vector<double> g_free(n_bins, 0.0), g_fixed(n_bins, 0.0);
  // Each fit is stationary in its unfixed parameters, so to first order their shift with the
  // nominal yields drops out, and the partial derivative at the fitted point is enough. No
  // derivative of the fit itself is needed.
  TL_TRY_VOID(prepared.grad_nll_wrt_sample_nominal_main_reuse(free_fit.x, scratch, channel_idx, sample_idx, g_free));
  TL_TRY_VOID(
      prepared.grad_nll_wrt_sample_nominal_main_reuse(fixed_fit.x, scratch, channel_idx, sample_idx, g_fixed));
  std::vector<double> grad(n_bins);
  // Differentiates q = 2 * (fixed - free) bin by bin: 0.8 and 0.5 give 0.6.
  for (std::size_t b = 0; b < n_bins; ++b) grad[b] = 2.0 * (g_fixed[b] - g_free[b]);
  return LossAndGrad{q, std::move(grad)};
}

}  // namespace

tl_core::Result<LossAndGrad> q0_like_loss_and_grad_sample_nominal(const MaximumLikelihoodEstimator& mle,
                                                                  const HistFactoryModel& model,
                                                                  std::size_t channel_idx, std::size_t sample_idx) {
  // The empty test value also selects the sign rule, so this differs from the other statistic at
  // mu_test = 0: a fitted 0.3 keeps q here but gives zero there.
  return profiled_loss(mle, model, channel_idx, sample_idx, std::nullopt);
}

tl_core::Result<LossAndGrad> qmu_like_loss_and_grad_sample_nominal(const MaximumLikelihoodEstimator& mle,
                                                                   const HistFactoryModel& model,
                                                                   std::size_t channel_idx, std::size_t sample_idx,
                                                                   double mu_test) {
  return profiled_loss(mle, model, channel_idx, sample_idx, mu_test);
}

}  // namespace tl_inference::histfactory_fit
