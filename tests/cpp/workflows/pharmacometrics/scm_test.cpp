// The covariate search: the chi-square approximations, the covariate fit's edge cases, the
// driver's checks and tie rules, and the fits of SCM-40 against the FOCEI minima an independent
// numpy/scipy Laplace evaluation finds (tests/data/pmx_tools/make_scm40_reference.py).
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

// The settings of a search over borrowed data: a dose of 100 for every subject, proportional
// error, Omega's start the diagonal of these standard deviations.
struct Search {
  std::vector<double> doses;
  scm::ScmEstimator settings;
  Search(std::span<const double> t, std::span<const double> y, std::span<const std::uint64_t> idx, std::size_t n,
         std::vector<double> theta = {1.5, 15.0, 0.8}, std::vector<double> sds = {0.3, 0.3, 0.3},
         pk::ErrorModel em = pk::ErrorModel::proportional(0.1))
      : doses(n, 100.0) {
    foce::PopulationRequest& p = settings.request.problem;
    p.data = {t, y, idx, n};
    p.doses = doses;
    p.error_model = em;
    p.theta_init = std::move(theta);
    p.omega_init = std::move(sds);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
};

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

TEST(ScmFit, IterationLimitsAndShape) {
  const Small d;
  const Search search(d.t, d.y, d.idx, 6);
  scm::ScmEstimator s = search.settings;
  const std::vector<double> theta{1.5, 15.0, 0.8};
  s.request.config.max_outer_iter = 0;
  auto r = scm::fit_cov_foce(s, theta, diag(0.3), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ofv, std::numeric_limits<double>::max());
  EXPECT_EQ(r->theta, theta);
  EXPECT_FALSE(r->converged);
  // A coefficient per active covariate.
  const scm::CovariateCandidate ex{"WT_on_V", d.wt, 1, 75.0, scm::ScmRelationship::Exponential};
  const std::vector<scm::CandidateRef> active{ex};
  r = scm::fit_cov_foce(s, theta, diag(0.3), active);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: model '1cpt_oral' requires 4 theta parameters, got 3");
}

// SCM-40 as committed (tests/data/pmx_tools/scm40_reference.json): its data, the candidates of
// WT and AGE on CL, V and Ka, and the FOCEI minima of the independent evaluation.
struct Scm40 {
  nlohmann::json j;
  std::vector<double> t, y;
  std::vector<std::uint64_t> idx;
  std::vector<scm::CovariateCandidate> candidates;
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
  std::size_t index_of(const std::string& name) const {
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (candidates[c].name == name) return c;
    }
    return candidates.size();
  }
};

// Every fit the search on SCM-40 compares (the base model, the six one-covariate models, the
// five with WT on CL and one more), from the search's starts: converged, and at the minimum of
// the FOCEI objective that scipy finds (make_scm40_reference.py) within 0.01.
TEST(ScmFit, Scm40FitsReachTheIndependentMinimum) {
  const Scm40 data;
  const Search search(data.t, data.y, data.idx, 40);
  for (const auto& model : data.j["reference"]["fits"]) {
    std::vector<std::size_t> members;
    for (const auto& name : model["effects"]) members.push_back(data.index_of(name.get<std::string>()));
    SCOPED_TRACE(model["effects"].dump());
    std::vector<double> theta{1.5, 15.0, 0.8};
    theta.resize(3 + members.size(), 0.75);
    const std::vector<scm::CandidateRef> active = scm::active_covariates(data.candidates, members);
    const auto r = scm::fit_cov_foce(search.settings, theta, diag(0.3), active);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    EXPECT_NEAR(r->ofv, model["ofv"].get<double>(), 0.01);
  }
}

// A coefficient takes either sign: AGE acts on nothing in SCM-40, and its exponential and
// proportional effects on CL, started below zero, end in converged fits no worse than the base
// model they contain.
TEST(ScmFit, CoefficientsTakeEitherSign) {
  const Scm40 data;
  const Search search(data.t, data.y, data.idx, 40);
  const double base = data.j["reference"]["search"]["base_ofv"].get<double>();
  for (const auto shape : {scm::ScmRelationship::Exponential, scm::ScmRelationship::Proportional}) {
    scm::CovariateCandidate age = data.candidates[data.index_of("AGE_on_CL")];
    age.relationship = shape;
    const std::vector<scm::CandidateRef> active{age};
    const std::vector<double> theta{1.5, 15.0, 0.8, -0.01};
    const auto r = scm::fit_cov_foce(search.settings, theta, diag(0.3), active);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    EXPECT_LT(r->ofv, base + 0.01);
    EXPECT_LT(std::fabs(r->theta[3]), 0.02);
    EXPECT_NE(r->theta[3], theta[3]);
  }
}

