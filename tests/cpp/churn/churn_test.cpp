// Engine behaviour of the churn workflows that the Python tests do not reach directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "workflows/churn/bootstrap_hr.hpp"
#include "workflows/churn/cohort.hpp"
#include "workflows/churn/compare.hpp"
#include "workflows/churn/dataset.hpp"
#include "workflows/churn/generate.hpp"
#include "workflows/churn/risk_model.hpp"
#include "workflows/churn/survival_uplift.hpp"

namespace ch = tl_inference::churn;

TEST(ChurnIngest, DropsCapsAndWarns) {
  const double inf = std::numeric_limits<double>::infinity();
  // 5e-324 is the smallest positive double and is kept, so the rule is strictly above zero with no
  // tolerance. Both zeros, the negative time, NaN and infinity make up the five dropped rows.
  const std::vector<double> t{0.0, -0.0, -1.0, NAN, inf, 5e-324, 12.0, 10.0};
  const std::vector<std::uint8_t> e{1, 1, 1, 1, 1, 1, 1, 1};
  auto r = ch::ingest_churn_arrays(t, e, std::nullopt, std::nullopt, {}, {}, 10.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n_dropped, 5u);
  // The time 12 is cut to the cap of 10 and its event becomes 0, since the event lies after the
  // end of observation. The row at exactly 10 keeps its event.
  EXPECT_EQ(r->dataset.times, (std::vector<double>{5e-324, 10.0, 10.0}));
  EXPECT_EQ(r->dataset.events, (std::vector<std::uint8_t>{1, 0, 1}));
  // The id is the row's index in the input, where 12.0 stood at 6, not its place in the filtered
  // dataset.
  EXPECT_EQ(r->dataset.records[1].customer_id, 6u);
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{"5 rows dropped (invalid time, NaN covariate, or bad treated value)"});

  // The covariate width comes from the first row even when that row is dropped.
  const std::vector<std::vector<double>> x{{1, 2}, {1}, {NAN, 1}, {3, 4}};
  // Row 0 falls to its negative time but still sets the width to 2. Row 1 is then too short and
  // row 2 holds a NaN, so only row 3 remains.
  const std::vector<double> t4{-1, 1, 2, 3};
  const std::vector<std::uint8_t> e4{1, 1, 1, 1};
  auto w = ch::ingest_churn_arrays(t4, e4, std::nullopt, std::nullopt, x, {}, std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dataset.times, std::vector<double>{3});
  EXPECT_EQ(w->n_dropped, 3u);

  // Without covariates the width is 0, so two names cannot match it.
  auto names = ch::ingest_churn_arrays(t4, e4, std::nullopt, std::nullopt, {}, {"a", "b"}, std::nullopt);
  EXPECT_EQ(names.error().message(), "mapping config error: covariate_names length (2) != covariate width (0)");
  const std::vector<std::uint8_t> none(4, 0);
  EXPECT_EQ(ch::ingest_churn_arrays(t4, none, std::nullopt, std::nullopt, {}, {}, std::nullopt).error().message(),
            "all events are censored \u2014 no churn events found");
  EXPECT_EQ(ch::ingest_churn_arrays({}, {}, std::nullopt, std::nullopt, {}, {}, std::nullopt).error().message(),
            "no rows in input data");
}

TEST(ChurnCohort, LifeTableExample) {
  const std::vector<double> t{0.5, 1.5, 2.5, 3.5};
  const std::vector<std::uint8_t> e{1, 1, 1, 1};
  const std::vector<std::int64_t> g{-1, -1, -1, -1};
  const std::vector<double> b{1, 2, 3, 4.5};
  const auto m = ch::cohort_retention_matrix(t, e, g, std::vector<double>{1, 2, 3});
  ASSERT_TRUE(m);
  const auto& p = m->overall.periods;
  // All four are at risk at the start and one leaves at 0.5, so retention is 1 - 1/4 = 0.75.
  EXPECT_EQ(p[0].n_at_risk, 4u);
  EXPECT_EQ(p[0].retention_rate, 0.75);
  EXPECT_EQ(p[1].n_at_risk, 3u);
  // Spelled out as the same arithmetic, because an exact comparison with a rounded decimal could
  // fail.
  EXPECT_EQ(p[1].retention_rate, 1.0 - 1.0 / 3.0);
  // Two are at risk in the third period and one leaves, a rate of 0.5, so the product is 0.25. The
  // customer at 3.5 lies beyond the last boundary.
  EXPECT_EQ(p[2].cumulative_retention, 0.75 * (1.0 - 1.0 / 3.0) * 0.5);
  // The overall row carries -1 as well, and here so does the cohort in the data. The two are told
  // apart by where they are stored, not by this value.
  EXPECT_EQ(m->overall.cohort, -1);
  ASSERT_EQ(m->cohorts.size(), 1u);
  EXPECT_EQ(m->cohorts[0].cohort, -1);
  // A period after everybody left: NaN rate, cumulative carried on; an absent cohort: all NaN.
  const auto row = ch::compute_life_table(t, e, g, 7, b);
  EXPECT_EQ(row.n_total, 0u);
  EXPECT_TRUE(std::isnan(row.periods[0].retention_rate));
  // The cumulative value starts at 1 and periods with a NaN rate leave it untouched, so an absent
  // cohort ends at 1 and not at NaN.
  EXPECT_EQ(row.periods[3].cumulative_retention, 1.0);
  const auto late = ch::compute_life_table(t, e, g, std::nullopt, std::vector<double>{4, 5});
  EXPECT_TRUE(std::isnan(late.periods[1].retention_rate));
  // Everyone has left by time 4, so the first period brings the cumulative value to 0 and the
  // empty second period carries it on.
  EXPECT_EQ(late.periods[1].cumulative_retention, 0.0);
}

