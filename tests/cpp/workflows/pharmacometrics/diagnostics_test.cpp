// The PK diagnostics and the trial simulation: the quantile rule, the VPC binning and its
// edge cases, NPDE's discrepancy bounds, and the checks of every entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "inference/pk/dosing.hpp"
#include "support/rng.hpp"
#include "workflows/pharmacometrics/gof.hpp"
#include "workflows/pharmacometrics/npde.hpp"
#include "workflows/pharmacometrics/trial_simulation.hpp"
#include "workflows/pharmacometrics/virtual_population.hpp"
#include "workflows/pharmacometrics/vpc.hpp"

namespace {

namespace vpc = tl_inference::vpc;
namespace npde = tl_inference::npde;
namespace ts = tl_inference::trial_simulation;
namespace foce = tl_inference::foce;
namespace pk = tl_inference::pk;

foce::OmegaMatrix diag3(double var) {
  const foce::Matrix m{{var, 0, 0}, {0, var, 0}, {0, 0, var}};
  return *foce::OmegaMatrix::from_covariance(m);
}

// Turns any result whose error has display() into one comparable string. Success becomes "ok", so
// a check that wrongly lets bad input through shows up as a plain text mismatch instead of reading
// an error that does not exist.
template <class R>
std::string message(const R& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST(Percentile, LinearBetweenOrderStatistics) {
  struct Case {
    std::vector<double> x;
    double p, want;
  };
  // The rank is p * (n - 1) on the sorted values, counted from 0. For four values and p = 0.9 it
  // is 2.7, so the answer lies 0.7 of the way from 3 to 4, which is 3.7. The inputs need not be
  // sorted, a p outside [0, 1] gives the smallest or largest value, and an empty input gives 0.
  const std::vector<Case> cases{{{3, 1, 2}, 0.5, 2.0}, {{1, 2, 3, 4}, 0.5, 2.5}, {{1, 2, 3, 4}, 0.9, 3.7},
                                {{}, 0.3, 0.0},        {{5}, 0.0, 5.0},          {{5}, 0.99, 5.0},
                                {{4, 1, 9}, 1.5, 9.0}, {{4, 1, 9}, -0.5, 1.0},   {{4, 1, 9}, 0.0, 1.0},
                                {{4, 1, 9}, 1.0, 9.0}};
  for (const Case& c : cases) EXPECT_NEAR(vpc::percentile(c.x, c.p), c.want, 1e-12) << c.p;
}

// Eleven times, 0 to 10, fall into ten bins of width 1. With y = 1 + t, each bin's expected
// content can be worked out by hand.
TEST(Vpc, BinsOfEqualWidth) {
  std::vector<double> t, y;
  std::vector<std::uint64_t> idx;
  for (int i = 0; i <= 10; ++i) {
    t.push_back(i);
    y.push_back(1.0 + i);
    idx.push_back(0);
  }
  const std::vector<double> theta{2.0, 20.0, 1.0}, doses{100.0};
  // Only n_sim is set here. The ten bins and three quantiles expected below come from the defaults
  // of VpcConfig, so changing those defaults breaks this test.
  vpc::VpcConfig cfg;
  cfg.n_sim = 20;
  const auto r = vpc::vpc_pk(vpc::PkModelKind::OneCptOral, t, y, idx, 1, doses, 1.0, theta, diag3(0.04),
                             pk::ErrorModel::proportional(0.1), cfg);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bins.size(), 10u);
  for (std::size_t b = 0; b < 10; ++b) {
    // A bin reports its midpoint, not the mean of its observation times: the last bin gives 9.5,
    // and bin 0 gives 0.5 although its only observation is at time 0.
    EXPECT_DOUBLE_EQ(r->bins[b].time, 0.5 + static_cast<double>(b));
    // Bins include their left edge and exclude the right one, except the last, which also takes
    // the maximum. Without that exception time 10 would belong to no bin.
    EXPECT_EQ(r->bins[b].n_obs, b == 9 ? 2u : 1u);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_LE(r->bins[b].sim_pi_lower[j], r->bins[b].sim_pi_median[j]);
      EXPECT_LE(r->bins[b].sim_pi_median[j], r->bins[b].sim_pi_upper[j]);
      EXPECT_GE(r->bins[b].sim_pi_lower[j], 0.0);
    }
  }
  // Index 1 is the median: the two values are 10 and 11, halfway between them is 10.5.
  EXPECT_NEAR(r->bins[9].obs_quantiles[1], 10.5, 1e-12);  // times 9 and 10
}

