// Reverse-mode gradient recorded on the tape.
#include <gtest/gtest.h>

#include <cmath>

#include "inference/histfactory/hf_test_models.hpp"

using namespace hf_test;
using tl_ad::tape::Tape;

TEST(HfTape, TwoBinReferenceGradient) {
  // The means are 0.5 * 12 + 1.1 * 50 = 61 and 0.5 * 11 + 0.9 * 52 = 52.3, so the mu entry is 12
  // (1 - 51/61) + 11 (1 - 48/52.3) = 2.8716. The gamma entries also take tau (1 - 1/gamma) from
  // the auxiliary terms: for the first, 8.197 + 25.253 = 33.449.
  const auto m = hello_model();
  // d/dtheta of the two Poisson main terms and the two auxiliary Poisson terms, by hand.
  const auto g = m.gradient_reverse(std::vector<double>{0.5, 1.1, 0.9}).value();
  const double expect[] = {2.8716108202990327, 33.44924656400068, -1.8561846663458246};
  for (int i = 0; i < 3; ++i) EXPECT_LT(rel(g[i], expect[i]), 1e-10) << i;
}

TEST(HfTape, EveryCodeMatchesFiniteDifferencesAndTheFusedPass) {
  for (std::uint8_t ncode : {kNormsysCode1, kNormsysCode4}) {
    for (std::uint8_t hcode : {kHistosysCode0, kHistosysCode2, kHistosysCode4p}) {
      const auto m = rich_model(ncode, hcode);
      auto p = m.prepared();
      // One tape serves all alpha values of a model, so each gradient after the first also checks
      // that nothing of the previous point is left on it.
      Tape tape;
      // The values cover both extrapolation sides, both inner sides and the two branch points.
      // Parameter hs2 sits at -alpha, so each point mixes the two directions.
      for (double alpha : {-1.5, -0.5, 0.5, 1.5, 1.0, -1.0}) {
        const auto x = rich_point(alpha);
        const auto g = m.gradient_reverse_reuse(x, tape).value();
        std::vector<double> fused(x.size());
        ASSERT_TRUE(p.nll_grad(x, fused).has_value());
        const auto fd = central_differences(m, x);
        for (std::size_t i = 0; i < x.size(); ++i) {
          // The tolerance is relative for gradients above 1 in size and absolute below, so
          // components near zero don't demand impossible precision.
          EXPECT_NEAR(g[i], fused[i], 1e-10 * std::max(1.0, std::fabs(g[i])));
          if (std::fabs(alpha) != 1.0) {  // the kink of code0 / code1 sits at the branch points
            EXPECT_NEAR(g[i], fd[i], 1e-6 * std::max(1.0, std::fabs(fd[i])))
                << "normsys " << int(ncode) << " histosys " << int(hcode) << " alpha " << alpha << " param " << i;
          }
        }
        // The recorded output carries the likelihood value.
        Tape t;
        std::vector<std::size_t> h;
        // Handles are pushed in parameter order, since the model looks up parameter i through
        // h[i].
        for (double v : x) h.push_back(t.input(v));
        const auto out = m.nll_on_tape(t, h).value();
        EXPECT_LT(rel(t.value(out), m.nll(x).value()), 1e-12);
      }
    }
  }
}

TEST(HfTape, ReuseAndErrors) {
  const auto m = rich_model(kNormsysCode4, kHistosysCode4p);
  // The starting capacity is smaller than the 14 parameters alone, so the recording has to outgrow
  // it.
  Tape t = Tape::with_capacity(10);
  const auto x = rich_point(0.3);
  const auto g1 = m.gradient_reverse_reuse(x, t).value();
  const std::size_t recorded = t.size();
  const auto g2 = m.gradient_reverse_reuse(x, t).value();
  EXPECT_EQ(g1, g2);
  // An equal size after the second run shows that the reusing call starts the tape over; appending
  // would have left it larger.
  EXPECT_EQ(t.size(), recorded);
  // A length error comes before the tape is touched.
  auto e = m.gradient_reverse_reuse(std::vector<double>{1, 2}, t);
  EXPECT_EQ(e.error().display(), "Validation error: Parameter length mismatch: expected 14, got 2");
  EXPECT_EQ(t.size(), recorded);
  // Three handles are too few for 14 parameters. Both recording functions must refuse on the count
  // instead of reading past the end of h.
  std::vector<std::size_t> h(3);
  EXPECT_EQ(m.expected_data_on_tape(t, h).error().message(), "Parameter length mismatch: expected 14, got 3");
  EXPECT_EQ(m.nll_on_tape(t, h).error().message(), "Parameter length mismatch: expected 14, got 3");

  // No parameters and no channels is a valid model: the result is an empty gradient, not an error.
  HistFactoryModel empty;
  EXPECT_TRUE(empty.gradient_reverse(std::vector<double>{}).value().empty());
}

