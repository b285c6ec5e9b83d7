// HistFactory likelihood speed on a generated workspace: 20 channels x 100 bins x 8
// samples, 40 normsys (each on one sample in every channel), 20 histosys (each on one
// background sample in every channel), one staterror per channel on the seven background
// samples, a signal normfactor. Single-threaded.
//
//   histfactory_bench [google benchmark flags]
//   histfactory_bench --dump-workspace=PATH   writes the workspace JSON and exits
//   histfactory_bench --loop=nll|grad N        N evaluations without timing (for instruction
//                                              counters such as callgrind); prints the value
//
// bench/histfactory_bench.py runs this binary next to a vectorised numpy likelihood.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ad/tape.hpp"
#include "inference/histfactory/model.hpp"
#include "support/rng.hpp"
#include "translate/pyhf/schema.hpp"

namespace {

using tl_translate::pyhf::model::HistFactoryModel;

// Generates one HistFactory workspace, compiles it once, and times the likelihood and its gradient
// at a fixed point. The benchmarks and the loop mode share the compiled model through a
// function-local static, while the dump mode writes the workspace text without compiling it. Fixed
// seeds make the workspace and the evaluation point repeat from run to run, so a dumped file
// describes the same problem that is timed here. The option checks in main come before Google
// Benchmark gets the arguments.
constexpr int kChannels = 20;
constexpr int kBins = 100;
constexpr int kSamples = 8;
constexpr int kNormsys = 40;
constexpr int kHistosys = 20;

// Pads to two digits, so that names sort in numeric order: 3 gives "03" and 12 gives "12".
std::string two(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", i);
  return buf;
}

std::string generated_workspace() {
  tl_support::ChaCha12Rng rng(20240611);
  auto u = [&](double lo, double hi) { return lo + (hi - lo) * rng.uniform(); };
  nlohmann::json channels = nlohmann::json::array();
  nlohmann::json observations = nlohmann::json::array();
  for (int c = 0; c < kChannels; ++c) {
    nlohmann::json samples = nlohmann::json::array();
    std::vector<double> total(kBins, 0.0);
    for (int s = 0; s < kSamples; ++s) {
      std::vector<double> nominal(kBins);
      for (int b = 0; b < kBins; ++b) {
        // Sample 0 is the signal, raised by a factor of 5 in bins 3, 13, 23 and so on, where the
        // comparison counts as 1. The backgrounds fall linearly, from a factor of 1 in bin 0 to 1
        // - 0.006 * 99 = 0.406 in bin 99, so they stay positive.
        nominal[b] = s == 0 ? u(0.5, 5.0) * (1.0 + 4.0 * (b % 10 == 3)) : u(2.0, 40.0) * (1.0 - 0.006 * b);
        // Sums signal and backgrounds; the result is the mean of the Poisson draw for the observed
        // counts.
        total[b] += nominal[b];
      }
      nlohmann::json mods = nlohmann::json::array();
      if (s == 0) mods.push_back({{"name", "mu"}, {"type", "normfactor"}, {"data", nullptr}});
      // Stepping by kSamples gives each normsys to one sample: sample 2 gets k = 2, 10, 18, 26 and
      // 34. The name leaves out the channel, so the same parameter acts in all channels.
      for (int k = s; k < kNormsys; k += kSamples) {
        // Braced lists are evaluated left to right, so hi is drawn before lo. Adding or moving a
        // draw changes all later numbers in the workspace.
        nlohmann::json data = {{"hi", u(1.01, 1.2)}, {"lo", u(0.8, 0.99)}};
        mods.push_back({{"name", "ns" + two(k)}, {"type", "normsys"}, {"data", data}});
      }
      if (s > 0) {
        // The step is 7 because only samples 1 to 7 take part. Sample 1 gets k = 0, 7 and 14,
        // while sample 7 gets only 6 and 13, as 20 does not divide evenly by 7.
        for (int k = s - 1; k < kHistosys; k += kSamples - 1) {
          std::vector<double> hi(kBins), lo(kBins);
          for (int b = 0; b < kBins; ++b) {
            hi[b] = nominal[b] * u(1.0, 1.1);
            lo[b] = nominal[b] * u(0.9, 1.0);
          }
          nlohmann::json data = {{"hi_data", hi}, {"lo_data", lo}};
          mods.push_back({{"name", "hs" + two(k)}, {"type", "histosys"}, {"data", data}});
        }
        std::vector<double> unc(kBins);
        for (int b = 0; b < kBins; ++b) unc[b] = 0.05 * nominal[b];
        // The channel is part of this name, so each channel has its own staterror, shared by its
        // seven backgrounds. The data are absolute uncertainties, 5% of the nominal.
        mods.push_back({{"name", "stat_ch" + two(c)}, {"type", "staterror"}, {"data", unc}});
      }
      samples.push_back({{"name", "s" + std::to_string(s)}, {"data", nominal}, {"modifiers", mods}});
    }
    std::vector<double> obs(kBins);
    for (int b = 0; b < kBins; ++b) obs[b] = static_cast<double>(tl_support::poisson(rng, total[b]));
    channels.push_back({{"name", "ch" + two(c)}, {"samples", samples}});
    observations.push_back({{"name", "ch" + two(c)}, {"data", obs}});
  }
  nlohmann::json ws = {
      {"channels", channels},
      {"observations", observations},
      {"measurements", {{{"name", "meas"}, {"config", {{"poi", "mu"}, {"parameters", nlohmann::json::array()}}}}}},
      {"version", "1.0.0"}};
  return ws.dump();
}

const HistFactoryModel& model() {
  static const HistFactoryModel m = [] {
    auto ws = tl_translate::pyhf::schema::Workspace::from_json_str(generated_workspace());
    if (!ws) {
      // The initialiser has to return a model and the callers have no way to go on without one, so
      // a failure ends the process.
      std::fprintf(stderr, "workspace: %s\n", ws.error().display().c_str());
      std::abort();
    }
    auto compiled = HistFactoryModel::from_workspace_impl(*ws, 1, 2);
    if (!compiled) {
      std::fprintf(stderr, "model: %s\n", compiled.error().display().c_str());
      std::abort();
    }
    return *compiled;
  }();
  return m;
}

// A point away from the initial values: every normsys and histosys coordinate non-zero.
std::vector<double> point() {
  std::vector<double> x = model().parameter_init();
  tl_support::ChaCha12Rng rng(7);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto& p = model().parameters[i];
    // With a draw of 0.25, a parameter that starts at 0 moves to 1.2 * 0.25 - 0.6 = -0.3, and one
    // that starts at 1 moves to 0.975. Scaling the non-zero ones keeps their sign.
    x[i] = p.init == 0.0 ? 1.2 * rng.uniform() - 0.6 : p.init * (0.95 + 0.1 * rng.uniform());
  }
  return x;
}

