// The digest reads its campaign report through a reader of its own that keeps only what the digest
// uses; it must take and refuse exactly what the report's reader takes and refuses, with the same
// messages at the same places, and give the same digest.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/number_edge_tokens.hpp"
#include "workflows/measurement_combine/campaign_report.hpp"
#include "workflows/measurement_combine/report/campaign_brief.hpp"
#include "workflows/measurement_combine/report/campaign_digest.hpp"

namespace {

using namespace tl_inference::measurement_combine;

MeasurementCombinationCalibrationCampaignReport campaign(std::size_t n) {
  MeasurementCombinationCalibrationCampaignReport r;
  r.poi = "mu";
  r.ci_level = 0.68;
  r.n_toys = 8;
  r.seeds = {42, 43};
  r.baseline.poi = "mu";
  r.baseline.mu_hat = 1.5;
  r.baseline.confidence_interval.sigma = 0.5;
  r.baseline.goodness_of_fit.p_value = 0.25;
  r.baseline.diagnostics.bartlett = BartlettDiagnostics::unsupported("none");
  for (std::size_t i = 0; i < n; ++i) {
    MeasurementCombinationCalibrationCampaignScenario s;
    s.name = "scenario-" + std::to_string(i % 7);  // repeated names from the eighth on
    for (std::size_t k = 0; k < i % 3; ++k) s.assignments.push_back({"s" + std::to_string(k), 0.1 * double(k + 1)});
    s.fit = r.baseline;
    s.fit.diagnostics.bartlett.supported = i % 2 == 0;
    s.fit.diagnostics.bartlett.supported_systematics.assign(i % 3, "sys-with-a-long-name-" + std::to_string(i));
    s.fit.diagnostics.bartlett.q_star = i % 2 ? std::optional<double>(2.5) : std::nullopt;
    s.fit.diagnostics.requested_solver = i % 2 ? std::optional<std::string>("gvm") : std::nullopt;
    s.calibration.n_runs = 3;
    s.calibration.toy_generation_method = "m";
    s.comparison.fit_sigma_ratio_to_baseline = 1.0 + double((i * 7) % 5) / 8;
    s.comparison.calibration_min_mean_sigma_star_to_sigma_ratio = 0.999 + double(i % 4) / 2000;
    s.comparison.calibration_max_mean_sigma_star_to_sigma_ratio = 1.0 + double((i * 3) % 5) / 16;
    s.comparison.bartlett_improves_mean_q_fraction = 0.5;
    r.scenarios.push_back(std::move(s));
  }
  r.aggregate.n_scenarios = n;
  r.aggregate.widest_fit_interval_scenario = "scenario-0";
  r.aggregate.highest_calibration_sigma_ratio_scenario = "scenario-1";
  return r;
}

// Both paths over one text: the same digest, or the same error text.
void expect_same(std::string_view text) {
  const auto full = read_calibration_campaign_report_json(text);
  const auto lean = read_calibration_campaign_digest_source_json(text);
  ASSERT_EQ(full.has_value(), lean.has_value()) << text;
  if (!full) {
    ASSERT_EQ(full.error().message(), lean.error().message()) << text;
    return;
  }
  const auto a = summarize_measurement_combination_calibration_campaign(*full);
  const auto b = summarize_measurement_combination_calibration_campaign(*lean);
  ASSERT_EQ(a.has_value(), b.has_value()) << text;
  if (a) {
    ASSERT_EQ(to_json_pretty(*a), to_json_pretty(*b)) << text;
  } else {
    ASSERT_EQ(a.error().message(), b.error().message()) << text;
  }
}

std::string compact(const std::string& pretty) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      if (c == '\\') {
        out += c;
        out += pretty[++i];
        continue;
      }
      in_string = c != '"';
    } else if (c == ' ' || c == '\n') {
      continue;
    } else {
      in_string = c == '"';
    }
    out += c;
  }
  return out;
}

TEST(CalibrationCampaignDigestSource, SameDigestAsTheWholeReport) {
  const std::string text = campaign(9).to_json_pretty();
  expect_same(text);
  expect_same(compact(text));
  const auto lean = read_calibration_campaign_digest_source_json(text);
  ASSERT_TRUE(lean) << lean.error().message();
  ASSERT_EQ(lean->scenarios.size(), 9u);
  EXPECT_EQ(lean->scenarios[5].assignments.size, 2u);
  EXPECT_EQ(lean->scenarios[5].fit.supported_systematics, std::vector<std::string>(2, "sys-with-a-long-name-5"));
  EXPECT_EQ(lean->baseline.confidence_interval.sigma, 0.5);
}