TEST(Vpc, DegenerateDesigns) {
  const std::vector<double> theta{2.0, 20.0, 1.0}, doses{100.0, 100.0};
  const pk::ErrorModel em = pk::ErrorModel::additive(0.5);
  vpc::VpcConfig cfg;
  cfg.n_sim = 5;
  // One time: every observation in bin 0 at that time, the other bins empty, their quantiles
  // missing (NaN), observed and simulated.
  const std::vector<double> t{2.0, 2.0, 2.0}, y{1.0, 2.0, 3.0};
  const std::vector<std::uint64_t> idx{0, 1, 1};
  auto r = vpc::vpc_pk(vpc::PkModelKind::OneCptOral, t, y, idx, 2, doses, 1.0, theta, diag3(0.04), em, cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bins[0].n_obs, 3u);
  // With a time range of zero the bin width is zero too, so all midpoints collapse onto the single
  // time.
  for (const auto& b : r->bins) EXPECT_EQ(b.time, 2.0);
  for (std::size_t k = 1; k < r->bins.size(); ++k) {
    const auto& b = r->bins[k];
    EXPECT_EQ(b.n_obs, 0u);
    // An empty bin still carries one entry per quantile, so callers can index it like a filled one
    // and must test for NaN rather than for size.
    for (const auto* v : {&b.obs_quantiles, &b.sim_pi_lower, &b.sim_pi_median, &b.sim_pi_upper}) {
      ASSERT_EQ(v->size(), 3u);
      for (double x : *v) EXPECT_TRUE(std::isnan(x));
    }
  }
  for (double x : r->bins[0].sim_pi_upper) EXPECT_GT(x, 0.0);
  // No observations: NaN midpoints and missing quantiles; no replicates: zero intervals.
  r = vpc::vpc_pk(vpc::PkModelKind::OneCptOral, {}, {}, {}, 2, doses, 1.0, theta, diag3(0.04), em, cfg);
  ASSERT_TRUE(r);
  for (const auto& b : r->bins) {
    EXPECT_TRUE(std::isnan(b.time));
    EXPECT_TRUE(std::isnan(b.obs_quantiles[1]) && std::isnan(b.sim_pi_median[1]));
  }
  cfg.n_sim = 0;
  r = vpc::vpc_pk(vpc::PkModelKind::OneCptOral, t, y, idx, 2, doses, 1.0, theta, diag3(0.04), em, cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n_sim, 0u);
  // Bin 0 has observations, so its lack of replicates shows as one 0.0 per quantile, unlike the
  // NaN of a bin without observations. A zero interval therefore has to be read together with
  // n_sim.
  EXPECT_EQ(r->bins[0].sim_pi_median, std::vector<double>(3, 0.0));
}