TEST(HfTape, ExpectedDataNodesMatchExpectedData) {
  const auto m = rich_model(kNormsysCode1, kHistosysCode2);
  // At -0.7 the ns and hs coordinates are on the down side while hs2 is at +0.7, so both sides of
  // the interpolation are recorded.
  const auto x = rich_point(-0.7);
  Tape t;
  std::vector<std::size_t> h;
  for (double v : x) h.push_back(t.input(v));
  // Nodes come back in the order of expected_data, one per main bin, which lets the loop compare
  // them by position.
  const auto nodes = m.expected_data_on_tape(t, h).value();
  const auto ref = m.expected_data(x).value();
  ASSERT_EQ(nodes.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_LT(rel(t.value(nodes[i]), ref[i]), 1e-13) << i;
}

TEST(HfTape, ClampedMeansAndExcludedChannels) {
  // mu = 0 leaves the signal-only bin below the floor: no derivative through it.
  HistFactoryModel m;
  m.parameters = {free_param("mu", 1, 0, 10), free_param("b", 1, 0, 10)};
  ModelChannel a;
  a.name = "a";
  a.observed = {0, 4};
  // At mu = 0 and b = 1.5, bin 0 gets 3 * 0 + 0 * 1.5 = 0 and bin 1 gets 1 * 0 + 2 * 1.5 = 3.
  a.samples.push_back({"s", {3, 1}, {NormFactor{0}}});
  a.samples.push_back({"k", {0, 2}, {NormFactor{1}}});
  m.channels.push_back(a);
  // The copy keeps the samples and their parameter indices, so both channels add to the same two
  // gradient components and differ just in their counts.
  ModelChannel b = a;
  b.name = "b";
  b.observed = {7, 7};
  m.channels.push_back(b);
  const std::vector<double> x{0.0, 1.5};
  Tape t;
  auto g = m.gradient_reverse_reuse(x, t).value();
  // Bin a0 (floored) and b0 (floored, k = 7) pass nothing; a1 and b1 have mean 3.
  EXPECT_DOUBLE_EQ(g[0], (1 - 4.0 / 3.0) * 1 + (1 - 7.0 / 3.0) * 1);
  EXPECT_EQ(m.gradient_reverse(x).value(), g);
  // Excluding b removes its 1 - 7/3 term: the mu component goes from -5/3 to -1/3, and the b
  // component is -1/3 times the nominal 2.
  m.channels[1].included = false;
  g = m.gradient_reverse_reuse(x, t).value();
  EXPECT_DOUBLE_EQ(g[0], (1 - 4.0 / 3.0));
  EXPECT_DOUBLE_EQ(g[1], (1 - 4.0 / 3.0) * 2);
  EXPECT_EQ(m.gradient_reverse(x).value(), g);
  // Prepared after the flag is cleared, so the fused pass has to honour the exclusion as well.
  auto p = m.prepared();
  std::vector<double> fused(2);
  ASSERT_TRUE(p.nll_grad(x, fused).has_value());
  EXPECT_DOUBLE_EQ(fused[0], g[0]);
  EXPECT_DOUBLE_EQ(fused[1], g[1]);
}

TEST(HfTape, GradientReverseGivesTheTapeDerivatives) {
  // gradient_reverse takes the record-based forward and reverse passes instead of the tape:
  // the same derivatives to rounding, for every code, branch and record layout.
  auto check = [](const HistFactoryModel& m, const std::vector<double>& x, const char* what) {
    Tape t;
    const auto tape = m.gradient_reverse_reuse(x, t).value();
    const auto g = m.gradient_reverse(x).value();
    ASSERT_EQ(g.size(), tape.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
      EXPECT_NEAR(g[i], tape[i], 1e-12 * std::max(1.0, std::fabs(tape[i]))) << what << " param " << i;
    }
  };
  for (std::uint8_t ncode : {kNormsysCode1, kNormsysCode4}) {
    for (std::uint8_t hcode : {kHistosysCode0, kHistosysCode2, kHistosysCode4p}) {
      const auto m = rich_model(ncode, hcode);
      // The branch points -1, 0 and 1 are included here, unlike in the finite-difference check:
      // both sides are analytic, so they must agree on which branch's derivative applies at a
      // kink.
      for (double alpha : {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5}) check(m, rich_point(alpha), "rich");
    }
  }
  check(hello_model(), {0.5, 1.1, 0.9}, "hello");
  // Forty bins give 3 + 40 = 43 parameters, and about a third of the counts are zero.
  const auto gen = generated_model(40, 0.3, 11);
  check(gen, gen.parameter_init(), "generated");
  // The same refusals as the tape.
  const auto m = hello_model();
  EXPECT_EQ(m.gradient_reverse(std::vector<double>{1, 2}).error().display(),
            "Validation error: Parameter length mismatch: expected 3, got 2");
  // A NaN in a vector of the right length passes the length check and must be stopped by the
  // finite-value check.
  EXPECT_EQ(m.gradient_reverse(std::vector<double>{1, std::nan(""), 1}).error().display(),
            "Validation error: params must contain only finite values");
}
