// The covariate search: the chi-square approximations, the covariate fit's edge cases, the
// driver's checks and tie rules, and the whole search on SCM-40 against the plain-Python
// transcription of tests/data/pmx_tools/make_scm40_reference.py (scalar lane code: the same
// operations on the same libm, so the same numbers).
#include "workflows/pharmacometrics/scm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compute/isa_guard.hpp"
#include "workflows/pharmacometrics/chi2_1df.hpp"
#include "workflows/pharmacometrics/scm_candidates.hpp"

namespace {

namespace scm = tl_inference::scm;
namespace foce = tl_inference::foce;
namespace pk = tl_inference::pk;

foce::OmegaMatrix diag(double sd) {
  const std::vector<double> sds(3, sd);
  return *foce::OmegaMatrix::from_diagonal(sds);
}

// A small one-compartment oral population without random numbers: 6 subjects, 5 times.
struct Small {
  std::vector<double> t, y;
  std::vector<std::uint64_t> idx;
  std::vector<double> wt;
  explicit Small(std::vector<double> times = {0.5, 1.0, 2.0, 4.0, 8.0}) {
    for (std::uint64_t i = 0; i < 6; ++i) {
      const double w = 50.0 + 10.0 * static_cast<double>(i);
      const double cl = 2.0 * std::pow(w / 75.0, 0.75) * (1.0 + 0.05 * std::sin(3.0 * static_cast<double>(i)));
      const double v = 20.0, ka = 1.0, ke = cl / v;
      for (std::size_t j = 0; j < times.size(); ++j) {
        const double c = 100.0 * ka / (v * (ka - ke)) * (std::exp(-ke * times[j]) - std::exp(-ka * times[j]));
        t.push_back(times[j]);
        y.push_back(c * (1.0 + 0.05 * std::cos(7.0 * static_cast<double>(5 * i + j))));
        idx.push_back(i);
      }
      wt.push_back(w);
    }
  }
};

TEST(ScmChi2, ApproximationAndCriticalValues) {
  EXPECT_EQ(scm::chi2_sf_1df(0.0), 1.0);
  EXPECT_EQ(scm::chi2_sf_1df(-3.0), 1.0);
  EXPECT_EQ(scm::chi2_critical_1df(0.05), 3.8419834511002735);
  EXPECT_EQ(scm::chi2_critical_1df(0.01), 6.638238037353078);
  for (const double a : {0.05, 0.01}) EXPECT_NEAR(scm::chi2_sf_1df(scm::chi2_critical_1df(a)), a, 1e-13);
  // scipy.stats.chi2.sf(x, 1) within the approximation's error.
  EXPECT_NEAR(scm::chi2_sf_1df(3.841458820694124), 0.05, 3e-5);
  EXPECT_NEAR(scm::chi2_sf_1df(10.0), 0.0015654022580025018, 3e-5);
  EXPECT_LT(scm::chi2_critical_1df(1.0), 1e-15);
  EXPECT_NEAR(scm::chi2_critical_1df(0.0), 30.0, 1e-12);
}

TEST(ScmFit, PredictionEdgeCases) {
  const std::vector<double> eta{0.0, 0.0, 0.0};
  // Ka = ke: D F / V Ka t e^(-ke t).
  const std::vector<double> theta{2.0, 20.0, 0.1};
  EXPECT_NEAR(scm::individual_conc_cov(theta, eta, {}, 100.0, 0.8, 3.0),
              100.0 * 0.8 / 20.0 * 0.1 * 3.0 * std::exp(-0.3), 1e-14);
  // A power effect at its reference, and zero proportional and exponential coefficients, change nothing.
  const std::vector<double> with{2.0, 20.0, 1.0, 1.7, 0.0, 0.0};
  const std::vector<scm::CovariateEffect> effects{{0, 70.0, scm::ScmRelationship::Power, 70.0},
                                                  {1, 55.0, scm::ScmRelationship::Proportional, 70.0},
                                                  {2, 55.0, scm::ScmRelationship::Exponential, 70.0}};
  const std::vector<double> plain{2.0, 20.0, 1.0};
  EXPECT_EQ(scm::individual_conc_cov(with, eta, effects, 100.0, 1.0, 2.0),
            scm::individual_conc_cov(plain, eta, {}, 100.0, 1.0, 2.0));
  // Effects on one parameter multiply: (80/70)^0.5 (1 + 0.01 * 10) on CL.
  const std::vector<double> two{2.0, 20.0, 1.0, 0.5, 0.01};
  const std::vector<scm::CovariateEffect> both{{0, 80.0, scm::ScmRelationship::Power, 70.0},
                                               {0, 80.0, scm::ScmRelationship::Proportional, 70.0}};
  const std::vector<double> scaled{2.0 * std::pow(80.0 / 70.0, 0.5) * 1.1, 20.0, 1.0};
  EXPECT_NEAR(scm::individual_conc_cov(two, eta, both, 100.0, 1.0, 2.0),
              scm::individual_conc_cov(scaled, eta, {}, 100.0, 1.0, 2.0), 1e-14);
}

TEST(ScmFit, IterationLimits) {
  const Small d;
  const auto subjects = foce::group_by_subject(d.t, d.y, d.idx, 6);
  const pk::ErrorModel em = pk::ErrorModel::proportional(0.1);
  const std::vector<double> theta{1.5, 15.0, 0.8};
  scm::ScmEstimator s;
  s.max_outer_iter = 0;
  auto r = scm::fit_cov_foce(subjects, 6, 100.0, 1.0, em, theta, diag(0.3), {}, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ofv, std::numeric_limits<double>::max());
  EXPECT_EQ(r->theta, theta);
  EXPECT_EQ(r->omega.to_matrix(), diag(0.3).to_matrix());
  // No inner iterations: every mode stays 0, so the first Omega step gives variances 1e-4.
  s.max_outer_iter = 1;
  s.max_inner_iter = 0;
  r = scm::fit_cov_foce(subjects, 6, 100.0, 1.0, em, theta, diag(0.3), {}, s);
  ASSERT_TRUE(r);
  const foce::Matrix om = r->omega.to_matrix();
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(om[i][j], i == j ? 1e-4 : 0.0, 1e-18);
  }
  EXPECT_TRUE(std::isfinite(r->ofv));
}

