/*
 * Checks the specifications that extend a population model: occasion effects, fixed and
 * time-varying covariates, and transforms of random effects. Validators return an error naming the
 * offending entry, while the apply functions return adjusted parameters and leave them unchanged
 * where a specification cannot be used. Most tests reuse one specification and alter a field at a
 * time, so the order of the assignments matters: a field left broken could hide the next expected
 * message.
 */
#include "inference/population/specs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace foce = tl_inference::foce;

TEST(Specs, IovValidationOrder) {
  foce::IovSpec spec;
  // The other fields are empty as well, so this and the next two messages also fix the order of
  // the first three checks.
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(), "IOV param_indices must not be empty");
  spec.param_indices = {0};
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(),
            "IOV omega_iov_init length 0 must equal param_indices length 1");
  spec.omega_iov_init = {0.1};
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(), "IOV occasion_start_times length 0 != n_subjects 1");
  spec.occasion_start_times = {{0, 24}};
  EXPECT_TRUE(foce::validate_iov_spec(spec, 1));
  // Valid indices are 0 to 2; the message states the parameter count of 3, though the call passes
  // only the number of subjects.
  spec.param_indices = {3};
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(),
            "IOV param_indices[0]=3 out of range for model with 3 parameters");
  spec.param_indices = {0};
  spec.omega_iov_init = {0.0};
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(), "IOV omega_iov_init[0] must be finite and > 0");
  spec.omega_iov_init = {0.1};
  // One subject with an empty list, which differs from an empty outer list: the length check
  // passes and the content check fails.
  spec.occasion_start_times = {{}};
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(),
            "IOV occasion_start_times[0] must contain at least one occasion start time");
  spec.occasion_start_times = {{0, NAN}};
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(), "IOV occasion_start_times[0][1] must be finite");
  spec.occasion_start_times = {{5, 1}};
  EXPECT_EQ(foce::validate_iov_spec(spec, 1).error().message(), "IOV occasion_start_times[0] must be sorted ascending");
}

TEST(Specs, IovOmegaLayoutAndOccasions) {
  foce::IovSpec spec{{0}, {{0, 24}, {0, 24, 48}}, {0.1}};
  const std::vector<double> iiv = {0.3, 0.2, 0.4};
  auto om = foce::build_iov_omega(iiv, spec);
  ASSERT_TRUE(om);
  // Three between-subject effects plus one occasion effect times the largest occasion count, 3,
  // give 6. The subject with two occasions does not reduce the size.
  EXPECT_EQ(om->n(), 6u);
  EXPECT_NEAR(om->sds()[5], 0.1, 1e-15);
  const std::vector<double> bad = {0.3, 0.0, 0.4};
  EXPECT_EQ(foce::build_iov_omega(bad, spec).error().message(), "omega_iiv_init[1] must be finite and > 0");
  const std::vector<double> starts = {0, 24};
  // A time before the first start falls into occasion 0, a time equal to a start belongs to the
  // occasion it opens, and later times stay in the last one listed, although the third argument
  // allows three.
  EXPECT_EQ(foce::occasion_index(starts, -1.0, 3), 0u);
  EXPECT_EQ(foce::occasion_index(starts, 24.0, 3), 1u);
  EXPECT_EQ(foce::occasion_index(starts, 100.0, 3), 1u);
}

TEST(Specs, StaticCovariates) {
  const std::vector<double> theta = {2.0, 20.0, 1.0};
  std::vector<foce::CovariateSpec> specs = {{0, {70.0, 140.0}, 70.0, foce::CovariateRelationship::power()}};
  // Subject 0 is at the reference, so the factor is 1 and the result is exact. Subject 1 has the
  // ratio 140 / 70 = 2 and the default exponent 0.75, giving about 3.364.
  EXPECT_EQ(foce::apply_all_covariates(theta, specs, 0)[0], 2.0);
  EXPECT_NEAR(foce::apply_all_covariates(theta, specs, 1)[0], 2.0 * std::pow(2.0, 0.75), 1e-14);
  // Only the kind changes and the other fields keep what power() set; the exponential form then
  // has no effect, even at 140 against 70.
  specs[0].relationship.kind = foce::CovariateRelationshipKind::Exponential;
  EXPECT_EQ(foce::apply_all_covariates(theta, specs, 1)[0], 2.0);
  specs[0].param_idx = 5;
  // An index beyond the parameters is skipped here instead of raising an error.
  EXPECT_EQ(foce::apply_all_covariates(theta, specs, 1), theta);
}

