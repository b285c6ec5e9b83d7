// The multi-chain runner and the prior terms the samplers' targets share.
#include "inference/mcmc/run_chains.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "inference/mcmc/posterior.hpp"
#include "inference/reference/reference.hpp"

namespace {

using tl_inference::chain::Chain;
using tl_inference::posterior::Prior;
using tl_inference::reference::StdNormalModel;
using tl_inference::run_chains::run_chains;

// Success yields a marker text, so a test that expects an error fails with a readable mismatch
// instead of reading an error that is not there.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

// Stands in for a model where the chain function is a lambda that samples nothing; the runner then
// needs just the parameter names.
struct Names {
  std::vector<std::string> parameter_names() const { return {"a", "b"}; }
};

TEST(RunChains, SeedsWrapAndChainsKeepTheirOrder) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  auto r = run_chains(Names{}, 3, 7, 11, max - 1, [](std::uint64_t s) -> tl_core::Result<Chain> {
    Chain c;
    // The seed travels out in an unrelated integer field, so the result shows which seed went to
    // which slot. With base max - 1, chain i gets base + i modulo 2^64: max - 1, max, 0.
    c.max_treedepth = s;
    return c;
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(r->chains.size(), 3u);
  EXPECT_EQ(r->chains[0].max_treedepth, max - 1);
  EXPECT_EQ(r->chains[1].max_treedepth, max);
  EXPECT_EQ(r->chains[2].max_treedepth, 0u);
  EXPECT_EQ(r->param_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->n_warmup, 7u);
  EXPECT_EQ(r->n_samples, 11u);
}

TEST(RunChains, EveryChainRunsAndTheLowestFailureIsReturned) {
  std::mutex mu;
  std::set<std::uint64_t> ran;
  auto r = run_chains(Names{}, 6, 0, 1, 100, [&](std::uint64_t s) -> tl_core::Result<Chain> {
    {
      // The chain function may run on several threads at once, and std::set has no locking of its
      // own.
      const std::lock_guard lock(mu);
      ran.insert(s);
    }
    // Two chains fail so that the choice of error matters: chain 102 must be reported even if 104
    // finishes first, and a failure must not keep the remaining seeds from running.
    if (s == 102 || s == 104) return tl_core::validation_error("chain " + std::to_string(s));
    return Chain{};
  });
  EXPECT_EQ(err(r), "Validation error: chain 102");
  EXPECT_EQ(ran, (std::set<std::uint64_t>{100, 101, 102, 103, 104, 105}));
}

TEST(RunChains, SamplerRunsMatchTheirSingleChains) {
  const auto model = *StdNormalModel::create(2);
  tl_inference::nuts::NutsConfig config;
  auto r = tl_inference::run_chains::run_nuts_chains(model, 2, 50, 20, 9, config);
  ASSERT_TRUE(r);
  for (std::uint64_t i = 0; i < 2; ++i) {
    // Chain i must equal a lone run with seed 9 + i, draw for draw, so results cannot depend on
    // how the chains are scheduled.
    const auto single = tl_inference::nuts::sample_nuts(model, 50, 20, 9 + i, config);
    ASSERT_TRUE(single);
    EXPECT_EQ(r->chains[i].draws_constrained, single->draws_constrained);
  }
}

// Reads the MAMS chain hint at every evaluation.
struct HintProbe {
  StdNormalModel base = *StdNormalModel::create(1);
  // A pointer lets the const evaluation methods record a value and lets copies of the probe share
  // one target. It is atomic because chains may evaluate concurrently, and it must outlive the
  // run.
  std::atomic<std::uint64_t>* seen;
  std::size_t dim() const { return 1; }
  std::vector<std::string> parameter_names() const { return base.parameter_names(); }
  tl_core::Bounds parameter_bounds() const { return base.parameter_bounds(); }
  std::vector<double> parameter_init() const { return base.parameter_init(); }
  tl_core::Result<double> nll(std::span<const double> x) const {
    seen->store(tl_inference::perf_hints::MAMS_CHAIN_HINT.load());
    return base.nll(x);
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    seen->store(tl_inference::perf_hints::MAMS_CHAIN_HINT.load());
    return base.grad_nll(x, g);
  }
};

TEST(RunChains, MamsHoldsTheChainHintWhileItsChainsRun) {
  std::atomic<std::uint64_t> seen{0};
  tl_inference::mams::MamsConfig config;
  config.n_warmup = 20;
  config.n_samples = 5;
  auto r = tl_inference::run_chains::run_mams_chains(HintProbe{.seen = &seen}, 3, 1, config);
  ASSERT_TRUE(r);
  // seen starts at 0, the same as the idle hint, so reading 3 shows that the hint held the chain
  // count during evaluations. The next check shows that it is reset afterwards.
  EXPECT_EQ(seen.load(), 3u);
  EXPECT_EQ(tl_inference::perf_hints::MAMS_CHAIN_HINT.load(), 0u);
  EXPECT_EQ(r->n_warmup, 20u);
  EXPECT_EQ(r->n_samples, 5u);
}

TEST(PriorTerms, NormalTermsSummedFlatSkippedWidthCheckedWhenReached) {
  const std::vector<Prior> priors{Prior::normal(1.0, 2.0), Prior::flat(), Prior::normal(-1.0, 0.5)};
  const std::vector<double> theta{3.0, 100.0, 0.0};
  // -0.5·((3 − 1)/2)² − 0.5·((0 + 1)/0.5)² = −0.5 − 2
  EXPECT_EQ(*tl_inference::posterior::log_prior(priors, theta), -2.5);
  // The non-zero start shows that the terms are added, not written over: 10 - 0.5 = 9.5 and 10 - 4
  // = 6, while the flat prior leaves its 10 alone.
  std::vector<double> g{10.0, 10.0, 10.0};
  ASSERT_TRUE(tl_inference::posterior::add_log_prior_gradient(priors, theta, g));
  // −(θ − c)/w²: −2/4 and −1/0.25
  EXPECT_EQ(g, (std::vector<double>{9.5, 10.0, 6.0}));
  // Only the entries both lists have are read.
  EXPECT_EQ(*tl_inference::posterior::log_prior(priors, std::vector<double>{3.0}), -0.5);

  const std::vector<Prior> bad{Prior::normal(0.0, 1.0), Prior::normal(0.0, -1.0)};
  EXPECT_EQ(err(tl_inference::posterior::log_prior(bad, std::vector<double>{0.0, 0.0})),
            "Validation error: Normal prior width must be finite and > 0, got -1");
  // With a single parameter value the invalid second prior is never reached, so the call succeeds.
  EXPECT_TRUE(tl_inference::posterior::log_prior(bad, std::vector<double>{0.0}));
  std::vector<double> g2{0.0, 0.0};
  EXPECT_FALSE(tl_inference::posterior::add_log_prior_gradient(bad, std::vector<double>{0.0, 0.0}, g2));
}

}  // namespace
