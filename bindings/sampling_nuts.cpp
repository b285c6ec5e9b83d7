// The NUTS runs of PosteriorModel: one instance of the chain sampler per model type.
#include "dispatch.hpp"
#include "inference/mcmc/nuts.hpp"
#include "sampling_runs.hpp"

namespace tl_py {

using sampling::run_chains;
using sampling::WithPriors;
using tl_core::Result;
using tl_inference::chain::SamplerResult;

Result<SamplerResult> PosteriorModel::sample_nuts_multichain(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                             std::uint64_t n_samples, std::uint64_t seed,
                                                             const tl_inference::nuts::NutsConfig& config) const {
  return visit([&](const auto& m) {
    // run_chains hands each chain its own seed as s and reads the names from m. The two counts go
    // in twice, here to be recorded in the result and below to drive the sampler, and must agree.
    return run_chains(m, n_chains, n_warmup, n_samples, seed, [&](std::uint64_t s) {
      return tl_inference::nuts::sample_nuts(m, n_warmup, n_samples, s, config);
    });
  });
}

// Consumes the object: the call needs an rvalue, and v_ is left holding a moved-from model.
Result<SamplerResult> PosteriorModel::sample_nuts_multichain_map(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                                 std::uint64_t n_samples, std::uint64_t seed,
                                                                 const tl_inference::nuts::NutsConfig& config,
                                                                 Priors priors) && {
  return std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        // Model and priors are both handed to this one local, which the chains read by reference
        // until run_chains returns; m is not to be used past this line.
        const WithPriors<M> target(std::move(m), std::move(priors));
        return run_chains(target, n_chains, n_warmup, n_samples, seed, [&](std::uint64_t s) {
          return tl_inference::nuts::sample_nuts(target, n_warmup, n_samples, s, config);
        });
      },
      std::move(v_));
}

}  // namespace tl_py
