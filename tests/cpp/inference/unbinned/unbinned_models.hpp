// The unbinned models the likelihood, toy, batch and hybrid tests share.
//
// D1: m on [100, 150]; 600 signal events at the Gaussian quantiles of (125, 2) and 1400
// background events at the quantiles of the truncated exponential with slope -0.03.
// Parameters mu, n_bkg, mass, width, slope; sig = Gaussian(mass, width) x Scaled(600, mu),
// bkg = Exponential(slope) x Parameter(n_bkg).
//
// M2: 500 weighted events on [0, 10]; a double-sided Crystal Ball peak with a modified
// scaled yield (NormSys, WeightSys Code4p) over a Chebyshev background.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inference/unbinned/event_store.hpp"
#include "inference/unbinned/model.hpp"
#include "inference/unbinned/pdf/chebyshev.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "inference/unbinned/pdf/exponential.hpp"
#include "inference/unbinned/pdf/gaussian.hpp"
#include "support/special.hpp"

namespace tl_unbinned::test_models {

using namespace tl_unbinned::model;
using event_store::EventStore;
using event_store::ObservableSpec;

inline std::shared_ptr<const EventStore> store(const std::string& name, std::vector<double> xs,
                                               std::pair<double, double> bounds,
                                               std::optional<std::vector<double>> weights = std::nullopt) {
  std::vector<EventStore::Column> cols;
  cols.emplace_back(name, std::move(xs));
  auto s = EventStore::from_columns({ObservableSpec::branch(name, bounds)}, std::move(cols), std::move(weights));
  if (!s) throw std::runtime_error(s.error().message());
  return std::make_shared<const EventStore>(std::move(*s));
}

inline Parameter param(std::string name, double init, double lo, double hi) {
  Parameter p;
  p.name = std::move(name);
  p.init = init;
  p.bounds = {lo, hi};
  return p;
}

inline UnbinnedModel must(Result<UnbinnedModel> m) {
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}

// The D1 events, repeated `copies` times (the same shape with copies x 2000 events).
inline std::vector<double> d1_events(std::size_t copies = 1) {
  std::vector<double> xs;
  xs.reserve(2000 * copies);
  for (std::size_t c = 0; c < copies; ++c) {
    for (int k = 0; k < 600; ++k) xs.push_back(125.0 + 2.0 * tl_support::special::normal_quantile((k + 0.5) / 600.0));
    const double a = std::exp(-3.0), b = std::exp(-4.5);
    for (int k = 0; k < 1400; ++k) xs.push_back(std::log(a + (b - a) * (k + 0.5) / 1400.0) / -0.03);
  }
  return xs;
}

inline std::vector<Parameter> d1_params() {
  return {param("mu", 1, 0, 5), param("n_bkg", 1500, 0, 10000), param("mass", 124, 115, 135),
          param("width", 2.5, 0.5, 10), param("slope", -0.02, -0.2, 0)};
}

inline Process d1_sig() {
  return {"sig", {2, 3}, YieldExpr::scaled(600, 0), std::make_shared<pdf::gaussian::GaussianPdf>("m")};
}
inline Process d1_bkg() {
  return {"bkg", {4}, YieldExpr::parameter(1), std::make_shared<pdf::exponential::ExponentialPdf>("m")};
}

// bkg_first swaps the process order; copies scales the events.
inline UnbinnedModel d1(bool bkg_first = false, std::size_t copies = 1,
                        std::optional<std::vector<double>> weights = std::nullopt) {
  UnbinnedChannel ch;
  ch.name = "SR";
  ch.processes = bkg_first ? std::vector<Process>{d1_bkg(), d1_sig()} : std::vector<Process>{d1_sig(), d1_bkg()};
  ch.events = store("m", d1_events(copies), {100, 150}, std::move(weights));
  return must(UnbinnedModel::make(d1_params(), {std::move(ch)}, 0));
}

inline double frac(double x) { return x - std::floor(x); }

inline UnbinnedModel m2() {
  std::vector<double> xs, ws;
  for (int i = 1; i <= 500; ++i) {
    xs.push_back(10.0 * frac(0.6180339887498949 * i));
    ws.push_back(i == 7 ? 0.0 : 0.5 + frac(0.7548776662466927 * i));
  }
  std::vector<Parameter> ps{
      param("mu", 1.1, 0, 10),   param("n_b", 320, 0, 10000),     param("m0", 5.2, 0, 10),
      param("s0", 0.9, 0.05, 5), param("al", 1.3, 0.1, 10),       param("nl", 3.5, 1.01, 50),
      param("ar", 1.7, 0.1, 10), param("nr", 4.5, 1.01, 50),      param("c1", -0.15, -1, 1),
      param("c2", 0.12, -1, 1),  param("alpha_lumi", 0.4, -5, 5), param("alpha_eff", -0.6, -5, 5)};
  ps[10].constraint = GaussianConstraint{0.0, 1.0};
  ps[11].constraint = GaussianConstraint{0.0, 1.0};
  RateModifier lumi{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 10, 0.98, 1.02};
  RateModifier eff{RateModifierKind::WeightSys, HistoSysInterpCode::Code4p, 11, 0.9, 1.15};
  UnbinnedChannel ch;
  ch.name = "SR";
  ch.processes.push_back({"peak",
                          {2, 3, 4, 5, 6, 7},
                          YieldExpr::modified(YieldExpr::scaled(200, 0), {lumi, eff}),
                          std::make_shared<pdf::crystal_ball::DoubleCrystalBallPdf>("x")});
  ch.processes.push_back(
      {"bkg", {8, 9}, YieldExpr::parameter(1), std::make_shared<pdf::chebyshev::ChebyshevPdf>("x", 2)});
  ch.events = store("x", std::move(xs), {0, 10}, std::move(ws));
  return must(UnbinnedModel::make(std::move(ps), {std::move(ch)}, 0));
}

}  // namespace tl_unbinned::test_models