TEST(Vpc, Checks) {
  const std::vector<double> theta{2.0, 20.0, 1.0}, doses{100.0, 100.0};
  const std::vector<double> t{1.0, 2.0}, y{1.0, 2.0};
  const std::vector<std::uint64_t> idx{0, 1};
  const pk::ErrorModel em = pk::ErrorModel::additive(0.5);
  const vpc::VpcConfig cfg;
  // Holds y, the two subjects and the error model fixed and lets each case spoil one of the other
  // arguments, so the expected message can come from one check alone.
  const auto run = [&](std::span<const double> th, const foce::OmegaMatrix& om, std::span<const double> tt,
                       std::span<const std::uint64_t> ii, std::span<const double> dd, const vpc::VpcConfig& c) {
    return message(vpc::vpc_pk(vpc::PkModelKind::OneCptOral, tt, y, ii, 2, dd, 1.0, th, om, em, c));
  };
  const std::vector<double> two{2.0, 20.0};
  EXPECT_EQ(run(two, diag3(0.04), t, idx, doses, cfg),
            "Validation error: theta must have 3 elements for model OneCptOral");
  const foce::Matrix one{{0.09}};
  EXPECT_EQ(run(theta, *foce::OmegaMatrix::from_covariance(one), t, idx, doses, cfg),
            "Validation error: omega must be 3×3");
  const std::vector<double> t1{1.0};
  EXPECT_EQ(run(theta, diag3(0.04), t1, idx, doses, cfg), "Validation error: times/y/subject_idx mismatch");
  const std::vector<double> d1{100.0, 1.0, 2.0};
  EXPECT_EQ(run(theta, diag3(0.04), t, idx, d1, cfg), "Validation error: doses length 3 != n_subjects 2");
  vpc::VpcConfig c = cfg;
  c.quantiles.clear();
  EXPECT_EQ(run(theta, diag3(0.04), t, idx, doses, c), "Validation error: quantiles must not be empty");
  // Indices count from 0, so with two subjects the value 2 is the first one out of range. The
  // message names the position in the array as well as the value.
  const std::vector<std::uint64_t> bad{0, 2};
  EXPECT_EQ(run(theta, diag3(0.04), t, bad, doses, cfg),
            "Validation error: subject_idx[1] = 2 is out of range for n_subjects 2");
  c = cfg;
  c.n_bins = 0;
  EXPECT_EQ(run(theta, diag3(0.04), t, idx, doses, c), "Validation error: n_bins must be >= 1");
  c = cfg;
  // A replicate count this large must come back as an error before any storage is sized from it.
  // Only the word "exceeds" is matched, which leaves the wording of the limit free to change.
  c.n_sim = std::numeric_limits<std::size_t>::max();
  EXPECT_NE(run(theta, diag3(0.04), t, idx, doses, c).find("exceeds"), std::string::npos);
}

