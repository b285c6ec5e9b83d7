/*
 * Checks how a combination result is written as JSON and read back. One fully populated record is
 * the shared starting point: the tests write it, look for exact fragments in the text, read the
 * text back and compare, or first change the record or its text to reach absent values and reader
 * errors. Fragments include line breaks and indentation, so a change in key order, spacing or
 * number formatting shows up here even when the round trip still works.
 */
#include "workflows/measurement_combine/result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace tl_inference::measurement_combine;

// Every field set, every optional present, no value equal to its default.
MeasurementCombinationResult full_result() {
  MeasurementCombinationResult r;
  r.poi = "xsec";
  r.mu_hat = 1.25;
  // The order is level, lower edge, upper edge, sigma. Sigma is half the width here: (2.0 - 0.5) /
  // 2 = 0.75.
  r.confidence_interval = {0.95, 0.5, 2.0, 0.75};
  // With 2 degrees of freedom the chi-square tail is exp(-chi2 / 2), so 3.5 gives exp(-1.75) =
  // 0.173774.
  r.goodness_of_fit = {3.5, 2, 0.173774, "analytic_perturbative_profile"};
  r.converged = true;
  r.optimizer = {"numerical_profile_gvm", 17, 23, 19, "Solver converged"};
  ResearchDiagnostics& d = r.diagnostics;
  d.input_schema_version = "talvoris_measurement_combination_v0";
  d.n_measurements = 3;
  d.n_systematics = 2;
  d.requested_error_on_error = true;
  d.supports_error_on_error = true;
  d.requested_solver = "auto";
  d.effective_solver = "numerical-paper";
  // List lengths need not agree with n_systematics: two deltas stand beside one variance scale and
  // one norm, and the reader still accepts the text.
  d.corr_regularization_deltas = {0.0, 1e-3};
  d.profiled_variance_scales = {0.9};
  d.theta_l2_norms = {0.4};
  d.perturbative_validity = {1.0, {"scale"}, {0.25}, {true}};
  BartlettDiagnostics& b = d.bartlett;
  b.supported = true;
  b.method = "lawley_order_eps2_general";
  b.supported_systematics = {"scale"};
  b.b_mu_theta = 0.1, b.b_tilde_theta = 0.2, b.b_mu = 0.3, b.b_q = 0.4, b.w_mu_scale = 1.1, b.q_scale = 1.2;
  b.q_star = 2.9, b.p_value_star = 0.23, b.sigma_scale = 1.05, b.sigma_star = 0.79;
  b.sigma2_unbiased_estimates = {0.95};
  return r;
}

TEST(MeasurementCombinationResult, EveryFieldRoundTrips) {
  const MeasurementCombinationResult r = full_result();
  const std::string text = r.to_json_pretty();
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": \"talvoris_measurement_combination_result_v0\",\n"));
  // The fragment spans three neighbouring keys, so it fixes their order as well as their values.
  EXPECT_NE(text.find("\"requested_solver\": \"auto\",\n    \"effective_solver\": \"numerical-paper\",\n"
                      "    \"corr_regularization_deltas\""),
            std::string::npos);
  // Booleans in a list must come out as true, not 1; the reader refuses the integer form.
  EXPECT_NE(text.find("\"within_threshold\": [\n        true\n      ]"), std::string::npos);
  const auto back = read_result_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // clone is compared with the original, so a field that it failed to copy would show up here,
  // since the values differ from the defaults.
  EXPECT_EQ(back->clone(), r);
}

TEST(MeasurementCombinationResult, AbsentOptionals) {
  MeasurementCombinationResult r = full_result();
  r.diagnostics.requested_solver.reset();
  r.diagnostics.effective_solver.reset();
  r.goodness_of_fit.p_value.reset();
  // The whole block is replaced, so its numbers become absent together and only the reason is
  // filled in.
  r.diagnostics.bartlett = BartlettDiagnostics::unsupported("why");
  const std::string text = r.to_json_pretty();
  // The solver record is left out; the other optionals are null.
  EXPECT_EQ(text.find("requested_solver"), std::string::npos);
  EXPECT_EQ(text.find("effective_solver"), std::string::npos);
  // With both solver keys gone their neighbours must close up, leaving no blank line or stray
  // comma.
  EXPECT_NE(text.find("\"supports_error_on_error\": true,\n    \"corr_regularization_deltas\""), std::string::npos);
  EXPECT_NE(text.find("\"p_value\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"sigma_star\": null,"), std::string::npos);
  const auto back = read_result_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  // Keys left out entirely read as absent too.
  const auto nulls = read_result_json(
      R"({"schema_version":"s","poi":"mu","mu_hat":1,"confidence_interval":[0.68,0,2,1],)"
      R"("goodness_of_fit":{"chi2":0,"df":0,"method":"m"},"converged":true,"stability":"stable",)"
      R"("optimizer":["m",1,1,0,"closed form"],"diagnostics":{"input_schema_version":"v","n_measurements":1,)"
      R"("n_systematics":0,"requested_error_on_error":false,"supports_error_on_error":true,)"
      R"("corr_regularization_deltas":[],"profiled_variance_scales":[],"theta_l2_norms":[],)"
      R"("perturbative_validity":{"threshold":1,"systematic_names":[],"condition_values":[],"within_threshold":[]},)"
      R"("bartlett":{"supported":false,"method":"m","supported_systematics":[],"sigma2_unbiased_estimates":[],)"
      R"("q_star":null}}})");
  // The text above mixes forms on purpose: confidence_interval and optimizer are positional
  // arrays, the rest are objects. q_star is an explicit null while p_value and the other Bartlett
  // numbers are missing, and both forms must read as absent.
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->goodness_of_fit.p_value);
  EXPECT_FALSE(nulls->diagnostics.requested_solver);
  EXPECT_FALSE(nulls->diagnostics.bartlett.q_star);
  EXPECT_FALSE(nulls->diagnostics.bartlett.unsupported_reason);
}

