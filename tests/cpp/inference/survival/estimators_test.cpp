// Kaplan-Meier, log-rank, Fine-Gray, cumulative incidence and the K-sample test of the target
// cause: the worked examples, the edge cases and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/traits.hpp"
#include "inference/survival/competing_risks.hpp"
#include "inference/survival/cox.hpp"
#include "inference/survival/kaplan_meier.hpp"
#include "inference/survival/labelled_rows.hpp"
#include "inference/survival/log_rank.hpp"
#include "support/log.hpp"

namespace {

using namespace tl_inference::survival;
namespace cr = tl_inference::competing_risks;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class R>
std::string message(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(KaplanMeier, WorkedTable) {
  const std::vector<double> t = {1, 2, 2, 3, 4};
  const std::vector<std::uint8_t> e = {1, 1, 0, 1, 0};
  const auto km = kaplan_meier(t, e, 0.95).value();
  ASSERT_EQ(km.steps.size(), 3u);
  struct Row {
    double time;
    std::uint64_t n_risk, n_event, n_censored;
    double survival, variance, lo, hi;
  };
  const Row expected[] = {{1, 5, 1, 0, 0.8, 0.032, 0.2038092628, 0.9691797889},
                          {2, 4, 1, 1, 0.6, 0.048, 0.1257301827, 0.8817564075},
                          {3, 2, 1, 0, 0.3, 0.057, 0.0123015294, 0.7192180211}};
  for (std::size_t i = 0; i < 3; ++i) {
    const KaplanMeierStep& s = km.steps[i];
    EXPECT_EQ(s.time, expected[i].time);
    EXPECT_EQ(s.n_risk, expected[i].n_risk);
    EXPECT_EQ(s.n_event, expected[i].n_event);
    EXPECT_EQ(s.n_censored, expected[i].n_censored);
    EXPECT_NEAR(s.survival, expected[i].survival, 1e-12);
    EXPECT_NEAR(s.variance, expected[i].variance, 1e-12);
    EXPECT_NEAR(s.ci_lower, expected[i].lo, 1e-10);
    EXPECT_NEAR(s.ci_upper, expected[i].hi, 1e-10);
  }
  EXPECT_EQ(km.median, 3.0);
  EXPECT_EQ(km.n, 5u);
  EXPECT_EQ(km.n_events, 3u);
  EXPECT_NEAR(acklam_normal_quantile(0.975), 1.959963986120195, 1e-15);
}

TEST(KaplanMeier, EdgeCurves) {
  const std::vector<double> t2 = {1, 2};
  const auto all = kaplan_meier(t2, std::vector<std::uint8_t>{1, 1}, 0.95).value();
  ASSERT_EQ(all.steps.size(), 2u);
  EXPECT_EQ(all.steps[0].survival, 0.5);
  EXPECT_EQ(all.median, 1.0);  // a survival of exactly 0.5 qualifies
  EXPECT_EQ(all.steps[1].survival, 0.0);
  EXPECT_EQ(all.steps[1].variance, 0.0);
  EXPECT_EQ(all.steps[1].ci_lower, 0.0);
  EXPECT_EQ(all.steps[1].ci_upper, 0.0);
  const auto none = kaplan_meier(t2, std::vector<std::uint8_t>{0, 0}, 0.95).value();
  EXPECT_TRUE(none.steps.empty());
  EXPECT_FALSE(none.median.has_value());
  // P rounds to 1: z is infinite and the limits open to [0, 1].
  const auto wide =
      kaplan_meier(std::vector<double>{1, 2, 3}, std::vector<std::uint8_t>{1, 0, 1}, 0.9999999999999999).value();
  EXPECT_EQ(wide.steps[0].ci_lower, 0.0);
  EXPECT_EQ(wide.steps[0].ci_upper, 1.0);
  // -0.0 and 0.0 are one distinct time.
  const auto zeros = kaplan_meier(std::vector<double>{0.0, -0.0, 1.0}, std::vector<std::uint8_t>{1, 1, 0}, 0.9).value();
  ASSERT_EQ(zeros.steps.size(), 1u);
  EXPECT_EQ(zeros.steps[0].n_event, 2u);
}

TEST(KaplanMeier, Refusals) {
  const std::vector<double> t = {1, 2};
  const std::vector<std::uint8_t> e = {1, 0};
  for (double level : {0.0, 1.0, 1.5, kNaN})
    EXPECT_EQ(message(kaplan_meier(t, e, level)), "conf_level must be in (0, 1)");
  // The times are checked before the level.
  EXPECT_EQ(message(kaplan_meier(std::vector<double>{1, -1}, e, 2.0)), "times must be finite and >= 0");
  EXPECT_EQ(message(kaplan_meier(std::vector<double>{1, std::numeric_limits<double>::infinity()}, e, 0.9)),
            "times must be finite and >= 0");
  EXPECT_EQ(message(kaplan_meier(std::vector<double>{}, std::vector<std::uint8_t>{}, 0.9)), "times must be non-empty");
}

TEST(LogRank, WorkedExamples) {
  const std::vector<std::uint8_t> ev4(4, 1), ev6(6, 1);
  auto two = log_rank_test(std::vector<double>{1, 2, 3, 4}, ev4, std::vector<std::int64_t>{0, 0, 1, 1}).value();
  EXPECT_NEAR(two.chi_squared, 2.8823529412, 1e-9);
  EXPECT_NEAR(two.p_value, 0.0895550744, 1e-9);
  EXPECT_EQ(two.df, 1u);
  EXPECT_NEAR(two.group_stats[0].expected, 0.8333333333, 1e-9);
  EXPECT_NEAR(two.group_stats[1].expected, 3.1666666667, 1e-9);

  auto three =
      log_rank_test(std::vector<double>{1, 2, 3, 4, 5, 6}, ev6, std::vector<std::int64_t>{2, 0, 1, 2, 0, 1}).value();
  EXPECT_NEAR(three.chi_squared, 1.3503404070, 1e-9);
  EXPECT_NEAR(three.p_value, 0.5090697678, 1e-9);
  EXPECT_EQ(three.df, 2u);
  EXPECT_NEAR(three.group_stats[2].expected, 1.1166666667, 1e-9);

  auto lone = log_rank_test(std::vector<double>{1, 2}, std::vector<std::uint8_t>{0, 1}, std::vector<std::int64_t>{0, 1})
                  .value();
  EXPECT_EQ(lone.chi_squared, 0.0);
  EXPECT_EQ(lone.p_value, 1.0);

  // Group 0 is never at risk at an event: a singular block gives 0 and 1, with a warning.
  tl_support::log::Capture capture;
  auto singular = log_rank_test(std::vector<double>{1, 2, 3}, std::vector<std::uint8_t>{0, 1, 1},
                                std::vector<std::int64_t>{0, 1, 2})
                      .value();
  EXPECT_EQ(singular.chi_squared, 0.0);
  EXPECT_EQ(singular.p_value, 1.0);
  EXPECT_NEAR(singular.group_stats[2].expected, 1.5, 1e-12);
  EXPECT_EQ(capture.records().size(), 1u);

  auto labels = log_rank_test(std::vector<double>{1, 2, 3}, std::vector<std::uint8_t>{1, 1, 1},
                              std::vector<std::int64_t>{7, -5, 7})
                    .value();
  EXPECT_EQ(labels.group_stats[0].group, -5);
  EXPECT_EQ(labels.group_stats[1].group, 7);
}

TEST(LogRank, Refusals) {
  const std::vector<double> t = {1, 2, 3};
  const std::vector<std::uint8_t> e = {1, 1, 0};
  EXPECT_EQ(message(log_rank_test(t, e, std::vector<std::int64_t>{4, 4, 4})),
            "log-rank test requires at least 2 groups");
  EXPECT_EQ(message(log_rank_test(t, e, std::vector<std::int64_t>{0, 1})), "groups length (2) != times length (3)");
  // Many distinct labels are refused before any k × k matrix is allocated.
  std::vector<double> tt(2000, 1.0);
  std::vector<std::uint8_t> ee(2000, 1);
  std::vector<std::int64_t> gg(2000);
  for (std::size_t i = 0; i < gg.size(); ++i) gg[i] = static_cast<std::int64_t>(i) * 1000003;
  EXPECT_EQ(message(log_rank_test(tt, ee, gg)), "too many groups: 2000 (at most 1024)");
}

// The radix sort, serial below its pool threshold and on the pool above it, orders rows as a
// stable sort by key does: keys with shared and varying digits, many ties.
TEST(RadixSort, EqualsStableSort) {
  for (const std::size_t n : {std::size_t{1000}, std::size_t{300'000}}) {
    std::vector<KeyedRow> rows(n), scratch;
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const std::uint64_t key = (i % 3 == 0) ? (x % 977) << 40 : (0x3ffULL << 52) | (x % 5000);
      rows[i] = {key, static_cast<std::uint32_t>(i)};
    }
    std::vector<KeyedRow> expected = rows;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; });
    radix_sort(rows, scratch);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(rows[i].key, expected[i].key) << i;
      ASSERT_EQ(rows[i].payload, expected[i].payload) << i;
    }
  }
}

