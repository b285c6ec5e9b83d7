#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "compute/splitmix_lanes.hpp"
#include "inference/risk/fault_tree.hpp"
#include "inference/risk/fault_tree_plan.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"

namespace tl_inference::fault_tree_mc {

namespace {

using tl_compute::splitmix::counter_key;
using tl_compute::splitmix::counter_keys64;
using tl_compute::splitmix::kGolden;
using tl_compute::splitmix::mix;
using tl_compute::splitmix::threshold_word64;

// Chunks of at least this many scenarios (about a millisecond on one core) are a task each.
constexpr std::uint64_t kOneTaskPerChunk = 1 << 16;
constexpr std::uint64_t kMinChunk = 1 << 14;

// Per component: the stream offset (c + 2)·G of its uniform and, for a Bernoulli component,
// the integer threshold T with uniform < p exactly when (hash >> 11) < T.
struct Draws {
  std::vector<std::uint64_t> stream;
  std::vector<std::uint64_t> threshold;
  bool all_bernoulli = true;
};

Draws make_draws(const detail::Plan& plan) {
  Draws d;
  const std::size_t n = plan.components.size();
  d.stream.resize(n);
  d.threshold.assign(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    d.stream[c] = static_cast<std::uint64_t>(c + 2) * kGolden;
    const detail::FlatComponent& k = plan.components[c];
    if (k.kind != detail::CompKind::Bernoulli) {
      d.all_bernoulli = false;
      continue;
    }
    // k·2^-53 < p  <=>  k < ceil(p·2^53) for the integers k < 2^53 (NaN and p <= 0: never).
    const double scaled = k.a * 0x1.0p53;
    if (scaled >= 0x1.0p53) {
      d.threshold[c] = std::uint64_t{1} << 53;
    } else if (scaled > 0.0) {
      d.threshold[c] = static_cast<std::uint64_t>(std::ceil(scaled));
    }
  }
  return d;
}

constexpr double uniform_of(std::uint64_t key, std::uint64_t stream) noexcept {
  return static_cast<double>(mix((key ^ stream) + kGolden) >> 11) * 0x1.0p-53;
}

// Scenarios [begin, end) folded into acc, 64 at a time: bit j of states[c] is component c of
// scenario base + j, and the gates combine whole words. Voting gates count per bit.
void run_range(const detail::Plan& plan, const Draws& draws, std::uint64_t seed, std::uint64_t begin, std::uint64_t end,
               Accumulator& acc, std::uint64_t* states, std::uint64_t* values) {
  const std::size_t n_comp = plan.components.size();
  const std::size_t n_nodes = plan.nodes.size();
  const detail::FlatComponent* comps = plan.components.data();
  const detail::FlatNode* nodes = plan.nodes.data();
  const std::uint64_t* ch = plan.children.data();
  const std::uint64_t* stream = draws.stream.data();
  const std::uint64_t* thr = draws.threshold.data();
  std::uint64_t* counts = acc.counts.data();
  for (std::uint64_t base = begin; base < end; base += 64) {
    if (tl_support::cancel::requested()) return;
    const std::uint64_t lanes = std::min<std::uint64_t>(64, end - base);
    // The keys of the 64 scenarios from `base`; those past `end` only fill lanes that the
    // mask below drops.
    std::uint64_t keys[64];
    counter_keys64(seed, base, keys);
    if (draws.all_bernoulli) {
      // Bit j: whether the Bernoulli component fails in scenario j.
      for (std::size_t c = 0; c < n_comp; ++c) states[c] = threshold_word64(keys, stream[c], thr[c]);
    } else {
      std::fill(states, states + n_comp, 0);
      for (std::uint64_t j = 0; j < lanes; ++j) {
        const std::uint64_t key = keys[j];
        // The normal shared by the uncertain components; no other draw depends on it.
        double z = 0.0;
        if (plan.has_uncertain) {
          const double u0 = uniform_of(key, 0);
          const double u1 = uniform_of(key, kGolden);
          z = std::sqrt(-2.0 * std::log(std::max(u0, 1e-300))) * std::cos(2.0 * std::numbers::pi * u1);
        }
        for (std::size_t c = 0; c < n_comp; ++c) {
          const detail::FlatComponent& k = comps[c];
          bool failed = false;
          switch (k.kind) {
            case detail::CompKind::Bernoulli:
              failed = (mix((key ^ stream[c]) + kGolden) >> 11) < thr[c];
              break;
            case detail::CompKind::Uncertain:
              failed = uniform_of(key, stream[c]) < logistic(k.a + k.b * z);
              break;
            case detail::CompKind::Weibull:
              failed = k.a * std::pow(-std::log(uniform_of(key, stream[c])), k.b) <= k.c;  // NaN compares false
              break;
          }
          states[c] |= static_cast<std::uint64_t>(failed ? 1 : 0) << j;
        }
      }
    }
    for (std::size_t i = 0; i < n_nodes; ++i) {
      const detail::FlatNode& nd = nodes[i];
      std::uint64_t v = 0;
      switch (nd.kind) {
        case NodeKind::Component:
          v = states[nd.number];
          break;
        case NodeKind::And:
        case NodeKind::Inhibit:
          v = ~std::uint64_t{0};
          for (std::size_t c = nd.begin; c < nd.end; ++c) v &= values[ch[c]];
          break;
        case NodeKind::Or:
          for (std::size_t c = nd.begin; c < nd.end; ++c) v |= values[ch[c]];
          break;
        case NodeKind::Voting:
          for (std::uint64_t j = 0; j < lanes; ++j) {
            std::uint64_t count = 0;
            for (std::size_t c = nd.begin; c < nd.end; ++c) count += (values[ch[c]] >> j) & 1;
            v |= static_cast<std::uint64_t>(count >= nd.number ? 1 : 0) << j;
          }
          break;
      }
      values[i] = v;
    }
    const std::uint64_t mask = lanes == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lanes) - 1;
    const std::uint64_t top = values[plan.top] & mask;
    if (top != 0) {
      acc.n_top_failures += static_cast<std::uint64_t>(std::popcount(top));
      for (std::size_t c = 0; c < n_comp; ++c) counts[c] += static_cast<std::uint64_t>(std::popcount(top & states[c]));
    }
  }
  acc.n_scenarios += end - begin;
}

}  // namespace

