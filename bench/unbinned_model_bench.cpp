// The extended unbinned likelihood with its gradient over 10^6 events, timed for
// bench/unbinned_model_bench.py, which times a vectorised numpy version of the same NLL and
// gradient on the same events and prints the ratios:
//   fused:   D1's shape (Gaussian peak + exponential on [100, 150]), its 2000 events repeated 500 times;
//   generic: M2's shape (double-sided Crystal Ball with NormSys and WeightSys yield factors +
//            Chebyshev, weighted events on [0, 10]) at i = 1 .. 10^6.
// TL_BENCH_THREADS sets the pool size before the first parallel loop (default: one per core).
// Each benchmark reports the NLL as a counter so that the script can check both sides agree.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "inference/unbinned/model.hpp"
#include "inference/unbinned/pdf/chebyshev.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "inference/unbinned/pdf/exponential.hpp"
#include "inference/unbinned/pdf/gaussian.hpp"
#include "support/pool.hpp"
#include "support/special.hpp"

namespace {

using namespace tl_unbinned::model;
using tl_unbinned::event_store::EventStore;
using tl_unbinned::event_store::ObservableSpec;

// `fused_model` fills its sample in blocks of 2000, so this must stay a multiple of 2000.
// Otherwise the sample would be shorter than the event count that the benchmarks report.
constexpr std::size_t kEvents = 1'000'000;

// Builds a one-column store that the channel shares as read-only. A failure aborts: the input is
// generated here, and there is no benchmark state at this level to report an error to.
std::shared_ptr<const EventStore> store(const std::string& name, std::vector<double> xs,
                                        std::pair<double, double> bounds, std::optional<std::vector<double>> w) {
  std::vector<EventStore::Column> cols;
  cols.emplace_back(name, std::move(xs));
  auto s = EventStore::from_columns({ObservableSpec::branch(name, bounds)}, std::move(cols), std::move(w));
  if (!s) std::abort();
  return std::make_shared<const EventStore>(std::move(*s));
}

// Sets only name, start value and bounds. The other fields keep their defaults, and
// `generic_model` adds its constraints afterwards.
Parameter param(std::string name, double init, double lo, double hi) {
  Parameter p;
  p.name = std::move(name);
  p.init = init;
  p.bounds = {lo, hi};
  return p;
}

// The sample is made of evenly spaced quantiles, not random draws, so the NLL is reproducible from
// run to run. Processes refer to parameters by their position in `ps` (0 mu, 1 n_bkg, 2 mass, 3
// width, 4 slope), so reordering that list means changing the indices in both processes.
UnbinnedModel fused_model() {
  std::vector<double> xs;
  xs.reserve(kEvents);
  // These are exp(-0.03·m) at the edges m = 100 and m = 150. Stepping evenly between them and
  // taking log(...) / -0.03 inverts the cumulative distribution of the truncated exponential, so
  // the background points run from just above 100 to just below 150.
  const double a = std::exp(-3.0), b = std::exp(-4.5);
  for (std::size_t c = 0; c < kEvents / 2000; ++c) {
    // The half step keeps the probability strictly between 0 and 1, where the normal quantile is
    // finite. The lowest point, at 0.5/600, lies near 118.7, well inside the channel's bounds.
    for (int k = 0; k < 600; ++k) xs.push_back(125.0 + 2.0 * tl_support::special::normal_quantile((k + 0.5) / 600.0));
    for (int k = 0; k < 1400; ++k) xs.push_back(std::log(a + (b - a) * (k + 0.5) / 1400.0) / -0.03);
  }
  UnbinnedChannel ch;
  ch.name = "SR";
  ch.processes.push_back(
      {"sig", {2, 3}, YieldExpr::scaled(300000, 0), std::make_shared<tl_unbinned::pdf::gaussian::GaussianPdf>("m")});
  ch.processes.push_back(
      {"bkg", {4}, YieldExpr::parameter(1), std::make_shared<tl_unbinned::pdf::exponential::ExponentialPdf>("m")});
  ch.events = store("m", std::move(xs), {100, 150}, std::nullopt);
  // The start values are deliberately not those of the sample, which has 700000 background events,
  // mass 125, width 2 and slope -0.03. `run` evaluates at these start values.
  std::vector<Parameter> ps{param("mu", 1, 0, 5), param("n_bkg", 750000, 0, 5e6), param("mass", 124, 115, 135),
                            param("width", 2.5, 0.5, 10), param("slope", -0.02, -0.2, 0)};
  auto m = UnbinnedModel::make(std::move(ps), {std::move(ch)}, 0);
  if (!m) std::abort();
  return std::move(*m);
}

UnbinnedModel generic_model() {
  std::vector<double> xs(kEvents), ws(kEvents);
  // The fractional parts spread the events over [0, 10) and the weights over [0.5, 1.5) without a
  // random generator: i = 1 gives x = 6.18 and weight 1.25. Event 7 gets weight zero, so the
  // zero-weight case is part of the sample. Counting starts at 1, hence the index i - 1.
  for (std::size_t i = 1; i <= kEvents; ++i) {
    const double u = 0.6180339887498949 * static_cast<double>(i), v = 0.7548776662466927 * static_cast<double>(i);
    xs[i - 1] = 10.0 * (u - std::floor(u));
    ws[i - 1] = i == 7 ? 0.0 : 0.5 + (v - std::floor(v));
  }
  std::vector<Parameter> ps{
      param("mu", 1.1, 0, 10),   param("n_b", 640000, 0, 1e7),    param("m0", 5.2, 0, 10),
      param("s0", 0.9, 0.05, 5), param("al", 1.3, 0.1, 10),       param("nl", 3.5, 1.01, 50),
      param("ar", 1.7, 0.1, 10), param("nr", 4.5, 1.01, 50),      param("c1", -0.15, -1, 1),
      param("c2", 0.12, -1, 1),  param("alpha_lumi", 0.4, -5, 5), param("alpha_eff", -0.6, -5, 5)};
  // Positions 10 and 11 are alpha_lumi and alpha_eff. The same numbers appear in the two rate
  // modifiers below, so inserting a parameter before them shifts both places, as well as the index
  // lists of the processes.
  ps[10].constraint = GaussianConstraint{0.0, 1.0};
  ps[11].constraint = GaussianConstraint{0.0, 1.0};
  const RateModifier lumi{RateModifierKind::NormSys, tl_unbinned::interp::HistoSysInterpCode::Code0, 10, 0.98, 1.02};
  const RateModifier eff{RateModifierKind::WeightSys, tl_unbinned::interp::HistoSysInterpCode::Code4p, 11, 0.9, 1.15};
  UnbinnedChannel ch;
  ch.name = "SR";
  ch.processes.push_back({"peak",
                          {2, 3, 4, 5, 6, 7},
                          YieldExpr::modified(YieldExpr::scaled(400000, 0), {lumi, eff}),
                          std::make_shared<tl_unbinned::pdf::crystal_ball::DoubleCrystalBallPdf>("x")});
  ch.processes.push_back(
      {"bkg", {8, 9}, YieldExpr::parameter(1), std::make_shared<tl_unbinned::pdf::chebyshev::ChebyshevPdf>("x", 2)});
  ch.events = store("x", std::move(xs), {0, 10}, std::move(ws));
  auto m = UnbinnedModel::make(std::move(ps), {std::move(ch)}, 0);
  if (!m) std::abort();
  return std::move(*m);
}

// Evaluates repeatedly at the model's start values. The prepared state is built once, outside the
// loop, and reused by each iteration, so its set-up cost is not in the timing. An evaluation error
// skips the benchmark and returns before any counter is set.
void run(benchmark::State& state, const UnbinnedModel& m) {
  const std::vector<double> x = m.parameter_init();
  std::vector<double> g(m.dim());
  auto prepared = tl_core::make_prepared(m);
  double nll = 0.0;
  for (auto _ : state) {
    auto v = m.nll_grad_prepared(prepared, x, g);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    nll = *v;
    benchmark::DoNotOptimize(g.data());
  }
  state.counters["nll"] = nll;
  state.counters["threads"] = static_cast<double>(tl_support::pool::num_threads());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

void BM_FusedNllGrad(benchmark::State& state) {
  // Static, because Google Benchmark may call this function several times while it settles on an
  // iteration count. The million events are built on the first call only, and outside the timed
  // loop.
  static const UnbinnedModel m = fused_model();
  run(state, m);
}
BENCHMARK(BM_FusedNllGrad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times the value alone, through `nll` and without the prepared state that `run` reuses. It has
// its own static model, so a run of both fused benchmarks holds the events twice.
void BM_FusedNll(benchmark::State& state) {
  static const UnbinnedModel m = fused_model();
  const std::vector<double> x = m.parameter_init();
  for (auto _ : state) benchmark::DoNotOptimize(m.nll(x));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_FusedNll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenericNllGrad(benchmark::State& state) {
  static const UnbinnedModel m = generic_model();
  run(state, m);
}
BENCHMARK(BM_GenericNllGrad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Runs ahead of everything else in `main`, since the models and their loops first start inside
  // the benchmarks.
  if (const char* t = std::getenv("TL_BENCH_THREADS")) tl_support::pool::configure(std::strtoull(t, nullptr, 10));
  benchmark::Initialize(&argc, argv);
  // A mistyped flag ends the program with status 1 before any benchmark has run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
