// A prepared likelihood refreshed after its model's data were replaced in place evaluates
// exactly as one prepared afresh; a changed layout is refused.
#include <gtest/gtest.h>

#include <vector>

#include "compute/switches.hpp"
#include "inference/histfactory/hf_test_models.hpp"

namespace {

using namespace hf_test;

struct Eval {
  double value;
  std::vector<double> grad;
};

// Scratch space is created afresh for each call, so no intermediate result can carry over from one
// evaluation to the next and hide a difference between two prepared forms.
Eval eval(const PreparedModel& p, const HistFactoryModel& m, const std::vector<double>& x) {
  auto s = GradScratch::for_model(m);
  Eval e{0.0, std::vector<double>(m.dim())};
  e.value = p.nll_grad_reuse(x, e.grad, s).value();
  return e;
}

// Equality is exact on purpose: both sides should run the same arithmetic on the same numbers, so
// even a last-bit difference means the prepared data differ. The size assertion leaves only this
// helper, and it keeps the loop from indexing past the shorter gradient.
void expect_same(const Eval& a, const Eval& b) {
  EXPECT_EQ(a.value, b.value);
  ASSERT_EQ(a.grad.size(), b.grad.size());
  for (std::size_t i = 0; i < a.grad.size(); ++i) EXPECT_EQ(a.grad[i], b.grad[i]) << "component " << i;
}

// New main counts (zeros appear and disappear), auxiliary counts and constraint centres.
void replace_data(HistFactoryModel& m, unsigned salt) {
  for (auto& ch : m.channels) {
    for (std::size_t b = 0; b < ch.observed.size(); ++b) {
      // With salt 1, bins 2, 5, 8 become 0; with salt 2 or 5 it is bins 1, 4, 7. Bin 2, zeroed by
      // salt 1, is then refilled by salt 2 to 0 + 2 + 2 = 4, so the set of zero bins really moves
      // between refreshes.
      ch.observed[b] = (b + salt) % 3 == 0 ? 0.0 : ch.observed[b] + static_cast<double>(b % 7 + salt);
    }
    for (auto& aux : ch.aux_constraints) {
      for (double& a : aux.observed) a = a + 3.0 * salt;
    }
  }
  for (auto& p : m.parameters) {
    // Widths stay as they are, because a changed width counts as a changed layout and would make
    // the refresh fail.
    if (p.constrained && p.constraint_center) *p.constraint_center += 0.1 * salt;
  }
}

TEST(HfRefresh, MatchesFreshPreparation) {
  std::vector<HistFactoryModel> models = {hello_model(), rich_model(kNormsysCode4, kHistosysCode4p),
                                          rich_model(kNormsysCode1, kHistosysCode2), generated_model(300, 0.6, 3)};
  // The loop takes references because the prepared form keeps referring to the model it came from;
  // the edits must land in that same object.
  for (auto& m : models) {
    PreparedModel reused = m.prepared();
    std::vector<double> x = m.parameter_init();
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.01 * static_cast<double>(i % 5);
    // The edits pile up: each salt works on the data left by the one before, and the same prepared
    // form is refreshed three times.
    for (unsigned salt : {1u, 2u, 5u}) {
      replace_data(m, salt);
      ASSERT_TRUE(reused.refresh_data());
      const PreparedModel fresh = m.prepared();
      EXPECT_EQ(reused.n_zero(), fresh.n_zero());
      for (auto mode : {tl_compute::EvalMode::Fast, tl_compute::EvalMode::Parity}) {
        // The mode stays set after the comparison, so Fast is put back after the inner loop;
        // otherwise the next refresh and preparation would run under Parity.
        tl_compute::set_eval_mode(mode);
        expect_same(eval(reused, m, x), eval(fresh, m, x));
      }
      tl_compute::set_eval_mode(tl_compute::EvalMode::Fast);
    }
  }
}

TEST(HfRefresh, ChangedLayoutIsRefusedAndLeavesThePreparedFormAsItWas) {
  const HistFactoryModel base = rich_model(kNormsysCode4, kHistosysCode4p);
  const std::vector<double> x = rich_point(0.3);
  const Eval before = eval(base.prepared(), base, x);
  struct Case {
    const char* what;
    // A plain function pointer is enough since none of the lambdas below captures anything.
    void (*edit)(HistFactoryModel&);
  };
  const Case cases[] = {
      {"auxiliary length", [](HistFactoryModel& m) { m.channels[0].aux_constraints[0].observed.push_back(1.0); }},
      {"constraint width", [](HistFactoryModel& m) { m.parameters[1].constraint_width = 2.0; }},
      {"new constraint",
       [](HistFactoryModel& m) {
         // Parameter 5 is shape[0], which is free in the rich model, so this adds a constraint
         // where the prepared form had none.
         m.parameters[5].constrained = true;
         m.parameters[5].constraint_center = 1.0;
         m.parameters[5].constraint_width = 0.5;
       }},
      {"constraint removed", [](HistFactoryModel& m) { m.parameters[3].constraint_width.reset(); }},
      {"extra channel", [](HistFactoryModel& m) { m.channels.push_back(m.channels[1]); }},
  };
  for (const auto& c : cases) {
    HistFactoryModel m = base;
    PreparedModel p = m.prepared();
    HistFactoryModel changed = m;
    c.edit(changed);
    // The data change along with the layout, so a refresh that copied some values before noticing
    // the mismatch would be caught by the final comparison.
    replace_data(changed, 1);
    m = changed;  // the prepared form still refers to m
    const auto st = p.refresh_data();
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().display().find("layout changed"), std::string::npos) << c.what;
    // With the original contents back in the same object, the refused form must still give the
    // value and gradient computed before any edit.
    m = base;
    expect_same(eval(p, m, x), before);
  }
}

}  // namespace
