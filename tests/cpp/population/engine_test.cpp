/*
 * Tests the population fitting code from its small parts up to whole fits. Rows are grouped by
 * subject, dense helpers solve and invert small matrices, and update rules blend the random-effect
 * covariance and the residual error; these are checked against hand-worked values, including
 * fallbacks for singular or empty input. Next come the packing of parameters on a log scale and
 * the search for a subject's most likely etas. The estimator tests edit a base request case by
 * case and compare the exact error text, then run a fit without iterations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "inference/population/covariance_step.hpp"
#include "inference/population/dense.hpp"
#include "inference/population/estimator.hpp"
#include "inference/population/models.hpp"
#include "inference/population/objective.hpp"
#include "inference/population/omega_rules.hpp"
#include "inference/population/population_data.hpp"

namespace foce = tl_inference::foce;
namespace pk = tl_inference::pk;
using foce::Matrix;

// Each subject's observations in input order, whatever the order of the subjects; a subject
// without observations has empty lists.
TEST(PopulationData, GroupBySubjectKeepsInputOrder) {
  const std::vector<double> t = {1, 2, 3, 4, 5, 6}, y = {10, 20, 30, 40, 50, 60};
  const std::vector<std::uint64_t> idx = {2, 0, 2, 2, 0, 3};
  const auto groups = foce::group_by_subject(t, y, idx, 4);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].t, (std::vector<double>{2, 5}));
  EXPECT_EQ(groups[0].y, (std::vector<double>{20, 50}));
  EXPECT_TRUE(groups[1].empty());
  EXPECT_EQ(groups[2].t, (std::vector<double>{1, 3, 4}));
  EXPECT_EQ(groups[2].y, (std::vector<double>{10, 30, 40}));
  EXPECT_EQ(groups[3].y, (std::vector<double>{60}));
  const auto index = foce::index_subjects(idx, 4);
  // order lists row numbers subject by subject, and subject s owns the entries from offsets[s] up
  // to but not including offsets[s + 1]. Subject 2 has entries 2 to 4, the rows 0, 2 and 3; the
  // equal offsets 2 and 2 mark subject 1 as empty.
  EXPECT_EQ(index.offsets, (std::vector<std::size_t>{0, 2, 2, 5, 6}));
  EXPECT_EQ(index.order, (std::vector<std::size_t>{1, 4, 0, 2, 3, 5}));
}

TEST(Dense, SolveLinearAndItsFallback) {
  const std::vector<double> x = foce::solve_linear({{2, 1}, {1, 3}}, std::vector<double>{3, 5});
  EXPECT_NEAR(x[0], 0.8, 1e-15);
  EXPECT_NEAR(x[1], 1.4, 1e-15);
  // A zero column: the diagonal solution of the unreduced system.
  const std::vector<double> d = foce::solve_linear({{2, 0}, {1, 0}}, std::vector<double>{4, 5});
  // Elimination finds no pivot in the second column, so each unknown is taken from its own
  // diagonal: 4 / 2 = 2, and 0 where the diagonal is 0. The returned vector carries no sign that
  // the system was singular.
  EXPECT_EQ(d, (std::vector<double>{2, 0}));
  EXPECT_TRUE(foce::solve_linear({}, std::vector<double>{}).empty());
}

TEST(Dense, InvertMatrix) {
  EXPECT_EQ(*foce::invert_matrix({{1, 0}, {0, 1}}), (Matrix{{1, 0}, {0, 1}}));
  // A zero matrix inverts to zero without an error, while a negative one is refused, so success
  // does not prove that the input was invertible.
  EXPECT_EQ(*foce::invert_matrix({{0, 0}, {0, 0}}), (Matrix{{0, 0}, {0, 0}}));
  EXPECT_FALSE(foce::invert_matrix({{-1}}));
  EXPECT_TRUE(foce::invert_matrix({})->empty());
}

TEST(Dense, LogDet) {
  EXPECT_EQ(foce::log_det({{4}}), std::log(4.0));
  // The 1 by 1 input above is used as it is, but the 2 by 2 inputs get 1e-8 added to the diagonal:
  // 4 and 9 become 4.00000001 and 9.00000001.
  EXPECT_DOUBLE_EQ(foce::log_det({{4, 0}, {0, 9}}), std::log(4.00000001) + std::log(9.00000001));
  // The determinant is 1 - 4 = -3, which has no real logarithm; the result is the sum of the logs
  // of the shifted diagonal instead.
  EXPECT_DOUBLE_EQ(foce::log_det({{1, 2}, {2, 1}}), 2 * std::log(1.00000001));
  EXPECT_EQ(foce::log_det({{0}}), std::log(1e-20));
  EXPECT_TRUE(foce::is_positive_definite({{4, 2}, {2, 2}}));
  EXPECT_FALSE(foce::is_positive_definite({{1, 2}, {2, 1}}));
}

TEST(Dense, MatMulAndNumericGradient) {
  const Matrix c = foce::mat_mul({{1, 2, 3}, {4, 5, 6}}, {{1, 0}, {0, 1}, {1, 1}});
  EXPECT_EQ(c, (Matrix{{4, 5}, {10, 11}}));
  EXPECT_EQ(foce::mat_mul({{1}, {2}}, {}), (Matrix{{}, {}}));
  const auto g = foce::numeric_grad_fn(
      [](std::span<const double> x) -> tl_core::Result<double> { return x[0] * x[0] + x[1] * x[1]; },
      std::vector<double>{1, 2});
  ASSERT_TRUE(g);
  EXPECT_NEAR((*g)[0], 2.0, 1e-9);
  EXPECT_NEAR((*g)[1], 4.0, 1e-9);
}

TEST(OmegaRules, BlendBoundsAndOptions) {
  const auto prev = *foce::OmegaMatrix::from_diagonal(std::vector<double>{0.3, 0.3});
  const auto prop = *foce::OmegaMatrix::from_covariance({{1e-6, 0}, {0, 50}});
  const std::vector<double> ref = {0.09, 0.09};
  // from_diagonal takes standard deviations, so prev has variances 0.3 * 0.3 = 0.09. The third
  // argument is the weight of prev: 0.0 takes the proposal, whose 1e-6 is then raised and whose 50
  // is cut, and 1.0 below keeps 0.09.
  const Matrix m = foce::damped_omega_blend(prev, prop, 0.0, 100.0, ref)->to_matrix();
  EXPECT_NEAR(m[0][0], 1e-4, 1e-18);  // floored
  EXPECT_NEAR(m[1][1], 9.0, 1e-12);   // capped at 100 * 0.09
  const Matrix kept = foce::damped_omega_blend(prev, prop, 1.0, 100.0, ref)->to_matrix();
  EXPECT_NEAR(kept[0][0], 0.09, 1e-15);
  auto corr = *foce::OmegaMatrix::from_covariance({{1, 0.5}, {0.5, 1}});
  // The flag list may be shorter than the matrix; the missing second flag counts as free. Element
  // 0 takes the fixed variance 4 and loses its covariance of 0.5, while the free variance stays at
  // 1.
  foce::apply_omega_fixed_matrix(corr, {{4, 0}, {0, 4}}, {true});
  const Matrix fixed = corr.to_matrix();
  EXPECT_NEAR(fixed[0][0], 4.0, 1e-14);
  EXPECT_EQ(fixed[1][0], 0.0);
  EXPECT_NEAR(fixed[1][1], 1.0, 1e-14);
  auto c2 = *foce::OmegaMatrix::from_covariance({{1, 0.5}, {0.5, 1}});
  foce::enforce_diagonal_omega(c2);
  EXPECT_EQ(c2.correlation()[0][1], 0.0);
}

TEST(OmegaRules, BlendSigma) {
  const auto b = foce::blend_sigma(pk::ErrorModel::additive(1.0), pk::ErrorModel::additive(2.0));
  EXPECT_EQ(b.kind, pk::ErrorModelKind::Additive);
  // Within one kind the blend is 0.7 of the old value and 0.3 of the new, 0.7 * 1 + 0.3 * 2 = 1.3,
  // taken on the sigmas and not on their squares.
  EXPECT_NEAR(b.a, 1.3, 1e-15);
  const auto p = foce::blend_sigma(pk::ErrorModel::additive(1.0), pk::ErrorModel::proportional(0.2));
  EXPECT_EQ(p.kind, pk::ErrorModelKind::Proportional);
  EXPECT_EQ(p.a, 0.2);
}

TEST(CovarianceStep, PackingNames) {
  const auto om = *foce::OmegaMatrix::from_diagonal(std::vector<double>{0.3});
  const std::vector<double> theta = {2.0, 0.0};
  const auto c = foce::pack_log_params_for_cov(theta, om, pk::ErrorModel::combined(0.1, 0.2));
  EXPECT_EQ(c.names, (std::vector<std::string>{"theta_0", "theta_1", "omega_sd_0", "sigma_add", "sigma_prop"}));
  EXPECT_EQ(c.values[1], std::log(1e-30));
  const auto p = foce::pack_log_params_for_cov(theta, om, pk::ErrorModel::power(0.1, 0.7));
  EXPECT_EQ(p.names.back(), "power");
  // The power exponent is packed as it stands, not as a logarithm. Unpacking must not exponentiate
  // it, or 0.7 would come back as about 2.01.
  EXPECT_EQ(p.values.back(), 0.7);
  const auto u = foce::unpack_log_params_for_cov(p.values, 2, 1, p.error_tag);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->natural.back(), 0.7);
  EXPECT_EQ(foce::unpack_log_params_for_cov(p.values, 2, 1, 5).error().message(),
            "unknown error-model tag in covariance step");
}

TEST(Objective, ModeSearchLimitsAndCensoring) {
  const foce::SingleDoseModel<foce::CompartmentModel::Iv1> model{};
  foce::SubjectObservations obs{{1.0, 2.0, 4.0}, {8.0, 6.5, 4.0}};
  const std::vector<double> theta = {1.0, 10.0};
  const auto om = *foce::OmegaMatrix::from_diagonal(std::vector<double>{0.3, 0.3});
  const auto em = pk::ErrorModel::additive(0.5);
  foce::PopulationPoint pt{theta, &om, &em, std::nullopt};
  foce::SubjectObjective<decltype(model)> obj(model, obs, pt, 100.0);
  const std::vector<double> start = {0.1, -0.1};
  EXPECT_EQ(foce::optimize_eta(obj, start, 0), start);
  const std::vector<double> mode = foce::optimize_eta(obj, start, 50);
  // At the mode the central-difference gradient is below the threshold.
  std::vector<double> e = mode;
  double g2 = 0.0;
  for (std::size_t j = 0; j < 2; ++j) {
    e[j] = mode[j] + 1e-7;
    const double fp = obj.full(e);
    e[j] = mode[j] - 1e-7;
    const double fm = obj.full(e);
    e[j] = mode[j];
    g2 += std::pow((fp - fm) / 2e-7, 2);
  }
  EXPECT_LT(std::sqrt(g2), 1e-6);
  // A censored observation whose probability underflows: -ln(1e-300).
  foce::SubjectObservations low{{1.0}, {0.0}};
  const auto tight = pk::ErrorModel::additive(0.1);
  foce::PopulationPoint cens{theta, &om, &tight, 1e-3};
  foce::SubjectObjective<decltype(model)> c2(model, low, cens, 100.0);
  const std::vector<double> zero = {0.0, 0.0};
  // With zero etas the prediction is 100 / 10 * exp(-0.1) = 9.05, so z = (0.001 - 9.05) / 0.1 is
  // about -90. The prior adds nothing at zero, leaving the floor of 1e-300 on the probability as
  // the whole value.
  EXPECT_NEAR(c2.full(zero), 690.7755278982137, 1e-9);  // z = -90: Phi underflows
}

namespace {

// A two-subject request with one observation each; every case below changes one part of it.
struct RequestCase {
  const char* what;
  // A plain function pointer, so the lambdas below cannot capture; the outside objects they use,
  // ten and reg, are static for that reason.
  void (*edit)(foce::FoceRequest&);
  const char* message;
};

// theta_init and omega_init both have the two entries that Iv1 needs, so a case starts from
// matching counts and fails through its own edit. doses is kept as a span, so its vector must
// outlive the request.
foce::FoceRequest two_subject_request(const foce::PopulationData& data, std::span<const double> doses) {
  foce::FoceRequest rq;
  rq.problem.model = foce::CompartmentModel::Iv1;
  rq.problem.data = data;
  rq.problem.doses = doses;
  rq.problem.error_model = pk::ErrorModel::additive(0.1);
  rq.problem.theta_init = {1, 2};
  rq.problem.omega_init = {0.3, 0.3};
  return rq;
}

}  // namespace

TEST(Estimator, RequestChecksComeFirstInTheirOrder) {
  using CM = foce::CompartmentModel;
  using FM = foce::FoceMethod;
  static const std::vector<double> ten(3, 100.0);
  static const auto reg = *tl_inference::dosing::DosingRegimen::from_events({{0.0, 100.0, {}}});
  const RequestCase cases[] = {
      {"theta count", [](foce::FoceRequest& r) { r.problem.theta_init = {1, 2, 3}; },
       "model '1cpt_iv' requires 2 theta parameters, got 3"},
      {"omega_init count", [](foce::FoceRequest& r) { r.problem.omega_init = {0.3}; },
       "model '1cpt_iv' requires 2 omega_init values, got 1"},
      {"omega_matrix dimension", [](foce::FoceRequest& r) { r.problem.omega_matrix = foce::Matrix{{0.1}}; },
       "omega must be 2×2"},
      {"ragged omega_matrix", [](foce::FoceRequest& r) { r.problem.omega_matrix = foce::Matrix{{0.1, 0.0}, {0.0}}; },
       "omega_matrix must be square: row 1 has 1 entries, expected 2"},
      {"its omega_init",
       [](foce::FoceRequest& r) {
         r.method = FM::Its;
         r.problem.omega_matrix = foce::Matrix{{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}};
       },
       "omega_init must have 2 elements for 1-cpt IV"},
      {"fo three-compartment omega_init",
       [](foce::FoceRequest& r) {
         r.problem.model = CM::Oral3;
         r.method = FM::Fo;
         r.problem.theta_init.assign(7, 1.0);
         r.problem.omega_matrix = foce::Matrix(6, std::vector<double>(6, 0.0));
         for (std::size_t i = 0; i < 6; ++i) (*r.problem.omega_matrix)[i][i] = 0.1;
       },
       "omega_init must have 7 elements for 3-cpt oral"},
      {"doses",
       [](foce::FoceRequest& r) {
         // Model, theta_init and omega_init change together so that their counts agree and the
         // dose count is the first thing wrong.
         r.problem.model = CM::Oral1;
         r.problem.theta_init = {1, 2, 3};
         r.problem.omega_init = {0.3, 0.3, 0.3};
         r.problem.doses = ten;
       },
       "doses length 3 != n_subjects 2"},
      {"regimens length", [](foce::FoceRequest& r) { r.problem.regimens.emplace(3, reg); },
       "regimens length 3 != n_subjects 2"},
      {"transforms length",
       [](foce::FoceRequest& r) {
         r.problem.model = CM::Iv2;
         r.problem.theta_init = {1, 2, 3, 4};
         r.problem.omega_init.assign(4, 0.3);
         r.problem.transforms.emplace(3);
       },
       "2-cpt IV transforms require theta/omega/transforms length 4"},
      {"iov model", [](foce::FoceRequest& r) { r.problem.iov.emplace(); },
       "time_varying_covariates/iov are currently supported only for model='1cpt_oral' with method='foce' or "
       "'focei'."},
      {"tvc and iov",
       [](foce::FoceRequest& r) {
         // The model is still Iv1, which iov does not support, yet the conflict between the two
         // options is reported first.
         r.problem.iov.emplace();
         r.problem.time_varying_covariates.emplace();
       },
       "Use either time_varying_covariates or iov in one nlme_foce call (combined mode is not yet exposed)."},
      {"transforms method",
       [](foce::FoceRequest& r) {
         r.method = FM::Imp;
         r.problem.transforms.emplace(2);
       },
       "random_effect_transforms are currently supported only with method='foce' or 'focei'."},
      {"regimens method",
       [](foce::FoceRequest& r) {
         r.method = FM::Its;
         // The list is empty and would not match the two subjects either; the method is checked
         // before the length.
         r.problem.regimens.emplace();
       },
       "regimens are supported for all models with method='foce' or 'focei'."},
      {"two extensions",
       [](foce::FoceRequest& r) {
         r.problem.regimens.emplace();
         r.problem.transforms.emplace();
       },
       "Use only one of: time_varying_covariates, iov, random_effect_transforms, regimens."},
  };
  const std::vector<double> t = {1, 2}, y = {1, 1}, doses = {100, 100};
  const std::vector<std::uint64_t> idx = {0, 1};
  const foce::PopulationData data{t, y, idx, 2};
  for (const RequestCase& c : cases) {
    foce::FoceRequest rq = two_subject_request(data, doses);
    c.edit(rq);
    const auto r = foce::FoceEstimator{}.fit(rq);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  const std::vector<std::uint64_t> bad = {0, 2};
  foce::FoceRequest rq = two_subject_request({t, y, bad, 2}, doses);
  EXPECT_EQ(foce::FoceEstimator{}.fit(rq).error().message(), "subject_idx must be in [0, n_subjects)");
}

TEST(Estimator, ModelAndMethodNames) {
  for (const char* name : {"1cpt_iv", "1cpt_oral", "2cpt_iv", "2cpt_oral", "3cpt_iv", "3cpt_oral"}) {
    EXPECT_EQ(foce::model_name(*foce::parse_compartment_model(name)), name);
  }
  EXPECT_EQ(foce::parse_compartment_model("1CPT_ORAL").error().message(),
            "Unknown model '1CPT_ORAL'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', "
            "'3cpt_oral'.");
  // Model names are case-sensitive and echoed unchanged, whereas method names are lower-cased
  // first: FOCEI is accepted and SQP is reported as sqp.
  EXPECT_EQ(*foce::parse_foce_method("FOCEI"), foce::FoceMethod::Focei);
  EXPECT_EQ(foce::parse_foce_method("SQP").error().message(),
            "Unknown method 'sqp'. Supported: 'foce', 'focei', 'fo', 'its', 'imp'.");
}

TEST(Estimator, ZeroOuterIterations) {
  const std::vector<double> t = {1, 2}, y = {5, 4}, doses = {100};
  const std::vector<std::uint64_t> idx = {0, 0};
  // One subject with two rows and one dose, despite the helper's name.
  foce::FoceRequest rq = two_subject_request({t, y, idx, 1}, doses);
  rq.problem.error_model = pk::ErrorModel::additive(0.5);
  rq.problem.theta_init = {1, 10};
  rq.config.max_outer_iter = 0;
  auto fit = foce::FoceEstimator{}.fit(rq);
  ASSERT_TRUE(fit);
  const foce::FoceResult& r = fit->result;
  // The objective keeps its starting value, the largest finite double, since no outer iteration
  // replaced it. The fit still returns a result and not an error, so callers must look at
  // converged before using the estimates.
  EXPECT_EQ(r.ofv, 1.7976931348623157e308);
  EXPECT_EQ(r.n_iter, 0u);
  EXPECT_FALSE(r.converged);
  EXPECT_FALSE(r.covariance_step);
}