// Rows sorted once: each label's curve equals the curve of that label's rows alone, each pair's
// test the test of those rows alone, and the pooled test the plain one; field for field.
TEST(LabelledRows, SortedOnceEqualsSeparateCalls) {
  std::vector<double> t;
  std::vector<std::uint8_t> e;
  std::vector<std::int64_t> g;
  // Ties within and across labels, time zero and -0.0, a label far from the others (the
  // hash-map path) and a label with no event.
  const std::int64_t label_of[5] = {3, -7, 1'000'000'000'000, 3, 11};
  for (int i = 0; i < 600; ++i) {
    const int r = (i * 7919) % 613;
    const std::int64_t label = label_of[i % 5];
    t.push_back(i == 5 ? -0.0 : static_cast<double>(r % 37) * 0.5);
    e.push_back(label == 11 ? 0 : static_cast<std::uint8_t>(r % 3 != 0));
    g.push_back(label);
  }
  const LabelledRows rows = label_rows(t, e, g, true).value();
  ASSERT_EQ(rows.labels, (std::vector<std::int64_t>{-7, 3, 11, 1'000'000'000'000}));
  const auto same_curve = [](const KaplanMeierEstimate& a, const KaplanMeierEstimate& b) {
    ASSERT_EQ(a.steps.size(), b.steps.size());
    EXPECT_EQ(a.n, b.n);
    EXPECT_EQ(a.n_events, b.n_events);
    EXPECT_EQ(a.median, b.median);
    for (std::size_t s = 0; s < a.steps.size(); ++s) {
      const KaplanMeierStep& x = a.steps[s];
      const KaplanMeierStep& y = b.steps[s];
      EXPECT_EQ(
          std::make_tuple(x.time, x.n_risk, x.n_event, x.n_censored, x.survival, x.variance, x.ci_lower, x.ci_upper),
          std::make_tuple(y.time, y.n_risk, y.n_event, y.n_censored, y.survival, y.variance, y.ci_lower, y.ci_upper));
    }
  };
  const auto same_test = [](const LogRankResult& a, const LogRankResult& b) {
    EXPECT_EQ(a.chi_squared, b.chi_squared);
    EXPECT_EQ(a.p_value, b.p_value);
    EXPECT_EQ(a.df, b.df);
    ASSERT_EQ(a.group_stats.size(), b.group_stats.size());
    for (std::size_t k = 0; k < a.group_stats.size(); ++k) {
      EXPECT_EQ(a.group_stats[k].group, b.group_stats[k].group);
      EXPECT_EQ(a.group_stats[k].observed, b.group_stats[k].observed);
      EXPECT_EQ(a.group_stats[k].expected, b.group_stats[k].expected);
    }
  };
  const auto subset = [&](auto keep, std::vector<double>& ts, std::vector<std::uint8_t>& es,
                          std::vector<std::int64_t>& gs) {
    ts.clear(), es.clear(), gs.clear();
    for (std::size_t i = 0; i < t.size(); ++i)
      if (keep(g[i])) ts.push_back(t[i]), es.push_back(e[i]), gs.push_back(g[i]);
  };
  same_test(log_rank_test(rows).value(), log_rank_test(t, e, g).value());
  std::vector<double> ts;
  std::vector<std::uint8_t> es;
  std::vector<std::int64_t> gs;
  for (std::size_t a = 0; a < rows.labels.size(); ++a) {
    SCOPED_TRACE(rows.labels[a]);
    subset([&](std::int64_t x) { return x == rows.labels[a]; }, ts, es, gs);
    same_curve(kaplan_meier_sorted(rows.rows_of(a), 0.9), kaplan_meier(ts, es, 0.9).value());
    for (std::size_t b = a + 1; b < rows.labels.size(); ++b) {
      subset([&](std::int64_t x) { return x == rows.labels[a] || x == rows.labels[b]; }, ts, es, gs);
      const std::int64_t labels[2] = {rows.labels[a], rows.labels[b]};
      const std::uint64_t counts[2] = {rows.counts[a], rows.counts[b]};
      same_test(log_rank_sorted(pair_rows(rows, a, b), labels, counts).value(), log_rank_test(ts, es, gs).value());
    }
  }
  same_curve(kaplan_meier_sorted(rows.by_time, 0.95), kaplan_meier(t, e, 0.95).value());
}

