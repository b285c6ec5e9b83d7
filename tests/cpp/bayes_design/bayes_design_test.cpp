/*
 * Tests two-arm trial designs, one with success counts and one with sample means, from
 * specification to formatted numbers. Two fixture functions build valid specs, and the tests
 * change copies of them to trigger a refusal, read and write them as JSON, analyse a look, or
 * simulate later looks. Posterior figures are held against externally computed values, the quick
 * deciders against the full analysis, and simulated rates against sums that must hold whatever was
 * drawn. message() turns a result into text so that accepted and refused cases can share one
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/rng.hpp"
#include "workflows/bayes_design/decide.hpp"
#include "workflows/bayes_design/design.hpp"

namespace {

namespace bd = tl_inference::bayes_design;

// Valid baseline with flat priors and cumulative looks; the rule pairs are threshold then margin,
// success before futility. The reading test pins line and column numbers in this spec's written
// form, so adding a look or changing the width of a value can shift its expected messages.
bd::BetaBinomialDesignSpec bb_design() {
  bd::BetaBinomialDesignSpec s;
  s.schema_version = "talvoris_beta_binomial_design_v0";
  s.design_id = "bb";
  s.control_prior = {1.0, 1.0};
  s.treatment_prior = {1.0, 1.0};
  s.looks = {{"L1", 20, 20}, {"L2", 40, 40}, {"L3", 60, 60}};
  s.decision_rules = {{0.975, 0.0}, {0.2, 0.0}};
  s.analysis = {0.95};
  s.simulation = bd::BetaBinomialSimulationConfig{2000, 7, {{"null", 0.3, 0.3}, {"alt", 0.3, 0.5}}};
  return s;
}

bd::NormalNormalDesignSpec nn_design() {
  bd::NormalNormalDesignSpec s;
  s.schema_version = "talvoris_normal_normal_design_v0";
  s.design_id = "nn";
  s.control_prior = {0.0, 10.0};
  s.treatment_prior = {0.0, 10.0};
  s.likelihood = {1.0, 1.0};
  s.looks = {{"L1", 25, 25}, {"L2", 50, 50}, {"L3", 100, 100}};
  s.decision_rules = {{0.99, 0.0}, {0.1, 0.0}};
  s.analysis = {0.9};
  s.simulation = bd::NormalNormalSimulationConfig{2000, 7, {{"null", 0.0, 0.0}, {"alt", 0.0, 0.4}}};
  return s;
}

template <class T>
std::string message(const tl_core::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}
std::string message(const tl_core::Status& r) { return r ? std::string("ok") : r.error().message(); }

TEST(BayesDesignValidation, ChecksInOrderWithTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    void (*edit)(bd::BetaBinomialDesignSpec&);
    const char* message;
  };
  // Entries that break two rules at once fix which check comes first. Others fix edge readings:
  // -0.0 is not > 0, and U+3000 counts as blank in an id.
  const Case cases[] = {
      {[](auto& s) { s.schema_version = "talvoris_normal_normal_design_v0"; },
       "schema_version must be 'talvoris_beta_binomial_design_v0', got 'talvoris_normal_normal_design_v0'"},
      {[](auto& s) { s.design_id = " \u3000\t"; }, "design_id must be non-empty"},
      {[](auto& s) { s.control_prior.alpha = -0.0; }, "control_prior.alpha must be finite and > 0"},
      // Bad priors win over an empty look list; an empty look list over bad thresholds.
      {[](auto& s) { s.treatment_prior.beta = 0.0, s.looks.clear(); }, "treatment_prior.beta must be finite and > 0"},
      {[](auto& s) { s.looks.clear(), s.decision_rules.success.posterior_probability_threshold = 2.0; },
       "beta-binomial design requires at least one look"},
      {[](auto& s) { s.decision_rules.success.posterior_probability_threshold = 1.5; },
       "decision_rules.success.posterior_probability_threshold must be finite and in [0,1]"},
      {[](auto& s) { s.decision_rules.futility.posterior_probability_threshold = 0.975; },
       "success threshold must be strictly greater than futility threshold"},
      {[](auto& s) { s.decision_rules.futility.treatment_effect_margin = INFINITY; },
       "decision_rules.futility.treatment_effect_margin must be finite"},
      {[](auto& s) {
         // Margins 0.01 apart are refused while an accepted case below differs by 1e-13, so
         // equality is tested with a tolerance between the two.
         s.decision_rules.success.treatment_effect_margin = 0.05,
         s.decision_rules.futility.treatment_effect_margin = 0.06;
       },
       "success and futility rules must share the same treatment_effect_margin in v0"},
      {[](auto& s) { s.analysis.credible_interval_level = 1.0; },
       "analysis.credible_interval_level must be finite and in (0,1)"},
      {[](auto& s) { s.looks[1].id = " "; }, "look id must be non-empty"},
      {[](auto& s) { s.looks[1].id = "L1"; }, "duplicate look id 'L1'"},
      {[](auto& s) { s.looks[0].n_control = 0; }, "look 'L1' must have n_control > 0"},
      {[](auto& s) { s.looks[1] = {"L2", 10, 30}; }, "looks must be cumulative and non-decreasing for n_control"},
      {[](auto& s) { s.looks[1] = {"L2", 30, 10}; }, "looks must be cumulative and non-decreasing for n_treatment"},
      {[](auto& s) { s.simulation->n_replicates = 0, s.simulation->scenarios.clear(); },
       "simulation.n_replicates must be >= 1"},
      {[](auto& s) { s.simulation->scenarios.clear(); }, "simulation.scenarios must contain at least one scenario"},
      {[](auto& s) { s.simulation->scenarios[1].id = "null"; }, "duplicate simulation scenario id 'null'"},
      {[](auto& s) { s.simulation->scenarios[0].p_control = -0.1; },
       "simulation scenario 'null' p_control must be finite and in [0,1]"},
      // Accepted edges.
      {[](auto& s) { s.control_prior = {0.5, 1e-300}; }, "ok"},
      {[](auto& s) {
         s.decision_rules.success.posterior_probability_threshold = 1.0,
         s.decision_rules.futility.posterior_probability_threshold = 0.0;
       },
       "ok"},
      {[](auto& s) {
         s.decision_rules.success.treatment_effect_margin = 0.05,
         s.decision_rules.futility.treatment_effect_margin = 0.05 + 1e-13;
       },
       "ok"},
      {[](auto& s) { s.looks[1] = {"L1 ", 20, 20}; }, "ok"},
      {[](auto& s) { s.simulation.reset(); }, "ok"},
      {[](auto& s) { s.simulation->scenarios[0].p_control = 1.0, s.simulation->scenarios[0].p_treatment = 0.0; }, "ok"},
  };
  for (const Case& c : cases) {
    // A fresh spec for each case keeps one edit from hiding the next. Among the accepted cases,
    // "L1 " beside "L1" shows that ids are compared untrimmed, though a blank one is refused as
    // empty.
    auto s = bb_design();
    c.edit(s);
    EXPECT_EQ(message(bd::validate(s)), c.message);
  }
  auto n = nn_design();
  n.control_prior.sd = -1.0;
  EXPECT_EQ(message(bd::validate(n)), "control_prior.sd must be finite and > 0");
  n = nn_design();
  n.treatment_prior.mean = nan;
  EXPECT_EQ(message(bd::validate(n)), "treatment_prior.mean must be finite");
  n = nn_design();
  n.likelihood.known_sd_treatment = 0.0;
  EXPECT_EQ(message(bd::validate(n)), "likelihood.known_sd_treatment must be finite and > 0");
  n = nn_design();
  n.looks.clear();
  EXPECT_EQ(message(bd::validate(n)), "normal-normal design requires at least one look");
  n = nn_design();
  n.simulation->scenarios[1].mean_treatment = INFINITY;
  EXPECT_EQ(message(bd::validate(n)), "simulation scenario 'alt' mean_treatment must be finite");
}

TEST(BayesDesignReading, PolicyAndMessages) {
  const std::string good = bd::write_document(bb_design());
  ASSERT_TRUE(bd::read_document<bd::BetaBinomialDesignSpec>(good));
  EXPECT_EQ(*bd::read_document<bd::BetaBinomialDesignSpec>(good), bb_design());
  struct Case {
    std::string text;
    const char* message;
  };
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    // Only the first occurrence is replaced, so "alpha" hits the control prior and "n_control" the
    // first look. If from is absent, the expectation records it and replace then throws
    // std::out_of_range.
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // In the number cases the column is that of the token's last character: the value after
  // "n_control" starts at column 20, so -1 is reported at 21 and 20.0 at 23. The two-element array
  // is reported at its closing bracket, column 41.
  const Case cases[] = {
      {with("\"simulation\": {", "\"simulation\": {}, \"x\": {"), "missing field `n_replicates` at line 42 column 18"},
      {with("\"alpha\": 1.0,", "\"notes\": 1, \"alpha\": 1.0,"),
       "unknown field `notes`, expected `alpha` or `beta` at line 5 column 11"},
      {with("\"n_control\": 20,", "\"n_control\": 20.0,"),
       "invalid type: floating point `20.0`, expected u64 at line 15 column 23"},
      {with("\"n_control\": 20,", "\"n_control\": -1,"),
       "invalid value: integer `-1`, expected u64 at line 15 column 21"},
      {with("\"design_id\": \"bb\",", "\"design_id\": \"bb\", \"design_id\": \"x\","),
       "duplicate field `design_id` at line 3 column 32"},
      {R"(["talvoris_beta_binomial_design_v0", "x"])",
       "invalid length 2, expected struct BetaBinomialDesignSpec with 8 elements at line 1 column 41"},
      {good + " x", "trailing characters at line 58 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = bd::read_document<bd::BetaBinomialDesignSpec>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The array form of observed data; a simulation given as null in the array form of a design.
  auto obs = bd::read_document<bd::BetaBinomialObservedData>(R"(["L2", 14, 22])");
  ASSERT_TRUE(obs);
  EXPECT_EQ(*obs, (bd::BetaBinomialObservedData{"L2", 14, 22}));
  // Whole numbers without a decimal point are accepted for the sample means, while the design
  // reader above refuses 20.0 for a count.
  auto nn = bd::read_document<bd::NormalNormalObservedData>(R"({"look_id": "L1", "control_sample_mean": 1,
      "treatment_sample_mean": -2})");
  ASSERT_TRUE(nn);
  EXPECT_EQ(nn->treatment_sample_mean, -2.0);
}

TEST(BayesDesignReading, NestingLimitAndIgnoredValues) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The value of an ignored member may nest far beyond the limit; it is still checked.
  const std::string head = R"({"schema_version":"s","stability":"s","design_id":"d","look":["L",1,1],)"
                           R"("observed":["L",0,0],"decision":[true,false,"continue",1,1,0,0],)"
                           R"("posterior":{"control":[1,1,0.5,0,1],"treatment":[1,1,0.5,0,1],)"
                           R"("effect_difference":[0,0,0.5]},"extra":)";
  // The unknown member is skipped here, unlike in a design spec, where it is an error. One million
  // levels would be likely to exhaust the stack of a skipper that recursed once per level.
  auto r = bd::read_document<bd::BetaBinomialDesignAnalysisResult>(head + nested(1000000) + "}");
  EXPECT_TRUE(r) << r.error().message();
  // Without the closing brackets, the last '[' is followed by '}', which begins no value, so
  // skipping has to parse and not just jump ahead. Only the start of the message is compared,
  // leaving the column open.
  r = bd::read_document<bd::BetaBinomialDesignAnalysisResult>(head + std::string(1000000, '[') + "}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("expected value at line 1 column ")) << r.error().message();
}

TEST(BayesDesignAnalysis, ConjugateNumbers) {
  const auto spec = bb_design();
  // Prior 1, 1 plus 14 successes of 40 gives Beta(15, 27) for control; 22 of 40 gives Beta(23, 19)
  // for treatment.
  auto r = bd::analyze_beta_binomial_design(spec, {"L2", 14, 22});
  ASSERT_TRUE(r) << r.error().message();
  // scipy.stats.beta.ppf([0.025, 0.975], 15, 27) and (23, 19).
  EXPECT_EQ(r->posterior.control.alpha, 15.0);
  EXPECT_EQ(r->posterior.treatment.beta, 19.0);
  EXPECT_NEAR(r->posterior.control.ci_lower, 0.22122786206106534, 1e-12);
  EXPECT_NEAR(r->posterior.control.ci_upper, 0.5059474736057332, 1e-12);
  EXPECT_NEAR(r->posterior.treatment.ci_lower, 0.397498437380759, 1e-12);
  EXPECT_NEAR(r->posterior.treatment.ci_upper, 0.6934405671485986, 1e-12);
  // The grid sum transcribed to scipy (beta.ppf / beta.cdf); the exact integral by quad is
  // 0.9624048123741358.
  EXPECT_NEAR(r->posterior.effect_difference.posterior_probability_gt_margin, 0.9624075735855108, 1e-10);
  // The tight bound above holds the function to its own grid sum; this wider one allows for the
  // grid's distance from the true integral, about 2.8e-6.
  EXPECT_NEAR(r->posterior.effect_difference.posterior_probability_gt_margin, 0.9624048123741358, 5e-6);
  // 0.9624 lies between the futility threshold 0.2 and the success threshold 0.975, so neither
  // rule fires.
  EXPECT_EQ(r->decision.recommended_action, bd::RecommendedAction::Continue);

  // A difference of two probabilities lies between -1 and 1, so these margins give exactly 1 and
  // 0; equal posteriors at margin 0 give one half by symmetry.
  EXPECT_EQ(bd::beta_probability_gt_margin(3, 4, 3, 4, -1.0), 1.0);
  EXPECT_EQ(bd::beta_probability_gt_margin(3, 4, 3, 4, 1.0), 0.0);
  EXPECT_NEAR(bd::beta_probability_gt_margin(3, 4, 3, 4, 0.0), 0.5, 1e-12);

  EXPECT_EQ(message(bd::analyze_beta_binomial_design(spec, {"l2", 1, 1})), "look_id 'l2' was not found in the design");
  EXPECT_EQ(message(bd::analyze_beta_binomial_design(spec, {"L1", 21, 30})),
            "control_successes must be <= n_control at look 'L1'");
  EXPECT_EQ(message(bd::analyze_beta_binomial_design(spec, {"L1", 20, 21})),
            "treatment_successes must be <= n_treatment at look 'L1'");
  EXPECT_EQ(message(bd::build_analysis_result(spec, spec.looks[0], {"L1", 21, 0}, 0.0)),
            "successes must be <= n_total, got 21 > 20");
  EXPECT_EQ(message(bd::build_analysis_result(spec, spec.looks[0], {"L1", 2, 0}, NAN)), "margin must be finite");

  const auto nn = nn_design();
  // Control has precision 50 / 1 + 1 / 100 = 50.01, so its mean is 5 / 50.01 = 0.09998 and its sd
  // 1 / sqrt(50.01) = 0.1414. The variances of both arms add for the difference, giving sd
  // 0.19998. The intervals are 90% ones, from the fixture's level 0.9.
  auto n = bd::analyze_normal_normal_design(nn, {"L2", 0.1, 0.45});
  ASSERT_TRUE(n) << n.error().message();
  // scipy.stats.norm with the conjugate mean and variance.
  const auto& c = n->posterior.control;
  const auto& e = n->posterior.effect_difference;
  EXPECT_NEAR(c.posterior_mean, 0.09998000399920018, 1e-15);
  EXPECT_NEAR(c.posterior_sd, 0.14140721622265262, 1e-15);
  EXPECT_NEAR(c.ci_lower, -0.13261416848174115, 1e-12);
  EXPECT_NEAR(c.ci_upper, 0.3325741764801414, 1e-12);
  EXPECT_NEAR(e.posterior_mean, 0.3499300139972006, 1e-15);
  EXPECT_NEAR(e.posterior_sd, 0.1999800029995001, 1e-15);
  EXPECT_NEAR(e.ci_lower, 0.020992180745706357, 1e-12);
  EXPECT_NEAR(e.ci_upper, 0.6788678472486946, 1e-12);
  EXPECT_NEAR(e.posterior_probability_gt_margin, 0.9599257445583625, 1e-12);
  EXPECT_EQ(message(bd::analyze_normal_normal_design(nn, {"L1", NAN, 0.0})),
            "look 'L1' requires finite control_sample_mean");
  EXPECT_EQ(message(bd::posterior_from_normal_sample_mean(0, 0, 1, 1, 0)), "n_total must be > 0");
  EXPECT_EQ(message(bd::posterior_from_normal_sample_mean(3, 0, 1, 0, 0)), "known_sd must be finite and > 0");
  // Equal posteriors: exactly one half.
  EXPECT_EQ(bd::analyze_normal_normal_design(nn, {"L1", 0.3, 0.3})->decision.posterior_probability_gt_margin, 0.5);
}

// The cached decisions equal the full analysis's flags in every state of every look, also with
// thresholds and margins that put many states near a boundary.
TEST(BayesDesignDecisions, CacheAgreesWithTheFullAnalysis) {
  struct Setting {
    double success, futility, margin;
    std::uint64_t n_control, n_treatment;
  };
  // The last setting: a lopsided look whose states crowd both thresholds.
  for (const Setting st : {Setting{0.975, 0.2, 0.0, 12, 12}, Setting{0.6, 0.4, 0.1, 12, 12},
                           Setting{0.9, 0.05, -0.05, 12, 12}, Setting{0.5, 0.45, 0.0, 6, 40}}) {
    auto spec = bb_design();
    spec.looks = {{"L1", 6, 9}, {"L2", st.n_control, st.n_treatment}};
    spec.control_prior = {0.7, 2.5};
    spec.decision_rules = {{st.success, st.margin}, {st.futility, st.margin}};
    // One decider serves both looks of a setting, so a result kept for one look must not be
    // returned for the other.
    tl_inference::bayes_design::detail::BetaBinomialDecider decider(spec);
    for (std::size_t k = 0; k < spec.looks.size(); ++k) {
      const auto& l = spec.looks[k];
      // Bounds are inclusive because 0 and n successes are both possible: the 6 by 9 look has 7 *
      // 10 = 70 states, the 6 by 40 one 7 * 41 = 287.
      for (std::uint64_t sc = 0; sc <= l.n_control; ++sc)
        for (std::uint64_t stt = 0; stt <= l.n_treatment; ++stt) {
          const auto full = bd::build_analysis_result(spec, l, {l.id, sc, stt}, st.margin);
          ASSERT_TRUE(full);
          const auto f = decider.decide(k, sc, stt);
          EXPECT_EQ(f.success, full->decision.success) << k << " " << sc << " " << stt;
          EXPECT_EQ(f.futility, full->decision.futility) << k << " " << sc << " " << stt;
        }
    }
  }
  const auto nn = nn_design();
  tl_inference::bayes_design::detail::NormalNormalDecider nd(nn);
  // From the cumulative sums, across both thresholds at every look.
  for (std::size_t k = 0; k < nn.looks.size(); ++k) {
    const double n = static_cast<double>(nn.looks[k].n_control);
    for (int i = 0; i <= 3000; ++i) {
      // The mean difference runs from -0.5 to 1.0 in steps of 0.0005. At 25 per arm its posterior
      // sd is about 0.283, which puts the futility limit near -0.36 and the success limit near
      // 0.66, both inside the range.
      const double sum_c = 0.1 * n;
      const double sum_t = (0.1 + (-0.5 + 1.5 * i / 3000.0)) * n;
      const auto full =
          bd::build_normal_normal_analysis_result(nn, nn.looks[k], {nn.looks[k].id, sum_c / n, sum_t / n}, 0.0);
      const auto f = nd.decide_sums(k, sum_c, sum_t);
      ASSERT_TRUE(full && f);
      EXPECT_EQ(f->success, full->decision.success) << k << " " << i;
      EXPECT_EQ(f->futility, full->decision.futility) << k << " " << i;
    }
  }
  // A fixed seed keeps the 2000 pairs the same in each run, and separate statements for mc and mt
  // fix the order of the draws. This loop feeds means to decide, where the one above feeds sums to
  // decide_sums.
  tl_support::ChaCha12Rng rng(3);
  for (int i = 0; i < 2000; ++i) {
    const std::size_t k = static_cast<std::size_t>(i % 3);
    const double mc = 0.3 * rng.standard_normal();
    const double mt = 0.3 * rng.standard_normal() + 0.2;
    const auto full = bd::build_normal_normal_analysis_result(nn, nn.looks[k], {nn.looks[k].id, mc, mt}, 0.0);
    const auto f = nd.decide(k, mc, mt);
    ASSERT_TRUE(full && f);
    EXPECT_EQ(f->success, full->decision.success);
    EXPECT_EQ(f->futility, full->decision.futility);
  }
}

TEST(BayesDesignDraws, RefusalsAndGeneratorUse) {
  // Both start from one seed: a goes through the functions under test, and b stands for the draws
  // they are expected to use. Comparing next_u64 also advances both by the same amount, so they
  // stay in step.
  tl_support::ChaCha12Rng a(11), b(11);
  EXPECT_EQ(message(bd::sample_beta_probability(0.0, 2.0, a)),
            "failed to construct posterior predictive Beta(0, 2): alpha is not positive in beta distribution");
  EXPECT_EQ(message(bd::sample_beta_probability(1.5, NAN, a)),
            "failed to construct posterior predictive Beta(1.5, NaN): beta is not positive in beta distribution");
  // The variance -1 has no real square root, hence the NaN in the message; in the sum below,
  // sqrt(4) * 1e308 exceeds the double range and gives inf.
  EXPECT_EQ(message(bd::sample_normal_mean(1.0, -1.0, a)),
            "failed to construct posterior predictive Normal(1, NaN): variation parameter is non-finite in "
            "(log)normal distribution");
  EXPECT_EQ(message(bd::sample_normal_sum(4, 0.5, 1e308, a)),
            "failed to construct simulation normal(mean=2, sd=inf): variation parameter is non-finite in (log)normal "
            "distribution");
  // Refusals and empty sums draw nothing; a zero variance still uses one deviate.
  EXPECT_EQ(*bd::sample_normal_sum(0, 3.0, 1.0, a), 0.0);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_EQ(*bd::sample_normal_mean(2.5, 0.0, a), 2.5);
  // Drops the one deviate that the zero-variance call is expected to use.
  b.standard_normal();
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // Nine values with mean 1 and sd 2 sum to mean 9 and sd sqrt(9) * 2 = 6, drawn as a single
  // deviate.
  EXPECT_EQ(*bd::sample_normal_sum(9, 1.0, 2.0, a), 9.0 + 6.0 * b.standard_normal());
}

TEST(BayesDesignSimulation, OperatingCharacteristicsInvariants) {
  auto spec = bb_design();
  const auto oc = bd::beta_binomial_operating_characteristics(spec);
  ASSERT_TRUE(oc) << oc.error().message();
  const double r = 2000.0;
  for (const auto& s : oc->scenarios) {
    EXPECT_NEAR(s.success_rate + s.futility_rate + s.no_decision_rate, 1.0, 1e-12);
    double succ = 0.0, stop = 0.0;
    for (const auto& l : s.look_summaries) {
      succ += l.success_probability;
      stop += l.stop_probability;
      EXPECT_EQ(l.stop_probability * r, std::round(l.stop_probability * r));
    }
    EXPECT_NEAR(succ, s.success_rate, 1e-12);
    EXPECT_NEAR(stop, 1.0 - s.no_decision_rate, 1e-12);
    // A trial uses at least the first look, 20 + 20, and at most the last, 60 + 60, as look counts
    // are cumulative.
    EXPECT_GE(s.expected_total_sample_size, 40.0);
    EXPECT_LE(s.expected_total_sample_size, 120.0);
  }
  // A scenario with both rates 0 draws nothing: the later scenarios keep their numbers.
  auto with_zero = spec;
  // Placed first so that a draw used here would shift the generator for the scenarios after it;
  // their results move up by one index.
  with_zero.simulation->scenarios.insert(with_zero.simulation->scenarios.begin(), {"zero", 0.0, 0.0});
  const auto oc0 = bd::beta_binomial_operating_characteristics(with_zero);
  ASSERT_TRUE(oc0);
  EXPECT_EQ(oc0->scenarios[1], oc->scenarios[0]);
  EXPECT_EQ(oc0->scenarios[2], oc->scenarios[1]);
  // With both rates 0 the replicates are identical, so they end alike and a rate can only be 0 or
  // 1.
  const double zero_rates[] = {oc0->scenarios[0].success_rate, oc0->scenarios[0].futility_rate,
                               oc0->scenarios[0].no_decision_rate};
  for (double x : zero_rates) EXPECT_TRUE(x == 0.0 || x == 1.0);
  // Repeatable.
  EXPECT_EQ(*bd::beta_binomial_operating_characteristics(spec), *oc);
  spec.simulation.reset();
  EXPECT_EQ(message(bd::beta_binomial_operating_characteristics(spec)),
            "simulation block is required for beta-binomial operating characteristics");
  // Increments beyond the binomial sampler's exact range are refused, not approximated.
  auto huge = bb_design();
  // Above 2^53 a double no longer holds every integer. The first look counts from zero, so its
  // increment is the full 2^54.
  huge.looks = {{"L1", std::uint64_t{1} << 54, 5}};
  EXPECT_EQ(message(bd::beta_binomial_operating_characteristics(huge)),
            "failed to construct simulation binomial: n above 2^53 is outside the binomial sampler's exact range");
  // The same size passes when the rates are 1 and 0, since a certain outcome needs no sampler.
  huge.simulation->scenarios = {{"certain", 1.0, 0.0}};
  EXPECT_TRUE(bd::beta_binomial_operating_characteristics(huge));
  auto nn = nn_design();
  // 1e308 is finite and passes validation; the sd of the sum, sqrt(25) * 1e308, overflows to inf,
  // so the refusal comes from the draw.
  nn.likelihood.known_sd_control = 1e308;
  EXPECT_EQ(message(bd::normal_normal_operating_characteristics(nn)),
            "failed to construct simulation normal(mean=0, sd=inf): variation parameter is non-finite in (log)normal "
            "distribution");
}

TEST(BayesDesignSimulation, ForecastImmediateResults) {
  const auto spec = bb_design();
  // No look follows L3, so an undecided trial there is settled at once: no decision with
  // probability 1, 120 subjects in total and none remaining.
  const auto last = bd::beta_binomial_posterior_predictive(spec, {"L3", 20, 25});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->current_analysis.decision.recommended_action, bd::RecommendedAction::Continue);
  EXPECT_TRUE(last->future_look_summaries.empty());
  EXPECT_EQ(last->eventual_no_decision_probability, 1.0);
  EXPECT_EQ(last->expected_total_sample_size, 120.0);
  EXPECT_EQ(last->expected_remaining_sample_size, 0.0);
  EXPECT_EQ(last->n_replicates, 2000u);
  // 15 against 2 successes out of 20 already passes the success rule, so the forecast is certain.
  const auto win = bd::beta_binomial_posterior_predictive(spec, {"L1", 2, 15});
  ASSERT_TRUE(win);
  EXPECT_EQ(win->eventual_success_probability, 1.0);
  EXPECT_EQ(win->eventual_no_decision_probability, 0.0);
  const auto sim = bd::beta_binomial_posterior_predictive(spec, {"L1", 6, 11});
  ASSERT_TRUE(sim);
  // A replicate either stops at one later look or ends without a decision, so these shares must
  // add up to 1.
  double stop = sim->eventual_no_decision_probability;
  for (const auto& l : sim->future_look_summaries) stop += l.conditional_stop_probability;
  EXPECT_NEAR(stop, 1.0, 1e-12);
  EXPECT_GE(sim->expected_total_sample_size, sim->current_total_sample_size);
}

TEST(BayesDesignMarkdown, NumberForms) {
  struct Case {
    double x;
    const char* plain;
    const char* sign;
  };
  // 0.0625 and 0.1875 are exact binary ties and go to the even digit, 0.062 and 0.188; 1.0005 has
  // no exact double, and the nearest lies just below the tie. Negative zero and negative values
  // rounded to zero keep their minus, and NaN gets no sign either way.
  const Case cases[] = {
      {0.0625, "0.062", "+0.062"},
      {0.1875, "0.188", "+0.188"},
      {1.0005, "1.000", "+1.000"},
      {1e21, "1000000000000000000000.000", "+1000000000000000000000.000"},
      {-0.0, "-0.000", "-0.000"},
      {-0.0004, "-0.000", "-0.000"},
      {0.0, "0.000", "+0.000"},
      {120.0, "120.000", "+120.000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {INFINITY, "inf", "+inf"},
      {-INFINITY, "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bd::format_three_decimals(c.x), c.plain) << c.x;
    EXPECT_EQ(bd::format_signed_three_decimals(c.x), c.sign) << c.x;
  }
}

}  // namespace
