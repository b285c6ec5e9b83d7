// The MAMS runs of PosteriorModel, which keep MAMS_CHAIN_HINT at their chain count while
// their chains run.
#include "dispatch.hpp"
#include "inference/mcmc/mams.hpp"
#include "inference/mcmc/perf_hints.hpp"
#include "sampling_runs.hpp"

namespace tl_py {

using sampling::WithPriors;
using tl_core::Result;
using tl_inference::chain::SamplerResult;

namespace {

// Holds MAMS_CHAIN_HINT at the run's chain count until the chains have ended, on every exit.
class MamsChainHint {
 public:
  explicit MamsChainHint(std::uint64_t n_chains) {
    tl_inference::perf_hints::MAMS_CHAIN_HINT.store(n_chains, std::memory_order_relaxed);
  }
  ~MamsChainHint() { tl_inference::perf_hints::MAMS_CHAIN_HINT.store(0, std::memory_order_relaxed); }
  // A copy would reset the hint to 0 at its own end while the first holder's chains were still
  // running.
  MamsChainHint(const MamsChainHint&) = delete;
  MamsChainHint& operator=(const MamsChainHint&) = delete;
};

}  // namespace

Result<SamplerResult> PosteriorModel::sample_mams_mc(std::uint64_t n_chains, std::uint64_t seed,
                                                     const tl_inference::mams::MamsConfig& config) const {
  return visit([&](const auto& m) {
    // The lambda bounds the hint's life: it is set before the pool starts and cleared once
    // parallel_try_map returns, before the error check and the assembly of the result.
    Result<std::vector<tl_inference::chain::Chain>> chains = [&] {
      const MamsChainHint hint(n_chains);
      return tl_support::pool::parallel_try_map(static_cast<std::size_t>(n_chains), [&](std::size_t i) {
        // Seed 42 with three chains gives 42, 43 and 44, so a second run at seed 43 repeats two of
        // those seeds; the unsigned sum wraps past 2^64 - 1.
        return tl_inference::mams::sample_mams(m, config, seed + static_cast<std::uint64_t>(i));
      });
    }();
    if (!chains) return Result<SamplerResult>(tl_core::fail(std::move(chains).error()));
    return Result<SamplerResult>(SamplerResult{std::move(*chains), m.parameter_names(), config.n_warmup, config.n_samples});
  });
}

// Callable on an rvalue only, because the held model is moved out of v_ into target: the object
// must not be sampled again afterwards.
Result<SamplerResult> PosteriorModel::sample_mams_mc_map(std::uint64_t n_chains, std::uint64_t seed,
                                                         const tl_inference::mams::MamsConfig& config,
                                                         Priors priors) && {
  return std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        // Outlives the pool call, whose tasks hold it by reference, and being const it is shared
        // by the chains. The result takes its names from target, since m has been moved from.
        const WithPriors<M> target(std::move(m), std::move(priors));
        Result<std::vector<tl_inference::chain::Chain>> chains = [&] {
          const MamsChainHint hint(n_chains);
          return tl_support::pool::parallel_try_map(static_cast<std::size_t>(n_chains), [&](std::size_t i) {
            return tl_inference::mams::sample_mams(target, config, seed + static_cast<std::uint64_t>(i));
          });
        }();
        if (!chains) return Result<SamplerResult>(tl_core::fail(std::move(chains).error()));
        return Result<SamplerResult>(
            SamplerResult{std::move(*chains), target.parameter_names(), config.n_warmup, config.n_samples});
      },
      std::move(v_));
}

}  // namespace tl_py