TEST(Specs, TrajectoryValues) {
  const std::vector<foce::TrajectoryPoint> tr = {{0, 1}, {10, 2}, {20, 3}};
  using foce::Interpolation;
  // At the exact time of an inner point the earlier value still holds, and 2 takes effect only
  // afterwards. At the last point's time the last value is returned at once.
  EXPECT_EQ(foce::trajectory_value(tr, 10.0, Interpolation::Locf), 1.0);
  EXPECT_EQ(foce::trajectory_value(tr, 10.5, Interpolation::Locf), 2.0);
  EXPECT_EQ(foce::trajectory_value(tr, 20.0, Interpolation::Locf), 3.0);
  EXPECT_EQ(foce::trajectory_value(tr, 25.0, Interpolation::Locf), 3.0);
  EXPECT_EQ(foce::trajectory_value(tr, 5.0, Interpolation::Linear), 1.5);
  EXPECT_EQ(foce::trajectory_value(tr, 10.0, Interpolation::Linear), 2.0);
  const std::vector<foce::TrajectoryPoint> close = {{0, 1}, {1, 2}, {1 + 1e-13, 5}, {3, 6}};
  // The query lies between two points 1e-13 apart. Interpolation would give a value near 3.5, but
  // so narrow a gap returns the later point's value.
  EXPECT_EQ(foce::trajectory_value(close, 1.0 + 5e-14, Interpolation::Linear), 5.0);
  EXPECT_EQ(foce::trajectory_value({}, 1.0, Interpolation::Linear), 0.0);
}

TEST(Specs, TimeVaryingCovariates) {
  const std::vector<double> theta = {2.0, 20.0, 1.0};
  std::vector<foce::TimeVaryingCovariateSpec> specs(1);
  specs[0].param_idx = 1;
  specs[0].trajectories = {{{0, 70}, {10, 140}}};
  specs[0].reference = 70;
  specs[0].relationship = foce::CovariateRelationship::power(1.0);
  // Time 11 is past the last point, so 140 is held: 20 · (140 / 70) = 40.
  EXPECT_EQ(foce::apply_all_time_varying_covariates(theta, specs, 0, 11.0)[1], 40.0);
  specs[0].reference = 0.0;
  // A reference of 0 would divide by zero, so the parameter stays at 20; the validation below
  // accepts it, since it is finite.
  EXPECT_EQ(foce::apply_all_time_varying_covariates(theta, specs, 0, 11.0)[1], 20.0);
  EXPECT_TRUE(foce::validate_time_varying_covariates(specs, 1));
  EXPECT_EQ(foce::validate_time_varying_covariates(specs, 2).error().message(),
            "time-varying covariate[0] trajectories length 1 != n_subjects 2");
  specs[0].param_idx = 3;
  EXPECT_EQ(foce::validate_time_varying_covariates(specs, 1).error().message(),
            "time-varying covariate[0] param_idx 3 out of range for model with 3 parameters");
  specs[0].param_idx = 0;
  specs[0].reference = INFINITY;
  EXPECT_EQ(foce::validate_time_varying_covariates(specs, 1).error().message(),
            "time-varying covariate[0] reference must be finite");
  // The reference is made finite again so that the trajectory checks can be reached.
  specs[0].reference = 1;
  specs[0].trajectories = {{}};
  EXPECT_EQ(foce::validate_time_varying_covariates(specs, 1).error().message(),
            "time-varying covariate[0] subject 0 trajectory must not be empty");
  specs[0].trajectories = {{{0, 1}, {NAN, 1}}};
  EXPECT_EQ(foce::validate_time_varying_covariates(specs, 1).error().message(),
            "time-varying covariate[0] subject 0 point 1 must be finite");
  specs[0].trajectories = {{{2, 1}, {1, 1}}};
  EXPECT_EQ(foce::validate_time_varying_covariates(specs, 1).error().message(),
            "time-varying covariate[0] subject 0 trajectory must be sorted by time");
}

TEST(Specs, RandomEffectTransforms) {
  const auto logit = foce::RandomEffectTransform::logit_normal(0.0, 10.0);
  EXPECT_NEAR(logit.apply(5.0, 0.0), 5.0, 1e-14);
  // The logistic saturates at exactly 1, so a huge effect gives the upper bound and no overflow or
  // NaN.
  EXPECT_EQ(logit.apply(5.0, 800.0), 10.0);
  EXPECT_EQ(foce::RandomEffectTransform::log_normal().apply(2.0, 0.5), 2.0 * std::exp(0.5));
  // The bounds are exclusive, because the logit of a value on a bound is infinite.
  EXPECT_EQ(foce::validate_random_effect_transform(logit, 10.0).error().message(),
            "theta_pop=10 must satisfy lower < theta_pop < upper for LogitNormal");
  EXPECT_EQ(
      foce::validate_random_effect_transform(foce::RandomEffectTransform::logit_normal(1, 1), 1.0).error().message(),
      "LogitNormal requires finite bounds with lower < upper");
  EXPECT_EQ(foce::validate_random_effect_transform(foce::RandomEffectTransform::log_normal(), 0.0).error().message(),
            "theta_pop must be finite and > 0");
  EXPECT_TRUE(foce::validate_random_effect_transform(foce::RandomEffectTransform::logit_normal(0, 1), 0.5));
}