// ---- competing risks ------------------------------------------------------------------------

TEST(InvertSym, GaussJordanAndSingularInput) {
  const std::vector<double> a = {4, 1, 0, 1, 3, 1, 0, 1, 2};
  const auto inv = cr::invert_sym(a, 3);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < 3; ++k) s += a[i * 3 + k] * inv[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }
  // A zero pivot gets 1e-6: diag(0, 2) inverts to diag(1e6, 0.5).
  const auto z = cr::invert_sym(std::vector<double>{0, 0, 0, 2}, 2);
  EXPECT_NEAR(z[0], 1e6, 1e-3);
  EXPECT_EQ(z[3], 0.5);
}

TEST(FineGray, ConstantCovariateAndMessages) {
  const std::vector<double> t = {1, 2, 3, 4, 5, 6};
  const std::vector<std::uint32_t> e = {1, 2, 0, 1, 2, 1};
  const std::vector<std::vector<double>> ones = {{1}, {1}, {1}, {1}, {1}, {1}};
  const auto r = cr::fine_gray_fit(t, e, ones, 1).value();
  EXPECT_EQ(r.coefficients[0], 0.0);
  EXPECT_NEAR(r.se[0], 1000.0, 1e-9);
  EXPECT_EQ(r.z[0], 0.0);
  EXPECT_EQ(r.p_values[0], 1.0);
  EXPECT_EQ(r.n, 6u);
  EXPECT_EQ(r.n_events, 3u);

  EXPECT_EQ(message(cr::fine_gray_fit(t, e, ones, 0)), "target_cause must be > 0");
  EXPECT_EQ(message(cr::fine_gray_fit(t, e, ones, 7)), "no events of target_cause observed");
  EXPECT_EQ(message(cr::fine_gray_fit(t, std::vector<std::uint32_t>{1}, ones, 1)), "times/events/x length mismatch");
  std::vector<std::vector<double>> ragged = ones;
  ragged[2] = {1, 2};
  EXPECT_EQ(message(cr::fine_gray_fit(t, e, ragged, 1)), "x row 2 has 2 columns, expected 1");
  std::vector<std::vector<double>> nonfinite = ones;
  nonfinite[4] = {kNaN};
  EXPECT_EQ(message(cr::fine_gray_fit(t, e, nonfinite, 1)), "x row 4 has non-finite values");
  std::vector<std::vector<double>> empty(6);
  EXPECT_EQ(message(cr::fine_gray_fit(t, e, empty, 1)), "covariates must have at least 1 column");
  std::vector<double> bad_t = t;
  bad_t[0] = -1;
  EXPECT_EQ(message(cr::fine_gray_fit(bad_t, e, ones, 7)), "times must be finite and >= 0");
}

