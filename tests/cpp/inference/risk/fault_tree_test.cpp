// Fault trees: validation messages, the scenario streams against an independent transcription
// (tests/data/risk/fault_tree_streams.py), independence of the chunking, and the
// cross-entropy importance sampler on a rare AND event.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "inference/risk/fault_tree.hpp"
#include "support/pool.hpp"

namespace {

using namespace tl_inference::fault_tree_mc;
using Node = FaultTreeNode;

// Builds small fault trees and runs them through validation, gate evaluation, a plain Monte Carlo
// estimate and a cross-entropy importance sampler. A spec holds the components, the nodes and the
// index of the top node; children precede their parents, so one forward pass settles every node.
// Uniforms are a function of seed, scenario and stream alone, which lets the plain estimate give
// the same counts for any chunk size. The importance sampler first adapts its failure
// probabilities level by level, then spends one more batch on the estimate. Both estimators
// validate the spec and return its message unchanged.
FaultTreeSpec or_of_two(double p) {
  return {{Bernoulli{p}, Bernoulli{p}}, {Node::component(0), Node::component(1), Node::or_gate({0, 1})}, 2};
}

// The top event needs all three independent failures, so its probability is p³: 1e-9 for p = 1e-3.
FaultTreeSpec and_of_three(double p) {
  return {{Bernoulli{p}, Bernoulli{p}, Bernoulli{p}},
          {Node::component(0), Node::component(1), Node::component(2), Node::and_gate({0, 1, 2})},
          3};
}

TEST(FaultTree, ValidationMessages) {
  const std::vector<FaultTreeComponent> two = {Bernoulli{0.1}, Bernoulli{0.2}};
  // Entries that break two rules fix the order of the checks: an empty node list is named before
  // its top index 0, and child 5 is reported as out of range, not as failing to precede. Refusing
  // a child at the node's own index or later rules out cycles.
  const struct {
    FaultTreeSpec spec;
    const char* message;
  } cases[] = {
      {{two, {}, 0}, "nodes must be non-empty"},
      {{two, {Node::component(0), Node::component(1), Node::or_gate({0, 1})}, 3},
       "top_event 3 out of range (n_nodes=3)"},
      {{two, {Node::and_gate({})}, 0}, "node 0 is a gate with no children"},
      {{two, {Node::component(2)}, 0}, "node 0 references component 2 but only 2 components"},
      {{two, {Node::component(0), Node::or_gate({0, 5})}, 1}, "node 1 references child 5 but only 2 nodes"},
      {{two, {Node::or_gate({1}), Node::component(0)}, 0}, "node 0 references child 1 which does not precede it"},
      {{two, {Node::component(0), Node::or_gate({1})}, 1}, "node 1 references child 1 which does not precede it"},
      {{two, {Node::component(0), {NodeKind::Inhibit, 0, {0}}}, 1},
       "node 1 is Inhibit gate but has 1 children (must be exactly 2)"},
      {{two, {Node::component(0), Node::voting(0, {0})}, 1},
       "node 1 is Voting(k=0) but has 1 children (k must be 1..=n)"},
      {{two, {Node::component(0), Node::voting(2, {0})}, 1},
       "node 1 is Voting(k=2) but has 1 children (k must be 1..=n)"},
  };
  for (const auto& c : cases) {
    auto s = c.spec.validate();
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().display(), std::string("Validation error: ") + c.message);
    EXPECT_EQ(fault_tree_mc_cpu(c.spec, 10, 1, 0).error().display(), s.error().display());
    EXPECT_EQ(fault_tree_mc_ce_is(c.spec, {}).error().display(), s.error().display());
  }
}

TEST(FaultTree, GateEvaluation) {
  // Nodes 0 to 2 mirror the components, 3 is the 2-of-3 vote, 4 the inhibit gate on components 0
  // and 1, 5 the top AND of 3 and 4. Node 6 lies past the top and is still evaluated.
  const FaultTreeSpec spec{{Bernoulli{0}, Bernoulli{0}, Bernoulli{0}},
                           {Node::component(0), Node::component(1), Node::component(2), Node::voting(2, {0, 1, 2}),
                            Node::inhibit(0, 1), Node::and_gate({3, 4}), Node::or_gate({2, 4})},
                           5};
  std::vector<std::uint8_t> values(7);
  const std::vector<std::uint8_t> s1 = {1, 1, 0}, s2 = {1, 0, 1}, s3 = {0, 0, 1};
  EXPECT_TRUE(evaluate_nodes(spec, s1, values).value());   // 2 of 3 and inhibit
  EXPECT_FALSE(evaluate_nodes(spec, s2, values).value());  // inhibit's condition missing
  EXPECT_EQ(values[3], 1);
  // Node 6 is the OR of component 2 and the inhibit gate; component 2 failed, so it is set
  // although the top is not.
  EXPECT_EQ(values[6], 1);
  EXPECT_FALSE(evaluate_nodes(spec, s3, values).value());
  std::vector<std::uint8_t> short_values(6);
  // Tests the result itself, not a value in it: six slots for seven nodes is an error.
  EXPECT_FALSE(evaluate_nodes(spec, s3, short_values));
  // The buffer was reused, so this 0 shows that the third state overwrote the 1 left by the
  // second.
  EXPECT_EQ(values[3], 0);
}