// The four- and eight-lane kernels against the scalar formulas, for every error model and
// relationship: two outer iterations agree to the finite differences' rounding noise (about 1e-7
// of the objective through the Hessians, 1e-6 of the normalised theta step).
// Five observations a subject fill part of one block of lanes; nineteen fill two blocks of eight
// (one pass of the one-point kernel) and part of a third.
class ScmLanes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScmLanes, KernelMatchesTheScalarFormulas) {
  std::vector<double> times;
  for (std::size_t j = 0; j < GetParam(); ++j) times.push_back(0.5 * std::pow(1.2, static_cast<double>(j)));
  const Small d(times);
  const auto subjects = foce::group_by_subject(d.t, d.y, d.idx, 6);
  const std::vector<pk::ErrorModel> models{pk::ErrorModel::additive(0.3), pk::ErrorModel::proportional(0.1),
                                           pk::ErrorModel::combined(0.2, 0.1), pk::ErrorModel::exponential(0.1),
                                           pk::ErrorModel::power(0.1, 0.8)};
  const scm::CovariateCandidate pw{"WT_on_CL", d.wt, 0, 75.0, scm::ScmRelationship::Power};
  const scm::CovariateCandidate pr{"WT_on_V", d.wt, 1, 75.0, scm::ScmRelationship::Proportional};
  const scm::CovariateCandidate ex{"WT_on_Ka", d.wt, 2, 75.0, scm::ScmRelationship::Exponential};
  const std::vector<scm::CandidateRef> active{pw, pr, ex};
  const std::vector<double> theta{1.5, 15.0, 0.8, 0.5, 0.001, 0.002};
  scm::ScmEstimator s;
  s.max_outer_iter = 2;
  for (const pk::ErrorModel& em : models) {
    std::vector<scm::CovFitResult> fits;
    std::vector<const char*> names;
    for (const auto isa : lane_test::kAllIsas) {
      lane_test::IsaGuard guard(isa);
      if (!guard.ok()) continue;
      auto r = scm::fit_cov_foce(subjects, 6, 100.0, 1.0, em, theta, diag(0.3), active, s);
      ASSERT_TRUE(r);
      fits.push_back(std::move(*r));
      names.push_back(lane_test::isa_name(isa));
    }
    if (fits.size() < 2) GTEST_SKIP() << "no four-lane instruction set";
    for (std::size_t f = 1; f < fits.size(); ++f) {
      SCOPED_TRACE(names[f]);
      EXPECT_NEAR(fits[f].ofv, fits[0].ofv, 1e-6 * std::fabs(fits[0].ofv)) << static_cast<int>(em.kind);
      for (std::size_t k = 0; k < theta.size(); ++k) {
        EXPECT_NEAR(fits[f].theta[k], fits[0].theta[k], 1e-6 * std::fabs(fits[0].theta[k]) + 1e-6);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ObservationsPerSubject, ScmLanes, ::testing::Values(5, 19));

TEST(ScmSearch, ChecksInOrder) {
  const Small d;
  const pk::ErrorModel em = pk::ErrorModel::proportional(0.1);
  const std::vector<double> theta{1.5, 15.0, 0.8};
  const scm::ScmEstimator s;
  const auto msg = [&](std::span<const double> th, const foce::OmegaMatrix& om, std::span<const double> t,
                       std::span<const std::uint64_t> idx, std::size_t n, const pk::ErrorModel& e,
                       const std::vector<scm::CovariateCandidate>& c) {
    const auto r = scm::run_1cpt_oral(s, t, d.y, idx, n, 100.0, 1.0, e, th, om, c);
    return r ? std::string("ok") : r.error().display();
  };
  const std::vector<double> two{1.5, 15.0};
  const std::vector<double> sd2{0.3, 0.3};
  EXPECT_EQ(msg(two, diag(0.3), d.t, d.idx, 6, em, {}), "Validation error: theta_init must have 3 elements");
  EXPECT_EQ(msg(theta, *foce::OmegaMatrix::from_diagonal(sd2), d.t, d.idx, 6, em, {}),
            "Validation error: omega must be 3×3");
  const std::vector<double> short_t(d.t.begin(), d.t.end() - 1);
  EXPECT_EQ(msg(theta, diag(0.3), short_t, d.idx, 6, em, {}), "Validation error: times/y/subject_idx length mismatch");
  std::vector<std::uint64_t> bad = d.idx;
  bad[7] = 6;
  EXPECT_EQ(msg(theta, diag(0.3), d.t, bad, 6, em, {}),
            "Validation error: subject_idx[7] = 6 is out of range for n_subjects 6");
  EXPECT_EQ(msg(theta, diag(0.3), d.t, d.idx, 6, pk::ErrorModel::proportional(0.0), {}),
            "Validation error: sigma_prop must be finite and > 0");
  const std::vector<scm::CovariateCandidate> wrong_param{{"WT_on_X", d.wt, 3, 75.0, scm::ScmRelationship::Power}};
  EXPECT_EQ(msg(theta, diag(0.3), d.t, d.idx, 6, em, wrong_param),
            "Validation error: param_index 3 out of range 0..2 for 'WT_on_X'");
  const std::vector<scm::CovariateCandidate> wrong_len{
      {"WT_on_CL", std::vector<double>(5, 1.0), 0, 75.0, scm::ScmRelationship::Power}};
  EXPECT_EQ(msg(theta, diag(0.3), d.t, d.idx, 6, em, wrong_len),
            "Validation error: covariate 'WT_on_CL' has 5 values, expected 6");
}

TEST(ScmSearch, NoCandidatesAndNoIterations) {
  const Small d;
  const pk::ErrorModel em = pk::ErrorModel::proportional(0.1);
  const std::vector<double> theta{1.5, 15.0, 0.8};
  scm::ScmEstimator s;
  const auto r = scm::run_1cpt_oral(s, d.t, d.y, d.idx, 6, 100.0, 1.0, em, theta, diag(0.3), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->forward_trace.empty() && r->backward_trace.empty() && r->selected.empty());
  EXPECT_EQ(r->final_ofv, r->base_ofv);
  EXPECT_EQ(r->theta.size(), 3u);
  // Without iterations every fit reports the largest double: no delta is positive.
  s.max_outer_iter = 0;
  const std::vector<scm::CovariateCandidate> c{{"WT_on_CL", d.wt, 0, 75.0, scm::ScmRelationship::Power}};
  const auto z = scm::run_1cpt_oral(s, d.t, d.y, d.idx, 6, 100.0, 1.0, em, theta, diag(0.3), c);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->base_ofv, std::numeric_limits<double>::max());
  EXPECT_TRUE(z->selected.empty());
}

TEST(ScmSearch, TiesGoToTheLowerCandidate) {
  const Small d;
  const pk::ErrorModel em = pk::ErrorModel::proportional(0.1);
  const std::vector<double> theta{1.5, 15.0, 0.8};
  const scm::CovariateCandidate wt{"WT_on_CL", d.wt, 0, 75.0, scm::ScmRelationship::Power};
  scm::CovariateCandidate twin = wt;
  twin.name = "WT2_on_CL";
  const std::vector<scm::CovariateCandidate> c{wt, twin};
  const auto r = scm::run_1cpt_oral(scm::ScmEstimator{}, d.t, d.y, d.idx, 6, 100.0, 1.0, em, theta, diag(0.3), c);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->forward_trace.empty());
  EXPECT_EQ(r->forward_trace[0].name, "WT_on_CL");
  EXPECT_LT(r->forward_trace[0].delta_ofv, -scm::chi2_critical_1df(0.05));
  EXPECT_EQ(r->theta.size(), 3 + r->selected.size());
  for (const scm::ScmStep& b : r->backward_trace) EXPECT_LT(b.delta_ofv, scm::chi2_critical_1df(0.01));
}

TEST(ScmCandidates, MedianAndFirstObservations) {
  // Four subjects with first-observation values 70, 60, 80, 90: reference 75; a subject
  // without observations contributes 0.
  const std::vector<std::uint64_t> idx{1, 0, 1, 2, 3, 0};
  const std::vector<double> wt{60.0, 70.0, 61.0, 80.0, 90.0, 71.0};
  const std::vector<scm::CovariateColumn> cols{{"WT", wt, scm::ScmRelationship::Exponential}};
  const std::vector<std::string> names{"CL", "V", "Ka"};
  auto c = scm::build_candidates(cols, idx, 4, names);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].name, "WT_on_CL");
  EXPECT_EQ(c[2].name, "WT_on_Ka");
  EXPECT_EQ(c[1].param_index, 1u);
  EXPECT_EQ(c[0].values, (std::vector<double>{70.0, 60.0, 80.0, 90.0}));
  EXPECT_EQ(c[0].reference, 75.0);
  EXPECT_EQ(c[0].relationship, scm::ScmRelationship::Exponential);
  c = scm::build_candidates(cols, idx, 5, names);
  EXPECT_EQ(c[0].values.back(), 0.0);
  EXPECT_EQ(c[0].reference, 70.0);
  const std::vector<std::string> one{"Cl"};
  EXPECT_EQ(scm::build_candidates(cols, idx, 4, one).size(), 1u);
  EXPECT_EQ(scm::median(std::vector<double>{}), 0.0);
}