TEST(Npde, DiscrepancyBoundsAndChecks) {
  const std::vector<double> theta{2.0, 20.0, 1.0}, doses{100.0};
  const pk::ErrorModel em = pk::ErrorModel::additive(0.1);
  npde::NpdeConfig cfg;
  cfg.n_sim = 1000;
  // Far above and far below every simulated value, and exactly at the lowest floor.
  const std::vector<double> t{2.0, 2.0, 2.0}, y{1e6, -1e6, -1e300};
  const std::vector<std::uint64_t> idx{0, 0, 0};
  const auto r = npde::npde_pk(vpc::PkModelKind::OneCptOral, t, y, idx, 1, doses, 1.0, theta, diag3(0.01), em, cfg);
  ASSERT_TRUE(r);
  // With 1000 replicates the percentile stays between 0.5 / 1001 and 1000.5 / 1001. Keeping it off
  // 0 and 1 matters because the normal quantile would be infinite there.
  EXPECT_EQ(r->records[0].percentile, 1000.5 / 1001.0);
  EXPECT_EQ(r->records[1].percentile, 0.5 / 1001.0);
  EXPECT_EQ(r->records[2].percentile, 0.5 / 1001.0);
  // This is the standard normal quantile of 0.5 / 1001, about 0.0004995, and so the lowest score
  // that 1000 replicates can give.
  EXPECT_NEAR(r->records[1].npde, -3.2905, 1e-3);
  // A non-finite observation is refused, not ranked.
  const std::vector<double> y_nan{1e6, -1e6, NAN};
  EXPECT_EQ(
      message(npde::npde_pk(vpc::PkModelKind::OneCptOral, t, y_nan, idx, 1, doses, 1.0, theta, diag3(0.01), em, cfg)),
      "Validation error: y must contain only finite values");
  // One observation: variance 0; none: both 0.
  auto one = npde::npde_pk(vpc::PkModelKind::OneCptOral, std::span(t).first(1), std::span(y).first(1),
                           std::span(idx).first(1), 1, doses, 1.0, theta, diag3(0.01), em, cfg);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->variance, 0.0);
  auto none = npde::npde_pk(vpc::PkModelKind::OneCptOral, {}, {}, {}, 1, doses, 1.0, theta, diag3(0.01), em, cfg);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  EXPECT_EQ(none->mean, 0.0);
  // Nine is one below the minimum. The next case sets 10, which is accepted, so the index error is
  // what remains to be reported.
  cfg.n_sim = 9;
  EXPECT_EQ(message(npde::npde_pk(vpc::PkModelKind::OneCptOral, t, y, idx, 1, doses, 1.0, theta, diag3(0.01), em, cfg)),
            "Validation error: n_sim must be >= 10");
  cfg.n_sim = 10;
  const std::vector<std::uint64_t> bad{0, 1, 0};
  EXPECT_EQ(message(npde::npde_pk(vpc::PkModelKind::OneCptOral, t, y, bad, 1, doses, 1.0, theta, diag3(0.01), em, cfg)),
            "Validation error: subject_idx[1] = 1 is out of range for n_subjects 1");
}

TEST(Gof, Checks) {
  const std::vector<double> theta{2.0, 20.0, 1.0}, doses{100.0, 100.0};
  const std::vector<double> t{1.0, 2.0}, y{1.0, 2.0};
  const std::vector<std::vector<double>> etas{{0, 0, 0}, {0, 0, 0}};
  const pk::ErrorModel em = pk::ErrorModel::proportional(0.1);
  const std::vector<std::uint64_t> bad{0, 2};
  EXPECT_EQ(message(vpc::gof_pk(vpc::PkModelKind::OneCptOral, t, y, bad, doses, 1.0, theta, etas, em)),
            "Validation error: subject_idx[1] = 2 is out of range for n_subjects 2");
  // Each subject's row needs as many effects as theta has values. The first row is complete, so
  // the message must point at row 1.
  const std::vector<std::vector<double>> short_eta{{0, 0, 0}, {0, 0}};
  const std::vector<std::uint64_t> idx{0, 1};
  EXPECT_EQ(message(vpc::gof_pk(vpc::PkModelKind::OneCptOral, t, y, idx, doses, 1.0, theta, short_eta, em)),
            "Validation error: eta[1] has 2 values, expected 3");
  // A zero prediction under the proportional model: SD floored at 1e-30.
  const std::vector<double> t0{0.0}, y0{1.0};
  // Two subjects have doses and effects but only subject 0 is observed, which is allowed.
  const std::vector<std::uint64_t> i0{0};
  const auto r = vpc::gof_pk(vpc::PkModelKind::OneCptOral, t0, y0, i0, doses, 1.0, theta, etas, em);
  ASSERT_TRUE(r);
  // The residual is (1 - 0) / 1e-30 = 1e30: large but finite, where an unfloored SD of 0 would
  // divide by zero.
  EXPECT_DOUBLE_EQ((*r)[0].iwres, 1e30);
}

// A valid configuration that the tests below alter one field at a time. Here omega holds standard
// deviations on the log scale and sigma is a standard deviation too. The error kind is left at its
// default, which the stream test below relies on being proportional.
ts::TrialConfig trial(std::size_t n) {
  ts::TrialConfig c;
  c.n_subjects = n;
  c.dosing = {{0.0, 100.0, tl_inference::dosing::DoseRoute::oral(1.0)}};
  c.obs_times = {0.5, 1, 2, 4, 8};
  c.theta = {2.0, 20.0, 1.0};
  c.omega = {0.3, 0.2, 0.4};
  c.sigma = 0.1;
  return c;
}