// The first uniforms of scenarios 0..2 at seed 42, streams 0..2, from the numpy transcription.
TEST(FaultTreeMc, StreamsMatchTranscription) {
  const double expected[3][3] = {{0.26401475804590324, 0.022775508254897825, 0.6029597511657224},
                                 {0.7783063047798513, 0.21207488236354288, 0.8233115830797711},
                                 {0.04033023630300325, 0.6475139084901436, 0.7262834447127102}};
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(scenario_uniform(42, i, j), expected[i][j]);
}

TEST(FaultTreeMc, CountsIndependentOfChunking) {
  // Transcription counts of the OR of two p = 0.5 components, 10^5 scenarios, seed 42.
  for (std::uint64_t chunk : {0ull, 1ull, 7ull, 1000000ull}) {
    // The chunk sizes include 0, one that does not divide 100000 evenly and one larger than the
    // whole run.
    const auto r = fault_tree_mc_cpu(or_of_two(0.5), 100000, 42, chunk).value();
    EXPECT_EQ(r.n_scenarios, 100000u);
    EXPECT_EQ(r.n_top_failures, 74905u) << "chunk " << chunk;
    // Importance is the share of top failures in which the component failed. Under an OR each
    // component failure is a top failure, so the numerators are plain failure counts, near 50000;
    // their sum less 74905 leaves 24922 joint failures, near the expected 25000.
    EXPECT_EQ(r.component_importance, (std::vector<double>{49871.0 / 74905.0, 49956.0 / 74905.0}));
  }
}

TEST(FaultTreeMc, DegenerateTrees) {
  const FaultTreeSpec single{{Bernoulli{1.0}}, {Node::component(0)}, 0};
  auto one = fault_tree_mc_cpu(single, 1000, 3, 0).value();
  EXPECT_EQ(one.p_failure, 1.0);
  EXPECT_EQ(one.se, 0.0);
  EXPECT_EQ(one.ci_lower, 1.0);
  EXPECT_EQ(one.ci_upper, 1.0);
  EXPECT_EQ(one.component_importance, std::vector<double>{1.0});
  auto none = fault_tree_mc_cpu(or_of_two(0.0), 1000, 3, 0).value();
  EXPECT_EQ(none.p_failure, 0.0);
  EXPECT_EQ(none.ci_lower, 0.0);
  EXPECT_EQ(none.ci_upper, 0.0);
  // With no top failure the share would be 0 / 0; it is reported as 0.
  EXPECT_EQ(none.component_importance, (std::vector<double>{0.0, 0.0}));
  // No scenarios means no estimate: p_failure and se are NaN, while the interval widens to the
  // whole range 0 to 1.
  auto empty = fault_tree_mc_cpu(or_of_two(0.5), 0, 3, 0).value();
  EXPECT_TRUE(std::isnan(empty.p_failure));
  EXPECT_TRUE(std::isnan(empty.se));
  EXPECT_EQ(empty.ci_lower, 0.0);
  EXPECT_EQ(empty.ci_upper, 1.0);
  EXPECT_EQ(empty.scenarios_per_sec, 0.0);
}

TEST(FaultTreeCeIs, RareAndEvent) {
  const auto r = fault_tree_mc_ce_is(and_of_three(1e-3), {}).value();
  EXPECT_LT(std::fabs(r.p_failure - 1e-9), 3.0 * r.se);
  // In a top failure all three components failed, so each such scenario has the same weight,
  // (0.001 / 0.99)³. About 97% of scenarios hit, which leaves a relative error near 0.002.
  EXPECT_LT(r.coefficient_of_variation, 0.01);
  for (double q : r.final_proposal) EXPECT_NEAR(q, 0.99, 1e-5);
  // Each adaptation level costs 10000 scenarios, and the final estimate costs one more batch.
  EXPECT_EQ(r.n_total_scenarios, 10000 * (r.n_levels + 1));
  // Same arguments, same numbers.
  auto again = fault_tree_mc_ce_is(and_of_three(1e-3), {}).value();
  EXPECT_EQ(again.p_failure, r.p_failure);
  EXPECT_EQ(again.n_levels, r.n_levels);
}

