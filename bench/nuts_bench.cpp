// NUTS throughput: gradient evaluations per second and minimum bulk ESS per second on a
// 100-dimensional standard normal (diagonal metric) and a correlated 50-dimensional Gaussian
// (dense metric), 4 chains x (1000 warm-up + 1000 draws) run one after another on one core.
// After the Google Benchmark runs, the same densities and run sizes go through Stan's NUTS
// (rstan, see bench/setup_peers.sh) and both are printed side by side; the ESS of both is
// computed by our diagnostics from the kept draws.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/nuts.hpp"
#include "stan_peer.hpp"

namespace {

using tl_bench::min_ess_bulk;
using tl_bench::RunFigures;

// Runs NUTS on two Gaussian densities, records wall time, gradient evaluations and minimum bulk
// ESS, and prints them next to Stan's figures. Each benchmark hands a density and a metric to
// run_ours, which samples the chains one after another and stores the figures in g_ours.
// compare_with_stan, passed to bench_main, looks the figures up by density name and asks the Stan
// peer for its own. The keys and dimensions in the benchmark functions must therefore agree with
// the list in compare_with_stan.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kChains = 4;
constexpr std::uint64_t kWarmup = 1000, kDraws = 1000, kSeed = 20240601;

// Minus the log density without its constant, which has no effect on the gradient. For x = (1, 2)
// the value is 0.5 * (1 + 4) = 2.5 and the gradient is x itself.
struct StdNormal {
  std::size_t n;
  std::size_t dim() const { return n; }
  std::vector<std::string> parameter_names() const { return tl_bench::param_names(n); }
  tl_core::Bounds parameter_bounds() const { return tl_core::Bounds(n, {-kInf, kInf}); }
  std::vector<double> parameter_init() const { return std::vector<double>(n, 0.0); }
  tl_core::Result<double> nll(std::span<const double> x) const {
    double s = 0.0;
    for (double v : x) s += v * v;
    return 0.5 * s;
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    for (std::size_t i = 0; i < n; ++i) g[i] = x[i];
    return {};
  }
  // The prepared state is ignored, as this density has nothing to precompute. Value and gradient
  // come from one pass over x.
  template <class P>
  tl_core::Result<double> nll_grad_prepared(P&, std::span<const double> x, std::span<double> g) const {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      s += x[i] * x[i];
      g[i] = x[i];
    }
    return 0.5 * s;
  }
};

// Zero-mean Gaussian with covariance s_i s_j 0.9^|i-j|, s_i = exp(-1 + 2 i/(n-1)).
struct CorrelatedGaussian {
  std::size_t n;
  Eigen::MatrixXd precision;

  // Needs dim of at least 2, because the scales divide by n - 1. They run from exp(-1), about
  // 0.37, to exp(1), about 2.72.
  explicit CorrelatedGaussian(std::size_t dim) : n(dim) {
    Eigen::MatrixXd cov(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const double si = std::exp(-1.0 + 2.0 * double(i) / double(n - 1));
        const double sj = std::exp(-1.0 + 2.0 * double(j) / double(n - 1));
        // Neighbours have correlation 0.9, coordinates two apart 0.81. The indices become doubles
        // before the subtraction, since an unsigned i - j would wrap around for i < j.
        cov(i, j) = si * sj * std::pow(0.9, std::fabs(double(i) - double(j)));
      }
    // Inverted once here, so that an evaluation costs a matrix-vector product and no linear solve.
    precision = cov.inverse();
  }
  std::size_t dim() const { return n; }
  std::vector<std::string> parameter_names() const { return tl_bench::param_names(n); }
  tl_core::Bounds parameter_bounds() const { return tl_core::Bounds(n, {-kInf, kInf}); }
  std::vector<double> parameter_init() const { return std::vector<double>(n, 0.0); }
  tl_core::Result<double> nll(std::span<const double> x) const {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    return 0.5 * v.dot(precision * v);
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    // noalias makes Eigen write the product straight into g without a temporary, which is correct
    // only while g and x don't overlap.
    Eigen::Map<Eigen::VectorXd>(g.data(), Eigen::Index(n)).noalias() = precision * v;
    return {};
  }
  template <class P>
  tl_core::Result<double> nll_grad_prepared(P&, std::span<const double> x, std::span<double> g) const {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    Eigen::Map<Eigen::VectorXd> gv(g.data(), Eigen::Index(n));
    // gv now holds the gradient, and the value below reuses it, so both together cost one matrix
    // product.
    gv.noalias() = precision * v;
    return 0.5 * v.dot(gv);
  }
};