TEST(MeasurementCombinationResult, ReaderErrors) {
  const std::string text = full_result().to_json_pretty();
  // Each case replaces the first occurrence of one fragment in valid text. Only the start of the
  // message is compared, because the position at its end moves with the layout.
  struct Case {
    std::string from, to;
    const char* starts;
  };
  // The edits keep the JSON well formed, so each error concerns a field and not the syntax. The
  // first one, for instance, removes the comma and line break along with the key.
  const Case cases[] = {
      {"  \"stability\": \"stable\",\n", "", "missing field `stability` at line"},
      {"\"mu_hat\": 1.25", "\"mu_hat\": null", "invalid type: null, expected f64 at line"},
      {"\"df\": 2", "\"df\": -2", "invalid value"},
      {"\"converged\": true,", "\"converged\": true, \"converged\": true,", "duplicate field `converged`"},
      {"\"threshold\": 1.0", "\"threshold\": null", "invalid type: null"},
      {"\"within_threshold\": [\n        true", "\"within_threshold\": [\n        1", "invalid type: integer `1`"},
  };
  for (const Case& c : cases) {
    std::string t = text;
    const auto at = t.find(c.from);
    // Stops the test if the writer no longer produces the fragment; replace would otherwise throw
    // on npos.
    ASSERT_NE(at, std::string::npos) << c.from;
    t.replace(at, c.from.size(), c.to);
    const auto r = read_result_json(t);
    ASSERT_FALSE(r) << c.from;
    EXPECT_TRUE(r.error().message().starts_with(c.starts)) << r.error().message();
  }

  // JSON has no NaN, so the writer puts null. mu_hat is not optional, so the reader then refuses
  // that text: such a record can be written but not read back.
  MeasurementCombinationResult nan = full_result();
  nan.mu_hat = std::numeric_limits<double>::quiet_NaN();
  const std::string nan_text = nan.to_json_pretty();
  EXPECT_NE(nan_text.find("\"mu_hat\": null,"), std::string::npos);
  EXPECT_FALSE(read_result_json(nan_text));
}

TEST(MeasurementCombinationResult, ClosedFormDiagnosticsBlock) {
  MeasurementCombinationResult r;
  r.poi = "mu";
  // Only the measurement count and the two deltas are given. The remaining diagnostics come from
  // closed_form, among them one variance scale of 1.0 and one norm of 0.0 per systematic.
  r.diagnostics = ResearchDiagnostics::closed_form(2, {0.0, 0.0});
  const std::string text = r.to_json_pretty();
  const std::string expected_tail =
      "  \"diagnostics\": {\n"
      "    \"input_schema_version\": \"talvoris_measurement_combination_v0\",\n"
      "    \"n_measurements\": 2,\n"
      "    \"n_systematics\": 2,\n"
      "    \"requested_error_on_error\": false,\n"
      "    \"supports_error_on_error\": true,\n"
      "    \"corr_regularization_deltas\": [\n      0.0,\n      0.0\n    ],\n"
      "    \"profiled_variance_scales\": [\n      1.0,\n      1.0\n    ],\n"
      "    \"theta_l2_norms\": [\n      0.0,\n      0.0\n    ],\n"
      "    \"perturbative_validity\": {\n"
      "      \"threshold\": 1.0,\n"
      "      \"systematic_names\": [],\n"
      "      \"condition_values\": [],\n"
      "      \"within_threshold\": []\n"
      "    },\n"
      "    \"bartlett\": {\n"
      "      \"supported\": false,\n"
      "      \"method\": \"lawley_order_eps2\",\n"
      "      \"unsupported_reason\": \"Bartlett diagnostics require at least one systematic with error_on_error > "
      "0\",\n"
      "      \"supported_systematics\": [],\n"
      "      \"b_mu_theta\": null,\n"
      "      \"b_tilde_theta\": null,\n"
      "      \"b_mu\": null,\n"
      "      \"b_q\": null,\n"
      "      \"w_mu_scale\": null,\n"
      "      \"q_scale\": null,\n"
      "      \"q_star\": null,\n"
      "      \"p_value_star\": null,\n"
      "      \"sigma_scale\": null,\n"
      "      \"sigma_star\": null,\n"
      "      \"sigma2_unbiased_estimates\": []\n"
      "    }\n"
      "  }\n"
      "}";
  // Matching the end of the text also shows that diagnostics is the last key and that no line
  // break follows the closing brace.
  EXPECT_TRUE(text.ends_with(expected_tail)) << text;
  const auto back = read_result_json(text);
  ASSERT_TRUE(back) << back.error().message();
  // The fields left at their defaults, and the absent Bartlett numbers, must survive the round
  // trip too.
  EXPECT_EQ(*back, r);
}

}  // namespace
