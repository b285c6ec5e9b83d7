/*
 * Checks the rules of validate_simplified_likelihood by editing one valid document per case and
 * comparing the outcome as a string. A case holds a label, an edit and the expected text; run()
 * builds a fresh document, applies the edit and passes it to validate(), which serialises it,
 * parses it with the real reader and then validates it. One table starts from a plain covariance
 * document, the other from a document derived from a workspace, which has to carry more provenance
 * and diagnostics. Where an edit breaks several rules at once, the expected message also fixes the
 * order of the checks.
 */
#include "translate/simplified/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "translate/simplified/schema.hpp"

namespace {

namespace ss = tl_translate::simplified::schema;
namespace sv = tl_translate::simplified::validate;
using nlohmann::json;

// This document has to pass unedited, or a case could fail for a reason other than its own edit.
// Its two bins set the expected length of the vectors and the matrix. The blank description is
// deliberate test data: unlike a blank experiment, analysis_id or reference, it is accepted.
json base_doc() {
  return json::parse(R"({
    "schema_version": "talvoris_simplified_likelihood_v0",
    "metadata": {"experiment": "X", "analysis_id": "A1", "source_format": "covariance", "reference": "r",
                 "description": "  "},
    "poi": {"name": "mu", "init": 1.0, "bounds": [0.0, 10.0]},
    "bins": [{"channel": "SR", "name": "b1"}, {"channel": "SR", "name": "b2"}],
    "observed": [58.0, 41.0],
    "background_nominal": [50.0, 30.0],
    "signal_nominal": [5.0, 8.0],
    "uncertainty_model": {"kind": "covariance", "total_covariance": [[9.0, 3.0], [3.0, 4.0]]}
  })");
}

// These values have to agree with base_doc() and with each other: bins_count equals its two bins,
// and the reduced nuisance count 2 does not exceed the full count 5.
json fidelity() {
  return json{{"nuisance_count_full", 5},
              {"nuisance_count_reduced", 2},
              {"bins_count", 2},
              {"relative_background_cov_residual", 0.0},
              {"max_abs_expected_delta_at_nominal", 0.1},
              {"max_abs_expected_delta_random_draws", 0.2},
              {"qmu_delta_smoke", 0.01},
              {"upper_limit_ratio_smoke", 1.02}};
}

json derived_doc() {
  json d = base_doc();
  d["metadata"]["source_format"] = "derived_from_workspace";
  // nlohmann::json turns a brace list into an object when every element is a pair that starts with
  // a string, and into an array otherwise. The outer list therefore becomes an object, while
  // {"SR"} becomes an array of one channel.
  d["derivation"] = {{"source_workspace_format", "pyhf"},
                     {"selected_channels", {"SR"}},
                     {"basis_method", "eigen"},
                     {"explained_variance_target", 0.99},
                     {"constraint_covariance_source", "hessian"},
                     {"jacobian_method", "finite_difference"}};
  // No factorization is given, which is accepted here because the model is a covariance; with a
  // basis model the same document is refused.
  d["diagnostics"] = {{"fidelity", fidelity()}};
  return d;
}

std::string validate(const json& d) {
  auto r = ss::parse_simplified_likelihood(d.dump());
  // The "read: " prefix keeps a reader failure apart from a validation failure. An edit that
  // breaks the document's shape rather than a rule then shows up as such, and not as the expected
  // validation message.
  if (!r) return "read: " + r.error().message();
  auto v = sv::validate_simplified_likelihood(*r);
  return v ? std::string("ok") : v.error().display();
}

struct Case {
  const char* label;
  std::function<void(json&)> edit;
  // The star matters only as the last character; anywhere else it is compared literally.
  std::string expected;  // "ok", or the full display, or a prefix ending in '*'
};

