// log_prob_grad_batch of every unbinned density over 10^6 events, timed for
// bench/unbinned_bench.py, which writes the event files (TL_UNBINNED_BENCH_DIR), times numpy
// versions of the same formulas on the same events and prints the ratios. The densities and
// parameters here are those of the Python script's table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "inference/unbinned/pdf/argus.hpp"
#include "inference/unbinned/pdf/chebyshev.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "inference/unbinned/pdf/exponential.hpp"
#include "inference/unbinned/pdf/gaussian.hpp"
#include "inference/unbinned/pdf/histogram.hpp"
#include "inference/unbinned/pdf/horizontal_morphing_kde.hpp"
#include "inference/unbinned/pdf/kde.hpp"
#include "inference/unbinned/pdf/morphing_histogram.hpp"
#include "inference/unbinned/pdf/morphing_kde.hpp"
#include "inference/unbinned/pdf/product.hpp"
#include "inference/unbinned/pdf/spline.hpp"
#include "inference/unbinned/pdf/voigtian.hpp"

namespace {

using namespace tl_unbinned::pdf;
using morphing_histogram::HistogramSystematic;
using tl_unbinned::interp::HistoSysInterpCode;

// An unset variable gives a path relative to the working directory, so a run started by hand finds
// its input only from a directory where `bench/out/unbinned` resolves.
std::string bench_dir() {
  const char* d = std::getenv("TL_UNBINNED_BENCH_DIR");
  return d ? d : "bench/out/unbinned";
}

// Reads a headerless file of 8-byte doubles in the host's byte order. Opening at the end makes
// `tellg` the size in bytes, hence the seek back before reading. The division drops an incomplete
// last value: 20 bytes give 2 doubles. A file that can't be opened gives an empty vector, which
// `run` turns into a skipped benchmark.
std::vector<double> load(const std::string& name) {
  std::ifstream in(bench_dir() + "/" + name + ".f64", std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<double> v(bytes / 8);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
  return v;
}

// Both ends are included, so n points span n - 1 steps: 21 points on [0, 10] are 0.5 apart, and 51
// points are the edges of 50 bins. n must be at least 2, because the step divides by n - 1.
std::vector<double> linspace(double a, double b, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = a + (b - a) * static_cast<double>(i) / static_cast<double>(n - 1);
  return v;
}

void run(benchmark::State& state, const UnbinnedPdf& pdf, std::vector<double> params, const char* file,
         std::vector<Bounds> bounds) {
  std::vector<EventStore::Column> cols;
  std::vector<ObservableSpec> specs;
  std::size_t n = 0;
  for (std::size_t k = 0; k < pdf.observables().size(); ++k) {
    const std::string& name = pdf.observables()[k];
    auto v = load(std::string(file) + (k == 0 ? "" : "_" + name));
    if (v.empty()) return state.SkipWithError("no input: run bench/unbinned_bench.py");
    // The length is taken before the move on the next line empties `v`. The value from the last
    // column sizes the output buffers.
    n = v.size();
    cols.emplace_back(name, std::move(v));
    specs.push_back(ObservableSpec::branch(name, bounds[k]));
  }
  auto store = EventStore::from_columns(std::move(specs), std::move(cols), std::nullopt);
  if (!store) return state.SkipWithError(store.error().display().c_str());
  // Allocated once, outside the timed loop, so the figures hold evaluation and not allocation. The
  // gradient has one value per event and parameter: 10^6 events and 2 parameters take 2·10^6
  // doubles.
  std::vector<double> lp(n), grad(n * pdf.n_params());
  for (auto _ : state) {
    auto st = pdf.log_prob_grad_batch(*store, params, lp, grad);
    if (!st) return state.SkipWithError(st.error().display().c_str());
    benchmark::DoNotOptimize(lp.data());
    benchmark::DoNotOptimize(grad.data());
  }
  // Items are events, so the reported rate is events per second and can be compared between
  // densities.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Two systematics around the same bin contents as `hist_nominal`; the formula for c is repeated
// there, and a change to one must be made in both. The first scales every bin by 0.9 or 1.15. The
// second is a tilt that grows with the bin number: none in bin 0, and factors 1.098 (down) and
// 0.902 (up) in bin 49. The two use different interpolation codes, so one run covers both.
std::vector<HistogramSystematic> hist_systematics(std::size_t nb) {
  std::vector<HistogramSystematic> s(2);
  for (std::size_t j = 0; j < nb; ++j) {
    const double c = 100.0 + 50.0 * std::sin(0.3 * static_cast<double>(j));
    s[0].down.push_back(c * 0.9);
    s[0].up.push_back(c * 1.15);
    s[1].down.push_back(c * (1.0 + 0.002 * static_cast<double>(j)));
    s[1].up.push_back(c * (1.0 - 0.002 * static_cast<double>(j)));
  }
  s[0].interp = HistoSysInterpCode::Code4p;
  s[1].interp = HistoSysInterpCode::Code0;
  return s;
}

// The contents swing between 50 and 150 and so stay positive, also after the variations that
// `hist_systematics` applies to 50 bins.
std::vector<double> hist_nominal(std::size_t nb) {
  std::vector<double> v;
  for (std::size_t j = 0; j < nb; ++j) v.push_back(100.0 + 50.0 * std::sin(0.3 * static_cast<double>(j)));
  return v;
}

// The densities are static because the registered benchmarks run from `main` after this function
// has returned, and each one keeps only a reference to its density.
void register_all() {
  using B = std::vector<Bounds>;
  static gaussian::GaussianPdf gauss("x");
  static exponential::ExponentialPdf expo("x");
  static crystal_ball::CrystalBallPdf cb("x");
  static crystal_ball::DoubleCrystalBallPdf dcb("x");
  static argus::ArgusPdf argus_pdf("x");
  static voigtian::VoigtianPdf voigt("x");
  static chebyshev::ChebyshevPdf cheb("x", 3);
  static auto spline_pdf = *spline::SplinePdf::from_knots("x", linspace(0, 10, 21), [] {
    std::vector<double> y;
    for (int i = 0; i <= 20; ++i) y.push_back(1.0 + 0.5 * std::sin(0.5 * i) + 0.05 * i);
    return y;
  }());
  static auto hist = *histogram::HistogramPdf::from_edges_and_contents("x", linspace(0, 10, 51), hist_nominal(50), 0.5);
  const auto centers = linspace(0.2, 9.8, 50);
  std::vector<double> weights;
  for (std::size_t i = 0; i < 50; ++i) weights.push_back(1.0 + 0.5 * std::cos(0.2 * static_cast<double>(i)));
  static auto kde_pdf = *kde::KdePdf::from_samples("x", {0, 10}, centers, weights, 0.4);
  static auto mhist = *morphing_histogram::MorphingHistogramPdf::make("x", linspace(0, 10, 51), hist_nominal(50),
                                                                      hist_systematics(50), 0.5);
  // Each weight varies by factors 0.8 and 1.3 and each center by 0.98 and 1.02. The cap at 10
  // holds a raised center inside the support {0, 10}; the last center, 9.8, moves to 9.996 and
  // stays just below it.
  std::vector<HistogramSystematic> wsys(1), csys(1);
  for (std::size_t i = 0; i < 50; ++i) {
    wsys[0].down.push_back(weights[i] * 0.8);
    wsys[0].up.push_back(weights[i] * 1.3);
    csys[0].down.push_back(centers[i] * 0.98);
    csys[0].up.push_back(std::min(centers[i] * 1.02, 10.0));
  }
  static auto mkde = *morphing_kde::MorphingKdePdf::make("x", {0, 10}, centers, weights, wsys, 0.4);
  static auto hkde =
      *horizontal_morphing_kde::HorizontalMorphingKdePdf::make("x", {0, 10}, centers, weights, wsys, csys, 0.4);
  static auto prod = *product::ProductPdf::make(
      {std::make_shared<gaussian::GaussianPdf>("x"), std::make_shared<exponential::ExponentialPdf>("y")});

  // The density is captured by reference and must outlive the run, while the parameters, file name
  // and bounds are copied into the closure. Wall-clock time is used so that work done on other
  // threads is counted too.
  auto reg = [](const char* name, const UnbinnedPdf& pdf, std::vector<double> params, const char* file, B bounds) {
    benchmark::RegisterBenchmark(
        name, [&pdf, params, file, bounds](benchmark::State& s) { run(s, pdf, params, file, bounds); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  reg("gaussian", gauss, {5.0, 1.2}, "peak", {{0, 10}});
  reg("exponential", expo, {-0.3}, "falling", {{0, 10}});
  reg("crystal_ball", cb, {5.0, 1.2, 1.5, 3.0}, "peak", {{0, 10}});
  reg("double_crystal_ball", dcb, {5.0, 1.2, 1.2, 2.5, 1.8, 4.0}, "peak", {{0, 10}});
  reg("argus", argus_pdf, {-10.0, 0.5}, "unit", {{0, 1}});
  reg("voigtian", voigt, {5.0, 1.0, 0.5}, "peak", {{0, 10}});
  reg("chebyshev", cheb, {0.2, -0.3, 0.1}, "flat", {{0, 10}});
  reg("spline", spline_pdf, {}, "flat", {{0, 10}});
  reg("histogram", hist, {}, "flat", {{0, 10}});
  reg("kde", kde_pdf, {}, "flat", {{0, 10}});
  reg("morphing_histogram", mhist, {0.4, -0.6}, "flat", {{0, 10}});
  reg("morphing_kde", mkde, {0.4}, "flat", {{0, 10}});
  reg("horizontal_morphing_kde", hkde, {0.4, -0.3}, "flat", {{0, 10}});
  // The product takes the parameters of its factors one after the other: 5.0 and 1.2 for the
  // Gaussian in x, then -0.3 for the exponential in y. It also needs two bounds, one per
  // observable.
  reg("product", prod, {5.0, 1.2, -0.3}, "peak", {{0, 10}, {0, 10}});
}

}  // namespace

// Registration has to come before `RunSpecifiedBenchmarks`, which runs only what is registered by
// then.
int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
