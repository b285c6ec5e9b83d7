// The multi-chain pattern shared by the NUTS, WALNUTS and MAMS runs of PosteriorModel; each
// sampler's instances live in their own translation unit (sampling_nuts.cpp, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/error.hpp"
#include "dispatch.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/priors.hpp"
#include "support/pool.hpp"

namespace tl_py::sampling {

using tl_core::Result;
using tl_inference::chain::SamplerResult;

template <class M>
using WithPriors = tl_inference::priors::WithPriors<M>;

// Runs chain(seed + i) for i in [0, n_chains) on the pool, every chain to its end; the
// lowest failing chain's error, or the chains in order with the names read from `target`.
template <class Target, class RunChain>
Result<SamplerResult> run_chains(const Target& target, std::uint64_t n_chains, std::uint64_t n_warmup,
                                 std::uint64_t n_samples, std::uint64_t seed, RunChain&& chain) {
  auto chains = tl_support::pool::parallel_try_map(static_cast<std::size_t>(n_chains), [&](std::size_t i) {
    return chain(seed + static_cast<std::uint64_t>(i));
  });
  if (!chains) return tl_core::fail(std::move(chains).error());
  SamplerResult out;
  out.chains = std::move(*chains);
  out.param_names = target.parameter_names();
  out.n_warmup = n_warmup;
  out.n_samples = n_samples;
  return out;
}

}  // namespace tl_py::sampling