TEST(FineGray, WithoutCompetingCausesItIsBreslowCox) {
  const std::vector<double> t = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
  const std::vector<std::uint32_t> e = {1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1};
  const std::vector<std::vector<double>> x = {{0.2, 1}, {1.5, 0},  {-0.3, 1}, {0.8, 0}, {-1.2, 1}, {0.1, 0},
                                              {0.6, 1}, {-0.9, 0}, {1.1, 1},  {0.0, 0}, {-0.5, 1}, {0.4, 0}};
  tl_support::log::Capture capture;
  const auto fg = cr::fine_gray_fit(t, e, x, 1).value();
  EXPECT_TRUE(capture.records().empty());  // converged, nothing clamped
  std::vector<std::uint8_t> ev(e.begin(), e.end());
  const auto cox = CoxPhModel::create(t, ev, x, CoxTies::Breslow).value();
  const auto g = tl_core::grad_nll_vec(cox, fg.coefficients).value();
  EXPECT_NEAR(g[0], 0.0, 1e-8);
  EXPECT_NEAR(g[1], 0.0, 1e-8);
  EXPECT_NEAR(fg.log_likelihood, -cox.nll(fg.coefficients).value(), 1e-9);
}

TEST(FineGray, SeparatedDataClampsAndWarns) {
  // The covariate separates failures from the rest: the coefficient runs off, within the clamp
  // of 20 per root mean square of the covariate (0.5 once centred).
  const std::vector<double> t = {1, 2, 3, 4, 5, 6};
  const std::vector<std::uint32_t> e = {1, 1, 1, 0, 0, 0};
  const std::vector<std::vector<double>> x = {{1}, {1}, {1}, {0}, {0}, {0}};
  tl_support::log::Capture capture;
  const auto r = cr::fine_gray_fit(t, e, x, 1).value();
  EXPECT_LE(std::fabs(r.coefficients[0]), 40.0);
  EXPECT_FALSE(capture.records().empty());
}