TEST(FaultTreeCeIs, PlainMonteCarloWithoutLevels) {
  CeIsConfig cfg;
  // Without levels the proposals stay at the components' own probabilities, and the final batch is
  // the only one drawn.
  cfg.max_levels = 0;
  cfg.n_per_level = 20000;
  const auto r = fault_tree_mc_ce_is(or_of_two(0.3), cfg).value();
  EXPECT_EQ(r.n_levels, 0u);
  EXPECT_EQ(r.n_total_scenarios, 20000u);
  EXPECT_EQ(r.final_proposal, (std::vector<double>{0.3, 0.3}));
  // Every weight is 1: the failure fraction and its binomial se.
  EXPECT_NEAR(r.se, std::sqrt(r.p_failure * (1 - r.p_failure) / 20000), 1e-12);
  // The exact value is 1 − 0.7² = 0.51.
  EXPECT_NEAR(r.p_failure, 0.51, 4 * r.se);
}

TEST(FaultTreeCeIs, EmptyEliteAndNoScenarios) {
  // Neither component can fail, so the first level finds no scenario to learn from and adaptation
  // stops there.
  const auto r = fault_tree_mc_ce_is(or_of_two(0.0), {}).value();
  EXPECT_EQ(r.n_levels, 1u);
  EXPECT_EQ(r.p_failure, 0.0);
  EXPECT_EQ(r.se, 0.0);
  // The ratio se / p_failure would be 0 / 0 here; infinity marks the missing estimate.
  EXPECT_EQ(r.coefficient_of_variation, std::numeric_limits<double>::infinity());
  CeIsConfig cfg;
  cfg.n_per_level = 0;
  const auto z = fault_tree_mc_ce_is(or_of_two(0.1), cfg).value();
  EXPECT_EQ(z.n_levels, 1u);
  EXPECT_TRUE(std::isnan(z.p_failure));
  EXPECT_EQ(z.se, 0.0);
  EXPECT_EQ(z.ci_lower, 0.0);
  EXPECT_TRUE(std::isnan(z.ci_upper));
  EXPECT_EQ(z.n_total_scenarios, 0u);
}

TEST(FaultTreeCeIs, ProposalsStayInRangeAndLatentComponentsAdapt) {
  // An OR top event reached in the first level still adapts (a second level runs).
  const FaultTreeSpec spec{{Bernoulli{0.05}, BernoulliUncertain{-4.0, 1.0}},
                           {Node::component(0), Node::component(1), Node::or_gate({0, 1})},
                           2};
  CeIsConfig cfg;
  cfg.n_per_level = 2000;
  cfg.q_max = 0.5;
  const auto r = fault_tree_mc_ce_is(spec, cfg).value();
  EXPECT_GE(r.n_levels, 2u);
  // Adaptation may raise a proposal but not take it below the component's own probability, and
  // q_max caps it.
  EXPECT_GE(r.final_proposal[0], 0.05);
  EXPECT_LE(r.final_proposal[0], 0.5);
  // P(top) = 1 − 0.95 · (1 − E[logistic(−4 + Z)]).
  EXPECT_GT(r.p_failure, 0.05);
  // logistic(x) is below e^x, so the latent component fails with probability under e^-3.5 = 0.0302
  // and the top stays under about 0.079. Both bounds leave wide room for sampling noise.
  EXPECT_LT(r.p_failure, 0.2);
}

TEST(FaultTreeCeIs, ConfigurationChecks) {
  const auto spec = or_of_two(0.1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Starts from the default configuration and lets the callback change it, so each table entry has
  // one departure from the defaults.
  auto with = [](auto set) {
    CeIsConfig c;
    set(c);
    return c;
  };
  const struct {
    CeIsConfig cfg;
    const char* message;
  } cases[] = {
      {with([](CeIsConfig& c) { c.q_max = 0.0; }), "q_max must be finite and in (0, 1], got 0"},
      {with([&](CeIsConfig& c) { c.q_max = nan; }), "q_max must be finite and in (0, 1], got NaN"},
      {with([](CeIsConfig& c) { c.elite_fraction = -0.5; }), "elite_fraction must be finite and in [0, 1], got -0.5"},
      {with([](CeIsConfig& c) { c.elite_fraction = 2; }), "elite_fraction must be finite and in [0, 1], got 2"},
      {with([](CeIsConfig& c) { c.q_max = 0.05; }), "component 0 has failure probability 0.1 outside [0, q_max]"},
      {with([](CeIsConfig& c) { c.n_per_level = kMaxScenariosPerLevel + 1; }),
       "n_per_level must be at most 10000000, got 10000001"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_tree_mc_ce_is(spec, c.cfg).error().display(), std::string("Validation error: ") + c.message);
  // NaN compares false with any bound, yet the component must still be reported as outside the
  // range.
  const FaultTreeSpec nan_p{{Bernoulli{nan}}, {Node::component(0)}, 0};
  EXPECT_EQ(fault_tree_mc_ce_is(nan_p, {}).error().display(),
            "Validation error: component 0 has failure probability NaN outside [0, q_max]");
}

}  // namespace
