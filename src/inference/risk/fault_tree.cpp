/*
 * Checks that a fault tree can be evaluated in one forward pass, evaluates it for given component
 * states and flattens it for the estimators. validate has to succeed before make_plan, which
 * copies indices and parameters without checking them. In the plan, components become tagged
 * records and the child lists of all nodes are joined into one array. Accumulator::merge adds up
 * the counts of separate sets of scenarios.
 */
#include "inference/risk/fault_tree.hpp"

#include <cmath>
#include <string>

#include "inference/risk/fault_tree_plan.hpp"

namespace tl_inference::fault_tree_mc {

namespace {
std::string num(std::uint64_t v) { return std::to_string(v); }
}  // namespace

Status FaultTreeSpec::validate() const {
  const std::uint64_t n_nodes = nodes.size();
  const std::uint64_t n_comp = components.size();
  if (n_nodes == 0) return tl_core::validation_error("nodes must be non-empty");
  if (top_event >= n_nodes) {
    return tl_core::validation_error("top_event " + num(top_event) + " out of range (n_nodes=" + num(n_nodes) + ")");
  }
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    const FaultTreeNode& nd = nodes[i];
    if (nd.kind == NodeKind::Component) {
      if (nd.number >= n_comp) {
        return tl_core::validation_error("node " + num(i) + " references component " + num(nd.number) + " but only " +
                                         num(n_comp) + " components");
      }
      // The checks below concern gates, so children listed on a component node are not looked at.
      continue;
    }
    if (nd.children.empty()) return tl_core::validation_error("node " + num(i) + " is a gate with no children");
    for (std::uint64_t c : nd.children) {
      if (c >= n_nodes) {
        return tl_core::validation_error("node " + num(i) + " references child " + num(c) + " but only " +
                                         num(n_nodes) + " nodes");
      }
      // One forward pass per scenario: a later child would be read before it is computed.
      if (c >= i)
        return tl_core::validation_error("node " + num(i) + " references child " + num(c) +
                                         " which does not precede it");
    }
    // This counts entries, not distinct nodes: a child listed twice counts twice, so Voting(k=2)
    // over {0, 0} passes.
    const std::uint64_t nc = nd.children.size();
    if (nd.kind == NodeKind::Inhibit && nc != 2) {
      return tl_core::validation_error("node " + num(i) + " is Inhibit gate but has " + num(nc) +
                                       " children (must be exactly 2)");
    }
    // With k = 0 the vote would hold with no failed child and the importance sampler's score would
    // divide by zero; with k > n it could never hold.
    if (nd.kind == NodeKind::Voting && (nd.number == 0 || nd.number > nc)) {
      return tl_core::validation_error("node " + num(i) + " is Voting(k=" + num(nd.number) + ") but has " + num(nc) +
                                       " children (k must be 1..=n)");
    }
  }
  return {};
}

double logistic(double x) noexcept {
  // Both forms keep the argument of exp at or below zero, so exp stays within [0, 1]. At x = -800
  // the second form underflows to 0 instead of passing through an infinite exp(800).
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (e + 1.0);
}

double weibull_failure_probability(const WeibullMission& w) noexcept {
  return 1.0 - std::exp(-std::pow(w.mission_time / w.lambda, w.k));
}

Result<bool> evaluate_nodes(const FaultTreeSpec& spec, std::span<const std::uint8_t> states,
                            std::span<std::uint8_t> values) {
  TL_TRY_VOID(spec.validate());
  if (states.size() != spec.components.size() || values.size() != spec.nodes.size())
    return tl_core::validation_error("states and values must have one entry per component and per node");
  const detail::Plan plan = detail::make_plan(spec);
  return detail::eval_plan(plan, states.data(), values.data());
}

namespace detail {

double elapsed_seconds(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() < 0) return 0.0;
  // Whole seconds and the remainder are converted separately: 2.5 s becomes 2 plus 500000000 /
  // 1e9.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

Plan make_plan(const FaultTreeSpec& spec) {
  Plan plan;
  plan.components.reserve(spec.components.size());
  for (const auto& c : spec.components) {
    FlatComponent f;
    if (const auto* b = std::get_if<Bernoulli>(&c)) {
      f = {CompKind::Bernoulli, b->p, 0.0, 0.0};
    } else if (const auto* u = std::get_if<BernoulliUncertain>(&c)) {
      f = {CompKind::Uncertain, u->mu, u->sigma, 0.0};
      plan.has_uncertain = true;
    } else {
      const auto& w = std::get<WeibullMission>(c);
      // The exponent is stored inverted because sampling computes lambda · (−ln u)^(1/k) for each
      // scenario; the division is done once here.
      f = {CompKind::Weibull, w.lambda, 1.0 / w.k, w.mission_time};
    }
    plan.components.push_back(f);
  }
  plan.nodes.reserve(spec.nodes.size());
  for (const auto& nd : spec.nodes) {
    FlatNode f;
    f.kind = nd.kind;
    f.number = nd.number;
    // Each node owns the half-open range [begin, end) of the joined child array. Two gates with 2
    // and 3 children, first in the list, get [0, 2) and [2, 5); a node without children gets an
    // empty range.
    f.begin = plan.children.size();
    plan.children.insert(plan.children.end(), nd.children.begin(), nd.children.end());
    f.end = plan.children.size();
    plan.nodes.push_back(f);
  }
  plan.top = static_cast<std::size_t>(spec.top_event);
  return plan;
}

}  // namespace detail

void Accumulator::merge(const Accumulator& o) {
  // The other accumulator must have at least as many counts as this one, since its size is not
  // checked.
  for (std::size_t c = 0; c < counts.size(); ++c) counts[c] += o.counts[c];
  n_top_failures += o.n_top_failures;
  n_scenarios += o.n_scenarios;
}

}  // namespace tl_inference::fault_tree_mc