TEST(CumulativeIncidence, TargetOnlyIsOneMinusSurvival) {
  const std::vector<double> t = {1, 2, 2, 3, 4};
  const std::vector<std::uint32_t> e = {1, 1, 1, 1, 1};
  const auto c = cr::cumulative_incidence(t, e, 1, 0.95).value();
  ASSERT_EQ(c.points.size(), 4u);
  EXPECT_NEAR(c.points[0].cif, 0.2, 1e-15);
  EXPECT_NEAR(c.points[1].cif, 0.6, 1e-15);
  EXPECT_NEAR(c.points[3].cif, 1.0, 1e-15);
  EXPECT_EQ(c.n_events, 5u);
  for (const auto& p : c.points) {
    EXPECT_GE(p.ci_lower, 0.0);
    EXPECT_LE(p.ci_upper, 1.0);
  }
  EXPECT_NEAR(cr::as_normal_quantile(0.975), 1.960395, 5e-7);
  EXPECT_NEAR(cr::as_normal_quantile(0.995), 2.576236, 5e-7);
  // A censored subject tied with a failure is still at risk for it; competing failures count in S.
  const auto tied =
      cr::cumulative_incidence(std::vector<double>{1, 1, 2, 3}, std::vector<std::uint32_t>{1, 0, 2, 1}, 1, 0.95)
          .value();
  ASSERT_EQ(tied.points.size(), 2u);
  EXPECT_NEAR(tied.points[0].cif, 0.25, 1e-15);
  EXPECT_NEAR(tied.points[1].cif, 0.25 + 0.75 * 0.5 * 1.0, 1e-15);  // S after time 2 is 0.75 · 1/2
  const auto none = cr::cumulative_incidence(t, e, 3, 0.95).value();
  EXPECT_TRUE(none.points.empty());
  EXPECT_EQ(message(cr::cumulative_incidence(t, e, 0, 0.95)), "target_cause must be > 0 (0 = censored)");
  EXPECT_EQ(message(cr::cumulative_incidence(t, e, 1, 1.0)), "conf_level must be in (0, 1)");
  EXPECT_EQ(message(cr::cumulative_incidence(std::vector<double>{-1, 2, 2, 3, 4}, e, 0, 0.95)),
            "times must be finite and >= 0");
  EXPECT_EQ(message(cr::cumulative_incidence(t, std::vector<std::uint32_t>{1, 1, 1, 1}, 1, 0.95)),
            "times/events length mismatch: 5 vs 4");
}

