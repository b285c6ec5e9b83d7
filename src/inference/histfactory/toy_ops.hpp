// The HistFactory model's side of the frequentist procedures: its parameter of interest,
// fixing a parameter, the Asimov data set, toys of its main bins and auxiliary data, its
// constrained parameters, and its fast fits on a prepared form with a fit scratch. Free
// functions beside the model type, found by argument-dependent lookup.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/histfactory/histfactory_fit.hpp"
#include "inference/histfactory/model.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "support/rng.hpp"

namespace tl_translate::pyhf::model {

// "No POI defined" without one, an error when it lies beyond the parameters.
tl_core::Result<std::size_t> tl_poi_index(const HistFactoryModel& model);

// A copy of the model whose parameter `index` has init, lower and upper bound equal to value.
HistFactoryModel tl_with_parameter_fixed(const HistFactoryModel& model, std::size_t index, double value);

// The Asimov data set at theta: main bins at their expected yields (a negative yield is an
// empty bin to the likelihood, as a count 0), constraint centres and shapesys auxiliary
// counts at theta.
tl_core::Result<HistFactoryModel> tl_asimov(const HistFactoryModel& model, std::span<const double> theta);

// Expected main-bin yields in pyhf order, the means of a toy's Poisson counts.
tl_core::Result<std::vector<double>> tl_expected_main(const HistFactoryModel& model, std::span<const double> theta);

// Replaces the observed main-bin counts in place (model order, as with_observed_main).
tl_core::Status tl_set_observed_main(HistFactoryModel& model, std::span<const double> observed);

// Draws the auxiliary measurements of a toy around the generation point `gen`, continuing
// the toy's generator after its main bins: each Poisson auxiliary count (shapesys) from
// Poisson(tau·γ), each Gaussian constraint centre from Normal(θ, σ). Without this the toys
// would treat the nuisance parameters as known and misstate the tail probabilities.
void tl_fluctuate_auxiliary(HistFactoryModel& toy, std::span<const double> gen, tl_support::ChaCha12Rng& rng);

// A parameter with a constraint width (Gaussian) or a Poisson width (shapesys): its centre
// (the constraint centre, else the init) and width.
struct ConstrainedParameter {
  std::size_t index = 0;
  double center = 0.0;
  double width = 0.0;
};
// Every such parameter in index order, the POI included.
std::vector<ConstrainedParameter> tl_ranking_candidates(const HistFactoryModel& model);

// The fast fits: one prepared form per data set, one scratch per thread.
inline PreparedModel tl_fit_prepare(const HistFactoryModel& model) { return model.prepared(); }
inline tl_inference::histfactory_fit::FitScratch tl_fit_scratch(const HistFactoryModel& model) {
  return tl_inference::histfactory_fit::FitScratch::for_model(model);
}
inline tl_core::Status tl_fit_refresh(PreparedModel& prepared) { return prepared.refresh_data(); }
inline tl_core::Result<tl_inference::optimizer::OptimizationResult> tl_fit_minimum(
    const tl_inference::mle::MaximumLikelihoodEstimator& mle, const PreparedModel& prepared,
    std::span<const double> init, std::span<const tl_inference::optimizer::Bound> bounds,
    tl_inference::histfactory_fit::FitScratch& scratch) {
  return tl_inference::histfactory_fit::fit_minimum_histfactory_prepared(mle, prepared, init, bounds, scratch);
}
inline tl_core::Result<tl_core::FitResult> tl_fit_full(const tl_inference::mle::MaximumLikelihoodEstimator& mle,
                                                       const PreparedModel& prepared,
                                                       tl_inference::histfactory_fit::FitScratch& scratch) {
  return tl_inference::histfactory_fit::fit_histfactory_prepared(mle, prepared, scratch);
}

}  // namespace tl_translate::pyhf::model