// The whole search on SCM-40 with the scalar lane code equals the plain-Python transcription.
// SCM-40 as committed (tests/data/pmx_tools/scm40_reference.json): its data, the candidates of
// WT and AGE on CL, V and Ka, and the search's starting theta.
struct Scm40 {
  nlohmann::json j;
  std::vector<double> t, y;
  std::vector<std::uint64_t> idx;
  std::vector<scm::CovariateCandidate> candidates;
  std::vector<double> theta{1.5, 15.0, 0.8};
  Scm40() {
    std::ifstream in(std::string(TL_TEST_DATA_DIR) + "/pmx_tools/scm40_reference.json");
    j = nlohmann::json::parse(in);
    const auto& d = j["data"];
    t = d["times"].get<std::vector<double>>();
    y = d["y"].get<std::vector<double>>();
    idx = d["subject_idx"].get<std::vector<std::uint64_t>>();
    const std::vector<double> wt = d["WT"], age = d["AGE"];
    const std::vector<scm::CovariateColumn> cols{{"WT", wt, scm::ScmRelationship::Power},
                                                 {"AGE", age, scm::ScmRelationship::Power}};
    const std::vector<std::string> names{"CL", "V", "Ka"};
    candidates = scm::build_candidates(cols, idx, 40, names);
  }
};