TEST(CumulativeIncidence, StandardErrorsMatchCuminc) {
  // Variances from R: cmprsk 2.2.11, v <- cuminc(t, e, cencode = 0)[["1 1"]]$var, the last value
  // at each jump time. The variance does not depend on the unit of time, so every case is also
  // run with the times multiplied by 1e-3 and 1e4.
  struct Case {
    std::vector<double> t;
    std::vector<std::uint32_t> e;
    std::vector<std::pair<double, double>> cif_var;  // at the listed rows
    std::vector<std::size_t> rows;
  };
  const std::vector<Case> cases = {
      // t = 1:20, e = rep(1, 20): no censoring, only the target cause.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       std::vector<std::uint32_t>(20, 1),
       {{0.05, 0.0024999999999999996},
        {0.5, 0.013473878186620644},
        {0.95, 0.0039841581097830314},
        {1.0, 0.0024999999999999467}},
       {0, 9, 18, 19}},
      // t = c(1,1,2,3,3,4,5,6), e = c(1,2,0,1,2,1,0,1): a target and a competing failure tied.
      {{1, 1, 2, 3, 3, 4, 5, 6},
       {1, 2, 0, 1, 2, 1, 0, 1},
       {{0.125, 0.015625000000000003},
        {0.275, 0.033125000000000016},
        {0.425, 0.043124999999999969},
        {0.725, 0.12312500000000004}},
       {0, 1, 2, 3}},
      // t = c(2,2,2,3,3,5,5,5,5,7,8,8), e = c(1,1,2,0,1,1,1,2,0,2,1,1): two target failures tied.
      {{2, 2, 2, 3, 3, 5, 5, 5, 5, 7, 8, 8},
       {1, 1, 2, 0, 1, 1, 1, 2, 0, 2, 1, 1},
       {{0.16666666666666666, 0.01262626262626263},
        {0.25, 0.017006484599077193},
        {0.44047619047619047, 0.024675770046140411},
        {0.69444444444444442, 0.027154859532872444}},
       {0, 1, 2, 3}},
  };
  const double z = cr::as_normal_quantile(0.975);
  for (const Case& c : cases) {
    for (double scale : {1.0, 1e-3, 1e4}) {
      std::vector<double> t = c.t;
      for (double& x : t) x *= scale;
      const auto est = cr::cumulative_incidence(t, c.e, 1, 0.95).value();
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const auto& p = est.points.at(c.rows[i]);
        const auto [cif, var] = c.cif_var[i];
        EXPECT_NEAR(p.cif, cif, 1e-14);
        EXPECT_NEAR(p.se, std::sqrt(var), 1e-12 * std::sqrt(var)) << "scale " << scale << " row " << i;
        // The interval is the normal one on top, clipped to [0, 1].
        EXPECT_DOUBLE_EQ(p.ci_lower, std::max(p.cif - z * p.se, 0.0));
        EXPECT_DOUBLE_EQ(p.ci_upper, std::min(p.cif + z * p.se, 1.0));
      }
    }
  }
}

TEST(GrayTest, MatchesCuminc) {
  // Statistics from R: cmprsk 2.2.11, cuminc(t, e, g, rho = 0, cencode = 0)$Tests[1, 1] (cause 1).
  // A competing failure stays in the subdistribution risk set, so it is not a censoring: the
  // first two rows differ in one subject only. The last row ties two target failures (and has
  // competing ones) at the first time.
  struct Case {
    std::vector<double> t;
    std::vector<std::uint32_t> e;
    std::vector<std::uint64_t> g;
    double statistic;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, {1, 2, 1, 1}, {0, 1, 0, 1}, 2.49284578696344},
      {{1, 2, 3, 4}, {1, 0, 1, 1}, {0, 1, 0, 1}, 2.18754688672168},
      {{1, 2, 3, 4, 5}, {1, 1, 2, 1, 1}, {0, 1, 0, 1, 0}, 0.753548372392495},
      {{1, 3, 5, 2, 4, 6}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 1, 1, 1}, 0.483015326658208},
      {{2, 2, 3, 4, 5, 6}, {1, 1, 2, 1, 2, 1}, {0, 1, 0, 1, 0, 1}, 0.350877192982456},
  };
  for (const Case& c : cases) {
    // The test depends on the order of the times only: any unit gives the same statistic.
    for (double scale : {1.0, 1e-3, 1e4}) {
      std::vector<double> t = c.t;
      for (double& x : t) x *= scale;
      const auto r = cr::gray_test(t, c.e, c.g, 1).value();
      EXPECT_NEAR(r.statistic, c.statistic, 1e-12 * c.statistic) << "scale " << scale;
      EXPECT_EQ(r.df, 1u);
      EXPECT_NEAR(r.p_value, std::erfc(std::sqrt(c.statistic / 2.0)), 1e-12);
    }
    // Two groups: swapping the labels changes nothing.
    std::vector<std::uint64_t> swapped = c.g;
    for (auto& x : swapped) x = 1 - x;
    EXPECT_NEAR(cr::gray_test(c.t, c.e, swapped, 1).value().statistic, c.statistic, 1e-12 * c.statistic);
  }
}