std::map<std::string, RunFigures> g_ours;

template <class Model>
void run_ours(benchmark::State& state, const Model& model, tl_inference::hmc::MetricKind metric, const char* key) {
  tl_inference::nuts::NutsConfig cfg;
  cfg.metric = metric;
  RunFigures fig;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<tl_inference::chain::Chain> chains;
    for (std::size_t c = 0; c < kChains; ++c) {
      // Each chain has its own seed, kSeed to kSeed + 3, so the chains differ from one another but
      // a rerun uses the same seeds.
      auto r = tl_inference::nuts::sample_nuts(model, kWarmup, kDraws, kSeed + c, cfg);
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        // Returning here also skips the store into g_ours, so a failed density is left out of the
        // comparison.
        return;
      }
      chains.push_back(std::move(*r));
    }
    // The clock is read before the ESS is computed, which keeps the diagnostics out of
    // fig.seconds. The time that Google Benchmark reports does include them.
    fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fig.grad_evals = 0.0;
    for (const auto& c : chains) {
      // Warm-up steps are counted too, because the measured seconds cover the warm-up. Each
      // leapfrog step counts as one gradient evaluation.
      fig.grad_evals += double(c.n_leapfrog_warmup_total);
      for (auto l : c.n_leapfrogs) fig.grad_evals += double(l);
    }
    fig.min_ess = min_ess_bulk(chains, model.dim());
  }
  state.counters["grad_evals_per_s"] = fig.grad_evals / fig.seconds;
  state.counters["min_ess_bulk"] = fig.min_ess;
  state.counters["min_ess_per_s"] = fig.min_ess / fig.seconds;
  g_ours[key] = fig;
}

void BM_NutsStdNormal100(benchmark::State& state) {
  run_ours(state, StdNormal{100}, tl_inference::hmc::MetricKind::Diagonal, "normal100");
}
// A single iteration is already a complete sampling job, and fig keeps the figures of the last one
// only.
BENCHMARK(BM_NutsStdNormal100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NutsCorrelated50Dense(benchmark::State& state) {
  run_ours(state, CorrelatedGaussian(50), tl_inference::hmc::MetricKind::Dense, "corr50");
}
BENCHMARK(BM_NutsCorrelated50Dense)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void compare_with_stan(const std::filesystem::path& bench_dir, const std::filesystem::path& cache) {
  std::printf("\nNUTS vs Stan (rstan), %zu chains x (%llu warm-up + %llu draws), one core, ESS by our diagnostics\n",
              kChains, static_cast<unsigned long long>(kWarmup), static_cast<unsigned long long>(kDraws));
  std::printf("%-10s %-6s %10s %14s %10s %12s\n", "density", "who", "seconds", "grad evals/s", "min ESS", "min ESS/s");
  for (const auto& [which, n] : {std::pair<std::string, std::size_t>{"normal100", 100}, {"corr50", 50}}) {
    const auto it = g_ours.find(which);
    // There is no entry when the benchmark was filtered out on the command line or its sampling
    // failed.
    if (it == g_ours.end()) continue;
    const RunFigures& ours = it->second;
    std::printf("%-10s %-6s %10.3f %14.0f %10.0f %12.0f\n", which.c_str(), "ours", ours.seconds,
                ours.grad_evals / ours.seconds, ours.min_ess, ours.min_ess / ours.seconds);
    const auto stan = tl_bench::run_stan("nuts_bench", which, n, kChains, kSeed, bench_dir / "nuts_stan.R", cache);
    if (!stan) {
      // Our row is already printed at this point, so a missing peer costs only the Stan row and
      // the ratios.
      std::printf("%-10s %-6s unavailable (run bench/setup_peers.sh)\n", which.c_str(), "stan");
      continue;
    }
    std::printf("%-10s %-6s %10.3f %14.0f %10.0f %12.0f\n", which.c_str(), "stan", stan->seconds,
                stan->grad_evals / stan->seconds, stan->min_ess, stan->min_ess / stan->seconds);
    // Both ratios are rates, so above 1 means ours is faster: 3000 against 1500 evaluations per
    // second prints 2.00.
    std::printf("%-10s ratio ours/stan: grad evals/s %.2f, min ESS/s %.2f\n", which.c_str(),
                (ours.grad_evals / ours.seconds) / (stan->grad_evals / stan->seconds),
                (ours.min_ess / ours.seconds) / (stan->min_ess / stan->seconds));
  }
}

}  // namespace

int main(int argc, char** argv) { return tl_bench::bench_main(argc, argv, compare_with_stan); }
