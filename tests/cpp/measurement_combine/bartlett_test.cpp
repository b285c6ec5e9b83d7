#include "workflows/measurement_combine/bartlett.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace tl_inference::measurement_combine;

// n measurements, three uncertain systematics; the last one's correlation is rank-deficient
// when `singular` (all ones in its first two rows and columns).
MeasurementCombinationSpec wide(std::size_t n, bool singular) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.stat_covariance.assign(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    s.measurements.push_back({"m" + std::to_string(i), 1.0 + 0.1 * std::sin(static_cast<double>(i))});
    s.stat_covariance[i][i] = 0.04 + 0.001 * static_cast<double>(i % 5);
  }
  for (int k = 0; k < 3; ++k) {
    SystematicSource src;
    src.name = "s" + std::to_string(k);
    src.error_on_error = 0.2 + 0.1 * k;
    src.corr.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
      src.magnitudes.push_back(0.05 + 0.01 * static_cast<double>((i + static_cast<std::size_t>(k)) % 4));
      for (std::size_t j = 0; j < n; ++j) {
        const double d = std::abs(static_cast<double>(i) - static_cast<double>(j));
        src.corr[i][j] = std::pow(0.3 + 0.2 * k, d);
      }
    }
    if (singular && k == 2) {
      src.corr[0][1] = src.corr[1][0] = 1.0;
      for (std::size_t j = 2; j < n; ++j) src.corr[1][j] = src.corr[j][1] = src.corr[0][j];
    }
    s.systematics.push_back(std::move(src));
  }
  return s;
}

ProfiledGvmState state_for(const PreparedSpec& p) {
  ProfiledGvmState st;
  const Eigen::Index n = p.observations.size();
  for (std::size_t j = 0; j < p.shared->systematics.size(); ++j) {
    Eigen::VectorXd th(n);
    for (Eigen::Index i = 0; i < n; ++i) th[i] = 0.1 * std::cos(static_cast<double>(i + static_cast<Eigen::Index>(j)));
    // Keep the vector in the span of the correlation, as the fits produce it.
    th = p.shared->systematics[j].corr_regularized * (p.shared->systematics[j].corr_pinv * th);
    st.thetas.push_back(th);
    st.variance_scales.push_back(0.8 + 0.2 * static_cast<double>(j));
  }
  return st;
}

TEST(BartlettWorkspace, JointAndBlockPathsAgree) {
  // n*K = 129 and 84: the block path against the joint path forced on the same problem, with
  // full-rank and rank-deficient correlations.
  for (const auto& [n, singular] : {std::pair<std::size_t, bool>{43, false}, {43, true}, {28, true}}) {
    SCOPED_TRACE(n);
    const auto p = PreparedSpec::from_spec(wide(n, singular));
    ASSERT_TRUE(p) << p.error().display();
    const ProfiledGvmState st = state_for(*p);
    const auto joint = build_bartlett_workspace_with_threshold(n, *p->shared, st, 100000);
    const auto block = build_bartlett_workspace_with_threshold(n, *p->shared, st, 0);
    ASSERT_TRUE(joint);
    ASSERT_TRUE(block);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_LT((joint->profiled_blocks[j] - block->profiled_blocks[j]).cwiseAbs().maxCoeff(), 1e-10);
      EXPECT_LT((joint->fixed_blocks[j] - block->fixed_blocks[j]).cwiseAbs().maxCoeff(), 1e-10);
    }
  }
}

TEST(BartlettDiagnostics, InvalidScaleIsReportedNotRaised) {
  const auto p = PreparedSpec::from_spec(wide(4, false));
  ASSERT_TRUE(p);
  ProfiledGvmState st = state_for(*p);
  st.variance_scales[1] = 0.0;
  const BartlettDiagnostics b = compute_bartlett_diagnostics(4, *p->shared, st, 3, 0.1, 2.0);
  EXPECT_FALSE(b.supported);
  EXPECT_EQ(b.method, "lawley_order_eps2");
  EXPECT_EQ(b.unsupported_reason,
            "Bartlett diagnostics failed for an otherwise supported case: Computation error: "
            "invalid profiled variance scale for Bartlett diagnostics: systematic=s1 tau=0");
  EXPECT_FALSE(b.q_star);
  // q = 0: q_star 0 and p exactly 1; dof 0: no goodness-of-fit numbers.
  st.variance_scales[1] = 1.0;
  const BartlettDiagnostics ok = compute_bartlett_diagnostics(4, *p->shared, st, 3, 0.1, 0.0);
  ASSERT_TRUE(ok.supported);
  EXPECT_EQ(*ok.q_star, 0.0);
  EXPECT_EQ(*ok.p_value_star, 1.0);
  const BartlettDiagnostics no_dof = compute_bartlett_diagnostics(4, *p->shared, st, 0, 0.1, 0.0);
  EXPECT_FALSE(no_dof.q_scale);
  EXPECT_TRUE(no_dof.sigma_star);
}

}  // namespace
