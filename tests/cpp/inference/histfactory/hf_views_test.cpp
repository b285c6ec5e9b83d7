// Views in pyhf order, per-channel views and derived models.
#include <gtest/gtest.h>

#include "inference/histfactory/hf_test_models.hpp"

using namespace hf_test;

namespace {

// Channels b (2 bins) and a (1 bin), built in that order; modifiers of every auxiliary group.
HistFactoryModel aux_model() {
  HistFactoryModel m;
  // Names and positions are crossed on purpose: the normsys uses syst_b at index 1 and the
  // histosys syst_a at index 2, so neither parameter order nor name order alone yields the
  // expected auxiliary order.
  m.parameters = {free_param("mu", 1, 0, 10),
                  gauss_param("syst_b", 0, -5, 5, 0, 1),
                  gauss_param("syst_a", 0, -5, 5, 0, 1),
                  gauss_param("lumi", 1, 0, 10, 1, 0.02),
                  free_param("shape[0]", 1, 1e-10, 10),
                  free_param("shape[1]", 1, 1e-10, 10),
                  gauss_param("stat[0]", 1, 1e-10, 10, 1, 0.1),
                  gauss_param("stat[1]", 1, 1e-10, 10, 1, 0.1)};
  ModelChannel b;
  b.name = "b";
  b.observed = {10, 20};
  b.samples.push_back({"s",
                       {10, 20},
                       {NormFactor{0}, NormSys{1, 1.1, 0.9, 1}, HistoSys{{11, 21}, {9, 19}, 2, 2}, Lumi{3},
                        ShapeSys{{4, 5}, {1, 2}, {10, 20}}, StatError{{6, 7}, {1, 1}}}});
  // tau is (10/1)^2 = (20/2)^2 = 100; the entry points at sample 0, modifier 4, the ShapeSys
  // above.
  b.aux_constraints.push_back({{100, 100}, {100, 100}, 0, 4});
  ModelChannel a;
  a.name = "a";
  a.observed = {5};
  a.samples.push_back({"s", {5}, {NormFactor{0}}});
  // Adding b before a makes the model order differ from the order by name, which the view tests
  // rely on.
  m.channels.push_back(b);
  m.channels.push_back(a);
  return m;
}

}  // namespace

TEST(HfViews, PyhfOrder) {
  const auto m = aux_model();
  // shape[0] at 0 makes its auxiliary expectation 0 * 100, which is raised to 1e-10; shape[1] at
  // 1.2 gives 120.
  std::vector<double> x{2, 0.1, 0.2, 1.01, 0.0, 1.2, 0.95, 1.05};
  const auto main = m.expected_data_pyhf_main(x).value();
  const auto model_order = m.expected_data(x).value();
  ASSERT_EQ(main.size(), 3u);
  EXPECT_EQ(main[0], model_order[2]);  // channel a first
  EXPECT_EQ(main[1], model_order[0]);
  const auto full = m.expected_data_pyhf(x).value();
  // The three main bins come first, so the auxiliary part starts at offset 3.
  const std::vector<double> aux(full.begin() + 3, full.end());
  // syst_a (histosys), lumi, syst_b (normsys), shape gamma*tau (a gamma at 0 floors), stat.
  EXPECT_EQ(aux, (std::vector<double>{0.2, 1.01, 0.1, 1e-10, 120, 0.95, 1.05}));
  // Per-channel views keep the model order.
  EXPECT_EQ(m.channel_names(), (std::vector<std::string>{"b", "a"}));
  const auto obs = m.observed_main_by_channel();
  EXPECT_EQ(obs[0].channel_name, "b");
  EXPECT_EQ(obs[0].y, (std::vector<double>{10, 20}));
  // Channel b has a single sample and comes first in model order, so its total must be the first
  // two entries of expected_data.
  const auto per = m.expected_main_by_channel_sample(x).value();
  ASSERT_EQ(per.size(), 2u);
  EXPECT_EQ(per[0].channel_name, "b");
  EXPECT_EQ(per[0].samples[0].sample_name, "s");
  EXPECT_EQ(per[0].total, (std::vector<double>{model_order[0], model_order[1]}));
  // Index 1 is channel a with its one bin; index 2 equals the number of channels and is the first
  // one refused.
  EXPECT_EQ(m.channel_bin_count(1).value(), 1u);
  EXPECT_EQ(m.channel_bin_count(2).error().display(), "Validation error: Channel index out of range: 2");
  EXPECT_EQ(m.expected_data_pyhf(std::vector<double>{1}).error().message(),
            "Parameter length mismatch: expected 8, got 1");
}

