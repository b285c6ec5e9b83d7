/*
 * Compares the nuisance-parameter ranking with quantities obtained another way. Two tests compile
 * a small model, rank it and check each row against separate maximum-likelihood fits of the same
 * model, once with the parameter pinned at either end of its range. The other two work on
 * hand-written inputs: rows for the sort, mismatched arguments for the validation, and a small
 * covariance matrix for the starting point of a conditioned refit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "inference/frequentist/hf_models.hpp"
#include "inference/frequentist/hypotest.hpp"
#include "inference/frequentist/ranking.hpp"
#include "support/log.hpp"

namespace {

namespace rk = tl_inference::ranking;
using tl_inference::mle::MaximumLikelihoodEstimator;

TEST(Ranking, ShapesysGammasWithPoissonWidths) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  // The capture has to exist before ranking runs, because the log records checked at the end are
  // emitted during that call.
  tl_support::log::Capture capture;
  auto rows = rk::ranking(MaximumLikelihoodEstimator{}, model);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);  // the POI is never ranked
  // Pre-fit widths around a nominal value of 1: 3/50 = 0.06 and 7/52 is about 0.135. A fitted
  // value of 1.03 for the first parameter would give a pull of 0.03 / 0.06 = 0.5.
  const double width[] = {3.0 / 50.0, 7.0 / 52.0};
  auto fit = MaximumLikelihoodEstimator{}.fit(model);
  for (const auto& row : *rows) {
    // Rows come sorted by impact, not in parameter order, so the name picks the width and the fit
    // index; 1 + i skips the POI at index 0.
    const int i = row.name == "uncorr_bkguncrt[0]" ? 0 : 1;
    EXPECT_EQ(row.name, i == 0 ? "uncorr_bkguncrt[0]" : "uncorr_bkguncrt[1]");
    EXPECT_NEAR(row.pull, (fit->parameters[1 + i] - 1.0) / width[i], 1e-3);
    EXPECT_NEAR(row.constraint, fit->uncertainties[1 + i] / width[i], 1e-3);
  }
  const auto impact = [](const rk::RankingEntry& e) {
    return std::max(std::abs(e.delta_mu_up), std::abs(e.delta_mu_down));
  };
  EXPECT_GE(impact((*rows)[0]), impact((*rows)[1]));
  const auto records = capture.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].target, "tl_inference::mle");
  EXPECT_EQ(records[0].message, "Ranking: 2 nuisance parameters, 2\u00d72 refits");
  EXPECT_EQ(records.back().message, "Ranking: 2/2 NPs completed");
}

TEST(Ranking, ImpactEqualsRefitWithParameterFixed) {
  const auto model = hf_models::compile(hf_models::kOneNormsys);
  const MaximumLikelihoodEstimator mle;
  auto rows = rk::ranking(mle, model);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.name, "bkg_norm");
  auto nominal = mle.fit(model);
  auto up = mle.fit(tl_inference::hypotest::with_parameter_fixed(model, 1, 1.0));  // centre 0 + width 1
  auto down = mle.fit(tl_inference::hypotest::with_parameter_fixed(model, 1, -1.0));
  ASSERT_TRUE(nominal && up && down);
  EXPECT_NEAR(row.delta_mu_up, up->parameters[0] - nominal->parameters[0], 1e-4);
  EXPECT_NEAR(row.delta_mu_down, down->parameters[0] - nominal->parameters[0], 1e-4);
  EXPECT_LT(row.delta_mu_up, 0.0);  // more background, less signal
  EXPECT_NEAR(row.pull, nominal->parameters[1], 1e-4);
  EXPECT_NEAR(row.constraint, nominal->uncertainties[1], 1e-3);
}

TEST(Ranking, OrderAndChecks) {
  // The sort key is the larger magnitude of the two shifts, so "a" reaches 0.1 through its up side
  // and "B" through its down side, which makes them tie.
  std::vector<rk::RankingEntry> rows = {{"a", 0.1, -0.05, 0, 0},
                                        {"B", -0.05, -0.1, 0, 0},
                                        {"c", 0.3, NAN, 0, 0},
                                        {"d", NAN, NAN, 0, 0},
                                        {"b", 0.2, 0.0, 0, 0}};
  rk::sort_entries(rows);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // Impacts 0.3 (NaN side ignored), 0.2, then a tie at 0.1 ordered bytewise ("B" before "a").
  EXPECT_EQ(names[0], "c");
  EXPECT_EQ(names[1], "b");
  EXPECT_EQ(names[2], "B");
  EXPECT_EQ(names[3], "a");

  const auto model = hf_models::compile(hf_models::kOneNormsys);
  tl_core::FitResult other;
  other.parameters = {1.0, 0.0, 0.0};
  other.uncertainties = {0.1, 0.1, 0.1};
  auto bad = rk::ranking_with_fit(MaximumLikelihoodEstimator{}, model, other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Validation error: fit result does not match model: expected 2 parameters, got 3 parameters and 3 "
            "uncertainties");
  auto no_poi = model;
  no_poi.poi_index.reset();
  bad = rk::ranking(MaximumLikelihoodEstimator{}, no_poi);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: No POI defined");
}

TEST(Ranking, ConditionedWarmStart) {
  tl_core::FitResult fit;
  fit.parameters = {1.0, 0.0, 2.0};
  // Covariance column by column: C = [[0.04, 0.01, 0.02], [0.01, 1.0, NaN], [0.02, NaN, 0.25]].
  fit.covariance = std::vector<double>{0.04, 0.01, 0.02, 0.01, 1.0, NAN, 0.02, NAN, 0.25};
  const std::vector<std::pair<double, double>> bounds = {{0.0, 10.0}, {-5.0, 5.0}, {1.9, 3.0}};
  auto s = rk::conditioned_warm_start(fit, bounds, 1, 1.0);
  EXPECT_DOUBLE_EQ(s[0], 1.0 + 1.0 * 0.01 / 1.0);
  EXPECT_EQ(s[1], 1.0);
  EXPECT_EQ(s[2], 2.0);  // non-finite C_ik keeps the nominal value
  // Moving parameter 0 from 1 to 0 shifts the others by -1 * C_i0 / C_00: parameter 1 lands on
  // -0.25, and parameter 2 on 2 - 0.02 / 0.04 = 1.5 before the bounds apply.
  s = rk::conditioned_warm_start(fit, bounds, 0, 0.0);
  EXPECT_DOUBLE_EQ(s[1], -1.0 * 0.01 / 0.04);
  EXPECT_EQ(s[2], 1.9);  // 2 - 0.5 clamped to its lower bound
  // With no covariance there is no correlation to propagate, so only the fixed parameter moves.
  fit.covariance.reset();
  s = rk::conditioned_warm_start(fit, bounds, 0, 0.0);
  EXPECT_EQ(s, (std::vector<double>{0.0, 0.0, 2.0}));
}

}  // namespace
