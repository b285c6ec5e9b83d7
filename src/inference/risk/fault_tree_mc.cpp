#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "inference/risk/fault_tree.hpp"
#include "inference/risk/fault_tree_plan.hpp"
#include "support/pool.hpp"

namespace tl_inference::fault_tree_mc {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 output function.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr std::uint64_t scenario_key(std::uint64_t seed, std::uint64_t i) noexcept {
  const std::uint64_t b = seed ^ (i * 0xd2b74407b1ce6e93ULL);
  return mix(b + kGolden) ^ mix((b ^ 0xa5a5a5a55a5a5a5aULL) + kGolden);
}

constexpr double stream_uniform(std::uint64_t key, std::uint64_t j) noexcept {
  return static_cast<double>(mix((key ^ (j * kGolden)) + kGolden) >> 11) * 0x1.0p-53;
}

double elapsed_seconds(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Scenarios [begin, end) folded into acc; states and values are scratch of the tree's sizes.
void run_range(const detail::Plan& plan, std::uint64_t seed, std::uint64_t begin, std::uint64_t end, Accumulator& acc,
               std::uint8_t* states, std::uint8_t* values) {
  const std::size_t n_comp = plan.components.size();
  const detail::FlatComponent* comps = plan.components.data();
  std::uint64_t* counts = acc.counts.data();
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::uint64_t key = scenario_key(seed, i);
    // The normal shared by the uncertain components; no other draw depends on it.
    double z = 0.0;
    if (plan.has_uncertain) {
      const double u0 = stream_uniform(key, 0);
      const double u1 = stream_uniform(key, 1);
      z = std::sqrt(-2.0 * std::log(std::max(u0, 1e-300))) * std::cos(2.0 * std::numbers::pi * u1);
    }
    for (std::size_t c = 0; c < n_comp; ++c) {
      const double u = stream_uniform(key, c + 2);
      const detail::FlatComponent& k = comps[c];
      bool failed = false;
      switch (k.kind) {
        case detail::CompKind::Bernoulli:
          failed = u < k.a;
          break;
        case detail::CompKind::Uncertain:
          failed = u < logistic(k.a + k.b * z);
          break;
        case detail::CompKind::Weibull:
          failed = k.a * std::pow(-std::log(u), k.b) <= k.c;  // NaN compares false
          break;
      }
      states[c] = failed ? 1 : 0;
    }
    if (detail::eval_plan(plan, states, values)) {
      ++acc.n_top_failures;
      for (std::size_t c = 0; c < n_comp; ++c) counts[c] += states[c];
    }
  }
  acc.n_scenarios += end - begin;
}

}  // namespace

double scenario_uniform(std::uint64_t seed, std::uint64_t scenario, std::uint64_t stream) noexcept {
  return stream_uniform(scenario_key(seed, scenario), stream);
}

Result<FaultTreeMcResult> fault_tree_mc_cpu(const FaultTreeSpec& spec, std::uint64_t n_scenarios, std::uint64_t seed,
                                            std::uint64_t chunk_size) {
  TL_TRY_VOID(spec.validate());
  const auto t0 = std::chrono::steady_clock::now();
  const detail::Plan plan = detail::make_plan(spec);
  const std::uint64_t c = chunk_size == 0 ? kDefaultChunkSize : chunk_size;
  // Chunk m covers [m·c, min((m + 1)·c, n)); only its number is handed out.
  const std::uint64_t n_chunks = n_scenarios / c + (n_scenarios % c != 0 ? 1 : 0);
  const std::size_t n_comp = plan.components.size();
  const std::size_t n_nodes = plan.nodes.size();

  Accumulator identity;
  identity.counts.assign(n_comp, 0);
  const Accumulator total = tl_support::pool::parallel_reduce_index(
      static_cast<std::size_t>(n_chunks), identity,
      [&](Accumulator& acc, std::size_t m) {
        const std::uint64_t begin = static_cast<std::uint64_t>(m) * c;
        const std::uint64_t end = n_scenarios - begin > c ? begin + c : n_scenarios;
        std::vector<std::uint8_t> states(n_comp, 0);
        std::vector<std::uint8_t> values(n_nodes, 0);
        run_range(plan, seed, begin, end, acc, states.data(), values.data());
      },
      [](Accumulator& left, Accumulator&& right) { left.merge(right); });
  const double wall = elapsed_seconds(t0);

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