// Every cut of the text and a set of one-byte edits at many places: missing, repeated and unknown
// keys, wrong kinds, broken tokens, nulls where a number is required and where an option is allowed.
TEST(CalibrationCampaignDigestSource, SameErrorsAsTheWholeReport) {
  const std::string pretty = campaign(3).to_json_pretty();
  for (const std::string& text : {pretty, compact(pretty)}) {
    for (std::size_t cut = 0; cut < text.size(); cut += 3) expect_same(std::string_view(text).substr(0, cut));
    for (std::size_t at = 0; at < text.size(); at += text == pretty ? 7 : 4) {
      for (const char* edit : {"", " ", "x", "1", "\"", "{", "[", "]", ",", "-", "n", "null", "{}", "[]"}) {
        std::string t = text;
        t.replace(at, 1, edit);
        expect_same(t);
      }
    }
  }
}

// The numbers of the dropped members are validated without being converted: every number token
// of the text replaced by tokens at the edges of what a conversion takes (out of range only from
// 309 integer digits on, or through an exponent) and by broken ones.
TEST(CalibrationCampaignDigestSource, SameNumberErrorsAsTheWholeReport) {
  const std::string text = campaign(2).to_json_pretty();
  const std::vector<std::string> tokens = tl_test::number_edge_tokens();
  std::size_t replaced = 0;
  for (std::size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1)) {
    const std::size_t b = at + 2;
    std::size_t e = b;
    while (e < text.size() && std::string_view("0123456789.-+eE").find(text[e]) != std::string_view::npos) ++e;
    if (e == b) continue;
    ++replaced;
    for (const std::string& token : tokens) {
      std::string t = text;
      t.replace(b, e - b, token);
      expect_same(t);
    }
  }
  EXPECT_GT(replaced, 50u);
}

TEST(CalibrationCampaignDigestSource, RecordsInTheirArrayFormKeysInAnyOrderAndUnknownKeys) {
  // nlohmann's objects write their keys in ascending order, not in the tables' order.
  const nlohmann::json doc = nlohmann::json::parse(campaign(3).to_json_pretty());
  expect_same(doc.dump());
  nlohmann::json d = doc;
  d["scenarios"][1]["extra"] = nlohmann::json::parse(R"({"fit": [1, {"a": null}], "name": 5})");
  d["scenarios"][2]["fit"]["diagnostics"]["unknown"] = {1, 2};
  expect_same(d.dump());
  // A scenario, a fit and a Bartlett block as the arrays of their field values.
  const auto as_array = [](const nlohmann::json& object, std::initializer_list<const char*> keys) {
    nlohmann::json a = nlohmann::json::array();
    for (const char* k : keys) a.push_back(object.at(k));
    return a;
  };
  d = doc;
  nlohmann::json& s = d["scenarios"][1];
  nlohmann::json& bartlett = s["fit"]["diagnostics"]["bartlett"];
  bartlett = as_array(bartlett, {"supported", "method", "unsupported_reason", "supported_systematics", "b_mu_theta",
                                 "b_tilde_theta", "b_mu", "b_q", "w_mu_scale", "q_scale", "q_star", "p_value_star",
                                 "sigma_scale", "sigma_star", "sigma2_unbiased_estimates"});
  s["fit"] = as_array(s["fit"], {"schema_version", "poi", "mu_hat", "confidence_interval", "goodness_of_fit",
                                 "converged", "stability", "optimizer", "diagnostics"});
  s = as_array(s, {"name", "assignments", "fit", "calibration", "comparison"});
  const std::string text = d.dump();
  const auto lean = read_calibration_campaign_digest_source_json(text);
  ASSERT_TRUE(lean) << lean.error().message();
  EXPECT_EQ(lean->scenarios[1].fit.supported_systematics, std::vector<std::string>(1, "sys-with-a-long-name-1"));
  expect_same(text);
  // Too short, too long, and a wrong kind in the array forms.
  nlohmann::json e = d;
  e["scenarios"][1].erase(4);
  expect_same(e.dump());
  e = d;
  e["scenarios"][1].push_back(1);
  expect_same(e.dump());
  e = d;
  e["scenarios"][1][2].erase(8);
  expect_same(e.dump());
  e = d;
  e["scenarios"][1][2][8]["bartlett"][3] = {1};
  expect_same(e.dump());
  e = d;
  e["scenarios"][1][1] = nlohmann::json::array({nlohmann::json::array({"s1"})});
  expect_same(e.dump());
}

