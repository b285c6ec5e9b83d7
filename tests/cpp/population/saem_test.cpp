/*
 * Exercises the SAEM estimator together with its interval, convergence and bootstrap helpers.
 * Synthetic one-compartment profiles go through short seeded fits, and the results are compared
 * with closed forms, with reference quantiles or with a second fit. Exact comparisons between fits
 * rest on equal seeds and settings, so a change in the order of random draws between compared runs
 * would break them. Other tests stop at input validation and pin the message of the first check
 * that fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/population/models.hpp"
#include "inference/population/saem.hpp"
#include "inference/population/saem_bootstrap.hpp"
#include "inference/population/saem_core.hpp"
#include "inference/population/saem_diagnostics.hpp"

namespace foce = tl_inference::foce;
namespace saem = tl_inference::saem;
namespace pk = tl_inference::pk;

namespace {

// One-compartment oral profiles (dose 100), identical across subjects unless `varied`.
struct Study {
  // Observations are stored in long form: t, y and idx run in parallel, seven consecutive rows per
  // subject, while doses has one entry per subject.
  std::vector<double> t, y;
  std::vector<std::uint64_t> idx;
  std::vector<double> doses;
  std::size_t n = 0;

  explicit Study(std::size_t subjects, bool varied = false) : n(subjects) {
    const double times[] = {0.5, 1, 2, 4, 8, 12, 24};
    for (std::size_t s = 0; s < subjects; ++s) {
      // With u = 0 for everyone the sine terms are constant, giving clearance 2, volume
      // 20·exp(0.2·sin 1) ≈ 23.7 and absorption rate 1.2·exp(0.3·sin 2) ≈ 1.58 for each subject.
      // With `varied`, u is the subject number and the parameters differ.
      const double u = varied ? static_cast<double>(s) : 0.0;
      const double cl = 2.0 * std::exp(0.3 * std::sin(u)), v = 20.0 * std::exp(0.2 * std::sin(2.0 * u + 1.0)),
                   ka = 1.2 * std::exp(0.3 * std::sin(3.0 * u + 2.0));
      for (const double ti : times) {
        t.push_back(ti);
        // The residual is a deterministic sine instead of random noise, so the data are
        // reproducible. Its amplitude of 5 % corresponds to a root mean square of about 0.05 / √2
        // ≈ 0.035, the sigma used by the covariance step test.
        y.push_back(foce::conc_1cpt_oral(100.0, 1.0, cl, v, ka, ti) * (1.0 + 0.05 * std::sin(3.0 * ti + u)));
        idx.push_back(s);
      }
    }
    doses.assign(subjects, 100.0);
  }
  foce::PopulationData data() const { return {t, y, idx, n}; }
};

using V = std::vector<double>;

// Dereferences the result without a check, so the SDs passed in must be finite and positive.
foce::OmegaMatrix diag(std::vector<double> sd) { return *foce::OmegaMatrix::from_diagonal(sd); }

// Short schedule for tests that need a completed run but not a precise estimate. The covariance
// step is switched off here, and a test that wants it must turn it on.
saem::SaemConfig short_run(std::uint64_t seed = 7) {
  saem::SaemConfig c;
  c.n_burn = 40;
  c.n_iter = 20;
  c.n_chains = 2;
  c.seed = seed;
  c.covariance_step = false;
  return c;
}

const pk::ErrorModel kProp = pk::ErrorModel::proportional(0.1);
// Starting values, deliberately different from the values that generate the data.
const std::vector<double> kTheta = {1.5, 15.0, 1.0};

}  // namespace

TEST(SaemInterval, PercentileAndBiasCorrected) {
  const std::vector<double> v = {1.0, 1.2, 0.9, 1.5, 1.1, 1.3, 0.8, 1.4, 1.05, 1.25};
  // numpy.quantile(v, [0.05, 0.95]).
  const auto pct = *saem::compute_ci(v, 1.0, 0.9, false);
  // Sorted, the lower position is 0.05 · 9 = 0.45, giving 0.8 + 0.45 · 0.1 = 0.845. The upper one
  // is 8.55, giving 1.4 + 0.55 · 0.1 = 1.455.
  EXPECT_NEAR(pct.first, 0.845, 1e-12);
  EXPECT_NEAR(pct.second, 1.455, 1e-12);
  // z0 = norm.ppf(2.5/10) = -0.6744897501960817; levels norm.cdf(2 z0 -+ 1.6448536269514722),
  // then numpy.quantile.
  const auto bc = *saem::compute_ci(v, 1.0, 0.9, true);
  // Two replicates lie below 1.0 and the tie counts as half, hence 2.5 of 10. The lower level is
  // about 0.0014, close to the minimum, and the upper about 0.616, so both bounds move down from
  // the percentile interval.
  EXPECT_NEAR(bc.first, 0.8012397345956024, 1e-12);
  EXPECT_NEAR(bc.second, 1.227351602548432, 1e-12);
}

TEST(SaemInterval, EdgesOfTheBiasCorrection) {
  // Half below and none equal: z0 = 0, the percentile interval itself.
  const std::vector<double> v = {0.8, 0.9, 1.1, 1.3};
  EXPECT_EQ(*saem::compute_ci(v, 1.0, 0.9, true), *saem::compute_ci(v, 1.0, 0.9, false));
  // Every replicate above (or below) the estimate: the bias correction is infinite, and the
  // percentile interval (numpy.quantile(v, [0.05, 0.95]) = 0.815, 1.27) stands in, reported.
  for (const double hat : {0.5, 1.4}) {
    bool fell_back = false;
    const auto edge = *saem::compute_ci(v, hat, 0.9, true, &fell_back);
    EXPECT_TRUE(fell_back);
    EXPECT_NEAR(edge.first, 0.815, 1e-12);
    EXPECT_NEAR(edge.second, 1.27, 1e-12);
  }
  // Ties with every replicate are no bias at all: no fallback.
  bool tied = true;
  // Three ties count as 1.5 of 3, so z0 = 0. The flag starts as true to prove that the call clears
  // it, not merely that it leaves it alone.
  EXPECT_EQ(*saem::compute_ci(std::vector<double>{2.0, 2.0, 2.0}, 2.0, 0.9, true, &tied), std::pair(2.0, 2.0));
  EXPECT_FALSE(tied);
  EXPECT_EQ(saem::compute_ci(v, NAN, 0.9, true).error().message(), "theta_hat must be finite");
  EXPECT_EQ(saem::compute_ci(std::vector<double>{1.0}, 1.0, 0.9, false).error().message(),
            "percentile_interval requires at least 2 samples");
}

TEST(SaemDiagnostics, RelativeChangeAndGeweke) {
  // A single row has nothing to be compared with, so the change is zero.
  EXPECT_EQ(saem::relative_change({{2.0, 0.0}}, 2), (std::vector<double>{0, 0}));
  // The first parameter moves by (3 - 2) / 2 = 0.5. The second starts at 0, where a plain ratio
  // would divide by zero, and still gives the finite value 0.5.
  EXPECT_EQ(saem::relative_change({{2.0, 0.0}, {3.0, 0.5}}, 2), (std::vector<double>{0.5, 0.5}));
  std::vector<std::vector<double>> trace;
  for (int i = 0; i < 19; ++i) trace.push_back({static_cast<double>(i), 1.0});
  // Nineteen rows are too few for a score; the twentieth, added next, is enough.
  EXPECT_FALSE(saem::geweke_scores(trace));
  trace.push_back({19.0, 1.0});
  // Windows {0, 1} and {10..19}: means 0.5 and 14.5, variances 0.5 and 55/6.
  const auto z = *saem::geweke_scores(trace);
  // The score is -14 / √(0.25 + 0.9167) ≈ -12.96, using sample variances divided by the window
  // lengths.
  EXPECT_NEAR(z[0], (0.5 - 14.5) / std::sqrt(0.5 / 2 + (55.0 / 6.0) / 10), 1e-12);
  EXPECT_EQ(z[1], 0.0);  // constant: no spread
}

TEST(SaemCore, ChecksAndInactiveData) {
  const Study st(4);
  const saem::SaemEstimator est(short_run());
  const foce::SingleDoseModel<foce::CompartmentModel::Oral1> model{1.0};
  // A direct caller's Omega must match n_eta.
  auto r = est.fit_generic_cov(st.data(), st.doses, kProp, kTheta, diag({0.3, 0.3}), 3, model, {});
  EXPECT_EQ(r.error().message(), "omega must be 3×3");
  std::vector<foce::CovariateSpec> covs(1);
  // Two values for four subjects: the length is checked against the number of subjects.
  covs[0].values = {1.0, 1.0};
  r = est.fit_generic_cov(st.data(), st.doses, kProp, kTheta, diag({0.3, 0.3, 0.3}), 3, model, covs);
  EXPECT_EQ(r.error().message(), "covariate[0].values.len()=2 != n_subjects=4");
  // Subjects without observations: an error once an M-step runs, none without iterations.
  const foce::PopulationData empty{{}, {}, {}, 2};
  const std::vector<double> d2 = {100, 100};
  r = est.fit_generic_cov(empty, d2, kProp, kTheta, diag({0.3, 0.3, 0.3}), 3, model, {});
  EXPECT_EQ(r.error().message(), "no subjects with observations");
  saem::SaemConfig none = short_run();
  // With no iterations no M-step runs, so the same empty data now give a result: objective 0 and
  // not converged.
  none.n_burn = none.n_iter = 0;
  r = saem::SaemEstimator(none).fit_generic_cov(empty, d2, kProp, kTheta, diag({0.3, 0.3, 0.3}), 3, model, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.ofv, 0.0);
  EXPECT_FALSE(r->first.converged);
}

TEST(SaemCore, ChainsBeyondTheDrawBufferDrawAsTheyGo) {
  const Study st(1);
  saem::SaemConfig cfg = short_run();
  cfg.n_burn = 1;
  cfg.n_iter = 1;
  cfg.n_chains = 400000;  // 1.6 million draws per subject and iteration
  const auto r =
      saem::SaemEstimator(cfg).fit_1cpt_oral_correlated(st.data(), st.doses, 1.0, kProp, kTheta, diag({0.3, 0.3, 0.3}));
  ASSERT_TRUE(r);
  // A rate strictly between 0 and 1 shows that proposals were both accepted and rejected, which a
  // stuck or repeated draw stream would be unlikely to give.
  EXPECT_GT(r->second.acceptance_rates[0], 0.0);
  EXPECT_LT(r->second.acceptance_rates[0], 1.0);
}

TEST(SaemVariants, ShapeMessages) {
  const Study st(4);
  const saem::SaemEstimator est(short_run());
  // A fit that succeeds yields an empty string, so it fails the comparison with the expected
  // message instead of reading an absent error.
  const auto msg = [](const tl_core::Result<saem::SaemFit>& r) { return r ? std::string() : r.error().message(); };
  EXPECT_EQ(msg(est.fit_2cpt_iv_correlated(st.data(), st.doses, kProp, V{1, 2, 3}, diag({0.3, 0.3, 0.3, 0.3}))),
            "theta_init must have 4 elements [CL, V1, Q, V2]");
  EXPECT_EQ(msg(est.fit_2cpt_iv_correlated(st.data(), st.doses, kProp, V{1, 2, 3, 4}, diag({0.3, 0.3, 0.3}))),
            "omega must be 4×4");
  std::vector<foce::CovariateSpec> covs(1);
  covs[0].param_idx = 5;  // checked before its values
  const std::vector<double> th5 = {1, 2, 3, 4, 5};
  // The covariate index is already wrong here, yet the length of omega_init is reported, so that
  // check comes first.
  EXPECT_EQ(msg(est.fit_2cpt_oral_with_covariates(st.data(), st.doses, 1.0, kProp, th5, V{0.3, 0.3, 0.3, 0.3}, covs)),
            "omega_init must have 5 elements for 2-cpt oral");
  // Index 5 is one past the last parameter, and the covariate's values are still empty, so the
  // index must be reported before their length.
  EXPECT_EQ(
      msg(est.fit_2cpt_oral_with_covariates(st.data(), st.doses, 1.0, kProp, th5, V{0.3, 0.3, 0.3, 0.3, 0.3}, covs)),
      "covariate[0].param_idx=5 >= n_params=5");
  const std::vector<foce::RandomEffectTransform> one = {foce::RandomEffectTransform::log_normal()};
  EXPECT_EQ(
      msg(est.fit_1cpt_iv_with_transforms_correlated(st.data(), st.doses, kProp, V{2, 20}, diag({0.3, 0.3}), one)),
      "transforms must have 2 elements");
  // Three copies of a valid regimen for four subjects, so only the count is wrong.
  const std::vector<tl_inference::dosing::DosingRegimen> regs(
      3, *tl_inference::dosing::DosingRegimen::from_events(
             std::vector<tl_inference::dosing::DoseEvent>{{0.0, 100.0, tl_inference::dosing::DoseRoute::iv_bolus()}}));
  EXPECT_EQ(msg(est.fit_1cpt_iv_with_regimens_correlated(st.data(), regs, kProp, V{2, 20}, diag({0.3, 0.3}))),
            "regimens length 3 != n_subjects 4");
  EXPECT_EQ(msg(est.fit_1cpt_iv_correlated(st.data(), V{100.0}, kProp, V{2, 20}, diag({0.3, 0.3}))),
            "doses length 1 != n_subjects 4");
}

TEST(SaemCore, CovarianceStepOnRequest) {
  const Study st(24, true);
  saem::SaemConfig cfg = short_run();
  cfg.n_burn = 200;
  cfg.n_iter = 100;
  // The residual SD of the data: with sigma far from it R can be indefinite and the step yields nothing.
  const pk::ErrorModel em = pk::ErrorModel::proportional(0.035);
  const auto plain =
      saem::SaemEstimator(cfg).fit_1cpt_oral_correlated(st.data(), st.doses, 1.0, em, kTheta, diag({0.3, 0.3, 0.3}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->first.covariance_step);
  cfg.covariance_step = true;
  // Same seed and schedule as the plain fit, with only the flag changed; the exact comparisons
  // below depend on that.
  const auto with =
      saem::SaemEstimator(cfg).fit_1cpt_oral_correlated(st.data(), st.doses, 1.0, em, kTheta, diag({0.3, 0.3, 0.3}));
  ASSERT_TRUE(with && with->first.covariance_step);
  EXPECT_EQ(with->first.covariance_step->parameter_names,
            (std::vector<std::string>{"theta_0", "theta_1", "theta_2", "omega_sd_0", "omega_sd_1", "omega_sd_2",
                                      "sigma_prop"}));
  // The step only adds: the estimates are those of the fit without it.
  EXPECT_EQ(with->first.theta, plain->first.theta);
  EXPECT_EQ(with->first.eta, plain->first.eta);
}

TEST(SaemBootstrap, IdenticalSubjectsRefitWithSeedsAfterTheBootstrapSeed) {
  // Every resample of identical subjects is the data set itself, so replicate b is the plain fit
  // with seed + 1 + b, and the SE of two replicates a, b is |a - b| / sqrt 2.
  const Study st(5);
  // The estimator's own seed 999 differs from the bootstrap seed 42, so a replicate that used it
  // would not match the fits with 43 and 44.
  const saem::SaemEstimator est(short_run(999));
  const std::vector<double> sd = {0.3, 0.3, 0.3};
  const auto boot = saem::bootstrap_saem(est, st.data(), 0.9, kTheta, sd, 2, false, 42, foce::CompartmentModel::Oral1,
                                         1.0, kProp, st.doses, {});
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->n_successful, 2u);
  std::vector<std::vector<double>> theta;
  for (const std::uint64_t seed : {43, 44}) {
    const auto fit = saem::SaemEstimator(short_run(seed))
                         .fit_1cpt_oral_correlated(st.data(), st.doses, 1.0, kProp, kTheta, diag(sd));
    theta.push_back(fit->first.theta);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(boot->theta_se[k], std::fabs(theta[0][k] - theta[1][k]) / std::sqrt(2.0), 1e-12 * theta[0][k]);
    // With two replicates the 5 % quantile lies at position 0.05 between them, that is, the
    // smaller value plus 0.05 of their distance.
    EXPECT_DOUBLE_EQ(boot->theta_ci[k].first,
                     std::fmin(theta[0][k], theta[1][k]) + 0.05 * std::fabs(theta[0][k] - theta[1][k]));
  }
}
