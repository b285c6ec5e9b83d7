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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "inference/chain.hpp"
#include "inference/diagnostics.hpp"
#include "inference/nuts.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kChains = 4;
constexpr std::uint64_t kWarmup = 1000, kDraws = 1000, kSeed = 20240601;

struct StdNormal {
  std::size_t n;
  std::size_t dim() const { return n; }
  std::vector<std::string> parameter_names() const {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back("x" + std::to_string(i));
    return v;
  }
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

  explicit CorrelatedGaussian(std::size_t dim) : n(dim) {
    Eigen::MatrixXd cov(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const double si = std::exp(-1.0 + 2.0 * double(i) / double(n - 1));
        const double sj = std::exp(-1.0 + 2.0 * double(j) / double(n - 1));
        cov(i, j) = si * sj * std::pow(0.9, std::fabs(double(i) - double(j)));
      }
    precision = cov.inverse();
  }
  std::size_t dim() const { return n; }
  std::vector<std::string> parameter_names() const { return StdNormal{n}.parameter_names(); }
  tl_core::Bounds parameter_bounds() const { return tl_core::Bounds(n, {-kInf, kInf}); }
  std::vector<double> parameter_init() const { return std::vector<double>(n, 0.0); }
  tl_core::Result<double> nll(std::span<const double> x) const {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    return 0.5 * v.dot(precision * v);
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    Eigen::Map<Eigen::VectorXd>(g.data(), Eigen::Index(n)).noalias() = precision * v;
    return {};
  }
  template <class P>
  tl_core::Result<double> nll_grad_prepared(P&, std::span<const double> x, std::span<double> g) const {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    Eigen::Map<Eigen::VectorXd> gv(g.data(), Eigen::Index(n));
    gv.noalias() = precision * v;
    return 0.5 * v.dot(gv);
  }
};

struct RunFigures {
  double seconds = 0.0;
  double grad_evals = 0.0;
  double min_ess = 0.0;
};

double min_ess_bulk(const std::vector<tl_inference::chain::Chain>& chains, std::size_t n) {
  tl_inference::chain::SamplerResult r;
  r.chains = chains;
  for (std::size_t i = 0; i < n; ++i) r.param_names.push_back("x" + std::to_string(i));
  const auto d = tl_inference::diagnostics::compute_diagnostics(r);
  double m = kInf;
  for (double e : d.ess_bulk) m = std::min(m, e);
  return m;
}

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
      auto r = tl_inference::nuts::sample_nuts(model, kWarmup, kDraws, kSeed + c, cfg);
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
      chains.push_back(std::move(*r));
    }
    fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fig.grad_evals = 0.0;
    for (const auto& c : chains) {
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
BENCHMARK(BM_NutsStdNormal100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NutsCorrelated50Dense(benchmark::State& state) {
  run_ours(state, CorrelatedGaussian(50), tl_inference::hmc::MetricKind::Dense, "corr50");
}
BENCHMARK(BM_NutsCorrelated50Dense)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stan's figures for one density, or nothing when R/rstan is not available.
std::optional<RunFigures> run_stan(const std::string& which, std::size_t n, const std::filesystem::path& script,
                                   const std::filesystem::path& cache) {
  const auto csv = std::filesystem::temp_directory_path() /
                   ("nuts_bench_" + which + "_" + std::to_string(::getpid()) + ".csv");
  const std::string cmd = "Rscript '" + script.string() + "' " + which + " '" + csv.string() + "' '" +
                          cache.string() + "' " + std::to_string(kSeed) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  if (::pclose(p) != 0) return std::nullopt;
  RunFigures fig;
  std::istringstream in(text);
  std::string key;
  double value = 0.0;
  while (in >> key >> value) {
    if (key == "elapsed") fig.seconds = value;
    if (key == "leapfrogs") fig.grad_evals = value;
  }
  std::vector<tl_inference::chain::Chain> chains(kChains);
  std::ifstream rows(csv);
  std::string line;
  while (std::getline(rows, line)) {
    std::istringstream row(line);
    std::string cell;
    std::getline(row, cell, ',');
    const std::size_t c = std::size_t(std::stoul(cell));
    if (c >= kChains) continue;
    std::vector<double> x;
    while (std::getline(row, cell, ',')) x.push_back(std::stod(cell));
    chains[c].draws_constrained.push_back(std::move(x));
  }
  std::filesystem::remove(csv);
  if (fig.seconds <= 0.0 || chains[0].draws_constrained.empty()) return std::nullopt;
  fig.min_ess = min_ess_bulk(chains, n);
  return fig;
}

void compare_with_stan(const std::filesystem::path& bench_dir, const std::filesystem::path& cache) {
  std::printf("\nNUTS vs Stan (rstan), %zu chains x (%llu warm-up + %llu draws), one core, ESS by our diagnostics\n",
              kChains, static_cast<unsigned long long>(kWarmup), static_cast<unsigned long long>(kDraws));
  std::printf("%-10s %-6s %10s %14s %10s %12s\n", "density", "who", "seconds", "grad evals/s", "min ESS", "min ESS/s");
  for (const auto& [which, n] : {std::pair<std::string, std::size_t>{"normal100", 100}, {"corr50", 50}}) {
    const auto it = g_ours.find(which);
    if (it == g_ours.end()) continue;
    const RunFigures& ours = it->second;
    std::printf("%-10s %-6s %10.3f %14.0f %10.0f %12.0f\n", which.c_str(), "ours", ours.seconds,
                ours.grad_evals / ours.seconds, ours.min_ess, ours.min_ess / ours.seconds);
    const auto stan = run_stan(which, n, bench_dir / "nuts_stan.R", cache);
    if (!stan) {
      std::printf("%-10s %-6s unavailable (run bench/setup_peers.sh)\n", which.c_str(), "stan");
      continue;
    }
    std::printf("%-10s %-6s %10.3f %14.0f %10.0f %12.0f\n", which.c_str(), "stan", stan->seconds,
                stan->grad_evals / stan->seconds, stan->min_ess, stan->min_ess / stan->seconds);
    std::printf("%-10s ratio ours/stan: grad evals/s %.2f, min ESS/s %.2f\n", which.c_str(),
                (ours.grad_evals / ours.seconds) / (stan->grad_evals / stan->seconds),
                (ours.min_ess / ours.seconds) / (stan->min_ess / stan->seconds));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The R script sits next to this source; compiled Stan models are cached beside the binary.
  const std::filesystem::path bench_dir = std::filesystem::path(__FILE__).parent_path();
  const std::filesystem::path cache = std::filesystem::absolute(argv[0]).parent_path() / "stan_cache";
  if (std::getenv("TL_BENCH_NO_PEERS") == nullptr) compare_with_stan(bench_dir, cache);
  return 0;
}
