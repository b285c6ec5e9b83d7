// The repeated-evaluation form of the plain likelihood and its gradient against
// HistFactoryModel::nll and gradient_reverse: the same bits on every model shape,
// instruction set and evaluation mode, the same errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "compute/simd.hpp"
#include "compute/switches.hpp"
#include "inference/histfactory/hf_test_models.hpp"
#include "inference/histfactory/plain_nll.hpp"

using namespace hf_test;
namespace simd = tl_compute::simd;

namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Points around x0: every entry moved by up to `spread` (relative for nonzero entries), kept
// positive where x0 is, so that coordinates fall on both sides of +-1.
std::vector<std::vector<double>> points_around(const std::vector<double>& x0, double spread, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<double>> out{x0};
  for (int k = 0; k < 12; ++k) {
    std::vector<double> x = x0;
    for (double& v : x) v = v == 0.0 ? spread * u(gen) : std::fabs(v * (1.0 + 0.3 * spread * u(gen)));
    out.push_back(std::move(x));
  }
  return out;
}

// Histosys in numbers that exercise the gradient's batched slope sums: ten on one sample
// (more than one batch), samples shorter than the channel (rows of another length), one
// histosys whose templates are shorter than its sample (the per-bin form), templates whose
// differences overflow and bins without counts.
HistFactoryModel many_histosys_model(std::uint8_t histosys_code) {
  std::mt19937_64 gen(41);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = {free_param("mu", 1, 0, 10)};
  for (int k = 0; k < 10; ++k) m.parameters.push_back(gauss_param("h" + std::to_string(k), 0, -5, 5, 0, 1));
  auto histosys = [&](const std::vector<double>& nom, std::size_t param, std::size_t len) {
    std::vector<double> hi(len), lo(len);
    for (std::size_t i = 0; i < len; ++i) {
      hi[i] = nom[i] * (1.0 + 0.15 * u(gen));
      lo[i] = nom[i] * (1.0 - 0.15 * u(gen));
    }
    return HistoSys{hi, lo, param, histosys_code};
  };
  ModelChannel ch;
  ch.name = "wide";
  const std::size_t n = 11;
  std::vector<double> b(n), c(n - 4);
  for (double& v : b) v = 5.0 + 20.0 * u(gen);
  for (double& v : c) v = 1.0 + 5.0 * u(gen);
  ModelSample many{"many", b, {NormFactor{0}}};
  for (std::size_t k = 0; k < 10; ++k) many.modifiers.push_back(histosys(b, 1 + k, n));
  ModelSample short_sample{
      "short", c, {histosys(c, 3, c.size()), histosys(c, 4, c.size() - 2), histosys(c, 5, c.size())}};
  ch.samples.push_back(std::move(many));
  ch.samples.push_back(std::move(short_sample));
  ch.observed.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) ch.observed[i] = i % 3 == 0 ? 0.0 : std::floor(b[i]);
  ModelChannel huge;
  huge.name = "huge";
  const std::vector<double> big = {2.0, 1e307, 3.0};
  huge.samples.push_back({"big", big, {HistoSys{{3.0, 1.7e308, 4.0}, {1.0, -1.7e308, 2.0}, 6, histosys_code}}});
  huge.observed = {2, 0, 3};
  m.channels.push_back(std::move(ch));
  m.channels.push_back(std::move(huge));
  return m;
}

}  // namespace

