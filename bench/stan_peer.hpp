// Pieces shared by the sampler benchmarks that compare with Stan's NUTS: the figures of one
// run, the minimum bulk ESS of a set of chains, Stan's figures from an R script, and a main
// that runs the comparison after the Google Benchmark runs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/diagnostics.hpp"

namespace tl_bench {

// "x0", "x1", ...
inline std::vector<std::string> param_names(std::size_t n) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back("x" + std::to_string(i));
  return v;
}

struct RunFigures {
  double seconds = 0.0;
  double grad_evals = 0.0;
  double min_ess = 0.0;
  double divergences = 0.0;
};

// Smallest bulk ESS over the n parameters, by our diagnostics.
inline double min_ess_bulk(const std::vector<tl_inference::chain::Chain>& chains, std::size_t n) {
  tl_inference::chain::SamplerResult r;
  r.chains = chains;
  r.param_names = param_names(n);
  const auto d = tl_inference::diagnostics::compute_diagnostics(r);
  double m = std::numeric_limits<double>::infinity();
  for (double e : d.ess_bulk) m = std::min(m, e);
  return m;
}

// Stan's figures for density `which` (n parameters, n_chains chains), or nothing when R/rstan
// is not available. The script is called as `Rscript <script> <which> <draws.csv> <cache dir>
// <seed>`; it prints "elapsed", "leapfrogs" and optionally "divergences" lines and writes the
// kept draws as CSV rows "chain,x1,...,xn". `tag` names the temporary CSV file.
inline std::optional<RunFigures> run_stan(const std::string& tag, const std::string& which, std::size_t n,
                                          std::size_t n_chains, std::uint64_t seed, const std::filesystem::path& script,
                                          const std::filesystem::path& cache) {
  const auto csv =
      std::filesystem::temp_directory_path() / (tag + "_" + which + "_" + std::to_string(::getpid()) + ".csv");
  const std::string cmd = "Rscript '" + script.string() + "' " + which + " '" + csv.string() + "' '" + cache.string() +
                          "' " + std::to_string(seed) + " 2>/dev/null";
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
    if (key == "divergences") fig.divergences = value;
  }
  std::vector<tl_inference::chain::Chain> chains(n_chains);
  std::ifstream rows(csv);
  std::string line;
  while (std::getline(rows, line)) {
    std::istringstream row(line);
    std::string cell;
    std::getline(row, cell, ',');
    const std::size_t c = std::size_t(std::stoul(cell));
    if (c >= n_chains) continue;
    std::vector<double> x;
    while (std::getline(row, cell, ',')) x.push_back(std::stod(cell));
    chains[c].draws_constrained.push_back(std::move(x));
  }
  std::filesystem::remove(csv);
  if (fig.seconds <= 0.0 || chains.empty() || chains[0].draws_constrained.empty()) return std::nullopt;
  fig.min_ess = min_ess_bulk(chains, n);
  return fig;
}

// Runs the registered benchmarks, then compare(bench_dir, cache) unless TL_BENCH_NO_PEERS is
// set. The R scripts sit next to the benchmark sources; compiled Stan models are cached
// beside the binary.
inline int bench_main(int argc, char** argv,
                      void (*compare)(const std::filesystem::path& bench_dir, const std::filesystem::path& cache)) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::filesystem::path bench_dir = std::filesystem::path(__FILE__).parent_path();
  const std::filesystem::path cache = std::filesystem::absolute(argv[0]).parent_path() / "stan_cache";
  if (std::getenv("TL_BENCH_NO_PEERS") == nullptr) compare(bench_dir, cache);
  return 0;
}

}  // namespace tl_bench