TEST(ScmSearch, Scm40MatchesTheTranscription) {
  lane_test::IsaGuard guard(tl_compute::simd::LaneIsa::Portable);
  const Scm40 data;
  const auto& [j, t, y, idx, candidates, theta] = data;
  const auto r = scm::run_1cpt_oral(scm::ScmEstimator{}, t, y, idx, 40, 100.0, 1.0, pk::ErrorModel::proportional(0.1),
                                    theta, diag(0.3), candidates);
  ASSERT_TRUE(r);
  const auto& want = j["result"];
  EXPECT_EQ(r->base_ofv, want["base_ofv"].get<double>());
  EXPECT_EQ(r->final_ofv, want["final_ofv"].get<double>());
  EXPECT_EQ(r->theta, want["theta"].get<std::vector<double>>());
  ASSERT_EQ(r->forward_trace.size(), want["forward_trace"].size());
  for (std::size_t k = 0; k < r->forward_trace.size(); ++k) {
    EXPECT_EQ(r->forward_trace[k].name, want["forward_trace"][k]["name"]);
    EXPECT_EQ(r->forward_trace[k].delta_ofv, want["forward_trace"][k]["delta_ofv"].get<double>());
    EXPECT_EQ(r->forward_trace[k].coefficient, want["forward_trace"][k]["coefficient"].get<double>());
    EXPECT_EQ(r->forward_trace[k].p_value, want["forward_trace"][k]["p_value"].get<double>());
  }
  ASSERT_EQ(r->backward_trace.size(), want["backward_trace"].size());
  for (std::size_t k = 0; k < r->backward_trace.size(); ++k) {
    EXPECT_EQ(r->backward_trace[k].name, want["backward_trace"][k]["name"]);
    EXPECT_EQ(r->backward_trace[k].delta_ofv, want["backward_trace"][k]["delta_ofv"].get<double>());
  }
  ASSERT_EQ(r->selected.size(), want["selected"].size());
  for (std::size_t k = 0; k < r->selected.size(); ++k) EXPECT_EQ(r->selected[k].name, want["selected"][k]);
  EXPECT_EQ(r->omega.to_matrix(), want["omega"].get<foce::Matrix>());
}

