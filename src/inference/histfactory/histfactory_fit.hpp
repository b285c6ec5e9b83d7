// HistFactory-specific fits: the estimator's bounded quasi-Newton minimisation with value and
// gradient from one fused pass of the prepared likelihood (a forward pass and its reverse
// sweep). The pass's scratch belongs to the caller and is lent to each fit, so callers that
// fit many times in a row (scans, toys, rankings) allocate it once. Also the profiled
// discovery and upper-limit statistics with their gradients in one sample's nominal yields.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/histfactory/model.hpp"
#include "inference/optimizer/optimizer.hpp"

namespace tl_inference::histfactory_fit {

using mle::MaximumLikelihoodEstimator;
using optimizer::Bound;
using optimizer::OptimizationResult;
using tl_translate::pyhf::model::HistFactoryModel;
using tl_translate::pyhf::model::PreparedModel;

// What a fit borrows: the fused pass's buffers and the gradient of the last point, which the
// optimizer asks for right after the value at the same point. Sized for one model shape by
// for_model; models that differ only in their data share it.
struct FitScratch {
  tl_translate::pyhf::model::GradScratch pass;
  std::vector<double> x;
  std::vector<double> grad;
  double value = 0.0;
  bool valid = false;

  static FitScratch for_model(const HistFactoryModel& model);
};

// Minimum-only fits. Start point and bounds default to the model's parameter records.
// Lengths are checked before any evaluation (the messages of the bounds forms name their
// shared core, fit_minimum_histfactory_from_with_bounds_reuse). The _reuse forms are the
// same operations under the names of callers that lend the scratch explicitly.
tl_core::Result<OptimizationResult> fit_minimum_histfactory_with_tape(const MaximumLikelihoodEstimator& mle,
                                                                      const HistFactoryModel& model,
                                                                      FitScratch& scratch);
tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_tape(const MaximumLikelihoodEstimator& mle,
                                                                           const HistFactoryModel& model,
                                                                           std::span<const double> init,
                                                                           FitScratch& scratch);
tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_bounds_with_tape(
    const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model, std::span<const double> init,
    std::span<const Bound> bounds, FitScratch& scratch);

// Full fit from the parameter inits: minimum, then the Hessian by central differences of
// the gradient over the free parameters (fixed ones get uncertainty 0), its inverse as
// covariance, with the diagonal approximation where the inverse is unusable.
tl_core::Result<OptimizationResult> fit_minimum_histfactory_from_with_bounds_reuse(
    const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model, std::span<const double> init,
    std::span<const Bound> bounds, FitScratch& scratch);
tl_core::Result<OptimizationResult> fit_minimum_histfactory_with_tape_reuse(const MaximumLikelihoodEstimator& mle,
                                                                            const HistFactoryModel& model,
                                                                            FitScratch& scratch);

// The same fits on a model prepared once by the caller (the parameter-independent part of
// the likelihood, shared read-only, also between threads): callers fitting one data set
// several times (scans, rankings, the two fits of a toy) prepare it once.
tl_core::Result<OptimizationResult> fit_minimum_histfactory_prepared(const MaximumLikelihoodEstimator& mle,
                                                                     const PreparedModel& prepared,
                                                                     std::span<const double> init,
                                                                     std::span<const Bound> bounds,
                                                                     FitScratch& scratch);
tl_core::Result<tl_core::FitResult> fit_histfactory_prepared(const MaximumLikelihoodEstimator& mle,
                                                             const PreparedModel& prepared, FitScratch& scratch);

tl_core::Result<tl_core::FitResult> fit_histfactory_with_tape(const MaximumLikelihoodEstimator& mle,
                                                              const HistFactoryModel& model, FitScratch& scratch);

// The POI index: "No POI defined" without one, an error when it lies beyond the parameters.
tl_core::Result<std::size_t> poi_of(const HistFactoryModel& model);

// The bounds with the pair of parameter `index` replaced by (value, value); the first form
// starts from the model's bounds.
tl_core::Bounds bounds_with_fixed(const HistFactoryModel& model, std::size_t index, double value);
tl_core::Bounds bounds_with_fixed(tl_core::Bounds bounds, std::size_t index, double value);

// (statistic, d statistic / d nominal yield of each main bin of the sample's channel).
using LossAndGrad = std::pair<double, std::vector<double>>;

// Profiled discovery statistic q0 and its gradient in the nominal main-bin yields of one
// linear-safe sample; zero (and a zero gradient) when the fitted POI is negative or q0 = 0.
tl_core::Result<LossAndGrad> q0_like_loss_and_grad_sample_nominal(const MaximumLikelihoodEstimator& mle,
                                                                  const HistFactoryModel& model,
                                                                  std::size_t channel_idx, std::size_t sample_idx);
// The same for q_mu at mu_test; zero when the fitted POI lies above mu_test or q_mu = 0.
tl_core::Result<LossAndGrad> qmu_like_loss_and_grad_sample_nominal(const MaximumLikelihoodEstimator& mle,
                                                                   const HistFactoryModel& model,
                                                                   std::size_t channel_idx, std::size_t sample_idx,
                                                                   double mu_test);

}  // namespace tl_inference::histfactory_fit
