// The one multi-chain runner: chain i seeded with seed + i (wrapping), every chain a task of
// the worker pool run to its end, the lowest failing chain's error or all chains in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/error.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/mams.hpp"
#include "inference/mcmc/nuts.hpp"
#include "inference/mcmc/perf_hints.hpp"
#include "inference/mcmc/walnuts.hpp"
#include "support/pool.hpp"

namespace tl_inference::run_chains {

using chain::SamplerResult;
using tl_core::Result;

// Runs chain(seed + i) for i in [0, n_chains); the names are read from `target`. The target
// is shared read-only by all chains.
template <class Target, class RunChain>
Result<SamplerResult> run_chains(const Target& target, std::uint64_t n_chains, std::uint64_t n_warmup,
                                 std::uint64_t n_samples, std::uint64_t seed, RunChain&& chain) {
  auto chains = tl_support::pool::parallel_try_map(
      static_cast<std::size_t>(n_chains), [&](std::size_t i) { return chain(seed + static_cast<std::uint64_t>(i)); });
  if (!chains) return tl_core::fail(std::move(chains).error());
  SamplerResult out;
  out.chains = std::move(*chains);
  out.param_names = target.parameter_names();
  out.n_warmup = n_warmup;
  out.n_samples = n_samples;
  return out;
}

template <class M>
Result<SamplerResult> run_nuts_chains(const M& target, std::uint64_t n_chains, std::uint64_t n_warmup,
                                      std::uint64_t n_samples, std::uint64_t seed, const nuts::NutsConfig& config) {
  return run_chains(target, n_chains, n_warmup, n_samples, seed,
                    [&](std::uint64_t s) { return nuts::sample_nuts(target, n_warmup, n_samples, s, config); });
}

template <class M>
Result<SamplerResult> run_walnuts_chains(const M& target, std::uint64_t n_chains, std::uint64_t n_warmup,
                                         std::uint64_t n_samples, std::uint64_t seed,
                                         const walnuts::AdaptiveWalnutsConfig& config) {
  return run_chains(target, n_chains, n_warmup, n_samples, seed,
                    [&](std::uint64_t s) { return walnuts::sample_walnuts(target, n_warmup, n_samples, s, config); });
}

// Holds MAMS_CHAIN_HINT at a run's chain count until its chains have ended, on every exit.
class MamsChainHint {
 public:
  explicit MamsChainHint(std::uint64_t n_chains) {
    perf_hints::MAMS_CHAIN_HINT.store(n_chains, std::memory_order_relaxed);
  }
  ~MamsChainHint() { perf_hints::MAMS_CHAIN_HINT.store(0, std::memory_order_relaxed); }
  MamsChainHint(const MamsChainHint&) = delete;
  MamsChainHint& operator=(const MamsChainHint&) = delete;
};

// MAMS chains, with MAMS_CHAIN_HINT at n_chains while they run; the run size is the config's.
template <class M>
Result<SamplerResult> run_mams_chains(const M& target, std::uint64_t n_chains, std::uint64_t seed,
                                      const mams::MamsConfig& config) {
  const MamsChainHint hint(n_chains);
  return run_chains(target, n_chains, config.n_warmup, config.n_samples, seed,
                    [&](std::uint64_t s) { return mams::sample_mams(target, config, s); });
}

}  // namespace tl_inference::run_chains