TEST(HfViews, PrefixNamesSortFirstAndInconsistentShapesys) {
  auto m = aux_model();
  // Renaming b to "ab" makes one name a prefix of the other. Channel a yields 5 * mu = 5 at the
  // initial point, which tells it apart from the 10 and 20 of the other.
  m.channels[0].name = "ab";
  const std::vector<double> x = m.parameter_init();
  const auto main = m.expected_data_pyhf_main(x).value();
  EXPECT_EQ(main[0], 5.0);  // "a" before "ab"
  // The same shapesys seen from a second channel with other tau values.
  ModelChannel c = m.channels[0];
  c.name = "c";
  // The copy still refers to the same shape parameters, so two channels now give different tau
  // values for one shapesys, which can't be merged.
  c.aux_constraints[0].tau = {50, 100};
  m.channels.push_back(c);
  EXPECT_EQ(m.expected_data_pyhf(x).error().message(), "Inconsistent ShapeSys definition for 'shape'");
  // Equal tau values again, so the two definitions merge and the only conflict left to create is
  // the StatError one.
  m.channels.back().aux_constraints[0].tau = {100, 100};
  EXPECT_TRUE(m.expected_data_pyhf(x).has_value());  // identical data: one entry
  // Modifier 5 is the StatError. The same two gammas in swapped order already count as a conflict,
  // since the position says which bin a gamma belongs to.
  std::get<StatError>(m.channels.back().samples[0].modifiers[5]).gamma_indices = {7, 6};
  EXPECT_EQ(m.expected_data_pyhf(x).error().message(), "Inconsistent StatError param indices for 'stat'");
}

TEST(HfViews, DerivedModels) {
  const auto m = aux_model();
  EXPECT_EQ(m.with_observed_main(std::vector<double>{1, 2, 3, 4}).error().message(),
            "Observed main data length mismatch: expected 3, got 4");
  // The flat vector is cut up in model order: the first two values go to b, the third to a.
  const auto d = m.with_observed_main(std::vector<double>{1, 2, 3}).value();
  EXPECT_EQ(d.observed_main_by_channel()[0].y, (std::vector<double>{1, 2}));
  EXPECT_EQ(d.observed_main_by_channel()[1].y, (std::vector<double>{3}));
  // The source model keeps its counts: the derived one is a separate copy.
  EXPECT_EQ(m.observed_main_by_channel()[0].y, (std::vector<double>{10, 20}));

  // One centre per parameter is required, including the unconstrained ones, whose entries are
  // ignored.
  std::vector<double> centers(8, 7.0);
  const auto c = m.with_constraint_centers(centers).value();
  EXPECT_EQ(c.parameters[1].constraint_center, std::optional<double>(7.0));
  EXPECT_FALSE(c.parameters[0].constraint_center.has_value());  // unconstrained: unchanged
  EXPECT_EQ(m.with_constraint_centers(std::vector<double>{1}).error().message(),
            "Constraint centers length mismatch: expected 8, got 1");

  // All gammas start at 1, so gamma * tau is tau itself. Below, a gamma of 1.5 gives 1.5 * 100 =
  // 150 while the other bin stays at 100.
  const auto same = m.with_shapesys_aux_observed_from_params(m.parameter_init()).value();
  EXPECT_EQ(same.channels[0].aux_constraints[0].observed, m.channels[0].aux_constraints[0].tau);
  auto x = m.parameter_init();
  x[4] = 1.5;
  EXPECT_EQ(m.with_shapesys_aux_observed_from_params(x).value().channels[0].aux_constraints[0].observed,
            (std::vector<double>{150, 100}));
}

