// Sampler efficiency: minimum bulk ESS per gradient evaluation and per second for NUTS,
// WALNUTS and MAMS on a 100-dimensional standard normal and a 10-dimensional funnel,
// 4 chains x (1000 warm-up + 1000 draws) run one after another on one core, each sampler
// with its default settings. After the Google Benchmark runs the same densities and run
// sizes go through Stan's NUTS (rstan; see bench/setup_peers.sh) and every sampler is
// printed next to Stan with the ratios. Gradient evaluations are counted in the model
// (step-size searches included); Stan's are its leapfrog steps, warm-up included. The ESS
// of every run, Stan's too, comes from our diagnostics.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/mams.hpp"
#include "inference/mcmc/nuts.hpp"
#include "inference/mcmc/walnuts.hpp"
#include "stan_peer.hpp"

namespace {

using tl_bench::min_ess_bulk;
using tl_bench::RunFigures;
using tl_inference::chain::Chain;

// Compares three samplers on a standard normal and a funnel by the minimum bulk ESS they reach per
// gradient evaluation and per second. The densities count their own gradient calls in a shared
// counter, which run_ours resets before the chains and reads after them. Small runner functions
// give the samplers one common signature, and a macro registers each pairing of density and
// sampler. The figures wait in g_ours until compare_with_stan, passed to bench_main, prints them
// beside a Stan run for the same density. That lookup rebuilds the keys from density and sampler
// names, so both sides must spell them alike.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kChains = 4;
constexpr std::uint64_t kWarmup = 1000, kDraws = 1000, kSeed = 20240607;

// Relaxed order is enough for the increments, because only the total matters and no other data is
// published through the counter.
std::atomic<std::uint64_t> g_grad_evals{0};

struct StdNormal {
  std::size_t n;
  std::size_t dim() const { return n; }
  std::vector<std::string> parameter_names() const { return tl_bench::param_names(n); }
  tl_core::Bounds parameter_bounds() const { return tl_core::Bounds(n, {-kInf, kInf}); }
  std::vector<double> parameter_init() const { return std::vector<double>(n, 0.0); }
  // A call for the value alone leaves the counter as it is; only methods that fill a gradient
  // raise it.
  tl_core::Result<double> nll(std::span<const double> x) const {
    double s = 0.0;
    for (double v : x) s += v * v;
    return 0.5 * s;
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    g_grad_evals.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) g[i] = x[i];
    return {};
  }
  template <class P>
  tl_core::Result<double> nll_grad_prepared(P&, std::span<const double> x, std::span<double> g) const {
    // Value and gradient from one call count as a single evaluation.
    g_grad_evals.fetch_add(1, std::memory_order_relaxed);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      s += x[i] * x[i];
      g[i] = x[i];
    }
    return 0.5 * s;
  }
};

// Neal's funnel: v ~ N(0, 3^2), x_i | v ~ N(0, e^v) for i = 1..n-1; coordinate 0 is v.
struct Funnel {
  std::size_t n;
  std::size_t dim() const { return n; }
  std::vector<std::string> parameter_names() const { return tl_bench::param_names(n); }
  tl_core::Bounds parameter_bounds() const { return tl_core::Bounds(n, {-kInf, kInf}); }
  std::vector<double> parameter_init() const { return std::vector<double>(n, 0.0); }
  tl_core::Result<double> nll(std::span<const double> x) const {
    const double v = x[0];
    const double ev = std::exp(-v);
    // v * v / 18 is v^2 / (2 * 3^2). Each x_i then adds its squared term and 0.5 * v, the
    // logarithm of its standard deviation e^(v/2); that term depends on v and can't be dropped as
    // a constant.
    double s = v * v / 18.0;
    for (std::size_t i = 1; i < n; ++i) s += 0.5 * x[i] * x[i] * ev + 0.5 * v;
    return s;
  }
  // The counter is raised inside fused, so raising it here as well would count the call twice.
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    (void)fused(x, g);
    return {};
  }
  template <class P>
  tl_core::Result<double> nll_grad_prepared(P&, std::span<const double> x, std::span<double> g) const {
    return fused(x, g);
  }
  double fused(std::span<const double> x, std::span<double> g) const {
    g_grad_evals.fetch_add(1, std::memory_order_relaxed);
    const double v = x[0];
    const double ev = std::exp(-v);
    double s = v * v / 18.0;
    double gv = v / 9.0;
    for (std::size_t i = 1; i < n; ++i) {
      const double q = 0.5 * x[i] * x[i] * ev;
      s += q + 0.5 * v;
      // The derivative of q + 0.5 * v with respect to v, where q falls as v grows. For n = 2, v =
      // 0 and x_1 = 2, q is 2, so gv ends at -1.5 while g[1] is 2.
      gv += 0.5 - q;
      g[i] = x[i] * ev;
    }
    // Written after the loop because each of the other coordinates contributes to the slope in v.
    g[0] = gv;
    return s;
  }
};