TEST(Trial, ChecksAndPopulation) {
  ts::TrialConfig c = trial(3);
  c.omega = {0.3, 0.2};
  EXPECT_EQ(message(ts::simulate_trial(c)), "Validation error: omega length (2) must match theta length (3)");
  c = trial(0);
  EXPECT_EQ(message(ts::simulate_trial(c)), "Validation error: n_subjects must be > 0");
  c = trial(3);
  c.obs_times.clear();
  EXPECT_EQ(message(ts::simulate_trial(c)), "Validation error: obs_times must be non-empty");
  c = trial(3);
  c.dosing.clear();
  EXPECT_EQ(message(ts::simulate_trial(c)), "Validation error: dosing must contain at least one dose event");
  c = trial(3);
  // The correlation is the lower triangle packed row by row, diagonal included: three effects need
  // 3 * 4 / 2 = 6 values. Three values would describe two effects; seven, tried next, shows that
  // surplus values are refused and not ignored.
  c.omega_correlation = std::vector<double>{1.0, 0.0, 1.0};
  EXPECT_EQ(message(ts::simulate_trial(c)), "Validation error: omega_correlation must have 6 values, got 3");
  c.omega_correlation = std::vector<double>(7, 0.0);
  EXPECT_EQ(message(ts::simulate_trial(c)), "Validation error: omega_correlation must have 6 values, got 7");
  c = trial(std::size_t{1} << 40);
  EXPECT_NE(message(ts::simulate_trial(c)).find("exceeds"), std::string::npos);
  // An identity correlation draws the same population as independent effects.
  c = trial(50);
  const auto plain = ts::generate_virtual_population(c, 50, 9);
  c.omega_correlation = std::vector<double>{1.0, 0.0, 1.0, 0.0, 0.0, 1.0};
  const auto corr = ts::generate_virtual_population(c, 50, 9);
  ASSERT_TRUE(plain && corr);
  // Equality is exact, so the correlated path must use the normal draws in the same order and add
  // no rounding when the correlation is the identity.
  EXPECT_EQ(*plain, *corr);
  // A full correlation moves the first two effects together (same z scaled by omega).
  c.omega_correlation = std::vector<double>{1.0, 1.0, 1.0, 0.0, 0.0, 1.0};
  const auto tied = ts::generate_virtual_population(c, 50, 9);
  ASSERT_TRUE(tied);
  // Dividing log(p / theta) by omega recovers the normal score behind a parameter. This
  // correlation matrix is singular, so the factorization has to accept a zero pivot as well as
  // positive definite input.
  for (const auto& p : *tied) EXPECT_NEAR(std::log(p[0] / 2.0) / 0.3, std::log(p[1] / 20.0) / 0.2, 1e-12);
  // Zero omega: every subject has theta.
  c = trial(4);
  c.omega = {0.0, 0.0, 0.0};
  const auto r = ts::simulate_trial(c);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::vector<double>(r->individual_params[i].begin(), r->individual_params[i].end()), c.theta);
}

