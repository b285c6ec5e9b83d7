/*
 * Runs the workspace audit on small JSON documents and checks its counts, measurement summaries
 * and list of findings, then checks how diagnostics are written into a JSON report. The audit
 * tests pass text through a helper that parses it and hands the generic value to the audit, so
 * malformed structure reaches the audit instead of being refused by a schema. The diagnostics
 * tests compare compact text, which pins key names, nulls and number forms together.
 */
#include "translate/pyhf/audit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace {

using namespace tl_translate::pyhf::audit;
namespace ss = tl_translate::simplified::schema;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Parses and audits in one step. A parse failure is recorded against the calling test but does not
// stop it; the audit then runs on a null value instead of dereferencing an empty result.
WorkspaceAuditReport audit(std::string_view text) {
  auto v = tl_support::json_read::parse_generic(text);
  EXPECT_TRUE(v) << text;
  return workspace_audit(v ? *v : json());
}

std::string compact(const json& v) {
  tl_support::json_write::Writer w(tl_support::json_write::JsonStyle::compact);
  w.generic(v);
  return w.take();
}

// A document that is not an object is reported like an empty one, and so is an object whose blocks
// have the wrong JSON type.
TEST(WorkspaceAudit, EmptyAndNonObjectDocuments) {
  for (const char* text : {"{}", "[]", "3", "null", R"({"channels":{},"measurements":"m","observations":1})"}) {
    SCOPED_TRACE(text);
    const auto r = audit(text);
    // One nonzero count is enough to make the sum nonzero, so a single check covers all five.
    EXPECT_EQ(r.channel_count + r.total_bins + r.total_samples + r.total_modifiers + r.parameter_count_estimate, 0u);
    EXPECT_TRUE(r.measurements.empty());
    EXPECT_TRUE(r.modifier_types_used.empty());
    EXPECT_EQ(r.unsupported_features, (Strings{"no measurements block found", "no observations block found"}));
  }
}

TEST(WorkspaceAudit, CountsAndFindings) {
  const auto r = audit(R"({
    "channels": [
      {"name": "SR", "samples": [
        {"name": "s1", "data": [1, 2, 3], "modifiers": [
          {"type": "lumi", "name": "lumi"}, {"type": "shapesys", "name": "alpha", "data": [1, 2, 3]},
          {"type": "custom", "name": "a"}, {"type": "custom", "name": "a"}]},
        {"name": "s2", "data": [1, 2, 3, 4, 5], "modifiers": [
          {"type": "lumi", "name": "lumi"}, {"type": "normsys", "name": "alpha"}, {"type": "custom", "name": "b"},
          {"name": 3}, 7, {"type": "template_morphing", "name": "tm"}]},
        "not a sample",
        {"name": "s3"}]},
      {"name": "CR", "samples": [{"name": "x", "modifiers": []}, {"data": [1, 2]}]},
      "not a channel",
      {"name": "empty", "samples": []}],
    "observations": [],
    "measurements": []})");
  // Entries are counted even when they are not objects: SR, CR, the bare string and the empty
  // channel make 4.
  EXPECT_EQ(r.channel_count, 4u);
  // SR contributes 4, including the bare string and the sample without data, and CR contributes 2.
  EXPECT_EQ(r.total_samples, 6u);
  // s1 has 4 modifiers and s2 has 6, where the bare 7 and the entry without a type count as well.
  EXPECT_EQ(r.total_modifiers, 10u);
  EXPECT_EQ(r.total_bins, 3u);  // the first sample of SR; CR's first sample has no data
  // lumi, alpha, a, b, unnamed, tm
  EXPECT_EQ(r.parameter_count_estimate, 6u);
  // The two unknown entries are the modifier that has no type and the bare number 7.
  EXPECT_EQ(
      r.modifier_types_used,
      (std::map<std::string, std::uint64_t>{
          {"custom", 3}, {"lumi", 2}, {"normsys", 1}, {"shapesys", 1}, {"template_morphing", 1}, {"unknown", 2}}));
  // Findings are listed in order of first appearance, and repeats collapse. The custom modifier
  // "a" occurs twice but is reported once, and both unknown entries share the name "unnamed", so
  // they give one line. Empty measurements and observations arrays count as present and add no
  // finding.
  EXPECT_EQ(r.unsupported_features, (Strings{R"(unsupported modifier type: "custom" (name: "a"))",
                                             R"(unsupported modifier type: "custom" (name: "b"))",
                                             R"(unsupported modifier type: "unknown" (name: "unnamed"))",
                                             R"(unsupported modifier type: "template_morphing" (name: "tm"))"}));
  EXPECT_TRUE(r.measurements.empty());
}