std::map<std::string, RunFigures> g_ours;  // key "<density>/<sampler>"

// The samplers take their settings in different ways; this signature hides that, so that run_ours
// needs only a model and a seed.
template <class Model>
using Runner = std::function<tl_core::Result<Chain>(const Model&, std::uint64_t seed)>;

template <class Model>
void run_ours(benchmark::State& state, const Model& model, const Runner<Model>& run, const std::string& key) {
  RunFigures fig;
  for (auto _ : state) {
    // Reset for each iteration, so that the total covers these chains alone, warm-up included.
    g_grad_evals = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Chain> chains;
    for (std::size_t c = 0; c < kChains; ++c) {
      auto r = run(model, kSeed + c);
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        // Leaves before g_ours is written, so the tables show no row for a sampler that failed.
        return;
      }
      chains.push_back(std::move(*r));
    }
    // Read before the ESS calculation, so that min_ess_per_s charges the sampler for sampling
    // only.
    fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fig.grad_evals = double(g_grad_evals.load());
    fig.divergences = 0.0;
    for (const auto& c : chains)
      for (bool d : c.divergences) fig.divergences += d ? 1.0 : 0.0;
    fig.min_ess = min_ess_bulk(chains, model.dim());
  }
  state.counters["grad_evals"] = fig.grad_evals;
  state.counters["min_ess_bulk"] = fig.min_ess;
  state.counters["min_ess_per_grad"] = fig.min_ess / fig.grad_evals;
  state.counters["min_ess_per_s"] = fig.min_ess / fig.seconds;
  g_ours[key] = fig;
}

template <class Model>
Runner<Model> nuts_runner() {
  return [](const Model& m, std::uint64_t seed) {
    return tl_inference::nuts::sample_nuts(m, kWarmup, kDraws, seed, tl_inference::nuts::NutsConfig{});
  };
}
template <class Model>
Runner<Model> walnuts_runner() {
  return [](const Model& m, std::uint64_t seed) {
    return tl_inference::walnuts::sample_walnuts(m, kWarmup, kDraws, seed,
                                                 tl_inference::walnuts::AdaptiveWalnutsConfig{});
  };
}
template <class Model>
Runner<Model> mams_runner() {
  return [](const Model& m, std::uint64_t seed) {
    tl_inference::mams::MamsConfig cfg;
    // MAMS takes its run lengths through the config rather than as arguments. They are set to the
    // values the other two runners pass, and the remaining fields keep their defaults.
    cfg.n_warmup = kWarmup;
    cfg.n_samples = kDraws;
    return tl_inference::mams::sample_mams(m, cfg, seed);
  };
}

// Defines one benchmark function and registers it. RUNNER is the bare name of a runner template,
// which the macro instantiates for MODEL. EXPR must not contain a comma outside parentheses: the
// preprocessor does not treat braces as grouping and would split the argument there. One iteration
// is enough, as it already runs all chains.
#define TL_SAMPLER_BENCH(NAME, MODEL, EXPR, RUNNER, KEY)                                     \
  void NAME(benchmark::State& state) { run_ours<MODEL>(state, EXPR, RUNNER<MODEL>(), KEY); } \
  BENCHMARK(NAME)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

