/*
 * Checks a wrapper that adds prior terms to a model's negative log-likelihood and gradient while
 * still acting as a model itself. Flat priors must reproduce the base model exactly, normal priors
 * must add the same terms through the plain, prepared and fused evaluations, and invalid priors
 * must surface as errors on evaluation in a fixed order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "inference/mcmc/priors.hpp"
#include "inference/reference/eight_schools.hpp"
#include "inference/reference/reference.hpp"

namespace {

using tl_inference::posterior::Prior;
using tl_inference::priors::WithPriors;
using tl_inference::reference::FunnelModel;
using tl_inference::reference::StdNormalModel;

// Success maps to a marker text, so a call that wrongly succeeds shows up as a string mismatch and
// error() is not read on a result that holds a value.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

TEST(WithPriors, FlatPriorsLeaveTheModelUnchanged) {
  const auto base = *FunnelModel::create(3);
  const WithPriors<FunnelModel> w(base, std::vector<Prior>(3, Prior::flat()));
  const std::vector<double> x{0.3, -1.0, 2.0};
  EXPECT_EQ(*w.nll(x), *base.nll(x));
  std::vector<double> g1(3), g2(3);
  ASSERT_TRUE(w.grad_nll(x, g1));
  ASSERT_TRUE(base.grad_nll(x, g2));
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(w.parameter_names(), base.parameter_names());
  EXPECT_EQ(w.dim(), 3u);
}

TEST(WithPriors, NormalTermsInValueGradientAndFusedPath) {
  const auto base = *StdNormalModel::create(2);
  const WithPriors<StdNormalModel> w(base, {Prior::normal(1.0, 2.0), Prior::flat()});
  const std::vector<double> x{3.0, 4.0};
  // 0.5·(3² + 4²) + 0.5·((3 − 1)/2)²
  EXPECT_EQ(*w.nll(x), 12.5 + 0.5);
  std::vector<double> g(2);
  ASSERT_TRUE(w.grad_nll(x, g));
  // The prior adds (3 - 1) / 2^2 = 0.5 to the first entry, and the flat prior leaves the second at
  // 4.
  EXPECT_EQ(g, (std::vector<double>{3.0 + 0.5, 4.0}));
  auto prep = tl_core::make_prepared(w);
  std::vector<double> gf(2);
  // The fused call returns the value and fills gf in one pass; it must match the separate calls
  // exactly, 12.5 + 0.5 = 13.
  EXPECT_EQ(*tl_core::nll_grad_prepared(w, prep, x, gf), 13.0);
  EXPECT_EQ(gf, g);
  EXPECT_EQ(*prep.nll(x), 13.0);
}

TEST(WithPriors, ChecksInOrder) {
  const auto base = *StdNormalModel::create(2);
  // Construction accepts three priors for a two-parameter model; the mismatch only appears once a
  // vector is evaluated.
  const WithPriors<StdNormalModel> three(base, std::vector<Prior>(3, Prior::flat()));
  // The count is checked before the model sees the vector.
  EXPECT_EQ(err(three.nll(std::vector<double>{0.0, 0.0})),
            "Validation error: priors length must match params length: 3 != 2");
  std::vector<double> g(2);
  EXPECT_EQ(err(three.grad_nll(std::vector<double>{0.0, 0.0}, g)),
            "Validation error: priors length must match params length: 3 != 2");

  const WithPriors<StdNormalModel> zero_width(base, {Prior::flat(), Prior::normal(0.0, 0.0)});
  EXPECT_EQ(err(zero_width.nll(std::vector<double>{0.0, 0.0})),
            "Validation error: Normal prior width must be finite and > 0, got 0");
  EXPECT_EQ(err(zero_width.grad_nll(std::vector<double>{0.0, 0.0}, g)),
            "Validation error: Normal prior width must be finite and > 0, got 0");
  // The model's own error comes before the prior checks.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both faults are present here, a NaN in the first entry and a zero width on the second, so the
  // message reveals which check ran first.
  EXPECT_EQ(err(zero_width.nll(std::vector<double>{nan, 0.0})), "Validation error: params must be finite");
}

}  // namespace
