/*
 * Checks posterior-mode estimation against answers that can be worked out by hand. Small models
 * built from lambdas are wrapped in a posterior, given priors or left flat, and passed to
 * map_estimate with a configuration that switches the optional results on or off. Failures of the
 * standard errors must leave the estimate itself intact and show up as a log record, so a log
 * capture is opened before those runs. The matrix inversion behind the standard errors is also
 * tested directly.
 */
#include "inference/estimators/map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/mcmc/sampler_models.hpp"
#include "support/log.hpp"

namespace {

using tl_inference::posterior::invert_spd;
using tl_inference::posterior::map_estimate;
using tl_inference::posterior::MapConfig;
using tl_inference::posterior::Posterior;
using tl_inference::posterior::Prior;
using tl_test::FnModel;
using Rows = std::vector<std::vector<double>>;

// Two means with known sigma = 2: y1 = (1.2, 2.9, 0.4, 1.7), y2 = (-0.5, 0.5, -2, 2).
FnModel normal_means() {
  // Static storage lets the two lambdas use the data without a capture and keeps it alive after
  // this function returns, when the model calls them.
  static const std::vector<double> y1{1.2, 2.9, 0.4, 1.7}, y2{-0.5, 0.5, -2.0, 2.0};
  FnModel m;
  m.n = 2;
  m.init = {0.0, 0.0};
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    double s = 0.0;
    // The divisor is 2·sigma² = 8, and the gradient below divides by sigma² = 4. The constant of
    // the normal density is left out.
    for (double y : y1) s += (y - x[0]) * (y - x[0]) / 8.0;
    for (double y : y2) s += (y - x[1]) * (y - x[1]) / 8.0;
    return s;
  };
  m.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = g[1] = 0.0;
    for (double y : y1) g[0] += (x[0] - y) / 4.0;
    for (double y : y2) g[1] += (x[1] - y) / 4.0;
    return {};
  };
  return m;
}

TEST(Map, NormalNormalClosedForm) {
  const FnModel model = normal_means();
  Posterior<FnModel> post(model);
  ASSERT_TRUE(post.set_priors({Prior::normal(1.0, 0.5), Prior::normal(-1.0, 3.0)}));
  MapConfig cfg;
  cfg.tol = 1e-10;
  cfg.m = 20;
  tl_support::log::Capture logs;
  auto r = map_estimate(post, cfg);
  ASSERT_TRUE(r);
  // Conjugate normal: precision 1/tau^2 + n/sigma^2, mode (c/tau^2 + sum y/sigma^2) / precision.
  const double prec1 = 1 / 0.25 + 4 / 4.0, prec2 = 1 / 9.0 + 4 / 4.0;
  const double mode1 = (1.0 / 0.25 + 6.2 / 4.0) / prec1, mode2 = (-1.0 / 9.0 + 0.0 / 4.0) / prec2;
  EXPECT_NEAR(r->params[0], mode1, 1e-6);
  EXPECT_NEAR(r->params[1], mode2, 1e-6);
  ASSERT_TRUE(r->se.has_value());
  EXPECT_NEAR((*r->se)[0], 1 / std::sqrt(prec1), 1e-6);
  EXPECT_NEAR((*r->se)[1], 1 / std::sqrt(prec2), 1e-6);
  EXPECT_TRUE(r->converged);
  // Leaves out the normalising constants, so log_prior is expected without them too.
  const double log_prior =
      -0.5 * std::pow((r->params[0] - 1.0) / 0.5, 2) - 0.5 * std::pow((r->params[1] + 1.0) / 3.0, 2);
  EXPECT_DOUBLE_EQ(r->log_prior, log_prior);
  EXPECT_DOUBLE_EQ(r->nll_posterior, r->nll - r->log_prior);
  EXPECT_EQ(*r->param_names, (std::vector<std::string>{"p", "p"}));
  // Shrinkage against the MLE (1.55, 0): relative for the first, the plain difference for the
  // exact zero of the second.
  ASSERT_TRUE(r->shrinkage.has_value());
  EXPECT_NEAR((*r->shrinkage)[0], (r->params[0] - 1.55) / 1.55, 1e-6);
  // Exact equality holds only if the MLE is exactly 0. The model starts there, and the gradient of
  // the second mean is exactly 0 at that point.
  EXPECT_EQ((*r->shrinkage)[1], r->params[1]);
  EXPECT_TRUE(logs.records().empty());
}