void run(const std::vector<Case>& cases, const std::function<json()>& make) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new document for each case keeps one edit from leaking into the next, so cases can be
    // added, removed or reordered freely.
    json d = make();
    c.edit(d);
    const std::string got = validate(d);
    // The test for empty has to come first, since back() on an empty string is undefined.
    if (!c.expected.empty() && c.expected.back() == '*') {
      const std::string prefix = c.expected.substr(0, c.expected.size() - 1);
      // substr() clamps to the string's length, so a result shorter than the prefix gives a
      // mismatch and not an exception.
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

constexpr const char* kOk = "ok";

TEST(SimplifiedValidate, RulesInOrder) {
  const std::string V = "Validation error: ";
  // Several entries sit on a limit. Off-diagonal values 0 and 1e-9 still count as symmetric, while
  // 0.5 against 0.4 does not. The matrix {{1, 2}, {2, 1}} has a valid diagonal and is symmetric,
  // but its eigenvalues are 3 and -1, so only the eigenvalue check can refuse it; the expected
  // text stops after the minus sign, leaving the computed digits open. Negative zero passes
  // because -0.0 >= 0 holds.
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, kOk},
      {"schema version", [](json& d) { d["schema_version"] = "x"; },
       V + "expected schema_version 'talvoris_simplified_likelihood_v0' but got 'x'"},
      {"blank experiment", [](json& d) { d["metadata"]["experiment"] = "   "; },
       V + "metadata.experiment must not be empty"},
      {"blank analysis id", [](json& d) { d["metadata"]["analysis_id"] = ""; },
       V + "metadata.analysis_id must not be empty"},
      {"blank reference", [](json& d) { d["metadata"]["reference"] = "\t"; },
       V + "metadata.reference must not be empty"},
      {"source format is case-sensitive", [](json& d) { d["metadata"]["source_format"] = "Basis"; },
       V + "metadata.source_format must be one of 'basis', 'covariance', 'derived_from_workspace'; got 'Basis'"},
      {"blank poi", [](json& d) { d["poi"]["name"] = " "; }, V + "poi.name must not be empty"},
      {"equal bounds pass", [](json& d) { d["poi"]["bounds"] = {1, 1}; }, kOk},
      {"reversed bounds", [](json& d) { d["poi"]["bounds"] = {2, 1}; },
       V + "poi.bounds must be finite and ordered, got [2, 1]"},
      {"no bins", [](json& d) { d["bins"] = json::array(); }, V + "bins must contain at least one entry"},
      {"blank channel reported before name", [](json& d) { d["bins"][1] = {{"channel", " "}, {"name", ""}}; },
       V + "bins[1].channel must not be empty"},
      {"bins checked before vectors",
       [](json& d) {
         // Both a bin name and the counts are made wrong, so the message about the name shows
         // which check runs first.
         d["bins"][1]["name"] = "";
         d["observed"] = {-1, -1};
       },
       V + "bins[1].name must not be empty"},
      {"negative zero passes", [](json& d) { d["observed"] = {3.0, -0.0}; }, kOk},
      {"negative count", [](json& d) { d["observed"] = {3, -1}; }, V + "observed[1] must be >= 0, got -1"},
      {"long observed", [](json& d) { d["observed"] = {1, 2, 3}; }, V + "observed length mismatch: got 3 expected 2"},
      {"background", [](json& d) { d["background_nominal"] = {1.5, -0.25}; },
       V + "background_nominal[1] must be >= 0, got -0.25"},
      {"signal", [](json& d) { d["signal_nominal"] = {1.0}; }, V + "signal_nominal length mismatch: got 1 expected 2"},
      {"no signal passes", [](json& d) { d.erase("signal_nominal"); }, kOk},
      {"matrix rows", [](json& d) { d["uncertainty_model"]["total_covariance"] = {{1.0, 0.0}}; },
       V + "uncertainty_model.total_covariance dimension mismatch: got 1 expected 2"},
      {"matrix row length", [](json& d) { d["uncertainty_model"]["total_covariance"] = {{1.0, 0.0}, {0.0}}; },
       V + "uncertainty_model.total_covariance[1] length mismatch: got 1 expected 2"},
      {"negative diagonal", [](json& d) { d["uncertainty_model"]["total_covariance"] = {{-1.0, 0.0}, {0.0, 1.0}}; },
       V + "uncertainty_model.total_covariance[0][0] must have non-negative diagonal, got -1"},
      {"asymmetric", [](json& d) { d["uncertainty_model"]["total_covariance"] = {{1.0, 0.5}, {0.4, 1.0}}; },
       V + "uncertainty_model.total_covariance must be symmetric within tolerance at (0, 1)"},
      {"asymmetry of exactly 1e-9 passes",
       [](json& d) { d["uncertainty_model"]["total_covariance"] = {{1.0, 0.0}, {1e-9, 1.0}}; }, kOk},
      {"indefinite", [](json& d) { d["uncertainty_model"]["total_covariance"] = {{1.0, 2.0}, {2.0, 1.0}}; },
       V + "uncertainty_model.total_covariance must be positive semidefinite within tolerance, min eigenvalue=-*"},
      {"shared part below zero",
       [](json& d) {
         // Reduces the document to one bin, which makes the shared part easy to follow: total 1.0
         // minus statistical 1.5 gives -0.5. Each matrix has a valid diagonal by itself, so the
         // fault appears only in the difference.
         d["bins"] = {{{"channel", "SR"}, {"name", "b"}}};
         d["observed"] = {1};
         d["background_nominal"] = {1};
         // The base signal has two entries and would no longer match the single bin.
         d.erase("signal_nominal");
         d["uncertainty_model"]["total_covariance"] = {{1.0}};
         d["uncertainty_model"]["stat_covariance"] = {{1.5}};
       },
       V + "uncertainty_model.shared_systematic_covariance[0][0] must have non-negative diagonal, got -0.5"},
      {"empty basis passes", [](json& d) { d["uncertainty_model"] = {{"kind", "basis"}}; }, kOk},
      {"short basis template",
       [](json& d) {
         // Only hi is too short for the two bins; lo has the right length, so the message has to
         // name hi.
         d["uncertainty_model"] = {{"kind", "basis"}, {"components", {{{"name", "a"}, {"hi", {1}}, {"lo", {1, 1}}}}}};
       },
       V + "uncertainty_model.components[0].hi length mismatch: got 1 expected 2"},
      {"blank component name",
       [](json& d) {
         // Both templates are too short as well, so this also shows that a component's name is
         // checked before its lengths.
         d["uncertainty_model"] = {{"kind", "basis"}, {"components", {{{"name", " "}, {"hi", {1}}, {"lo", {1}}}}}};
       },
       V + "uncertainty_model.components[0].name must not be empty"},
      {"fraction at the ceiling passes",
       [](json& d) {
         // The fraction lies 5e-10 above 1 and is accepted, although the message for a refusal
         // speaks of [0, 1]. The next case, 2e-9 above 1, is refused, so the allowance for
         // rounding ends between the two.
         d["diagnostics"] = {{"factorization",
                              {{"method", "m"},
                               {"original_rank", 2},
                               {"retained_rank", 2},
                               {"explained_variance_fraction", 1.0000000005},
                               {"frobenius_residual", 0.0}}}};
       },
       kOk},
      {"fraction above the ceiling",
       [](json& d) {
         d["diagnostics"] = {{"factorization",
                              {{"method", "m"},
                               {"original_rank", 2},
                               {"retained_rank", 2},
                               {"explained_variance_fraction", 1.000000002},
                               {"frobenius_residual", 0.0}}}};
       },
       V + "diagnostics.factorization.explained_variance_fraction must be finite and within [0, 1], got 1.000000002"},
      {"negative trace",
       [](json& d) {
         // The trace has no such allowance: even -1e-10 is refused. The message writes it out as
         // -0.0000000001, without an exponent.
         d["diagnostics"] = {{"factorization",
                              {{"method", "m"},
                               {"original_rank", 2},
                               {"retained_rank", 2},
                               {"explained_variance_fraction", 1.0},
                               {"frobenius_residual", 0.0},
                               {"stat_covariance_trace", -1e-10}}}};
       },
       V + "diagnostics.factorization.stat_covariance_trace must be finite and >= 0, got -0.0000000001"},
      {"fidelity checked in any document",
       [](json& d) { d["diagnostics"] = {{"fidelity", {{"upper_limit_ratio_smoke", 0.0}}}}; },
       V + "diagnostics.fidelity.upper_limit_ratio_smoke must be finite and > 0, got 0"},
  };
  // The last case puts a lone zero ratio into a document that is not derived. It is refused for
  // its value, and the other absent fidelity fields are not reported, as they are required only of
  // derived documents.
  run(cases, base_doc);
}

