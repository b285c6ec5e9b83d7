// ROOT reading and branch-expression evaluation, timed for bench/root_bench.py, which writes
// the input files (TL_ROOT_BENCH_DIR), runs the peers on the same data and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "root/expr.hpp"
#include "root/file.hpp"

namespace {

// Times reading the branches of a ROOT file and evaluating compiled expressions over whole
// columns. The read benchmarks choose the input by codec and share read_all, which sums what it
// reads so that the decoded values are really used. One of them opens the file anew in each
// iteration, the other keeps one file open. The expression benchmarks take their columns from a
// file of raw doubles through load_columns.
std::string bench_dir() {
  const char* d = std::getenv("TL_ROOT_BENCH_DIR");
  return d ? d : "bench/out/root";
}

// The sum of every value, in four running sums: a single one would cost a floating-point
// add latency per value, more than decoding it.
double checksum(const std::vector<double>& v) {
  double s[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  // Written as a sum because size() - 4 is unsigned and would wrap around for fewer than four
  // values.
  for (; i + 4 <= v.size(); i += 4) {
    for (int k = 0; k < 4; ++k) s[k] += v[i + k];
  }
  // Takes the remainder: of 10 values, the loop above adds 0 to 7 and this one adds 8 and 9.
  for (; i < v.size(); ++i) s[0] += v[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Reads f8, f4, i4 and the jagged Af4 of every entry; returns a checksum.
double read_all(const tl_root::RootFile& f) {
  auto t = f.get_tree("sample");
  if (!t) return -1;
  double s = 0;
  for (const char* b : {"f8", "f4", "i4"}) {
    auto v = f.branch_data(*t, b);
    if (!v) return -1;
    s += checksum(*v);
  }
  auto j = f.branch_data_jagged(*t, "Af4");
  if (!j) return -1;
  s += checksum(j->values);
  // Adding the last offset makes the offsets count in the result as well. The test is needed
  // because back() on an empty vector is undefined.
  return s + (j->offsets.empty() ? 0.0 : static_cast<double>(j->offsets.back()));
}

void BM_ReadFirst(benchmark::State& state, const char* codec) {
  const std::string path = bench_dir() + "/bench-" + codec + ".root";
  if (!std::filesystem::exists(path)) return state.SkipWithError("no input: run bench/root_bench.py");
  for (auto _ : state) {
    // Opened inside the loop, so nothing held by the RootFile object carries over to the next
    // iteration.
    auto f = tl_root::RootFile::open(path);
    if (!f) return state.SkipWithError(f.error().display().c_str());
    benchmark::DoNotOptimize(read_all(*f));
  }
}

void BM_ReadCached(benchmark::State& state, const char* codec) {
  const std::string path = bench_dir() + "/bench-" + codec + ".root";
  if (!std::filesystem::exists(path)) return state.SkipWithError("no input: run bench/root_bench.py");
  auto f = tl_root::RootFile::open(path);
  if (!f) return state.SkipWithError(f.error().display().c_str());
  // An untimed pass, so that whatever the open file keeps from a first read is in place before
  // timing starts.
  read_all(*f);
  for (auto _ : state) benchmark::DoNotOptimize(read_all(*f));
}

std::vector<std::vector<double>> load_columns(std::size_t k) {
  const std::string path = bench_dir() + "/expr-columns.f64";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // Values per column: 2400 bytes with k = 3 give 2400 / 8 / 3 = 100.
  const auto n = static_cast<std::size_t>(in.tellg()) / sizeof(double) / k;
  in.seekg(0);
  std::vector<std::vector<double>> cols(k, std::vector<double>(n));
  // The columns lie one after another in the file, not interleaved by row.
  for (auto& c : cols) in.read(reinterpret_cast<char*>(c.data()), static_cast<std::streamsize>(n * sizeof(double)));
  return cols;
}

void BM_Eval(benchmark::State& state, const char* text) {
  // Columns pt, eta, x in this order.
  const auto cols = load_columns(3);
  if (cols.empty()) return state.SkipWithError("no input: run bench/root_bench.py");
  auto e = tl_root::expr::CompiledExpr::compile(text);
  if (!e) return state.SkipWithError(e.error().display().c_str());
  std::vector<std::span<const double>> views;
  for (const auto& name : e->required_branches()) {
    // The views follow the order of required_branches, not that of the file. Names other than pt
    // and eta select column 2, so an expression may use only pt, eta and x.
    views.emplace_back(cols[name == "pt" ? 0 : name == "eta" ? 1 : 2]);
  }
  for (auto _ : state) benchmark::DoNotOptimize(e->eval_bulk(views));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cols[0].size()));
}

BENCHMARK_CAPTURE(BM_ReadFirst, zs, "ZS")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadFirst, zl, "ZL")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadCached, zs, "ZS")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadCached, zl, "ZL")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Eval, selection, "pt > 20 && abs(eta) < 2.4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Eval, arithmetic, "-(x + 1) * 2")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
