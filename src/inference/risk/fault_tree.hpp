// Fault trees: random basic events (components), logic gates over them and the top event,
// with the validation and the one-scenario evaluation both estimators share; the plain Monte
// Carlo estimator on the worker pool and the cross-entropy importance sampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::fault_tree_mc {

using tl_core::Result;
using tl_core::Status;

struct Bernoulli {
  double p = 0.0;
};
// Fails with probability logistic(mu + sigma · z), z standard normal.
struct BernoulliUncertain {
  double mu = 0.0;
  double sigma = 0.0;
};
// Fails when the Weibull time to failure lambda · (−ln u)^(1/k) is at most mission_time.
struct WeibullMission {
  double k = 1.0;
  double lambda = 1.0;
  double mission_time = 0.0;
};
using FaultTreeComponent = std::variant<Bernoulli, BernoulliUncertain, WeibullMission>;

enum class NodeKind : std::uint8_t { And, Or, Voting, Inhibit, Component };

// `number` is the voting threshold k or the component index; gates list their children.
struct FaultTreeNode {
  NodeKind kind = NodeKind::Component;
  std::uint64_t number = 0;
  std::vector<std::uint64_t> children;

  static FaultTreeNode and_gate(std::vector<std::uint64_t> c) { return {NodeKind::And, 0, std::move(c)}; }
  static FaultTreeNode or_gate(std::vector<std::uint64_t> c) { return {NodeKind::Or, 0, std::move(c)}; }
  static FaultTreeNode voting(std::uint64_t k, std::vector<std::uint64_t> c) {
    return {NodeKind::Voting, k, std::move(c)};
  }
  static FaultTreeNode inhibit(std::uint64_t input, std::uint64_t condition) {
    return {NodeKind::Inhibit, 0, {input, condition}};
  }
  static FaultTreeNode component(std::uint64_t index) { return {NodeKind::Component, index, {}}; }
};

struct FaultTreeSpec {
  std::vector<FaultTreeComponent> components;
  std::vector<FaultTreeNode> nodes;
  std::uint64_t top_event = 0;

  // Ranges, gate arities and the order of the nodes: every child precedes its gate, so one
  // forward pass evaluates a scenario.
  Status validate() const;
};

// logistic(x) = 1 / (1 + exp(−x)) without overflow.
double logistic(double x) noexcept;

// Failure probability of a Weibull mission component: 1 − exp(−(mission_time / lambda)^k).
double weibull_failure_probability(const WeibullMission& w) noexcept;

// One forward pass over the nodes: values[i] for node i from the component states (one per
// component; values has one slot per node). Returns the value of the top event, or the
// validation error of the tree or of the buffer sizes.
Result<bool> evaluate_nodes(const FaultTreeSpec& spec, std::span<const std::uint8_t> states,
                            std::span<std::uint8_t> values);

// ---- plain Monte Carlo -----------------------------------------------------------------------

// Partial counts of a set of scenarios; merging adds them exactly.
struct Accumulator {
  std::vector<std::uint64_t> counts;  // per component: top-event scenarios in which it failed
  std::uint64_t n_top_failures = 0;
  std::uint64_t n_scenarios = 0;

  void merge(const Accumulator& o);
};

struct FaultTreeMcResult {
  std::uint64_t n_scenarios = 0;
  std::uint64_t n_top_failures = 0;
  double p_failure = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double wall_time_s = 0.0;
  double scenarios_per_sec = 0.0;
  std::vector<double> component_importance;
};

inline constexpr std::uint64_t kDefaultChunkSize = 10'000'000;
// The most scenarios a run takes: about a day on 16 cores for the smallest tree (some 3·10^9
// scenarios a second); more are refused before anything runs.
inline constexpr std::uint64_t kMaxScenarios = 300'000'000'000'000;

// Every random number of scenario i is a hash of (seed, i), so the result depends neither on
// the pool size nor on chunk_size (0: kDefaultChunkSize).
Result<FaultTreeMcResult> fault_tree_mc_cpu(const FaultTreeSpec& spec, std::uint64_t n_scenarios, std::uint64_t seed,
                                            std::uint64_t chunk_size);

// The uniform number of stream j of scenario i (streams 0 and 1 feed the Box–Muller normal,
// component c uses stream c + 2).
double scenario_uniform(std::uint64_t seed, std::uint64_t scenario, std::uint64_t stream) noexcept;

// ---- cross-entropy importance sampling -------------------------------------------------------

struct CeIsConfig {
  std::uint64_t n_per_level = 10000;
  double elite_fraction = 0.01;
  std::uint64_t max_levels = 20;
  double q_max = 0.99;
  std::uint64_t seed = 42;
};

// Each level keeps a few numbers per scenario; this bounds the memory a level takes.
inline constexpr std::uint64_t kMaxScenariosPerLevel = 10'000'000;

struct CeIsResult {
  std::vector<double> final_proposal;  // q of Bernoulli proposals, m of latent-normal ones
  double p_failure = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  std::uint64_t n_levels = 0;
  std::uint64_t n_total_scenarios = 0;
  double coefficient_of_variation = 0.0;
  double wall_time_s = 0.0;
};

namespace jr = tl_support::json_read;

constexpr auto json_record(jr::tag<FaultTreeMcResult>) {
  using R = FaultTreeMcResult;
  return jr::record("FaultTreeMcResult", jr::field("n_scenarios", &R::n_scenarios),
                    jr::field("n_top_failures", &R::n_top_failures), jr::field("p_failure", &R::p_failure),
                    jr::field("se", &R::se), jr::field("ci_lower", &R::ci_lower), jr::field("ci_upper", &R::ci_upper),
                    jr::field("wall_time_s", &R::wall_time_s), jr::field("scenarios_per_sec", &R::scenarios_per_sec),
                    jr::field("component_importance", &R::component_importance));
}

// The key order of the Python result, which differs from the field order.
constexpr auto json_record(jr::tag<CeIsResult>) {
  using R = CeIsResult;
  return jr::record(
      "CeIsResult", jr::field("p_failure", &R::p_failure), jr::field("se", &R::se), jr::field("ci_lower", &R::ci_lower),
      jr::field("ci_upper", &R::ci_upper), jr::field("n_levels", &R::n_levels),
      jr::field("n_total_scenarios", &R::n_total_scenarios), jr::field("final_proposal", &R::final_proposal),
      jr::field("coefficient_of_variation", &R::coefficient_of_variation), jr::field("wall_time_s", &R::wall_time_s));
}

// Single-threaded. Checks the tree, then the configuration (q_max in (0, 1], elite_fraction
// in [0, 1], n_per_level bounded, every nominal Bernoulli probability in [0, q_max]).
Result<CeIsResult> fault_tree_mc_ce_is(const FaultTreeSpec& spec, const CeIsConfig& config);

}  // namespace tl_inference::fault_tree_mc