TEST(SimplifiedValidate, DerivedDocuments) {
  const std::string V = "Validation error: ";
  // Absence is reported at three levels, each with its own message: no diagnostics at all,
  // diagnostics without fidelity (the empty object), and fidelity without one of its fields.
  // fit_result_schema_version is missing from the valid document and may stay missing; once
  // present, it must not be blank. The target's range is open at zero, so 0.0 is refused.
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, kOk},
      {"no derivation", [](json& d) { d.erase("derivation"); },
       V + "derived_from_workspace artifacts must include derivation provenance"},
      {"source format", [](json& d) { d["derivation"]["source_workspace_format"] = "HS3"; },
       V + "derivation.source_workspace_format must be 'pyhf' or 'hs3', got 'HS3'"},
      {"blank schema version", [](json& d) { d["derivation"]["fit_result_schema_version"] = ""; },
       V + "derivation.fit_result_schema_version must not be empty"},
      {"no channels", [](json& d) { d["derivation"]["selected_channels"] = json::array(); },
       V + "derivation.selected_channels must contain at least one entry"},
      {"blank channel", [](json& d) { d["derivation"]["selected_channels"] = {"  "}; },
       V + "derivation.selected_channels[0] must not be empty"},
      {"basis method", [](json& d) { d["derivation"]["basis_method"] = "svd"; },
       V + "derivation.basis_method must be 'eigen', got 'svd'"},
      {"target", [](json& d) { d["derivation"]["explained_variance_target"] = 0.0; },
       V + "derivation.explained_variance_target must be in (0, 1], got 0"},
      {"jacobian", [](json& d) { d["derivation"]["jacobian_method"] = "ad"; },
       V + "derivation.jacobian_method must be 'finite_difference', got 'ad'"},
      {"no diagnostics", [](json& d) { d.erase("diagnostics"); },
       V + "derived_from_workspace artifacts must include diagnostics with fidelity metadata"},
      {"basis without factorization", [](json& d) { d["uncertainty_model"] = {{"kind", "basis"}}; },
       V + "derived_from_workspace basis artifacts must include factorization diagnostics"},
      {"no fidelity", [](json& d) { d["diagnostics"] = json::object(); },
       V + "derived_from_workspace artifacts must include fidelity diagnostics"},
      {"missing count", [](json& d) { d["diagnostics"]["fidelity"].erase("bins_count"); },
       V + "derived_from_workspace artifacts must include diagnostics.fidelity.bins_count"},
      {"bins count", [](json& d) { d["diagnostics"]["fidelity"]["bins_count"] = 3; },
       V + "diagnostics.fidelity.bins_count mismatch: got 3 expected 2"},
      {"reduced above full", [](json& d) { d["diagnostics"]["fidelity"]["nuisance_count_reduced"] = 9; },
       V + "diagnostics.fidelity.nuisance_count_reduced must be <= nuisance_count_full, got 9 > 5"},
      {"required residual", [](json& d) { d["diagnostics"]["fidelity"].erase("qmu_delta_smoke"); },
       V + "derived_from_workspace artifacts must include diagnostics.fidelity.qmu_delta_smoke"},
      {"required ratio", [](json& d) { d["diagnostics"]["fidelity"].erase("upper_limit_ratio_smoke"); },
       V + "derived_from_workspace artifacts must include diagnostics.fidelity.upper_limit_ratio_smoke"},
  };
  run(cases, derived_doc);
}

}  // namespace