TL_SAMPLER_BENCH(BM_NutsNormal100, StdNormal, StdNormal{100}, nuts_runner, "normal100/nuts")
TL_SAMPLER_BENCH(BM_WalnutsNormal100, StdNormal, StdNormal{100}, walnuts_runner, "normal100/walnuts")
TL_SAMPLER_BENCH(BM_MamsNormal100, StdNormal, StdNormal{100}, mams_runner, "normal100/mams")
TL_SAMPLER_BENCH(BM_NutsFunnel10, Funnel, Funnel{10}, nuts_runner, "funnel10/nuts")
TL_SAMPLER_BENCH(BM_WalnutsFunnel10, Funnel, Funnel{10}, walnuts_runner, "funnel10/walnuts")
TL_SAMPLER_BENCH(BM_MamsFunnel10, Funnel, Funnel{10}, mams_runner, "funnel10/mams")

void print_row(const std::string& density, const char* who, const RunFigures& f) {
  // ESS is shown per 1000 gradient evaluations to keep the numbers readable: 2000 ESS from 80000
  // evaluations prints 25.000.
  std::printf("%-10s %-8s %9.3f %12.0f %9.0f %12.3f %11.0f %6.0f\n", density.c_str(), who, f.seconds, f.grad_evals,
              f.min_ess, 1000.0 * f.min_ess / f.grad_evals, f.min_ess / f.seconds, f.divergences);
}

void compare_with_stan(const std::filesystem::path& bench_dir, const std::filesystem::path& cache) {
  std::printf("\nNUTS, WALNUTS and MAMS vs Stan's NUTS (rstan), %zu chains x (%llu warm-up + %llu draws), one core\n",
              kChains, static_cast<unsigned long long>(kWarmup), static_cast<unsigned long long>(kDraws));
  std::printf("%-10s %-8s %9s %12s %9s %12s %11s %6s\n", "density", "sampler", "seconds", "grad evals", "min ESS",
              "ESS/1k grad", "min ESS/s", "div");
  for (const auto& [which, n] : {std::pair<std::string, std::size_t>{"normal100", 100}, {"funnel10", 10}}) {
    for (const char* s : {"nuts", "walnuts", "mams"}) {
      // Looked up with find because operator[] would insert an empty entry for a benchmark that
      // was filtered out, and a row of meaningless figures would be printed.
      const auto it = g_ours.find(which + "/" + s);
      if (it != g_ours.end()) print_row(which, s, it->second);
    }
    // One Stan run per density serves as the reference for all three samplers.
    const auto stan =
        tl_bench::run_stan("samplers_bench", which, n, kChains, kSeed, bench_dir / "samplers_bench.R", cache);
    if (!stan) {
      std::printf("%-10s %-8s unavailable (run bench/setup_peers.sh)\n", which.c_str(), "stan");
      // Goes on to the next density; our own rows for this one are already printed.
      continue;
    }
    print_row(which, "stan", *stan);
    // A second pass over the samplers, since the ratios need the Stan figures, which arrive only
    // after our rows are printed.
    for (const char* s : {"nuts", "walnuts", "mams"}) {
      const auto it = g_ours.find(which + "/" + s);
      if (it == g_ours.end()) continue;
      const RunFigures& o = it->second;
      // Above 1 means more ESS than Stan for the same cost: 0.03 against 0.02 ESS per gradient
      // prints 1.50.
      std::printf("%-10s %-8s ratio to stan: ESS per grad %.2f, ESS per second %.2f\n", which.c_str(), s,
                  (o.min_ess / o.grad_evals) / (stan->min_ess / stan->grad_evals),
                  (o.min_ess / o.seconds) / (stan->min_ess / stan->seconds));
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return tl_bench::bench_main(argc, argv, compare_with_stan); }
