// Pooling of one effect estimate per study: fixed effect (inverse-variance weights) and random
// effects (DerSimonian–Laird between-study variance), with a two-sided z test, Cochran's Q
// heterogeneity statistics and the rows of a forest plot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::meta_analysis {

using tl_core::Result;
using tl_core::Status;

struct StudyEffect {
  std::string label;
  double estimate = 0.0;
  double se = 0.0;
};

struct ForestRow {
  std::string label;
  double estimate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;  // estimate ∓ z_c·se, the study's own se in both methods
  double ci_upper = 0.0;
  double weight = 0.0;  // share of the total weight; the rows sum to 1
};

struct Heterogeneity {
  double q = 0.0;
  std::uint64_t df = 0;
  double p_value = 1.0;
  double i_squared = 0.0;  // percent
  double h_squared = 0.0;
  double tau_squared = 0.0;
};

struct MetaAnalysisResult {
  double estimate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double z = 0.0;
  double p_value = 1.0;
  std::string method;  // "fixed" or "random"
  double conf_level = 0.95;
  std::uint64_t k = 0;
  Heterogeneity heterogeneity;
  std::vector<ForestRow> forest;
};

namespace jr = tl_support::json_read;

constexpr auto json_record(jr::tag<ForestRow>) {
  return jr::record("ForestRow", jr::field("label", &ForestRow::label), jr::field("estimate", &ForestRow::estimate),
                    jr::field("se", &ForestRow::se), jr::field("ci_lower", &ForestRow::ci_lower),
                    jr::field("ci_upper", &ForestRow::ci_upper), jr::field("weight", &ForestRow::weight));
}
constexpr auto json_record(jr::tag<Heterogeneity>) {
  return jr::record("Heterogeneity", jr::field("q", &Heterogeneity::q), jr::field("df", &Heterogeneity::df),
                    jr::field("p_value", &Heterogeneity::p_value), jr::field("i_squared", &Heterogeneity::i_squared),
                    jr::field("h_squared", &Heterogeneity::h_squared),
                    jr::field("tau_squared", &Heterogeneity::tau_squared));
}
constexpr auto json_record(jr::tag<MetaAnalysisResult>) {
  using R = MetaAnalysisResult;
  return jr::record("MetaAnalysisResult", jr::field("estimate", &R::estimate), jr::field("se", &R::se),
                    jr::field("ci_lower", &R::ci_lower), jr::field("ci_upper", &R::ci_upper), jr::field("z", &R::z),
                    jr::field("p_value", &R::p_value), jr::field("method", &R::method),
                    jr::field("conf_level", &R::conf_level), jr::field("k", &R::k),
                    jr::field("heterogeneity", &R::heterogeneity), jr::field("forest", &R::forest));
}

// At least 2 studies, conf_level in (0, 1), every estimate finite and every se finite and > 0.
Status validate_inputs(const std::vector<StudyEffect>& studies, double conf_level);

// One row per study with weight w_i / total.
std::vector<ForestRow> build_forest(const std::vector<StudyEffect>& studies, const std::vector<double>& weights,
                                    double total, double z_crit);

Result<MetaAnalysisResult> meta_fixed(const std::vector<StudyEffect>& studies, double conf_level);
Result<MetaAnalysisResult> meta_random(const std::vector<StudyEffect>& studies, double conf_level);

}  // namespace tl_inference::meta_analysis
