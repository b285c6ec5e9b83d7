/*
 * Pins down the covariate adjustment of two-arm experiments, from input checks through the guarded
 * regression to the single-covariate (CUPED) and multi-covariate (CURE) adjustments. Small arms
 * are built by hand and passed in, and refusals are compared by their full message text, so
 * rewording an error or reordering the checks breaks these tests. The numeric expectations can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "inference/variance_reduction/adjust.hpp"
#include "inference/variance_reduction/arms.hpp"
#include "inference/variance_reduction/regression.hpp"

namespace {

namespace vr = tl_inference::variance_reduction;

template <class T>
std::string error_of(const tl_core::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}
// A status has no value type, so the template above cannot match it and it needs its own overload.
std::string error_of(const tl_core::Status& r) { return r ? std::string("<ok>") : r.error().display(); }

TEST(VarianceReductionArms, NameReconciliation) {
  // With one side unnamed, the other side's name is used for both.
  EXPECT_EQ(*vr::normalize_single_covariate_names(std::nullopt, "x"), std::vector<std::string>{"x"});
  EXPECT_EQ(*vr::normalize_single_covariate_names("x", "x"), std::vector<std::string>{"x"});
  // Names are compared with case, so x and X differ.
  EXPECT_EQ(error_of(vr::normalize_single_covariate_names("x", "X")),
            "Validation error: control/variant covariate names must match for CUPED");
  // Leaving out all names is allowed whatever the column count; the length check applies once
  // names are given.
  EXPECT_TRUE(vr::normalize_multi_covariate_names({}, {}, 3)->empty());
  EXPECT_EQ(error_of(vr::normalize_multi_covariate_names({"a", "b"}, {}, 3)),
            "Validation error: selected_covariates length (2) must match covariate columns (3)");
  // Names label columns by position, so the same names in another order do not match.
  EXPECT_EQ(error_of(vr::normalize_multi_covariate_names({"a", "b"}, {"b", "a"}, 2)),
            "Validation error: control/variant selected covariates must match for CURE");
}

TEST(VarianceReductionArms, ProvenanceChecks) {
  using T = vr::CovariateTiming;
  // Surrounding blanks are accepted; the next case shows that a name of nothing but whitespace
  // counts as empty.
  EXPECT_TRUE(vr::validate_covariate_provenance("covariate", {" x ", T::PreTreatment, std::nullopt}));
  EXPECT_EQ(error_of(vr::validate_covariate_provenance("covariate", {" \t", T::PreTreatment, std::nullopt})),
            "Validation error: covariate.name must be non-empty");
  // An empty name is the error reported even when the timing is Unknown.
  EXPECT_EQ(error_of(vr::validate_covariate_provenance("covariate", {"", T::Unknown, std::nullopt})),
            "Validation error: covariate.name must be non-empty");
  EXPECT_FALSE(vr::timing_from_text("Pre_treatment"));
  EXPECT_EQ(vr::timing_from_text("mixed"), T::Mixed);
}

TEST(VarianceReductionArms, SampleStatistics) {
  const std::vector<double> x{1, 2, 3, 4};
  // The caller passes the mean. Squared deviations from 2.5 sum to 2.25 + 0.25 + 0.25 + 2.25 = 5,
  // divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(*vr::sample_variance(x, 2.5), 5.0 / 3.0);
  // Deviations (-0.5, 0.5) and (-1, 1) give 0.5 + 0.5 = 1, divided by n - 1 = 1.
  EXPECT_DOUBLE_EQ(*vr::sample_covariance(std::vector<double>{1, 2}, std::vector<double>{2, 4}, 1.5, 3), 1.0);
  EXPECT_EQ(error_of(vr::sample_covariance(x, std::vector<double>{1}, 0, 0)),
            "Validation error: covariance length mismatch: 4 vs 1");
  EXPECT_EQ(error_of(vr::mean(std::vector<double>{})), "Validation error: mean requires non-empty input");
  EXPECT_EQ(error_of(vr::column_means(std::vector<std::vector<double>>{}, 2)),
            "Validation error: covariate matrix must contain at least one row");
  // A NaN outcome and a NaN covariate: the outcomes are reported.
  vr::ArmData arm{{1.0, NAN}, {NAN, 1.0}, std::nullopt, std::nullopt, true};
  EXPECT_EQ(error_of(vr::validate_single_covariate_arm("control", arm)),
            "Validation error: control outcomes must contain only finite values");
}

TEST(GuardedRegression, OrthogonalColumnsSolveBySvd) {
  Eigen::MatrixXd x(4, 2);
  // The columns (1, -1, 1, -1) and (1, 1, -1, -1) are orthogonal and y is exactly twice the first
  // plus the second. Both singular values are 2, hence the condition number of 1.
  x << 1, 1, -1, 1, 1, -1, -1, -1;
  Eigen::VectorXd y(4);
  y << 3, -1, 1, -3;
  const auto r = vr::solve_regression_with_guardrails(x, y);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->solver, vr::RegressionSolver::Svd);
  EXPECT_EQ(r->rank, 2u);
  EXPECT_FALSE(r->ridge_lambda);
  EXPECT_NEAR(r->theta[0], 2.0, 1e-14);  // (XᵀX)⁻¹Xᵀy = (8, 4)/4
  EXPECT_NEAR(r->theta[1], 1.0, 1e-14);
  EXPECT_NEAR(*r->condition_number, 1.0, 1e-14);
}

TEST(GuardedRegression, IllConditionedFullRankUsesRidgeAndReportsCondition) {
  // σmin/σmax ≈ 1e-9: every singular value is above the tolerance, but the condition exceeds 1e8.
  Eigen::MatrixXd x(3, 2);
  // The two columns differ by only 1e-9 in the last two rows, so they are almost parallel yet
  // still independent.
  x << 1, 1, -1, -1 + 1e-9, 0, -1e-9;
  Eigen::VectorXd y(3);
  y << 1, -1, 0;
  const auto r = vr::solve_regression_with_guardrails(x, y);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rank, 2u);
  EXPECT_EQ(r->solver, vr::RegressionSolver::Ridge);
  ASSERT_TRUE(r->condition_number);
  EXPECT_GT(*r->condition_number, 1e8);
  // The penalty scales with the largest squared singular value, with a floor of 1. Here that
  // square is about 4, so lambda is about 4e-8.
  EXPECT_DOUBLE_EQ(*r->ridge_lambda,
                   1e-8 * std::max(1.0, x.jacobiSvd().singularValues()[0] * x.jacobiSvd().singularValues()[0]));
}

TEST(GuardedRegression, ZeroDesignAndWideDesign) {
  // An all-zero design is refused outright; it does not fall through to ridge.
  EXPECT_EQ(error_of(vr::solve_regression_with_guardrails(Eigen::MatrixXd::Zero(5, 2), Eigen::VectorXd::Ones(5))),
            "Validation error: pre-treatment covariates have zero pooled variance");
  // More columns than rows: rank-deficient, ridge.
  Eigen::MatrixXd x(2, 3);
  // The -3.5 keeps the second row from being a multiple of the first, so the rank is 2, the most
  // two rows allow but still short of three columns.
  x << 1, 2, 3, -1, -2, -3.5;
  Eigen::VectorXd y(2);
  y << 1, -1;
  const auto r = vr::solve_regression_with_guardrails(x, y);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rank, 2u);
  EXPECT_EQ(r->solver, vr::RegressionSolver::Ridge);
}

// Packs nested rows into an owned row-major arm, leaving names and provenance empty for the tests
// to fill in. Ragged rows may be passed: the tests below expect their refusal from cure_adjust,
// not from here.
vr::MultiCovariateArmData arm(std::vector<double> y, const std::vector<std::vector<double>>& x) {
  tl_core::RowMajorFiller rows;
  for (const auto& r : x) rows.append(r);
  return {std::move(y), std::move(rows).take(), {}, {}, true};
}

TEST(CureAdjust, ProvenanceFromEitherArmAndMismatch) {
  using T = vr::CovariateTiming;
  auto c = arm({1, 2, 4}, {{1}, {3}, {2}});
  auto v = arm({2, 5}, {{1.5}, {2.5}});
  // Only the control arm carries provenance, and no names are given, so x must be taken from that
  // entry and hold for both arms.
  c.covariate_provenance = {{"x", T::PreTreatment, "s"}};
  const auto r = vr::cure_adjust(c, v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->selected_covariates, std::vector<std::string>{"x"});
  EXPECT_TRUE(r->provenance_validated);
  // Same name and timing, but the third member differs ("s" against none), which is enough for a
  // mismatch.
  v.covariate_provenance = {{"x", T::PreTreatment, std::nullopt}};
  EXPECT_EQ(error_of(vr::cure_adjust(c, v)),
            "Validation error: control/variant covariate provenance must match for CURE");
  v.covariate_provenance.clear();
  // Now the variant's names select y while the control's provenance still describes x.
  v.covariate_names = {"y"};
  EXPECT_EQ(error_of(vr::cure_adjust(c, v)),
            "Validation error: covariate_provenance names must match selected_covariates");
}

TEST(CureAdjust, BorrowedArmsEqualOwnedArms) {
  auto c = arm({1, 2, 4, 3}, {{1, 0}, {3, 1}, {2, 5}, {0, 1}});
  auto v = arm({2, 5, 1}, {{1.5, 2}, {2.5, 0}, {3, 3}});
  const auto owned = vr::cure_adjust(c, v);
  // The same rows as the owned arms, flattened row by row. The views only point into these
  // buffers, so the buffers must outlive the call.
  const std::vector<double> bc{1, 0, 3, 1, 2, 5, 0, 1};
  const std::vector<double> bv{1.5, 2, 2.5, 0, 3, 3};
  const vr::MultiCovariateArmView dc{c.outcomes, tl_core::RowMajorView(bc.data(), 4, 2), {}, {}, true};
  const vr::MultiCovariateArmView dv{v.outcomes, tl_core::RowMajorView(bv.data(), 3, 2), {}, {}, true};
  const auto borrowed = vr::cure_adjust(dc, dv);
  ASSERT_TRUE(owned && borrowed);
  // Exact equality is intended: both forms must run the same arithmetic on the same values.
  EXPECT_EQ(owned->theta, borrowed->theta);
  EXPECT_EQ(owned->effect, borrowed->effect);
  EXPECT_EQ(owned->r_squared, borrowed->r_squared);
}

// Rows are checked in order, each completely: a ragged row is refused for a non-finite value
// before any width is compared, as a row of the right width would be.
TEST(CureAdjust, RaggedRowsInRowOrder) {
  // A well-formed variant with two columns, so the refusals of malformed control rows come from
  // the control arm.
  const auto v = arm({2, 5, 1}, {{1.5, 2}, {2.5, 0}, {3, 3}});
  const auto refusal = [&](const std::vector<std::vector<double>>& rows) {
    return error_of(vr::cure_adjust(arm({1, 2, 4}, rows), v));
  };
  EXPECT_EQ(refusal({{1, 0}, {NAN}, {2, 5}}),
            "Validation error: control covariate row 1 must contain only finite values");
  EXPECT_EQ(refusal({{1, 0}, {3, 1, INFINITY}, {NAN, 5}}),
            "Validation error: control covariate row 1 must contain only finite values");
  // Row 1 is too narrow but finite, so the scan goes on and the NaN in row 2 is reported first.
  EXPECT_EQ(refusal({{1, 0}, {3}, {NAN, 5}}),
            "Validation error: control covariate row 2 must contain only finite values");
  EXPECT_EQ(refusal({{1, 0}, {}, {2, 5}}), "Validation error: control covariate row 1 must be non-empty");
  EXPECT_EQ(refusal({{}, {3, 1}, {2, 5}}), "Validation error: control covariate row 0 must be non-empty");
  // All rows are finite and non-empty, so widths are compared at last, against the first row's 2.
  EXPECT_EQ(refusal({{1, 0}, {3, 1, 4}, {2, 5}}), "Validation error: control covariate row has 3 columns, expected 2");
  // The control is consistent at 3 columns, which then becomes the width expected of the variant.
  EXPECT_EQ(refusal({{1, 0, 1}, {3, 1, 4}, {2, 5, 1}}),
            "Validation error: variant covariate row has 2 columns, expected 3");
  EXPECT_TRUE(vr::column_means(std::vector<std::vector<double>>{{1, 2}, {3, 5}}, 2).value() ==
              (std::vector<double>{2, 3.5}));
}

TEST(CupedAdjust, EngineOnlyMismatches) {
  using T = vr::CovariateTiming;
  vr::ArmData c{{1, 2, 4}, {1, 3, 2}, "x", std::nullopt, true};
  vr::ArmData v{{2, 5}, {1.5, 2.5}, "X", std::nullopt, true};
  EXPECT_EQ(error_of(vr::cuped_adjust(c, v)), "Validation error: control/variant covariate names must match for CUPED");
  // With the variant unnamed, the control's x serves both arms and the name check passes, letting
  // the next cases reach the provenance checks.
  v.covariate_name = std::nullopt;
  c.covariate_provenance = vr::CovariateProvenance{"x", T::PreTreatment, std::nullopt};
  v.covariate_provenance = vr::CovariateProvenance{"x", T::PreTreatment, "s"};
  EXPECT_EQ(error_of(vr::cuped_adjust(c, v)),
            "Validation error: control/variant covariate provenance must match for CUPED");
  // One-sided provenance is not a mismatch, so the check of its name against the selected
  // covariate is reached.
  v.covariate_provenance = std::nullopt;
  c.covariate_provenance->name = "z";
  EXPECT_EQ(error_of(vr::cuped_adjust(c, v)),
            "Validation error: covariate provenance name 'z' must match selected covariate 'x'");
  c.covariate_provenance->name = "x";
  const auto r = vr::cuped_adjust(c, v);
  ASSERT_TRUE(r);
  // Provenance given by one arm yields a single entry, not one per arm.
  EXPECT_EQ(r->covariate_provenance.size(), 1u);
  EXPECT_EQ(r->method, vr::VarianceReductionMethod::Cuped);
}

}  // namespace
