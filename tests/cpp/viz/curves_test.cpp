// The curve artifacts built from scan results: columns repeated by the points, twice the NLL
// difference kept unclamped, diagnostics dropped.
#include <gtest/gtest.h>

#include "viz/cls.hpp"
#include "viz/profile.hpp"
#include "viz/read.hpp"

namespace {

TEST(VizCurves, ProfileCurveFromScan) {
  using tl_inference::profile_likelihood::ProfileLikelihoodScan;
  using tl_inference::profile_likelihood::ProfilePoint;
  using tl_inference::profile_likelihood::ProfilePointDiag;
  ProfileLikelihoodScan scan;
  scan.poi_index = 3;
  scan.mu_hat = 1.0;
  scan.nll_hat = 10.0;
  // Below mu_hat (q 0, positive difference), a fixed fit that ended below the free minimum
  // (q 0, negative difference) and an ordinary point.
  scan.points.push_back({0.0, 0.0, 12.0, true, 5, ProfilePointDiag{{0.0, 1.0}, "ok", 9, 9, 13.0, 1e-7}});
  scan.points.push_back({1.5, 0.0, 9.75, false, 50, std::nullopt});
  scan.points.push_back({2.0, 3.0, 11.5, true, 7, std::nullopt});
  const auto a = tl_viz::profile::ProfileCurveArtifact::from_scan(std::move(scan));
  EXPECT_EQ(a.poi_index.value, 3u);
  EXPECT_EQ(a.mu_values, (std::vector<double>{0.0, 1.5, 2.0}));
  EXPECT_EQ(a.q_mu_values, (std::vector<double>{0.0, 0.0, 3.0}));
  EXPECT_EQ(a.twice_delta_nll, (std::vector<double>{4.0, -0.5, 3.0}));
  ASSERT_EQ(a.points.size(), 3u);
  EXPECT_EQ(a.points[1], (tl_viz::profile::ProfileCurvePoint{1.5, 0.0, 9.75, false, 50}));
}

TEST(VizCurves, ClsCurveFromScanResult) {
  tl_inference::hypotest::UpperLimitsScanResult r;
  r.mu_values = {2.0, 1.0};
  r.cls_obs = {0.01, 0.3};
  r.cls_exp = {{0.001, 0.002, 0.003, 0.004, 0.005}, {0.1, 0.2, 0.3, 0.4, 0.5}};
  r.obs_limit = 1.4;
  r.exp_limits = {0.5, 0.6, 0.7, 0.8, 0.9};
  const auto a = tl_viz::cls::ClsCurveArtifact::from_scan_result(std::move(r), 0.1);
  EXPECT_EQ(a.alpha, 0.1);
  EXPECT_EQ(a.nsigma_order, (std::array<std::int32_t, 5>{2, 1, 0, -1, -2}));
  EXPECT_EQ(a.mu_values, (std::vector<double>{2.0, 1.0}));
  EXPECT_EQ(a.cls_exp[2], (std::vector<double>{0.003, 0.3}));
  ASSERT_EQ(a.points.size(), 2u);
  EXPECT_EQ(a.points[1], (tl_viz::cls::ClsCurvePoint{1.0, 0.3, {0.1, 0.2, 0.3, 0.4, 0.5}}));
  EXPECT_EQ(a.obs_limit, 1.4);
}

}  // namespace
