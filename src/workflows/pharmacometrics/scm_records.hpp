// The records of stepwise covariate modelling: how a covariate acts on its parameter, the
// candidates of a search, its settings, its accepted steps and its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/population/omega.hpp"
#include "inference/population/request.hpp"
#include "inference/population/specs.hpp"

namespace tl_inference::scm {

// How a covariate acts on its parameter (the covariate fit's effect shapes): Power
// max(|v / ref|, 1e-10)^b; Proportional: 1 + b (v - ref); Exponential: e^(b (v - ref)).
using ScmRelationship = foce::EffectShape;

// "power", "proportional", "exponential".
std::string_view relationship_name(ScmRelationship r);
// Matches those names exactly (the caller lower-cases).
std::optional<ScmRelationship> relationship_from_name(std::string_view name);
// 0.75 for Power, 0 otherwise.
double initial_coefficient(ScmRelationship r);

struct CovariateCandidate {
  std::string name;             // "{covariate}_on_{parameter}"
  std::vector<double> values;   // one per subject
  std::size_t param_index = 0;  // 0 CL, 1 V, 2 Ka
  double reference = 0.0;       // centring value
  ScmRelationship relationship = ScmRelationship::Power;
};

// The settings of a search: the FOCE request every covariate fit starts from (the one-
// compartment oral model, the data, doses, error model, starting values and the estimator's
// options; its spans are borrowed for the length of the search), then the two levels.
struct ScmEstimator {
  foce::FoceRequest request;
  double forward_alpha = 0.05;
  double backward_alpha = 0.01;
};

struct ScmStep {
  std::string name;
  std::size_t param_index = 0;
  double delta_ofv = 0.0;  // forward: new - old (negative); backward: the rise of the removal
  double p_value = 0.0;
  double coefficient = 0.0;  // forward: the fitted coefficient when added; backward: 0
  bool included = false;     // true for forward steps
  ScmRelationship relationship = ScmRelationship::Power;
  bool converged = false;  // whether the fit this step compares met its convergence test
};

struct ScmResult {
  std::vector<ScmStep> selected;
  std::vector<ScmStep> forward_trace;
  std::vector<ScmStep> backward_trace;
  std::vector<double> theta;  // CL, V, Ka, then one coefficient per selected relationship
  foce::OmegaMatrix omega;
  double final_ofv = 0.0;
  double base_ofv = 0.0;
  bool base_converged = false;
};

}  // namespace tl_inference::scm