void BM_PreparedNll(benchmark::State& state) {
  // Built outside the loop, so preparation is not timed. BM_PlainNll calls nll on the model itself
  // for comparison.
  auto prepared = model().prepared();
  const auto x = point();
  for (auto _ : state) benchmark::DoNotOptimize(prepared.nll(x));
  state.counters["bins"] = static_cast<double>(model().n_main_bins());
}
BENCHMARK(BM_PreparedNll);

void BM_PreparedNllGrad(benchmark::State& state) {
  auto prepared = model().prepared();
  const auto x = point();
  std::vector<double> g(x.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(model().nll_grad_prepared(prepared, x, g));
    // The gradient buffer is never read here; this makes the compiler treat the writes to it as
    // needed.
    benchmark::ClobberMemory();
  }
  state.counters["params"] = static_cast<double>(x.size());
}
BENCHMARK(BM_PreparedNllGrad);

void BM_PlainNll(benchmark::State& state) {
  const auto x = point();
  for (auto _ : state) benchmark::DoNotOptimize(model().nll(x));
}
BENCHMARK(BM_PlainNll);

void BM_TapeGradientReuse(benchmark::State& state) {
  const auto x = point();
  // One tape and one gradient buffer are lent to all iterations, in contrast to
  // BM_GradientReverse.
  tl_ad::tape::Tape tape;
  std::vector<double> g(x.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(model().gradient_reverse_reuse_into(x, tape, g));
    benchmark::ClobberMemory();
  }
  state.counters["nodes"] = static_cast<double>(tape.size());
}
BENCHMARK(BM_TapeGradientReuse);

// What the Python grad_nll runs: nothing lent, one forward and one reverse pass.
void BM_GradientReverse(benchmark::State& state) {
  const auto x = point();
  for (auto _ : state) benchmark::DoNotOptimize(model().gradient_reverse(x));
}
BENCHMARK(BM_GradientReverse);

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kDump = "--dump-workspace=";
  // All arguments are scanned, so a dump request wins over any other flag, wherever it stands.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kDump, std::strlen(kDump)) == 0) {
      std::ofstream out(argv[i] + std::strlen(kDump));
      out << generated_workspace();
      return out ? 0 : 1;
    }
  }
  constexpr const char* kLoop = "--loop=";
  // The count must match exactly: "--loop=grad 100" gives argc 3.
  if (argc == 3 && std::strncmp(argv[1], kLoop, std::strlen(kLoop)) == 0) {
    const std::string what = argv[1] + std::strlen(kLoop);
    const long n = std::strtol(argv[2], nullptr, 10);
    auto prepared = model().prepared();
    const auto x = point();
    std::vector<double> g(x.size());
    double v = 0.0;
    for (long i = 0; i < n; ++i) {
      auto r = what == "grad" ? model().nll_grad_prepared(prepared, x, g) : prepared.nll(x);
      if (!r) return 1;
      v = *r;
    }
    // 17 significant digits identify a double exactly, so the values of two runs can be compared
    // without rounding doubt.
    std::printf("%.17g\n", v);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