TEST(HfViews, NonFiniteParametersAreRefused) {
  const auto m = aux_model();
  const double nan = std::nan(""), inf = HUGE_VAL;
  for (const double bad : {nan, inf, -inf}) {
    // The indices pick mu, a shape gamma and a stat gamma. The last two don't act on channel a,
    // yet the views have to refuse them all the same.
    for (const std::size_t i : {0, 4, 7}) {
      auto x = m.parameter_init();
      x[i] = bad;
      const std::string msg = "params must contain only finite values";
      EXPECT_EQ(m.expected_data(x).error().message(), msg);
      EXPECT_EQ(m.expected_data_pyhf_main(x).error().message(), msg);
      EXPECT_EQ(m.expected_data_pyhf(x).error().message(), msg);
      EXPECT_EQ(m.expected_main_by_channel_sample(x).error().message(), msg);
      EXPECT_EQ(m.with_shapesys_aux_observed_from_params(x).error().message(), msg);
    }
  }
  // The length is checked first.
  EXPECT_EQ(m.expected_data_pyhf(std::vector<double>{nan}).error().message(),
            "Parameter length mismatch: expected 8, got 1");
}

TEST(HfViews, ObservedCountsMustBeFiniteAndNonNegative) {
  const auto m = aux_model();
  const double nan = std::nan("");
  struct Case {
    std::vector<double> y;
    std::string message;
  };
  // Bins are checked in order and the first bad one decides the message: {-1, NaN, 3} reports the
  // negative value at index 0, not the NaN after it.
  const Case cases[] = {
      {{1, nan, 3}, "Observed main data must contain only finite values"},
      {{HUGE_VAL, 2, 3}, "Observed main data must contain only finite values"},
      {{1, 2, -0.25}, "Observed main data must be non-negative: index 2 has -0.25"},
      {{-1, nan, 3}, "Observed main data must be non-negative: index 0 has -1"},
      {{1, 2}, "Observed main data length mismatch: expected 3, got 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.with_observed_main(c.y).error().message(), c.message);
  // Zero (either sign) and fractional counts, as in Asimov data, are counts.
  const auto d = m.with_observed_main(std::vector<double>{0.0, -0.0, 2.5}).value();
  // The third value lands in channel a. Accepting -0.0 means the check must compare with zero and
  // not look at the sign bit.
  EXPECT_EQ(d.observed_main_by_channel()[1].y, std::vector<double>{2.5});
}

TEST(HfViews, SampleNominalOverrides) {
  auto m = rich_model(kNormsysCode4, kHistosysCode4p);
  // Channel a has two bins, so the first vector fits and the second does not.
  const std::vector<double> two{1, 2}, three{1, 2, 3};
  EXPECT_EQ(m.set_sample_nominal(5, 0, two).error().message(), "Channel index out of range: 5");
  // Sample 9 doesn't exist either, but the length is checked first. The next call has the right
  // length and so reaches the sample index check.
  EXPECT_EQ(m.set_sample_nominal(0, 9, three).error().message(), "Nominal length mismatch: expected 2, got 3");
  EXPECT_EQ(m.set_sample_nominal(0, 4, two).error().message(), "Sample index out of range: 4 (channel=0)");
  EXPECT_EQ(m.set_sample_nominal_by_name("zz", "sig", two).error().message(), "Unknown channel: zz");
  EXPECT_EQ(m.set_sample_nominal_by_name("a", "nope", two).error().message(), "Unknown sample: nope (channel=a)");
  // This is a copy, so the later comparison really sets the old values against the new ones.
  const auto tau_before = m.channels[0].aux_constraints[0].tau;
  // A shapesys sample may be overridden; its tau keeps the compiled value.
  EXPECT_EQ(m.set_sample_nominal_by_name("a", "bkg", two).value(), std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(m.channels[0].samples[1].nominal, two);
  EXPECT_EQ(m.channels[0].aux_constraints[0].tau, tau_before);

  // The check is stricter than the setter: the setter accepted bkg with its shapesys, while this
  // one refuses sample 3 for its ShapeFactor and StatError.
  EXPECT_TRUE(m.validate_sample_nominal_override_linear_safe(0, 0).has_value());  // NormFactor, NormSys, Lumi
  EXPECT_EQ(m.validate_sample_nominal_override_linear_safe(0, 3).error().message(),
            "Nominal override is not supported for samples with shape/aux modifiers (channel_idx=0, sample_idx=3)");
  EXPECT_EQ(m.validate_sample_nominal_override_linear_safe(0, 7).error().message(),
            "Sample index out of range: 7 (channel=0)");
}
