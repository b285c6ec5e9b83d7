#include "workflows/pharmacometrics/bioequivalence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "workflows/pharmacometrics/be_planning.hpp"

namespace {

namespace be = tl_inference::bioequivalence;

// Pairs as the Python entry builds them: subject i + 1, Reference then Test.
be::BeData pairs(const std::vector<double>& test, const std::vector<double>& ref) {
  be::BeData d;
  for (std::size_t i = 0; i < test.size(); ++i) {
    for (int t = 0; t < 2; ++t) {
      d.subject.push_back(i + 1);
      d.sequence.push_back(0);
      d.period.push_back(static_cast<std::uint64_t>(t + 1));
      d.treatment.push_back(static_cast<std::uint64_t>(t));
      d.log_value.push_back(t == 1 ? test[i] : ref[i]);
    }
  }
  return d;
}

std::string message(const be::BeData& d, be::BeConfig c = {}) {
  const auto r = be::average_be(d, c);
  return r ? std::string("ok") : r.error().display();
}

TEST(AverageBe, WorkedExampleMatchesPairedAndWelchIntervals) {
  const be::BeData d = pairs({0.1, 0.2, 0.0, 0.15}, {0.0, 0.1, 0.05, 0.1});
  // R t.test(x, y, paired = TRUE, conf.level = 0.9) and scipy.stats.t (tests/data/pmx/be_reference.json).
  const be::BeResult r = *be::average_be(d, {});
  EXPECT_NEAR(r.pe_log, 0.05, 1e-15);
  EXPECT_NEAR(r.se_log, 0.03535533905932738, 1e-16);
  EXPECT_EQ(r.df, 3.0);
  EXPECT_NEAR(r.ci_lower / 0.9673412384512357, 1.0, 1e-10);
  EXPECT_NEAR(r.ci_upper / 1.1424829978768243, 1.0, 1e-10);
  EXPECT_NEAR(r.t_lower / 7.7256662948661345, 1.0, 1e-10);
  EXPECT_NEAR(r.t_upper / -4.8972391701199465, 1.0, 1e-10);
  EXPECT_NEAR(r.p_lower / 0.0022544433787058606, 1.0, 1e-10);
  EXPECT_NEAR(r.p_upper / 0.008146203725239288, 1.0, 1e-10);
  EXPECT_EQ(r.conclusion, be::BeConclusion::Bioequivalent);

  // Welch: R t.test(x, y, var.equal = FALSE, conf.level = 0.9).
  const be::BeResult p = *be::average_be(d, {.design = be::BeDesign::Parallel});
  EXPECT_NEAR(p.se_log, 0.04894725051862805, 1e-16);
  EXPECT_NEAR(p.df, 4.716196136701337, 1e-12);
  EXPECT_NEAR(p.ci_lower / 0.951269928902783, 1.0, 1e-10);
  EXPECT_NEAR(p.ci_upper / 1.16178477264637, 1.0, 1e-10);

  // One value per treatment and subject: 3x3 contrasts equal the 2x2 differences.
  const be::BeResult c3 = *be::average_be(d, {.design = be::BeDesign::Crossover3x3});
  EXPECT_EQ(c3.ci_lower, r.ci_lower);
  EXPECT_EQ(c3.ci_upper, r.ci_upper);
}

TEST(AverageBe, ChecksInOrder) {
  be::BeData ok = pairs({0.1, 0.2}, {0.0, 0.3});
  EXPECT_EQ(message({}), "Validation error: BeData must be non-empty");
  be::BeData short_period = ok;
  short_period.period.pop_back();
  EXPECT_EQ(message(short_period), "Validation error: All BeData vectors must have the same length");
  be::BeData nan = ok;
  nan.log_value[1] = NAN;
  nan.treatment[0] = 7;  // the finiteness check comes first
  EXPECT_EQ(message(nan), "Validation error: log_value must contain only finite values");
  be::BeData bad_treatment = ok;
  bad_treatment.treatment[0] = 2;
  EXPECT_EQ(message(bad_treatment), "Validation error: treatment must be 0 (Reference) or 1 (Test)");
  EXPECT_EQ(message(ok, {.alpha = 1.0}), "Validation error: alpha must be in (0, 1)");
  EXPECT_EQ(message(ok, {.alpha = NAN}), "Validation error: alpha must be in (0, 1)");
  EXPECT_EQ(message(ok, {.lower = 1.25, .upper = 0.8}), "Validation error: limits must satisfy 0 < lower < upper");
}

TEST(AverageBe, DesignFailures) {
  be::BeData d = pairs({0.1, 0.2, 0.3}, {0.0, 0.3, 0.1});
  d.treatment[4] = 1;  // subject 3: two Test values, no Reference
  EXPECT_EQ(message(d), "Validation error: subject 3 does not have both Test and Reference observations");
  EXPECT_EQ(message(d, {.design = be::BeDesign::Crossover3x3}),
            "Validation error: subject 3 has Test but no Reference observations");
  be::BeData refs_only = pairs({0.1}, {0.2});
  refs_only.treatment = {0, 0};
  EXPECT_EQ(message(refs_only, {.design = be::BeDesign::Crossover3x3}),
            "Validation error: no valid within-subject contrasts for 3x3 design");
  EXPECT_EQ(message(pairs({0.1}, {0.2}), {.design = be::BeDesign::Parallel}),
            "Validation error: each treatment group must have at least 2 observations in parallel design");
  EXPECT_EQ(message(pairs({0.1}, {0.2})),
            "Computation error: standard error is zero or non-finite; cannot perform TOST");
  EXPECT_EQ(message(pairs({0.1, 0.2}, {0.1, 0.2})),
            "Computation error: standard error is zero or non-finite; cannot perform TOST");
}

TEST(AverageBe, VerdictFromTheInterval) {
  const be::BeConfig c;
  EXPECT_EQ(be::tost_from_pe_se(c, std::log(1.5), 0.01, 20)->conclusion, be::BeConclusion::NotBioequivalent);
  EXPECT_EQ(be::tost_from_pe_se(c, std::log(0.6), 0.01, 20)->conclusion, be::BeConclusion::NotBioequivalent);
  EXPECT_EQ(be::tost_from_pe_se(c, std::log(1.2), 0.1, 20)->conclusion, be::BeConclusion::Inconclusive);
  EXPECT_EQ(be::tost_from_pe_se(c, 0.0, 0.01, 20)->conclusion, be::BeConclusion::Bioequivalent);
  // alpha above 1/2: the quantile is negative and the interval reversed; the rules stand.
  const be::BeResult rev = *be::tost_from_pe_se({.alpha = 0.7}, 0.0, 0.01, 20);
  EXPECT_GT(rev.ci_lower, rev.ci_upper);
  EXPECT_EQ(be::tost_from_pe_se(c, 0.0, 0.0, 3).error().message(),
            "standard error is zero or non-finite; cannot perform TOST");
  EXPECT_EQ(be::tost_from_pe_se(c, 0.0, 0.1, INFINITY).error().message(),
            "degrees of freedom must be positive and finite");
}

// Exact TOST power: scipy integrate.quad on the chi-square quantile scale, confirmed by an
// 8e6-draw Monte Carlo TOST. scipy's t.ppf carries errors near 1e-9 (R's qt agrees with
// ours), so the tolerance is 1e-9.
TEST(BePower, ExactTostPower) {
  struct Case {
    std::uint64_t n;
    double gmr;
    be::BeDesign design;
    double power;
  };
  const Case cases[] = {
      {10, 0.95, be::BeDesign::Crossover2x2, 0.0954115378559},
      {12, 0.95, be::BeDesign::Crossover2x2, 0.1484695485751},
      {24, 0.95, be::BeDesign::Crossover2x2, 0.5576574385987},
      {40, 0.95, be::BeDesign::Crossover2x2, 0.8158452809755},
      {1000, 1.2, be::BeDesign::Crossover2x2, 0.9281944531192},
      {78, 0.95, be::BeDesign::Parallel, 0.8132315715521},
      {30, 0.95, be::BeDesign::Crossover3x3, 0.8519842130467},
      // At the limit the power is the level: P(T > t) = alpha.
      {5000, 0.8, be::BeDesign::Crossover2x2, 0.05},
      {100000, 0.8, be::BeDesign::Crossover2x2, 0.05},
  };
  for (const Case& c : cases) {
    const double p = *be::be_power(c.n, {.gmr = c.gmr, .design = c.design});
    EXPECT_NEAR(p, c.power, 1e-9) << c.n << " " << c.gmr;
  }
  // Three subjects (one degree of freedom) and far beyond the search range still answer.
  EXPECT_GE(*be::be_power(3, {}), 0.0);
  EXPECT_NEAR(*be::be_power(std::uint64_t{1} << 62, {.gmr = 0.8}), 0.05, 1e-6);
}

TEST(BePower, Validation) {
  const auto msg = [](std::uint64_t n, be::BePowerConfig c) { return be::be_power(n, c).error().display(); };
  EXPECT_EQ(msg(2, {}), "Validation error: 2x2 crossover requires n_total >= 3");
  EXPECT_EQ(msg(1, {}), "Validation error: n_total must be at least 2");
  EXPECT_EQ(msg(3, {.design = be::BeDesign::Crossover3x3}), "Validation error: 3x3 crossover requires n_total >= 4");
  EXPECT_EQ(msg(3, {.design = be::BeDesign::Parallel}), "Validation error: parallel design requires n_total >= 4");
  EXPECT_EQ(msg(0, {.alpha = 1.0}), "Validation error: alpha must be in (0, 1)");
  EXPECT_EQ(msg(10, {.target_power = 1.0}), "Validation error: target_power must be in (0, 1)");
  EXPECT_EQ(msg(10, {.cv = 0.0}), "Validation error: cv must be positive");
  EXPECT_EQ(msg(10, {.gmr = NAN}), "Validation error: gmr must be positive");
}

TEST(BeSampleSize, SearchAndRounding) {
  struct Case {
    be::BePowerConfig config;
    std::uint64_t per_sequence, total;
    double power;
  };
  // Exact power as above; 40 also matches the published 2x2 tables (CV 30 %, GMR 0.95, 80 %).
  const Case cases[] = {
      {{}, 20, 40, 0.8158452809755},
      {{.design = be::BeDesign::Parallel}, 39, 78, 0.8132315715521},
      {{.design = be::BeDesign::Crossover3x3}, 10, 30, 0.8519842130467},
      {{.target_power = 0.9}, 27, 54, 0.9117921398732},
  };
  for (const Case& c : cases) {
    const be::BeSampleSizeResult r = *be::be_sample_size(c.config);
    EXPECT_EQ(r.n_per_sequence, c.per_sequence);
    EXPECT_EQ(r.n_total, c.total);
    EXPECT_NEAR(r.achieved_power, c.power, 1e-9);
  }
  std::uint64_t previous = 0;
  for (double target : {0.5, 0.6, 0.7, 0.8, 0.9, 0.95}) {
    const std::uint64_t n = be::be_sample_size({.target_power = target})->n_total;
    EXPECT_GE(n, previous);
    previous = n;
  }
  EXPECT_EQ(be::be_sample_size({.gmr = 1.3}).error().display(),
            "Computation error: sample size exceeds 100000 without reaching target power 0.8; the design may be "
            "infeasible with CV=0.30 and GMR=1.3000");
  EXPECT_EQ(be::be_sample_size({.cv = -1}).error().display(), "Validation error: cv must be positive");
}

// The search written out over be_power: the first size of the grid 2s, 2s + 2, ..., 50, 54, ...,
// 202, 212, ... whose power reaches the target, or 0.
std::uint64_t first_size_reaching(const be::BePowerConfig& c) {
  const std::uint64_t s = c.design == be::BeDesign::Crossover3x3 ? 3 : 2;
  for (std::uint64_t n = 2 * s; n <= 100000; n += n < 50 ? 2 : n < 200 ? 4 : 10)
    if (*be::be_power(n, c) >= c.target_power) return n;
  return 0;
}

// The search may pass sizes without computing their power to full accuracy, but its answer
// must be the one of the written-out search, bit for bit: the same stopping size, also where
// the target sits one rounding step above or exactly at the power of a size, and the power
// at the rounded total.
TEST(BeSampleSize, EqualsTheSearchOverEveryPower) {
  using D = be::BeDesign;
  std::vector<be::BePowerConfig> configs = {
      {.cv = 0.1, .gmr = 0.9},
      {.cv = 0.4, .gmr = 1.05, .design = D::Parallel},
      {.cv = 0.25, .gmr = 1.0, .design = D::Crossover3x3},
      {.target_power = 0.05, .cv = 0.3, .gmr = 1.2},
      {.target_power = 0.99, .cv = 0.15},
      // A tiny level with a tiny CV: the bracket falls steeply over the range of small sizes.
      {.alpha = 1e-6, .cv = 0.02, .gmr = 1.2, .design = D::Crossover3x3},
      {.alpha = 0.3, .cv = 0.8, .gmr = 0.85, .design = D::Parallel},
  };
  // Targets at the powers of sizes 24 and 30 of the default search, and one step above them.
  for (std::uint64_t n : {24, 30}) {
    const double p = *be::be_power(n, {});
    configs.push_back({.target_power = p});
    configs.push_back({.target_power = std::nextafter(p, 1.0)});
  }
  for (const be::BePowerConfig& c : configs) {
    const std::uint64_t n = first_size_reaching(c);
    ASSERT_GT(n, 0u) << c.target_power;
    const std::uint64_t s = c.design == D::Crossover3x3 ? 3 : 2;
    const be::BeSampleSizeResult r = *be::be_sample_size(c);
    EXPECT_EQ(r.n_total, s * ((n + s - 1) / s)) << c.cv << " " << c.gmr << " " << c.target_power;
    EXPECT_EQ(r.n_per_sequence * s, r.n_total);
    EXPECT_EQ(r.achieved_power, *be::be_power(r.n_total, c)) << c.cv << " " << c.gmr << " " << c.target_power;
  }
  EXPECT_EQ(be::be_sample_size(configs[configs.size() - 4])->n_total, 24u);
  EXPECT_EQ(be::be_sample_size(configs[configs.size() - 3])->n_total, 26u);
  EXPECT_EQ(be::be_sample_size(configs[configs.size() - 2])->n_total, 30u);
  EXPECT_EQ(be::be_sample_size(configs[configs.size() - 1])->n_total, 32u);
}

}  // namespace
