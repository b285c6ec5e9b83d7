/*
 * Checks profile-likelihood intervals and scans on small HistFactory models against closed forms,
 * direct model evaluations and a second route to the same statistic. The interval tests compile a
 * workspace, run the free fit, then pass its parameters and NLL to the interval search. The scan
 * tests hand the estimator and model to scan_impl, which needs no fit result from the caller. The
 * restart settings come from process-wide environment variables, so the test that changes them
 * does so through a scoped guard that puts the old values back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "inference/estimators/profile_likelihood.hpp"
#include "inference/frequentist/hf_models.hpp"
#include "inference/frequentist/hypotest.hpp"
#include "inference/frequentist/profile_scan.hpp"
#include "support/log.hpp"

namespace {

namespace pl = tl_inference::profile_likelihood;
using tl_inference::mle::MaximumLikelihoodEstimator;

// Sets an environment variable for the scope of a test (nullptr: unset).
class EnvGuard {
 public:
  EnvGuard(const char* key, const char* value) : key_(key) {
    // The old value is copied into a string because the pointer from getenv may be invalidated by
    // the setenv or unsetenv that follows.
    if (const char* old = std::getenv(key)) old_ = old;
    if (value) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }
  ~EnvGuard() {
    // An empty optional means the variable did not exist, so it is unset again rather than left as
    // an empty string. Nested guards on one key unwind correctly because locals are destroyed in
    // reverse order.
    if (old_) {
      ::setenv(key_, old_->c_str(), 1);
    } else {
      ::unsetenv(key_);
    }
  }

 private:
  // Held as a pointer, not a copy: the key string must outlive the guard.
  const char* key_;
  std::optional<std::string> old_;
};

TEST(ProfileCi, SingleBinAnalyticInterval) {
  const auto model = hf_models::compile(hf_models::kSingleBin);
  const MaximumLikelihoodEstimator mle;
  auto fit = mle.fit(model);
  ASSERT_TRUE(fit) << fit.error().display();
  // Roots of 2 (NLL(mu) - NLL(mu_hat)) = 3.841 for Pois(70 | 10 mu + 50).
  auto ci = pl::profile_ci(model, mle, fit->parameters, 0, fit->nll, 0.0, 10.0, 3.841, 1e-4);
  ASSERT_TRUE(ci) << ci.error().display();
  EXPECT_EQ(ci->param_idx, 0u);
  EXPECT_NEAR(ci->mle, 2.0, 1e-5);
  // At mu = 0.4857 the mean is 54.857, and 2 (54.857 - 70 + 70 ln(70 / 54.857)) = 3.841. The upper
  // root lies further from mu_hat = 2 (1.77 against 1.51) because the Poisson NLL rises more
  // slowly above its minimum.
  EXPECT_NEAR(ci->ci_lower, 0.4857293391, 1e-4);
  EXPECT_NEAR(ci->ci_upper, 3.7701813448, 1e-4);
  EXPECT_GT(ci->n_evals, 0u);
  // An end inside the threshold is returned as it is.
  auto narrow = pl::profile_ci(model, mle, fit->parameters, 0, fit->nll, 1.5, 2.5, 3.841, 1e-4);
  ASSERT_TRUE(narrow);
  // The statistic is about 0.38 at mu = 1.5 and 0.34 at 2.5, both below 3.841, so there is no root
  // to search for and the ends must come back exactly.
  EXPECT_EQ(narrow->ci_lower, 1.5);
  EXPECT_EQ(narrow->ci_upper, 2.5);
}

TEST(ProfileCi, NuisanceProfiledAndIndexChecks) {
  const auto model = hf_models::compile(hf_models::kOneNormsys);
  const MaximumLikelihoodEstimator mle;
  auto fit = mle.fit(model);
  ASSERT_TRUE(fit);
  auto ci = pl::profile_ci(model, mle, fit->parameters, 0, fit->nll, 0.0, 10.0, 1.0, 1e-5);
  ASSERT_TRUE(ci) << ci.error().display();
  // With chi2_level = 1 the profile interval is close to mu_hat -/+ its Hessian uncertainty.
  EXPECT_NEAR(0.5 * (ci->ci_upper - ci->ci_lower) / fit->uncertainties[0], 1.0, 0.1);
  // Index 2 equals the dimension, the first value that is out of range for the parameters mu and
  // bkg_norm.
  auto bad = pl::profile_ci(model, mle, fit->parameters, 2, fit->nll, 0.0, 10.0, 3.841, 1e-4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: param_idx 2 out of range (dim=2)");
  const std::vector<double> short_theta = {1.0};
  bad = pl::profile_ci(model, mle, short_theta, 0, fit->nll, 0.0, 10.0, 3.841, 1e-4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: theta_hat length 1 != model.dim() 2");
}

TEST(FixedParamWrapper, ReducedVectorAndGradient) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const pl::FixedParamWrapper<hf_models::HistFactoryModel> w(model, 1, 1.05);
  EXPECT_EQ(w.dim(), 2u);
  EXPECT_EQ(w.parameter_names(), (std::vector<std::string>{"mu", "uncorr_bkguncrt[1]"}));
  EXPECT_EQ(w.parameter_bounds().size(), 2u);
  // The wrapper holds index 1 at 1.05, so the reduced point {0.7, 0.95} stands for {0.7, 1.05,
  // 0.95}. The held value is inserted in the middle, which would expose an implementation that
  // appends it.
  const std::vector<double> x = {0.7, 0.95}, full = {0.7, 1.05, 0.95};
  EXPECT_EQ(*w.nll(x), *model.nll(full));
  std::vector<double> g(2), gf(3);
  ASSERT_TRUE(w.grad_nll(x, g));
  ASSERT_TRUE(model.grad_nll(full, gf));
  // The reduced gradient drops the held component gf[1] and keeps the order of the others.
  EXPECT_EQ(g, (std::vector<double>{gf[0], gf[2]}));
  auto p = w.prepared();
  std::vector<double> g2(2);
  auto v = w.nll_grad_prepared(p, x, g2);
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, *model.nll(full), 1e-12);
  EXPECT_NEAR(g2[0], g[0], 1e-9);
  // A full-length vector must be refused, not silently read as a reduced one.
  EXPECT_FALSE(w.nll(full));
}

TEST(ProfileScan, EnvironmentParsing) {
  struct R {
    const char* text;
    // Rejected text gives nullopt, which has to stay distinct from the valid count 0. The last
    // table entry is 2^64, one more than the type can hold.
    std::optional<std::uint64_t> v;
  } restarts[] = {
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"4x", std::nullopt},
      {"0", 0},           {"+7", 7},           {" 3", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : restarts) EXPECT_EQ(pl::parse_restarts(c.text), c.v) << c.text;
  EXPECT_EQ(pl::parse_jitter_scale("0.1"), 0.1);
  EXPECT_EQ(pl::parse_jitter_scale("-0.1"), -0.1);
  EXPECT_EQ(pl::parse_jitter_scale("1e-2"), 0.01);
  EXPECT_EQ(pl::parse_jitter_scale(".5"), 0.5);
  EXPECT_EQ(pl::parse_jitter_scale("+2."), 2.0);
  // Non-finite scales are accepted by the parser, so the code that uses the scale has to cope with
  // them.
  EXPECT_EQ(pl::parse_jitter_scale("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(pl::parse_jitter_scale("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*pl::parse_jitter_scale("NaN")));
  // strtod alone would accept the hexadecimal text and the leading space, and would stop quietly
  // at trailing characters; the parser must refuse them.
  for (const char* bad : {"", ".", "0x10", " 1", "1 ", "1e", "e5", "abc", "--1"}) {
    EXPECT_FALSE(pl::parse_jitter_scale(bad)) << bad;
  }
}

TEST(ProfileScan, JitterIsDeterministicAndClamped) {
  const std::vector<double> theta = {1.2, 1.0, 0.9, 3.0};
  const std::vector<std::pair<double, double>> bounds = {{2.0, 2.0}, {0.0, 10.0}, {0.5, 0.5}, {0.0, INFINITY}};
  const auto a = pl::jittered_start(theta, 0, 2.0, bounds, 1, 0.05);
  EXPECT_EQ(a, pl::jittered_start(theta, 0, 2.0, bounds, 1, 0.05));
  EXPECT_NE(a, pl::jittered_start(theta, 0, 2.0, bounds, 2, 0.05));
  EXPECT_NE(a, pl::jittered_start(theta, 0, 2.5, bounds, 1, 0.05));
  // The POI takes the tested value 2.0, not the 1.2 it has in theta.
  EXPECT_EQ(a[0], 2.0);
  // The shift is bounded by scale times bound width: 0.05 * 10 = 0.5.
  EXPECT_LE(std::abs(a[1] - 1.0), 0.05 * 10.0);
  EXPECT_EQ(a[2], 0.5);                         // fixed: jittered, then clamped back
  EXPECT_LE(std::abs(a[3] - 3.0), 0.05 * 3.0);  // half-open: width max(|x|, 1)
  // The range check above would also pass if no jitter were applied at all.
  EXPECT_NE(a[3], 3.0);
}

TEST(ProfileScan, PointsMatchAsymptoticStatistic) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  const std::vector<double> mus = {0.0, 0.5, 1.0, 1.0, 2.0};
  auto scan = pl::scan_impl(mle, model, mus, false, true);
  ASSERT_TRUE(scan) << scan.error().display();
  ASSERT_EQ(scan->points.size(), mus.size());
  EXPECT_EQ(scan->poi_index, 0u);
  auto ctx = tl_inference::hypotest::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, model);
  ASSERT_TRUE(ctx);
  auto r = ctx->hypotest_qtilde(mle, 1.0);
  EXPECT_NEAR(scan->points[2].q_mu, r->q_mu, 1e-6);
  EXPECT_NEAR(scan->points[3].q_mu, scan->points[2].q_mu, 1e-6);  // a duplicate, warm-started
  EXPECT_EQ(scan->points[0].q_mu, 0.0);                           // mu_hat = 0
  for (std::size_t i = 1; i < mus.size(); ++i) {
    EXPECT_TRUE(scan->points[i].converged);
    ASSERT_TRUE(scan->points[i].diag);
    EXPECT_EQ(scan->points[i].diag->params.size(), 3u);
    // The POI is held during the conditional fit, so it equals the grid value exactly.
    EXPECT_EQ(scan->points[i].diag->params[0], mus[i]);
  }
  auto no_diag = pl::scan_impl(mle, model, mus, false, false);
  ASSERT_TRUE(no_diag);
  EXPECT_FALSE(no_diag->points[1].diag);
  auto empty = pl::scan_impl(mle, model, {}, false, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->points.empty());
  auto no_poi = model;
  no_poi.poi_index.reset();
  auto err = pl::scan_impl(mle, no_poi, mus, false, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "Validation error: No POI defined");
}

TEST(ProfileScan, ParityRestartsFollowTheEnvironment) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  const std::vector<double> mus = {0.5, 1.5};
  // Returns q at mu = 1.5 with the evaluation count summed over the scan. Comparing the pairs with
  // EXPECT_EQ therefore demands the same result and the same amount of work. Reading diag relies
  // on the scan being run with diagnostics on.
  auto total_fev = [&](bool parity) {
    auto scan = pl::scan_impl(mle, model, mus, parity, true);
    EXPECT_TRUE(scan);
    std::uint64_t n = 0;
    for (const auto& p : scan->points) n += p.diag->n_fev;
    return std::make_pair(scan->points[1].q_mu, n);
  };
  // Unset for the whole test, so a value in the surrounding environment cannot change the counts.
  EnvGuard scale(pl::kJitterScaleEnv, nullptr);
  std::pair<double, std::uint64_t> fast, fast_env, parity4, parity0;
  {
    EnvGuard r(pl::kRestartsEnv, nullptr);
    fast = total_fev(false);
    parity4 = total_fev(true);
    EXPECT_EQ(parity4, total_fev(true));  // repeated scans are identical
  }
  {
    EnvGuard r(pl::kRestartsEnv, "7");
    fast_env = total_fev(false);
  }
  EXPECT_EQ(fast, fast_env);  // fast mode ignores the environment
  // Restarts may cost more evaluations but must reach the same minimum, so just the statistic is
  // compared here.
  EXPECT_NEAR(parity4.first, fast.first, 1e-6);
  {
    EnvGuard r(pl::kRestartsEnv, "0");
    parity0 = total_fev(true);
  }
  {
    EnvGuard r(pl::kRestartsEnv, "4");
    EnvGuard s(pl::kJitterScaleEnv, "nan");
    EXPECT_EQ(total_fev(true), parity0);  // a NaN scale disables the restarts
  }
}

}  // namespace
