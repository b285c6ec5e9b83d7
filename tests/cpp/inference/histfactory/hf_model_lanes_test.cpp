// The prepared likelihood with each instruction set of the lane kernels: "parity" values and
// gradients do not change by a bit, "fast" values stay within 1e-12 of them.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "compute/simd.hpp"
#include "compute/switches.hpp"
#include "inference/histfactory/hf_test_models.hpp"

using namespace hf_test;
namespace simd = tl_compute::simd;

namespace {

// Results for one instruction set. parity_grad_value is the likelihood value that the gradient
// call returns, kept apart from parity so that the two can be compared.
struct Evaluation {
  double fast = 0.0;
  double parity = 0.0;
  double parity_grad_value = 0.0;
  std::vector<double> parity_grad;
};

// Switches the lane set, evaluates, and puts the earlier set back. If the set cannot be selected,
// *available is false and the result keeps its zeros and empty gradient, so callers must look at
// the flag first.
Evaluation evaluate(const HistFactoryModel& m, const std::vector<double>& x, simd::LaneIsa isa, bool* available) {
  Evaluation e;
  const simd::LaneIsa saved = simd::lane_isa();
  *available = simd::set_lane_isa(isa);
  if (*available) {
    // Prepared after the switch, so both the preparation and the evaluations run with the chosen
    // set.
    auto p = m.prepared();
    e.fast = p.nll(x).value();
    // The mode lives outside the prepared object. It is switched between the calls and set to Fast
    // again below, so the next evaluate() starts with a fast value.
    tl_compute::set_eval_mode(tl_compute::EvalMode::Parity);
    e.parity = p.nll(x).value();
    e.parity_grad.assign(m.dim(), 0.0);
    e.parity_grad_value = m.nll_grad_prepared(p, x, e.parity_grad).value();
    tl_compute::set_eval_mode(tl_compute::EvalMode::Fast);
  }
  simd::set_lane_isa(saved);
  return e;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

TEST(HfModelLanes, ParityIsBitForBitAndFastAgreesWithEveryInstructionSet) {
  struct Case {
    const char* name;
    HistFactoryModel model;
    std::vector<double> x;
  };
  std::vector<Case> cases;
  for (double zeros : {0.0, 0.6}) {
    auto m = generated_model(1001, zeros, 17);
    std::vector<double> x = m.parameter_init();
    // Moves three parameters off their initial values, all with magnitudes below 2.
    x[0] = 1.7, x[1] = 0.3, x[2] = -0.6;
    // x was read from m above, before m is moved into the case.
    cases.push_back({zeros == 0.0 ? "generated, no empty bins" : "generated, 60% empty bins", std::move(m), x});
  }
  auto big_alpha = generated_model(203, 0.2, 19);
  std::vector<double> xb = big_alpha.parameter_init();
  xb[1] = -1.4, xb[2] = 1.8;  // histosys beyond +1: the one-slice terms
  cases.push_back({"generated, |alpha| > 1", std::move(big_alpha), xb});
  cases.push_back({"every modifier kind", rich_model(kNormsysCode4, kHistosysCode4p), rich_point(0.4)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool have_portable = false, have_wide = false;
    const Evaluation port = evaluate(c.model, c.x, simd::LaneIsa::Portable, &have_portable);
    const Evaluation wide = evaluate(c.model, c.x, simd::LaneIsa::Avx2Fma, &have_wide);
    ASSERT_TRUE(have_portable);
    // The value without a prepared object, as an independent reference for both sets.
    const double plain = c.model.nll(c.x).value();
    // Without the wide set the portable result is checked twice, so the default values in wide are
    // never compared.
    for (const Evaluation* e : {&port, have_wide ? &wide : &port}) {
      EXPECT_LT(rel(e->fast, e->parity), 1e-12);
      EXPECT_LT(rel(e->parity, plain), 1e-12);
      // The gradient call must return the same bits as the plain parity call.
      EXPECT_EQ(bits(e->parity_grad_value), bits(e->parity));
    }
    if (!have_wide) continue;
    EXPECT_EQ(bits(wide.parity), bits(port.parity));
    ASSERT_EQ(wide.parity_grad.size(), port.parity_grad.size());
    for (std::size_t i = 0; i < port.parity_grad.size(); ++i) {
      EXPECT_EQ(bits(wide.parity_grad[i]), bits(port.parity_grad[i])) << i;
    }
  }
}