TEST(GrayTest, TiedTimesMatchCuminc) {
  // Statistic, p-value and df from R: cmprsk 2.2.11, cuminc(t, e, g, rho = 0, cencode = 0)$Tests,
  // the row of the cause. Tied target failures are weighted per group; a weight taken from the
  // whole risk set (right only while the groups' all-cause survival is equal) misses rows
  // 0, 4, 5 and 6.
  struct Case {
    std::vector<double> t;
    std::vector<std::uint32_t> e;
    std::vector<std::uint64_t> g;
    std::uint32_t cause;
    double statistic;
    double p_value;
    std::uint64_t df;
  };
  // t = c(1,2,2,2,3,4,5,6, 2,2,3,3,4,5,5,6), e = c(2,1,1,0,1,2,1,0, 1,2,1,1,0,1,2,1), g = rep(0:1, each = 8)
  const std::vector<double> ta = {1, 2, 2, 2, 3, 4, 5, 6, 2, 2, 3, 3, 4, 5, 5, 6};
  const std::vector<std::uint32_t> ea = {2, 1, 1, 0, 1, 2, 1, 0, 1, 2, 1, 1, 0, 1, 2, 1};
  const std::vector<std::uint64_t> ga = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
  // t = rep(1, 10), e = c(1,1,1,2,2, 1,2,2,2,2), g = rep(0:1, each = 5): everything at one time,
  // where the test is the hypergeometric log-rank test, (3 - 2)² / (4·(1/4)·(6/9)) = 1.5.
  const std::vector<double> tb(10, 1.0);
  const std::vector<std::uint32_t> eb = {1, 1, 1, 2, 2, 1, 2, 2, 2, 2};
  const std::vector<std::uint64_t> gb = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  // t = c(1,1,1,1,2,2,2,2,2,2,2,2,3,3,3,3,3,4,4,4,4), e = c(2,2,1,1,1,1,1,1,1,1,2,2,1,0,0,0,0,1,1,0,0),
  // g = c(0,0,1,1,0,0,1,1,2,2,2,2,0,1,1,1,2,2,2,0,0)
  const std::vector<double> tc = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4};
  const std::vector<std::uint32_t> ec = {2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 0, 0, 0, 0, 1, 1, 0, 0};
  const std::vector<std::uint64_t> gc = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 2, 2, 0, 1, 1, 1, 2, 2, 2, 0, 0};
  // t = c(rep(1, 9), 2, rep(2, 8), 3, 3), e = c(rep(2, 9), 1, rep(1, 8), 0, 0), g = rep(0:1, each = 10):
  // eight tied target failures in group 1 against one subject left of group 0 make the variance
  // negative; cuminc reports the statistic -5.6681887366818895 with p-value 1, here 0 and 1.
  std::vector<double> td(20, 2.0);
  std::vector<std::uint32_t> ed(20, 1);
  std::vector<std::uint64_t> gd(20, 0);
  for (std::size_t i = 0; i < 9; ++i) td[i] = 1.0, ed[i] = 2;
  td[18] = td[19] = 3.0;
  ed[18] = ed[19] = 0;
  for (std::size_t i = 10; i < 20; ++i) gd[i] = 1;
  const std::vector<Case> cases = {
      {ta, ea, ga, 1, 0.02786094079789601, 0.86743616776340526, 1},
      {ta, ea, ga, 2, 0.014689926827072514, 0.90353103341632146, 1},
      {tb, eb, gb, 1, 1.5, 0.22067136191984682, 1},
      {tb, eb, gb, 2, 1.5000000000000004, 0.22067136191984671, 1},
      {tc, ec, gc, 1, 1.8036804761687928, 0.40582216276593308, 2},
      {tc, ec, gc, 2, 2.3928149180738059, 0.30227821044503922, 2},
      {td, ed, gd, 1, 0.0, 1.0, 1},
      {td, ed, gd, 2, 15.545454545454538, 8.0545070796911311e-05, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto r = cr::gray_test(c.t, c.e, c.g, c.cause).value();
    EXPECT_NEAR(r.statistic, c.statistic, 1e-12 * c.statistic) << "row " << i;
    EXPECT_NEAR(r.p_value, c.p_value, 1e-12 * c.p_value) << "row " << i;
    EXPECT_EQ(r.df, c.df) << "row " << i;
  }
}

