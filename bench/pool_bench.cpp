// The worker pool on a reference kernel: 2000 tasks of arithmetic on a small array in the L1
// cache (logarithms, no memory traffic, no allocation, nothing shared), about the task size
// of a batch of small fits. Its 16-thread speed-up is the machine's ceiling for the
// engine's throughput-bound parallel loops: on a virtual machine whose processors share
// execution units (or are taken by other guests) it is well below the thread count.
//
//   pool_bench [google benchmark flags]   the kernel on the default pool
//   pool_bench --reference=THREADS        best wall time in ms of the kernel on a pool of
//                                         THREADS workers (one pool per process); used by
//                                         bench/timing.py
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/pool.hpp"

namespace {

constexpr std::size_t kTasks = 2000;

double task(std::size_t i) {
  double a[256];
  for (int j = 0; j < 256; ++j) a[j] = 1.0 + j * 1e-3 + static_cast<double>(i) * 1e-6;
  double s = 0.0;
  for (int rep = 0; rep < 60; ++rep) {
    for (int j = 0; j < 256; ++j) {
      a[j] = std::log(a[j] + 1.0) + 0.5;
      s += a[j];
    }
  }
  return s;
}

double run_kernel() {
  const auto out = tl_support::pool::parallel_map(kTasks, task);
  return out.back();
}

void BM_ReferenceKernel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_kernel());
  state.counters["threads"] = static_cast<double>(tl_support::pool::num_threads());
}
BENCHMARK(BM_ReferenceKernel)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kReference = "--reference=";
  if (argc == 2 && std::strncmp(argv[1], kReference, std::strlen(kReference)) == 0) {
    const long threads = std::strtol(argv[1] + std::strlen(kReference), nullptr, 10);
    if (threads < 1 || !tl_support::pool::configure(static_cast<std::size_t>(threads))) return 1;
    run_kernel();  // starts the workers
    double best = 1e300;
    const auto start = std::chrono::steady_clock::now();
    for (int runs = 0; runs < 3 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500); ++runs) {
      const auto t = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(run_kernel());
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    std::printf("%.6f\n", best);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