double scenario_uniform(std::uint64_t seed, std::uint64_t scenario, std::uint64_t stream) noexcept {
  return uniform_of(counter_key(seed, scenario), stream * kGolden);
}

Result<FaultTreeMcResult> fault_tree_mc_cpu(const FaultTreeSpec& spec, std::uint64_t n_scenarios, std::uint64_t seed,
                                            std::uint64_t chunk_size) {
  TL_TRY_VOID(spec.validate());
  if (n_scenarios > kMaxScenarios) {
    return tl_core::validation_error("n_scenarios must be at most " + std::to_string(kMaxScenarios) + ", got " +
                                     std::to_string(n_scenarios));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const detail::Plan plan = detail::make_plan(spec);
  const Draws draws = make_draws(plan);
  // Chunks below kMinChunk only add scheduling (the counts are the same for every chunk
  // size), and a stopped run would still visit each of their billions.
  const std::uint64_t c = chunk_size == 0 ? kDefaultChunkSize : std::max(chunk_size, kMinChunk);
  // Chunk m covers [m·c, min((m + 1)·c, n)); only its number is handed out.
  const std::uint64_t n_chunks = n_scenarios / c + (n_scenarios % c != 0 ? 1 : 0);
  const std::size_t n_comp = plan.components.size();
  const std::size_t n_nodes = plan.nodes.size();

  Accumulator identity;
  identity.counts.assign(n_comp, 0);
  const auto fold = [&](Accumulator& acc, std::size_t m) {
    // A stopped run skips its remaining chunks without their buffers.
    if (tl_support::cancel::requested()) return;
    const std::uint64_t begin = static_cast<std::uint64_t>(m) * c;
    const std::uint64_t end = n_scenarios - begin > c ? begin + c : n_scenarios;
    std::vector<std::uint64_t> states(n_comp, 0);
    std::vector<std::uint64_t> values(n_nodes, 0);
    run_range(plan, draws, seed, begin, end, acc, states.data(), values.data());
  };
  const auto merge = [](Accumulator& left, Accumulator&& right) { left.merge(right); };
  // Chunks of a millisecond and more go out one per task, so no thread is left holding several
  // while the others finish; smaller ones in runs, where a task and an accumulator per chunk
  // would cost more than the chunk. The counts add exactly either way.
  const auto n_tasks = static_cast<std::size_t>(n_chunks);
  const Accumulator total = c >= kOneTaskPerChunk
                                ? tl_support::pool::parallel_reduce_each(n_tasks, identity, fold, merge)
                                : tl_support::pool::parallel_reduce_index(n_tasks, identity, fold, merge);
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();
  const double wall = detail::elapsed_seconds(t0);

  FaultTreeMcResult r;
  r.n_scenarios = total.n_scenarios;
  r.n_top_failures = total.n_top_failures;
  const double n = static_cast<double>(total.n_scenarios);
  r.p_failure = static_cast<double>(total.n_top_failures) / n;
  r.se = std::sqrt(r.p_failure * (1.0 - r.p_failure) / n);
  r.ci_lower = std::fmax(r.p_failure - 1.96 * r.se, 0.0);
  r.ci_upper = std::fmin(r.p_failure + 1.96 * r.se, 1.0);
  r.wall_time_s = wall;
  r.scenarios_per_sec = total.n_scenarios == 0 ? 0.0 : n / wall;
  r.component_importance.assign(n_comp, 0.0);
  if (total.n_top_failures > 0)
    for (std::size_t k = 0; k < n_comp; ++k)
      r.component_importance[k] = static_cast<double>(total.counts[k]) / static_cast<double>(total.n_top_failures);
  return r;
}

}  // namespace tl_inference::fault_tree_mc