// A list long enough to be read in chunks on the pool, whole and with a fault near its end.
TEST(CalibrationCampaignDigestSource, LongListsReadInChunks) {
  const std::string text = campaign(400).to_json_pretty();
  ASSERT_GT(text.size(), std::size_t{4} << 20 >> 2);
  expect_same(text);
  std::string late = text;
  const std::size_t at = late.rfind("\"toy_generation_method\": \"m\"");
  late.replace(at + 25, 3, "7");
  expect_same(late);
  std::string missing = text;
  const std::size_t name = missing.rfind("\"name\": ");
  missing.replace(name, 6, "\"nome\"");
  expect_same(missing);
}

// The reader makes the scratch its members are read into for its call only; the members read
// by a plain record reading, without that call, make a scratch of their own and read the same.
TEST(CalibrationCampaignDigestSource, MembersReadOutsideTheReaderReadTheSame) {
  for (const std::size_t n : {1, 40}) {
    const std::string text = campaign(n).to_json_pretty();
    const auto direct = tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignDigestSource>(text);
    const auto lean = read_calibration_campaign_digest_source_json(text);
    ASSERT_TRUE(direct && lean);
    EXPECT_EQ(*direct, *lean);
    const auto digest = summarize_measurement_combination_calibration_campaign(*direct);
    ASSERT_TRUE(digest);
    const std::string digest_text = to_json_pretty(*digest);
    const auto head = tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignDigestHead>(digest_text);
    const auto lean_head = read_calibration_campaign_digest_head_json(digest_text);
    ASSERT_TRUE(head && lean_head);
    EXPECT_EQ(*head, *lean_head);
    EXPECT_EQ(head->scenarios.size, n);
  }
}

// The brief reads its digests without their rows: the same briefs, or the same errors.
TEST(CalibrationCampaignDigestHead, SameBriefsAndErrorsAsTheWholeDigest) {
  const auto digest = summarize_measurement_combination_calibration_campaign(campaign(4));
  ASSERT_TRUE(digest) << digest.error().message();
  const std::string pretty = to_json_pretty(*digest);
  const auto same = [](std::string_view text) {
    const auto full = read_calibration_campaign_digest_json(text);
    const auto head = read_calibration_campaign_digest_head_json(text);
    ASSERT_EQ(full.has_value(), head.has_value()) << text;
    if (!full) {
      ASSERT_EQ(full.error().message(), head.error().message()) << text;
      return;
    }
    EXPECT_EQ(head->scenarios.size, full->scenarios.size());
    const auto a = build_measurement_combination_calibration_campaign_brief({{"a", *full}, {"b", *full}});
    const auto b = build_measurement_combination_calibration_campaign_brief({{"a", *head}, {"b", *head}});
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    if (a) {
      ASSERT_EQ(to_json_pretty(*a), to_json_pretty(*b)) << text;
    } else {
      ASSERT_EQ(a.error().message(), b.error().message()) << text;
    }
  };
  for (const std::string& text : {pretty, compact(pretty)}) {
    for (std::size_t cut = 0; cut < text.size(); cut += 2) same(std::string_view(text).substr(0, cut));
    for (std::size_t at = 0; at < text.size(); at += 2) {
      for (const char* edit : {"", " ", "x", "1", "\"", "{", "[", "]", ",", "-", "n", "null", "{}", "[]"}) {
        std::string t = text;
        t.replace(at, 1, edit);
        same(t);
      }
    }
  }
  nlohmann::json d = nlohmann::json::parse(pretty);
  d["scenarios"][1] = nlohmann::json::array({"x", 1, 2, 3, 0.5, 0.5, 0.5, 1.0, 0.0, 0.5, 0.5, {"s"}, "label"});
  same(d.dump());
  d["scenarios"][2] = nlohmann::json::array({"x", 1});
  same(d.dump());
}

}  // namespace