// The population of a trial is the one generate_virtual_population draws, and the residuals
// come from the second stream in subject order, then time order.
TEST(Trial, StreamsInOrder) {
  for (const bool correlated : {false, true}) {
    ts::TrialConfig c = trial(700);
    if (correlated) c.omega_correlation = std::vector<double>{1.0, 0.4, 1.0, -0.2, 0.3, 1.0};
    c.seed = 11;
    const auto r = ts::simulate_trial(c);
    const auto pop = ts::generate_virtual_population(c, 700, 11);
    ASSERT_TRUE(r && pop);
    for (std::size_t i = 0; i < 700; ++i) {
      const std::span<const double> q = r->individual_params[i];
      ASSERT_EQ(std::vector<double>(q.begin(), q.end()), (*pop)[i]) << i;
    }
  }
  ts::TrialConfig c = trial(300);
  // Without variation between subjects, one predicted curve serves all 300 of them, and any
  // difference must come from the residuals.
  c.omega = {0.0, 0.0, 0.0};
  c.seed = std::numeric_limits<std::uint64_t>::max();  // the residual seed wraps
  const auto r = ts::simulate_trial(c);
  ASSERT_TRUE(r);
  const auto regimen = tl_inference::dosing::DosingRegimen::from_events(c.dosing);
  ASSERT_TRUE(regimen);
  const std::vector<double> pred = regimen->predict_1cpt(c.obs_times, 2.0, 20.0, 1.0);
  // Adding 0x5A5A5A5A to the seed 2^64 - 1 wraps around to this value, so the generator here
  // replays the residual stream of the trial.
  tl_support::ChaCha12Rng rng(0x5A5A5A59ULL);
  for (std::size_t i = 0; i < 300; ++i) {
    for (std::size_t k = 0; k < c.obs_times.size(); ++k) {
      // One normal draw is used per observation, even when the result is then cut to 0. Skipping
      // or adding a draw, or swapping the two loops, would shift all later values, and the exact
      // comparison would fail.
      const double obs = pred[k] * (1.0 + 0.1 * rng.standard_normal());
      ASSERT_EQ(r->concentrations[i][k], obs > 0.0 ? obs : 0.0) << i << " " << k;
    }
  }
}

TEST(Trial, MetricsAndResidualStream) {
  ts::TrialConfig c = trial(1);
  c.obs_times = {3.0};
  auto r = ts::simulate_trial(c);
  ASSERT_TRUE(r);
  // An area needs two times, so a single observation gives 0, while peak and trough are both that
  // one concentration.
  EXPECT_EQ(r->auc[0], 0.0);
  EXPECT_EQ(r->cmax[0], r->concentrations[0][0]);
  EXPECT_EQ(r->ctrough[0], r->concentrations[0][0]);
  EXPECT_EQ(r->tmax[0], 3.0);
  // Observed at the dose time under proportional error: exactly 0; never negative.
  c = trial(200);
  c.obs_times = {0.0, 1.0, 2.0};
  c.error_model.kind = ts::TrialErrorKind::Additive;
  // At time 0 the prediction is 0, so about half of these additive errors push the value below
  // zero and exercise the floor.
  c.sigma = 5.0;
  r = ts::simulate_trial(c);
  ASSERT_TRUE(r);
  for (const double v : r->concentrations.values) EXPECT_GE(v, 0.0);
  c.error_model.kind = ts::TrialErrorKind::Proportional;
  r = ts::simulate_trial(c);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(r->concentrations[i][0], 0.0);
  // Combined error with weight 0 is additive with sigma.
  ts::TrialConfig a = trial(20), b = trial(20);
  a.error_model.kind = ts::TrialErrorKind::Additive;
  b.error_model = {ts::TrialErrorKind::Combined, 0.0};
  const auto ra = ts::simulate_trial(a), rb = ts::simulate_trial(b);
  ASSERT_TRUE(ra && rb);
  // Exact equality also requires both error kinds to take the same number of draws from the
  // residual stream.
  EXPECT_EQ(ra->concentrations, rb->concentrations);
  // The two streams: the population depends on the seed only.
  ts::TrialConfig s1 = trial(10), s2 = trial(10);
  // A different sigma rescales the residuals, and one time instead of five changes how many are
  // drawn. If parameters and residuals were drawn in turn from one stream, the parameters would
  // differ from the second subject on.
  s2.sigma = 0.3;
  s2.obs_times = {1.0};
  EXPECT_EQ(ts::simulate_trial(s1)->individual_params, ts::simulate_trial(s2)->individual_params);
}

}  // namespace