TEST(HfPlainNll, BitForBitWithThePlainLikelihood) {
  struct Case {
    const char* name;
    HistFactoryModel model;
    double spread;
  };
  std::vector<Case> cases;
  cases.push_back({"hello (shapesys aux terms)", hello_model(), 0.5});
  cases.push_back({"rich, code4 / code4p", rich_model(kNormsysCode4, kHistosysCode4p), 1.8});
  cases.push_back({"rich, code1 / code0", rich_model(kNormsysCode1, kHistosysCode0), 1.8});
  cases.push_back({"rich, code4 / code2", rich_model(kNormsysCode4, kHistosysCode2), 1.8});
  cases.push_back({"generated, 1001 bins", generated_model(1001, 0.0, 17), 1.6});
  cases.push_back({"generated, 40% empty bins", generated_model(203, 0.4, 19), 2.5});
  auto excluded = rich_model(kNormsysCode4, kHistosysCode4p);
  excluded.channels[1].included = false;
  cases.push_back({"rich, second channel excluded", std::move(excluded), 1.0});
  cases.push_back({"many histosys, code4p", many_histosys_model(kHistosysCode4p), 2.0});
  cases.push_back({"many histosys, code2", many_histosys_model(kHistosysCode2), 2.0});
  cases.push_back({"many histosys, code0", many_histosys_model(kHistosysCode0), 2.0});
  auto scaled = generated_model(64, 0.1, 23);  // counts and yields x 1e4
  for (auto& smp : scaled.channels[0].samples) {
    for (double& v : smp.nominal) v *= 1e4;
  }
  for (double& k : scaled.channels[0].observed) k = std::round(k * 1e4);
  cases.push_back({"generated, yields x 1e4", std::move(scaled), 1.2});

  const simd::LaneIsa saved = simd::lane_isa();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl_translate::pyhf::model::PlainNllEvaluator eval(c.model);
    const auto points = points_around(c.model.parameter_init(), c.spread, 5);
    for (const simd::LaneIsa isa : {simd::LaneIsa::Portable, simd::LaneIsa::Avx2Fma}) {
      if (!simd::set_lane_isa(isa)) continue;
      for (const auto mode : {tl_compute::EvalMode::Fast, tl_compute::EvalMode::Parity}) {
        tl_compute::set_eval_mode(mode);
        for (const auto& x : points) {
          const auto want = c.model.nll(x);
          const auto got = eval.nll(x);
          ASSERT_EQ(want.has_value(), got.has_value());
          if (want) {
            EXPECT_EQ(bits(*got), bits(*want)) << *got << " vs " << *want;
          }
          const auto want_grad = c.model.gradient_reverse(x);
          std::vector<double> grad(c.model.dim());
          ASSERT_EQ(want_grad.has_value(), eval.gradient(x, grad).has_value());
          if (!want_grad) continue;
          for (std::size_t i = 0; i < grad.size(); ++i) ASSERT_EQ(bits(grad[i]), bits((*want_grad)[i])) << i;
        }
      }
    }
  }
  simd::set_lane_isa(saved);
  tl_compute::set_eval_mode(tl_compute::EvalMode::Fast);
}

TEST(HfPlainNll, OverflowingYieldsAndRefusalsAsThePlainLikelihood) {
  const auto m = rich_model(kNormsysCode4, kHistosysCode4p);
  tl_translate::pyhf::model::PlainNllEvaluator eval(m);
  std::vector<double> x = rich_point(0.3);
  // A normfactor that overflows the yields: the plain path's value (+inf), not an error.
  x[0] = 1e308;
  for (const double v : {1e308, -1e308}) {
    x[12] = v;
    const auto want = m.nll(x), got = eval.nll(x);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(bits(*got), bits(*want));
  }
  x = rich_point(0.3);
  x[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(eval.nll(x).error().message(), m.nll(x).error().message());
  std::vector<double> grad(m.dim());
  EXPECT_EQ(eval.gradient(x, grad).error().message(), m.gradient_reverse(x).error().message());
  x.pop_back();
  EXPECT_EQ(eval.nll(x).error().message(), m.nll(x).error().message());
  EXPECT_EQ(eval.gradient(x, grad).error().message(), m.gradient_reverse(x).error().message());
  // The evaluator is still good after refusals.
  EXPECT_EQ(bits(*eval.nll(rich_point(0.2))), bits(*m.nll(rich_point(0.2))));
}