// SCM-40 holds one true effect (WT on CL). With a budget its fits converge within, every step
// reports a converged fit and the search selects WT on CL alone on the portable, four-lane and
// eight-lane paths; with 100 iterations the base fit is reported unconverged (it stops some 32
// objective units above where it converges).
TEST(ScmSearch, ConvergedFitsSelectTheTrueEffectOnEveryLanePath) {
  const Scm40 data;
  const auto& [j, t, y, idx, candidates, theta] = data;
  scm::ScmEstimator settings;
  settings.max_outer_iter = 2000;
  for (const auto isa : lane_test::kAllIsas) {
    lane_test::IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(lane_test::isa_name(isa));
    const auto r = scm::run_1cpt_oral(settings, t, y, idx, 40, 100.0, 1.0, pk::ErrorModel::proportional(0.1), theta,
                                      diag(0.3), candidates);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->base_converged);
    ASSERT_EQ(r->selected.size(), 1u);
    EXPECT_EQ(r->selected[0].name, "WT_on_CL");
    for (const auto& step : r->forward_trace) EXPECT_TRUE(step.converged) << step.name;
    for (const auto& step : r->backward_trace) EXPECT_TRUE(step.converged) << step.name;
    EXPECT_LT(r->base_ofv, -502.0);
  }
  settings.max_outer_iter = 100;
  const auto short_run = scm::run_1cpt_oral(settings, t, y, idx, 40, 100.0, 1.0, pk::ErrorModel::proportional(0.1),
                                            theta, diag(0.3), candidates);
  ASSERT_TRUE(short_run);
  EXPECT_FALSE(short_run->base_converged);
  EXPECT_GT(short_run->base_ofv, -480.0);
}

}  // namespace