TEST(ScmSearch, ChecksInOrder) {
  const Small d;
  const auto msg = [&](std::vector<double> th, std::vector<double> sds, std::span<const double> t,
                       std::span<const std::uint64_t> idx, std::size_t n, const pk::ErrorModel& e,
                       const std::vector<scm::CovariateCandidate>& c) {
    const Search search(t, d.y, idx, n, std::move(th), std::move(sds), e);
    const auto r = scm::run_1cpt_oral(search.settings, c);
    return r ? std::string("ok") : r.error().display();
  };
  const pk::ErrorModel em = pk::ErrorModel::proportional(0.1);
  const std::vector<double> theta{1.5, 15.0, 0.8}, sds{0.3, 0.3, 0.3};
  EXPECT_EQ(msg({1.5, 15.0}, sds, d.t, d.idx, 6, em, {}), "Validation error: theta_init must have 3 elements");
  EXPECT_EQ(msg(theta, {0.3, 0.3}, d.t, d.idx, 6, em, {}), "Validation error: omega must be 3×3");
  const std::vector<double> short_t(d.t.begin(), d.t.end() - 1);
  EXPECT_EQ(msg(theta, sds, short_t, d.idx, 6, em, {}), "Validation error: times/y/subject_idx length mismatch");
  std::vector<std::uint64_t> bad = d.idx;
  bad[7] = 6;
  EXPECT_EQ(msg(theta, sds, d.t, bad, 6, em, {}),
            "Validation error: subject_idx[7] = 6 is out of range for n_subjects 6");
  EXPECT_EQ(msg(theta, sds, d.t, d.idx, 6, pk::ErrorModel::proportional(0.0), {}),
            "Validation error: sigma_prop must be finite and > 0");
  const std::vector<scm::CovariateCandidate> wrong_param{{"WT_on_X", d.wt, 3, 75.0, scm::ScmRelationship::Power}};
  EXPECT_EQ(msg(theta, sds, d.t, d.idx, 6, em, wrong_param),
            "Validation error: param_index 3 out of range 0..2 for 'WT_on_X'");
  const std::vector<scm::CovariateCandidate> wrong_len{
      {"WT_on_CL", std::vector<double>(5, 1.0), 0, 75.0, scm::ScmRelationship::Power}};
  EXPECT_EQ(msg(theta, sds, d.t, d.idx, 6, em, wrong_len),
            "Validation error: covariate 'WT_on_CL' has 5 values, expected 6");
}

TEST(ScmSearch, NoCandidatesAndNoIterations) {
  const Small d;
  Search search(d.t, d.y, d.idx, 6);
  const auto r = scm::run_1cpt_oral(search.settings, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->forward_trace.empty() && r->backward_trace.empty() && r->selected.empty());
  EXPECT_EQ(r->final_ofv, r->base_ofv);
  EXPECT_EQ(r->theta.size(), 3u);
  // Without iterations every fit reports the largest double: no delta is positive.
  search.settings.request.config.max_outer_iter = 0;
  const std::vector<scm::CovariateCandidate> c{{"WT_on_CL", d.wt, 0, 75.0, scm::ScmRelationship::Power}};
  const auto z = scm::run_1cpt_oral(search.settings, c);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->base_ofv, std::numeric_limits<double>::max());
  EXPECT_TRUE(z->selected.empty());
}

TEST(ScmSearch, TiesGoToTheLowerCandidate) {
  const Small d;
  const Search search(d.t, d.y, d.idx, 6);
  const scm::CovariateCandidate wt{"WT_on_CL", d.wt, 0, 75.0, scm::ScmRelationship::Power};
  scm::CovariateCandidate twin = wt;
  twin.name = "WT2_on_CL";
  const std::vector<scm::CovariateCandidate> c{wt, twin};
  const auto r = scm::run_1cpt_oral(search.settings, c);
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

// SCM-40 holds one true effect (WT on CL). Its covariate fits are the estimator's, which has no
// vector path of its own: on the portable, four-lane and eight-lane settings alike the search
// selects WT on CL alone from converged fits, with objectives within 0.01 of one another and of
// the independent minima.
TEST(ScmSearch, SelectsTheTrueEffectAloneOnEveryLanePath) {
  const Scm40 data;
  const Search search(data.t, data.y, data.idx, 40);
  const auto& want = data.j["reference"]["search"];
  std::vector<double> base, final;
  for (const auto isa : lane_test::kAllIsas) {
    lane_test::IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(lane_test::isa_name(isa));
    const auto r = scm::run_1cpt_oral(search.settings, data.candidates);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->base_converged);
    ASSERT_EQ(r->selected.size(), 1u);
    EXPECT_EQ(r->selected[0].name, "WT_on_CL");
    ASSERT_EQ(r->forward_trace.size(), 1u);
    EXPECT_TRUE(r->backward_trace.empty());
    EXPECT_TRUE(r->forward_trace[0].converged);
    EXPECT_NEAR(r->base_ofv, want["base_ofv"].get<double>(), 0.01);
    EXPECT_NEAR(r->final_ofv, want["final_ofv"].get<double>(), 0.01);
    EXPECT_NEAR(r->selected[0].coefficient, want["coefficient"].get<double>(), 2e-3);
    base.push_back(r->base_ofv);
    final.push_back(r->final_ofv);
  }
  for (std::size_t k = 1; k < base.size(); ++k) {
    EXPECT_NEAR(base[k], base[0], 0.01);
    EXPECT_NEAR(final[k], final[0], 0.01);
  }
}

}  // namespace