TEST(ChurnGenerate, ReproducibleAndValidated) {
  ch::ChurnGenerationConfig c;
  c.n_customers = 500;
  // One cohort and a treated share of 1 take the chance out of both fields, so the loop can demand
  // exact values from each record.
  c.n_cohorts = 1;
  c.treatment_fraction = 1.0;
  const auto a = ch::generate_churn_dataset(c);
  const auto b = ch::generate_churn_dataset(c);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->times, b->times);
  for (const auto& r : a->records) {
    EXPECT_EQ(r.cohort, 0u);
    EXPECT_EQ(r.treated, 1);
    EXPECT_LE(r.support_tickets, 4);
    // A customer still present at max_time is censored there, so an event is recorded exactly when
    // the time is below it.
    EXPECT_EQ(r.event, r.time < c.max_time);
  }
  c.max_time = 0.0;
  EXPECT_EQ(ch::generate_churn_dataset(c).error().message(), "max_time must be > 0");
  // The configuration is reused, so the valid max_time has to be restored or the fraction check
  // would not be the one to fail.
  c.max_time = 1.0;
  c.treatment_fraction = 1.5;
  EXPECT_EQ(ch::generate_churn_dataset(c).error().message(), "treatment_fraction must be in [0, 1]");
}

TEST(ChurnCompare, AdjustedPValues) {
  const std::vector<double> p{0.01, 0.04, 0.03};
  // Sorted, the values are 0.01, 0.03, 0.04, and p * 3 / rank gives 0.03, 0.045, 0.04. A running
  // minimum from the largest down lowers 0.045 to 0.04. Results return in input order, so the
  // value for 0.03 is at index 2.
  const auto bh = ch::adjust_p_values(p, ch::CorrectionMethod::BenjaminiHochberg);
  EXPECT_NEAR(bh[0], 0.03, 1e-15);
  EXPECT_NEAR(bh[1], 0.04, 1e-15);
  EXPECT_NEAR(bh[2], 0.04, 1e-15);
  const auto bonf = ch::adjust_p_values(p, ch::CorrectionMethod::Bonferroni);
  EXPECT_NEAR(bonf[1], 0.12, 1e-15);
  // A NaN p-value is adjusted to 1, so it can never count as significant.
  EXPECT_EQ(ch::adjust_p_values(std::vector<double>{NAN, 0.5}, ch::CorrectionMethod::BenjaminiHochberg)[0], 1.0);
}

TEST(ChurnSurvivalUplift, Rmst) {
  const std::vector<tl_inference::survival::KaplanMeierStep> one{{2.0, 1, 1, 0, 0.5, 0, 0, 0}};
  // The area under the survival curve up to the horizon: 2 * 1 before the step plus 2 * 0.5 after
  // it. A horizon of 1 ends before the step, and a negative one gives 0.
  EXPECT_EQ(ch::compute_rmst(one, 4.0), 3.0);
  EXPECT_EQ(ch::compute_rmst(one, 1.0), 1.0);
  EXPECT_EQ(ch::compute_rmst(one, -1.0), 0.0);
}

TEST(ChurnRiskModel, SmallInverseAndConfLevel) {
  // Row by row this is (4, 7) and (2, 6). The determinant is 24 - 14 = 10, so the first inverse
  // entry is 6 / 10.
  const std::vector<double> a{4, 7, 2, 6};
  const auto inv = ch::small_inverse(a, 2);
  ASSERT_TRUE(inv);
  EXPECT_NEAR((*inv)[0], 0.6, 1e-15);
  // The determinant is 1 * 4 - 2 * 2 = 0, and a singular matrix gives an empty result. In the 3 by
  // 3 case the second row is twice the first.
  EXPECT_FALSE(ch::small_inverse(std::vector<double>{1, 2, 2, 4}, 2));
  EXPECT_FALSE(ch::small_inverse(std::vector<double>{1, 2, 3, 2, 4, 6, 0, 0, 1}, 3));
  const std::vector<double> m4{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5};
  // Index 15 is the last diagonal entry, 1 / 5.
  EXPECT_NEAR((*ch::small_inverse(m4, 4))[15], 0.2, 1e-15);
  const std::vector<double> t{1, 2, 3, 4};
  const std::vector<std::uint8_t> e{1, 0, 1, 1};
  const std::vector<std::vector<double>> x{{1}, {0}, {1}, {0}};
  // Both ends of the interval are excluded, and NaN has to be refused too although every ordered
  // comparison with it is false.
  for (double level : {-0.5, 0.0, 1.0, std::nan("")}) {
    EXPECT_EQ(ch::churn_risk_model(t, e, x, {}, level).error().display(),
              "Validation error: conf_level must be in (0, 1)");
  }
}

TEST(ChurnBootstrap, JackknifeIndices) {
  // Asking for 5 out of 3 yields each index once rather than repeats or an error.
  EXPECT_EQ(ch::select_jackknife_indices(3, 5, 1), (std::vector<std::uint64_t>{0, 1, 2}));
  const auto k = ch::select_jackknife_indices(1000, 10, 42);
  ASSERT_EQ(k.size(), 10u);
  // Strictly increasing means sorted and free of duplicates, which together with the bound below
  // makes these distinct valid rows.
  for (std::size_t i = 1; i < k.size(); ++i) EXPECT_LT(k[i - 1], k[i]);
  EXPECT_LT(k.back(), 1000u);
  EXPECT_EQ(k, ch::select_jackknife_indices(1000, 10, 42));
}
