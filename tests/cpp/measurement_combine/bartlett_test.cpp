#include "workflows/measurement_combine/bartlett.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "measurement_combine/wide_spec.hpp"
#include "workflows/measurement_combine/gvm_result.hpp"

namespace {

using namespace tl_inference::measurement_combine;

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
  // The block path against the joint path forced on the same problem, with full-rank and
  // rank-deficient correlations; n*K = 128 takes the joint path by default, 129 the block path.
  struct Case {
    std::size_t n, k;
    bool singular;
  };
  for (const Case& c :
       {Case{43, 3, false}, Case{43, 3, true}, Case{28, 3, true}, Case{64, 2, false}, Case{64, 2, true}}) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.k << (c.singular ? " singular" : ""));
    const auto p = PreparedSpec::from_spec(tl_test::wide_spec(c.n, c.k, c.singular));
    ASSERT_TRUE(p) << p.error().display();
    const ProfiledGvmState st = state_for(*p);
    const auto joint = build_bartlett_workspace_with_threshold(c.n, *p->shared, st, 100000);
    const auto block = build_bartlett_workspace_with_threshold(c.n, *p->shared, st, 0);
    const auto chosen = build_bartlett_workspace_with_threshold(c.n, *p->shared, st);
    ASSERT_TRUE(joint);
    ASSERT_TRUE(block);
    ASSERT_TRUE(chosen);
    const auto& expected = c.n * c.k <= 128 ? *joint : *block;
    for (std::size_t j = 0; j < c.k; ++j) {
      EXPECT_LT((joint->profiled_blocks[j] - block->profiled_blocks[j]).cwiseAbs().maxCoeff(), 1e-10);
      EXPECT_LT((joint->fixed_blocks[j] - block->fixed_blocks[j]).cwiseAbs().maxCoeff(), 1e-10);
      EXPECT_EQ(chosen->profiled_blocks[j], expected.profiled_blocks[j]);
    }
  }
}

TEST(BartlettDiagnostics, BlockPathTracesMatchTheBlocks) {
  // The traces the block path derives from one product per systematic against those taken
  // from its blocks.
  for (const std::size_t n : {43u, 65u}) {
    const std::size_t k = n == 43 ? 3 : 2;
    const auto p = PreparedSpec::from_spec(tl_test::wide_spec(n, k, false, 0.2));
    ASSERT_TRUE(p);
    const ProfiledGvmState st = state_for(*p);
    const auto ws = build_bartlett_workspace_with_threshold(n, *p->shared, st);
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->traces.size(), k);
    BartlettWorkspace plain = *ws;
    plain.traces.clear();
    const BartlettDiagnostics a = compute_bartlett_diagnostics(n, *p->shared, st, *ws, n - 1, 0.1, 3.0);
    const BartlettDiagnostics b = compute_bartlett_diagnostics(n, *p->shared, st, plain, n - 1, 0.1, 3.0);
    ASSERT_TRUE(a.supported);
    ASSERT_TRUE(b.supported);
    EXPECT_NEAR(*a.b_mu_theta, *b.b_mu_theta, 1e-10 * std::abs(*b.b_mu_theta));
    EXPECT_NEAR(*a.b_tilde_theta, *b.b_tilde_theta, 1e-10 * std::abs(*b.b_tilde_theta));
    EXPECT_NEAR(*a.b_mu, *b.b_mu, 1e-9 * std::abs(*b.b_mu));
  }
}

TEST(GvmFitRecords, JobsGiveTheRecordsOfOnePiece) {
  // Large inputs build the Bartlett blocks in two jobs, each over a share of the systematics;
  // whatever order the jobs run in, the records are those computed in one piece, to the bit,
  // and a failure in the shares is the one-piece failure.
  struct Case {
    std::size_t n, k;
    bool singular;
    bool bad_scale;
  };
  for (const Case& c :
       {Case{43, 7, false, false}, Case{43, 7, true, false}, Case{43, 7, false, true}, Case{20, 3, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.k << (c.singular ? " singular" : "")
                                    << (c.bad_scale ? " bad scale" : ""));
    const auto p = PreparedSpec::from_spec(tl_test::wide_spec(c.n, c.k, c.singular));
    ASSERT_TRUE(p) << p.error().display();
    ProfiledGvmState st = state_for(*p);
    if (c.bad_scale) st.variance_scales[5] = 0.0;
    const GvmFitRecords want = gvm_fit_records(*p, st, 7.5);
    // Every job in reverse order, or all but the first, which finish() then runs itself.
    for (const bool leave_first : {false, true}) {
      GvmFitRecordsJobs jobs(*p);
      EXPECT_EQ(jobs.count(), c.n == 43 ? 2u : 1u);
      for (std::size_t i = jobs.count(); i-- > (leave_first ? 1 : 0);) jobs.run(i, st, 7.5);
      const GvmFitRecords got = jobs.finish(st, 7.5);
      EXPECT_EQ(got.validity.condition_values, want.validity.condition_values);
      EXPECT_EQ(got.validity.within_threshold, want.validity.within_threshold);
      const BartlettDiagnostics &a = got.bartlett, &b = want.bartlett;
      EXPECT_EQ(a.supported, !c.bad_scale);
      EXPECT_EQ(a.supported, b.supported);
      EXPECT_EQ(a.unsupported_reason, b.unsupported_reason);
      EXPECT_EQ(a.sigma2_unbiased_estimates, b.sigma2_unbiased_estimates);
      EXPECT_EQ(a.b_mu_theta, b.b_mu_theta);
      EXPECT_EQ(a.b_tilde_theta, b.b_tilde_theta);
      EXPECT_EQ(a.b_q, b.b_q);
      EXPECT_EQ(a.q_star, b.q_star);
      EXPECT_EQ(a.p_value_star, b.p_value_star);
      EXPECT_EQ(a.sigma_star, b.sigma_star);
    }
  }
}

TEST(BartlettDiagnostics, InvalidScaleIsReportedNotRaised) {
  const auto p = PreparedSpec::from_spec(tl_test::wide_spec(4, 3, false));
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