TEST(GrayTest, EmptyGroupsCompetingCausesAndRefusals) {
  const std::vector<double> t = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint32_t> e = {1, 2, 1, 0, 1, 1, 2, 1};
  const auto g01 = cr::gray_test(t, e, std::vector<std::uint64_t>{0, 1, 0, 1, 1, 0, 1, 1}, 1).value();
  const auto g02 = cr::gray_test(t, e, std::vector<std::uint64_t>{0, 2, 0, 2, 2, 0, 2, 2}, 1).value();
  EXPECT_EQ(g01.df, 1u);
  EXPECT_EQ(g02.df, 2u);
  EXPECT_NEAR(g02.statistic, g01.statistic, 1e-9);
  EXPECT_GT(g01.statistic, 0.0);
  // Identical groups: no difference.
  const auto same = cr::gray_test(std::vector<double>{1, 1, 2, 2}, std::vector<std::uint32_t>{1, 1, 1, 1},
                                  std::vector<std::uint64_t>{0, 1, 0, 1}, 1)
                        .value();
  EXPECT_NEAR(same.statistic, 0.0, 1e-12);
  EXPECT_EQ(same.p_value, 1.0);

  const std::vector<std::uint64_t> zeros(8, 0);
  EXPECT_EQ(message(cr::gray_test(t, e, zeros, 1)), "need at least 2 groups");
  EXPECT_EQ(message(cr::gray_test(t, e, zeros, 0)), "target_cause must be > 0");
  EXPECT_EQ(message(cr::gray_test(t, std::vector<std::uint32_t>{1}, zeros, 1)), "times/events/groups length mismatch");
  std::vector<std::uint64_t> huge(8, 0);
  huge[3] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(message(cr::gray_test(t, e, huge, 1)), "too many groups: 18446744073709551616 (at most 1024)");
  huge[3] = 1024;
  EXPECT_EQ(message(cr::gray_test(t, e, huge, 1)), "too many groups: 1025 (at most 1024)");
  // The covariance costs K·(K - 1)² per failure time: 1024 groups fit, not with 1024 times.
  std::vector<double> many_t(1024);
  std::vector<std::uint64_t> many_g(1024);
  for (std::size_t i = 0; i < 1024; ++i) many_t[i] = static_cast<double>(i), many_g[i] = i;
  EXPECT_EQ(message(cr::gray_test(many_t, std::vector<std::uint32_t>(1024, 1), many_g, 1)),
            "too many groups for the number of failure times: 1024 groups and 1024 times");
  std::vector<double> nan_t = t;
  nan_t[5] = kNaN;
  EXPECT_EQ(message(cr::gray_test(nan_t, e, std::vector<std::uint64_t>{0, 1, 0, 1, 1, 0, 1, 1}, 1)),
            "times must not be NaN");
  // Negative and infinite times are taken as they are.
  std::vector<double> odd_t = t;
  odd_t[0] = -3;
  odd_t[7] = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(cr::gray_test(odd_t, e, std::vector<std::uint64_t>{0, 1, 0, 1, 1, 0, 1, 1}, 1).has_value());
}

}  // namespace
