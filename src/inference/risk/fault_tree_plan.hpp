// Internal: a validated fault tree flattened for the scenario loops (components as one plain
// record each, children in one array), and the scenario evaluation over it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "inference/risk/fault_tree.hpp"

namespace tl_inference::fault_tree_mc::detail {

enum class CompKind : std::uint8_t { Bernoulli, Uncertain, Weibull };

struct FlatComponent {
  CompKind kind = CompKind::Bernoulli;
  double a = 0.0;  // p; mu; lambda
  double b = 0.0;  // sigma; 1 / k
  double c = 0.0;  // mission_time
};

struct FlatNode {
  NodeKind kind = NodeKind::Component;
  std::size_t begin = 0;  // children [begin, end) in Plan::children
  std::size_t end = 0;
  std::uint64_t number = 0;
};

struct Plan {
  std::vector<FlatComponent> components;
  std::vector<FlatNode> nodes;
  std::vector<std::uint64_t> children;
  std::size_t top = 0;
  bool has_uncertain = false;
};

// The tree must be valid.
Plan make_plan(const FaultTreeSpec& spec);

// Whole seconds plus nanoseconds / 1e9 since t0; 0.0 if the clock went backwards.
double elapsed_seconds(std::chrono::steady_clock::time_point t0);

inline bool eval_plan(const Plan& plan, const std::uint8_t* states, std::uint8_t* values) {
  const std::uint64_t* ch = plan.children.data();
  const std::size_t n = plan.nodes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const FlatNode& nd = plan.nodes[i];
    std::uint8_t v = 0;
    switch (nd.kind) {
      case NodeKind::Component:
        v = states[nd.number];
        break;
      case NodeKind::And:
      case NodeKind::Inhibit:
        v = 1;
        for (std::size_t c = nd.begin; c < nd.end; ++c) v &= values[ch[c]];
        break;
      case NodeKind::Or:
        for (std::size_t c = nd.begin; c < nd.end; ++c) v |= values[ch[c]];
        break;
      case NodeKind::Voting: {
        std::uint64_t count = 0;
        for (std::size_t c = nd.begin; c < nd.end; ++c) count += values[ch[c]];
        v = count >= nd.number ? 1 : 0;
        break;
      }
    }
    values[i] = v;
  }
  return values[plan.top] != 0;
}

}  // namespace tl_inference::fault_tree_mc::detail