TEST(WorkspaceAudit, Measurements) {
  const auto r = audit(R"({"channels": [], "measurements": [
      {"name": "m1", "config": {"poi": "mu", "parameters": [
          {"name": "a", "fixed": true}, {"name": "b", "fixed": 1}, {"name": "c", "fixed": "true"},
          {"name": "d", "fixed": false}, {"name": "e", "fixed": true}, true]}},
      {"config": {"poi": 5}},
      7]})");
  // The bare 7 still counts as a measurement, with defaults for its fields.
  ASSERT_EQ(r.measurements.size(), 3u);
  EXPECT_EQ(r.measurements[0].name, "m1");
  EXPECT_EQ(r.measurements[0].poi, "mu");
  // Only a JSON true counts as fixed, which leaves a and e; the number 1, the string "true" and
  // the entry that is not an object are passed over.
  EXPECT_EQ(r.measurements[0].n_fixed_params, 2u);
  EXPECT_EQ(r.measurements[1].name, "unnamed");
  // A parameter of interest that is not a string reads as empty.
  EXPECT_EQ(r.measurements[1].poi, "");
  EXPECT_EQ(r.measurements[2].n_fixed_params, 0u);
  EXPECT_EQ(r.unsupported_features, (Strings{"multiple measurements (3) \xE2\x80\x94 only the first is used by default",
                                             "no observations block found"}));
  // One measurement and an empty observations array are enough for no findings; the absent
  // channels block is not reported.
  const auto one = audit(R"({"measurements": [{"name": "m"}], "observations": []})");
  EXPECT_TRUE(one.unsupported_features.empty());
}

TEST(DiagnosticsField, WritesEveryMemberWithNulls) {
  json report = {{"diagnostics", 1}, {"name", "x"}};
  // The existing value 1 under the key is replaced and the neighbouring key is kept.
  ASSERT_TRUE(write_diagnostics_field(report, "diagnostics", ss::SimplifiedDiagnostics{}));
  EXPECT_EQ(compact(report), R"({"diagnostics":{"factorization":null,"fidelity":null},"name":"x"})");

  ss::SimplifiedDiagnostics d;
  d.factorization = ss::SimplifiedFactorizationDiagnostics{};
  d.factorization->method = "eigen";
  d.factorization->original_rank = 4;
  d.factorization->retained_rank = 2;
  d.factorization->explained_variance_fraction = 0.95;
  // NaN here and infinity below must come out as null, since JSON has no notation for either.
  d.factorization->frobenius_residual = std::numeric_limits<double>::quiet_NaN();
  d.factorization->clipped_negative_eigenvalues = 1;
  d.factorization->input_trace = std::numeric_limits<double>::infinity();
  d.factorization->retained_trace = 2.5;
  d.factorization->shared_systematic_trace = 1.0;
  d.fidelity = ss::SimplifiedFidelityDiagnostics{};
  d.fidelity->bins_count = 3;
  json out = json::object();
  ASSERT_TRUE(write_diagnostics_field(out, "diagnostics", d));
  // Keys come out in alphabetical order because the default nlohmann::json object is a sorted map.
  // Optional members that were never set print as null, while the untouched clipped magnitude
  // prints its default of 0.0.
  EXPECT_EQ(compact(out),
            R"({"diagnostics":{"factorization":{"clipped_negative_eigenvalues":1,"explained_variance_fraction":0.95,)"
            R"("frobenius_residual":null,"input_trace":null,"max_clipped_negative_eigenvalue_magnitude":0.0,)"
            R"("method":"eigen","original_rank":4,"retained_rank":2,"retained_trace":2.5,)"
            R"("shared_systematic_trace":1.0,"stat_covariance_trace":null},)"
            R"("fidelity":{"bins_count":3,"max_abs_expected_delta_at_nominal":null,)"
            R"("max_abs_expected_delta_random_draws":null,"max_abs_yield_delta":null,"max_rel_yield_delta":null,)"
            R"("nuisance_count_full":null,"nuisance_count_reduced":null,"qmu_delta_smoke":null,)"
            R"("relative_background_cov_residual":null,"upper_limit_ratio_smoke":null}}})");
  EXPECT_TRUE(out["diagnostics"]["factorization"]["original_rank"].is_number_unsigned());

  // A target that is not an object cannot take a named field, so the writer reports false.
  json not_object = json::array();
  EXPECT_FALSE(write_diagnostics_field(not_object, "diagnostics", d));
}

}  // namespace
