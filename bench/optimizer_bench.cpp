// L-BFGS optimizer on a 1000-dimensional Rosenbrock function and a 500-dimensional
// ill-conditioned quadratic. Reports wall time per minimisation, evaluation counts and the
// number of heap allocations per minimisation (constant in the number of iterations: the
// iteration loop allocates nothing). bench/optimizer_bench.py runs the same problems
// through scipy and prints the ratios.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "inference/optimizer/optimizer.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tl_core::Result;
using tl_core::Status;
using tl_inference::optimizer::Bound;
using tl_inference::optimizer::LbfgsbOptimizer;
using tl_inference::optimizer::ObjectiveFunction;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Chained Rosenbrock: sum 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2 (scipy.optimize.rosen).
class Rosenbrock final : public ObjectiveFunction {
 public:
  Result<double> eval(std::span<const double> x) const override {
    double f = 0.0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
      const double a = x[i + 1] - x[i] * x[i];
      const double b = 1.0 - x[i];
      f += 100.0 * a * a + b * b;
    }
    return f;
  }
  Status gradient(std::span<const double> x, std::span<double> g) const override {
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) g[i] = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const double a = x[i + 1] - x[i] * x[i];
      g[i] += -400.0 * x[i] * a - 2.0 * (1.0 - x[i]);
      g[i + 1] += 200.0 * a;
    }
    return {};
  }
};

// 0.5 sum lambda_i (x_i - 1)^2 with lambda_i = 10^(6 i / (n - 1)): condition number 1e6.
class IllQuadratic final : public ObjectiveFunction {
 public:
  explicit IllQuadratic(std::size_t n) : lambda_(n) {
    for (std::size_t i = 0; i < n; ++i)
      lambda_[i] = std::pow(10.0, 6.0 * static_cast<double>(i) / static_cast<double>(n - 1));
  }
  Result<double> eval(std::span<const double> x) const override {
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) f += 0.5 * lambda_[i] * (x[i] - 1.0) * (x[i] - 1.0);
    return f;
  }
  Status gradient(std::span<const double> x, std::span<double> g) const override {
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = lambda_[i] * (x[i] - 1.0);
    return {};
  }

 private:
  std::vector<double> lambda_;
};

void run(benchmark::State& state, const ObjectiveFunction& f, const std::vector<double>& x0) {
  const std::vector<Bound> bounds(x0.size(), Bound{-kInf, kInf});
  LbfgsbOptimizer opt;
  opt.m = 10;       // scipy's default history length
  opt.tol = 1e-10;  // cost tolerance 1e-11: final values comparable to scipy with gtol 1e-7, ftol 1e-12
  opt.max_iter = 100000;
  tl_inference::optimizer::OptimizationResult last;
  long allocations = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    auto r = opt.minimize(f, x0, bounds);
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    last = std::move(*r);
    benchmark::DoNotOptimize(last.x.data());
  }
  double gnorm = 0.0;
  if (last.final_gradient) {
    for (double g : *last.final_gradient) gnorm += g * g;
  }
  state.counters["n_fev"] = static_cast<double>(last.n_fev);
  state.counters["n_gev"] = static_cast<double>(last.n_gev);
  state.counters["n_iter"] = static_cast<double>(last.n_iter);
  state.counters["fval"] = last.fval;
  state.counters["grad_norm"] = std::sqrt(gnorm);
  state.counters["converged"] = last.converged ? 1.0 : 0.0;
  state.counters["allocs_per_run"] = static_cast<double>(allocations);
}

void BM_Rosenbrock1000(benchmark::State& state) {
  std::vector<double> x0(1000);
  for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = i % 2 == 0 ? -1.2 : 1.0;
  run(state, Rosenbrock{}, x0);
}
BENCHMARK(BM_Rosenbrock1000)->Unit(benchmark::kMillisecond);

void BM_IllQuadratic500(benchmark::State& state) {
  const IllQuadratic f(500);
  run(state, f, std::vector<double>(500, 0.0));
}
BENCHMARK(BM_IllQuadratic500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
