// Copying a 10^7-element float64 array into an engine vector, next to numpy's own copy
// (numpy.array(x, copy=True)) timed in the same run.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "helpers/convert.hpp"

namespace py = pybind11;

namespace {

// Held for the process lifetime on purpose: destroying Python objects after the
// interpreter has finalised is not allowed.
py::object& array() {
  static auto* a =
      new py::object(py::module_::import("numpy").attr("random").attr("default_rng")(1).attr("random")(10'000'000));
  return *a;
}

void BM_extract_f64_vec_contiguous(benchmark::State& state) {
  py::object a = array();
  for (auto _ : state) {
    auto v = tl_py::extract_f64_vec(a);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * 80'000'000);
}

void BM_numpy_array_copy(benchmark::State& state) {
  py::object a = array();
  py::object np_array = py::module_::import("numpy").attr("array");
  for (auto _ : state) {
    py::object c = np_array(a, py::arg("copy") = true);
    benchmark::DoNotOptimize(c.ptr());
  }
  state.SetBytesProcessed(state.iterations() * 80'000'000);
}

void BM_extract_f64_vec_list(benchmark::State& state) {
  static auto* list = new py::object(array()[py::slice(0, 1'000'000, 1)].attr("tolist")());
  for (auto _ : state) {
    auto v = tl_py::extract_f64_vec(*list);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}

BENCHMARK(BM_extract_f64_vec_contiguous)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_numpy_array_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_extract_f64_vec_list)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  py::scoped_interpreter interpreter;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
