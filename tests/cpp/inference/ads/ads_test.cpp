/*
 * Checks three advertising models on inputs small enough to work by hand: a beta-binomial moment
 * fit, an exponential delay fit from lag buckets, and the adstock and Hill response curves.
 * Refusals are compared by message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "inference/ads/beta_binomial.hpp"
#include "inference/ads/delay_correction.hpp"
#include "inference/ads/response.hpp"

namespace {

namespace ads = tl_inference::ads;

TEST(BetaBinomial, MomentFitFromWorkedExample) {
  // N = 200, p̄ = 0.2, D = 0.01, B = 0.0016, K = 0.1584: ρ = 0.0084/0.1584.
  const std::vector<double> p{0.1, 0.3};
  const std::vector<std::uint64_t> n{100, 100};
  const auto m = ads::BetaBinomialModel::fit(p, n);
  ASSERT_TRUE(m);
  const double rho = (0.01 - 0.0016) / 0.1584;
  EXPECT_NEAR(m->overdispersion(), rho, 1e-15);
  EXPECT_NEAR(m->alpha(), 0.2 * (1 / rho - 1), 1e-12);
  // That is 50·0.2·0.8·(1 + 49ρ), with ρ ≈ 0.05303.
  EXPECT_NEAR(m->predictive_variance(50), 28.787878787878785, 1e-12);
}

TEST(DelayCorrection, ZeroWeightBucketAndCorrection) {
  // The empty bucket still moves the next one's lower edge to 2. Maximising e^(−2λ) − e^(−5λ)
  // gives e^(3λ) = 2.5, hence ln(2.5)/3.
  const std::vector<ads::LagBucket> b{{2, 0}, {5, 10}};
  const auto m = ads::DelayCorrectionModel::fit_from_weighted_lag_buckets(b);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->lambda(), std::log(2.5) / 3, 1e-7);
  ASSERT_TRUE(m->lambda_se());
  const auto nan_weight = std::vector<ads::LagBucket>{{1, NAN}};
  EXPECT_EQ(ads::DelayCorrectionModel::fit_from_weighted_lag_buckets(nan_weight).error().message(),
            "bucket 0 weight must be finite and >= 0");
  // Bucket 1 has a bad bound and a bad weight; the bound is reported.
  const auto inf_bound = std::vector<ads::LagBucket>{{1, 1}, {INFINITY, -1}};
  EXPECT_EQ(ads::DelayCorrectionModel::fit_from_weighted_lag_buckets(inf_bound).error().message(),
            "bucket 1 upper bound must be finite and strictly increasing");
}

TEST(Response, AdstockAndHill) {
  const std::vector<double> s{100, 0, 0};
  EXPECT_EQ(*ads::adstock_geometric(s, 0.5), (std::vector<double>{100, 50, 25}));
  EXPECT_EQ(ads::hill(NAN, 1, 1).error().message(), "x must be finite and >= 0");
  // At x equal to the half-saturation point the curve is 0.5 whatever the exponent.
  EXPECT_EQ(*ads::hill(4, 4, 0.3), 0.5);
}

}  // namespace