TEST(Map, FlatPriorsAndOptionalParts) {
  FnModel model = normal_means();
  model.unnamed = true;
  Posterior<FnModel> post(model);
  MapConfig cfg;
  cfg.compute_se = false;
  cfg.compute_shrinkage = false;
  auto r = map_estimate(post, cfg);
  ASSERT_TRUE(r);
  // No priors were set, so the prior term is exactly zero and the posterior objective equals the
  // likelihood's.
  EXPECT_EQ(r->log_prior, 0.0);
  EXPECT_EQ(r->nll_posterior, r->nll);
  EXPECT_FALSE(r->se || r->shrinkage || r->param_names);

  cfg.init = std::vector<double>{0.0, 0.0, 0.0};
  auto bad = map_estimate(post, cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: map_estimate: init length 3 != model.dim() 2");
}

TEST(Map, HessianFailuresAreLogged) {
  // nll = -x on [0, 1]: the optimum is the upper bound, differenced from inside the bound; the
  // gradient fails there.
  FnModel edge;
  edge.n = 1;
  edge.bounds = {{0.0, 1.0}};
  edge.init = {0.5};
  edge.f = [](std::span<const double> x) -> tl_core::Result<double> { return -x[0]; };
  edge.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    // The gradient fails at the starting point 0.5 as well, yet the estimate must still reach the
    // bound. Only the Hessian step reports the error, because its differences step back below
    // 0.99999.
    if (x[0] < 0.99999) return tl_core::computation_error("outside");
    g[0] = -1.0;
    return {};
  };
  Posterior<FnModel> post(edge);
  MapConfig cfg;
  cfg.compute_shrinkage = false;
  {
    tl_support::log::Capture logs;
    auto r = map_estimate(post, cfg);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->params[0], 1.0, 1e-5);
    EXPECT_FALSE(r->se);
    const auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "tl_inference::posterior");
    EXPECT_EQ(recs[0].message, "MAP: Hessian computation failed: Computation error: outside");
  }
  // nll = -x^2 / 2 on [-1, 1]: curvature -1, no jitter or LU inverse is positive.
  FnModel concave = edge;
  // The minimum again lies on a bound, but this gradient works everywhere, so the Hessian is
  // obtained and the failure moves on to its inversion.
  concave.f = [](std::span<const double> x) -> tl_core::Result<double> { return -0.5 * x[0] * x[0]; };
  concave.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = -x[0];
    return {};
  };
  concave.bounds = {{-1.0, 1.0}};
  Posterior<FnModel> post2(concave);
  tl_support::log::Capture logs;
  auto r = map_estimate(post2, cfg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->se);
  const auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "MAP: Hessian inversion failed, standard errors unavailable");
}

TEST(Map, InvertSpdLadder) {
  EXPECT_EQ(*invert_spd({{4.0}}, 1), (Rows{{0.25}}));
  const auto zero = invert_spd({{0.0, 0.0}, {0.0, 0.0}}, 2);
  ASSERT_TRUE(zero);
  // A zero matrix becomes invertible with the first jitter on its diagonal: 1 / 1e-9 = 1e9.
  EXPECT_NEAR((*zero)[0][0], 1e9, 1e-3);
  EXPECT_NEAR((*zero)[1][1], 1e9, 1e-3);
  EXPECT_EQ((*zero)[0][1], 0.0);
  EXPECT_FALSE(invert_spd({{-1.0}}, 1));
  // Dimension zero is a success with an empty result, not a failure.
  EXPECT_TRUE(invert_spd({}, 0)->empty());
  EXPECT_FALSE(invert_spd({{1.0, 2.0}, {3.0}}, 2));  // a row shorter than n
  // Slightly indefinite: the first jitter (1e-9) makes it positive definite.
  const auto near = invert_spd({{1.0, 0.0}, {0.0, -1e-10}}, 2);
  ASSERT_TRUE(near);
  // −1e-10 + 1e-9 = 9e-10, whose inverse is about 1.11e9, so a tolerance of 1 is still tight.
  EXPECT_NEAR((*near)[1][1], 1.0 / 9e-10, 1.0);
  // Only the leading block is read.
  EXPECT_NEAR((*invert_spd({{2.0, 7.0}, {7.0, 9.0}}, 1))[0][0], 0.5, 1e-15);
}

}  // namespace
