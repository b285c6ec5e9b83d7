// Internal: the simulating operations with a decision cache supplied by the caller, so that
// the steps of one report that share a design share its decisions.
#pragma once

#include "workflows/bayes_design/decide.hpp"
#include "workflows/bayes_design/design.hpp"

namespace tl_inference::bayes_design::detail {

Result<BetaBinomialOperatingCharacteristicsResult> beta_binomial_oc(const BetaBinomialDesignSpec& spec,
                                                                    BetaBinomialDecider& decider);
Result<BetaBinomialPosteriorPredictiveResult> beta_binomial_forecast(const BetaBinomialDesignSpec& spec,
                                                                     const BetaBinomialObservedData& observed,
                                                                     BetaBinomialDecider& decider);
Result<NormalNormalOperatingCharacteristicsResult> normal_normal_oc(const NormalNormalDesignSpec& spec);
Result<NormalNormalPosteriorPredictiveResult> normal_normal_forecast(const NormalNormalDesignSpec& spec,
                                                                     const NormalNormalObservedData& observed);

}  // namespace tl_inference::bayes_design::detail
