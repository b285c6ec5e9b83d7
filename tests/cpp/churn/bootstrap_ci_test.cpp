// Percentile and BCa intervals. Reference numbers: numpy quantile(method="linear") (= R
// quantile type 7) and the z0 / acceleration formulas of scipy 1.10's BCa.
#include "inference/estimators/bootstrap_ci.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace bc = tl_inference::bootstrap_ci;

TEST(BootstrapCi, QuantileLinear) {
  const std::vector<double> v{1, 2, 3, 4};
  // The position is p * (n - 1) = 0.5 * 3 = 1.5, halfway between the values 2 and 3. Probabilities
  // outside [0, 1] are clamped to the ends, as the next two checks show.
  EXPECT_EQ(bc::quantile_linear_sorted(v, 0.5), 2.5);
  EXPECT_EQ(bc::quantile_linear_sorted(v, -1.0), 1.0);
  EXPECT_EQ(bc::quantile_linear_sorted(v, 2.0), 4.0);
  EXPECT_EQ(bc::quantile_linear_sorted(std::vector<double>{7.0}, 0.9), 7.0);
  // An empty sample gives NaN rather than an error, so callers have to check for it.
  EXPECT_TRUE(std::isnan(bc::quantile_linear_sorted(std::vector<double>{}, 0.5)));
  std::vector<double> unsorted{3, 1, 2};
  // Sorted, the sample is 1, 2, 3, and position 0.25 * 2 = 0.5 gives 1.5. The sorting happens on a
  // copy, so the caller's order is kept.
  EXPECT_EQ(bc::quantile_linear(unsorted, 0.25), 1.5);
  EXPECT_EQ(unsorted, (std::vector<double>{3, 1, 2}));
  // NaN sorts last (total order), so the lower quantiles ignore it.
  EXPECT_EQ(bc::quantile_linear(std::vector<double>{std::nan(""), 2.0, 1.0}, 0.5), 2.0);
}

TEST(BootstrapCi, PercentileInterval) {
  std::vector<double> v(100);
  for (int i = 0; i < 100; ++i) v[i] = i + 1;
  const auto r = bc::percentile_interval(v, 0.9);
  ASSERT_TRUE(r);
  // Level 0.9 leaves 0.05 on each side: position 0.05 * 99 = 4.95 gives 5.95 on paper. The literal
  // holds the rounded double, because the comparison is exact.
  EXPECT_EQ(r->first, 5.949999999999999);  // numpy.quantile(1..100, 0.05)
  EXPECT_EQ(r->second, 95.05);
  const auto one = bc::percentile_interval(std::vector<double>{1.0}, 2.0);
  // Both the sample count and the level 2.0 are invalid here, and the count is reported first.
  // bca_interval checks in the opposite order.
  EXPECT_EQ(one.error().message(), "percentile_interval requires at least 2 samples");
  EXPECT_EQ(bc::percentile_interval(v, 1.0).error().message(), "conf_level must be in (0,1), got 1");
  EXPECT_EQ(bc::percentile_interval(v, std::nan("")).error().message(), "conf_level must be in (0,1), got NaN");
}

TEST(BootstrapCi, BiasCorrection) {
  const std::vector<double> equal{2, 2, 2};
  // Ties count half: (0 + 3/2) / 3 = 0.5, whose normal quantile is 0.
  EXPECT_EQ(*bc::estimate_bias_correction_z0(equal, 2.0), 0.0);
  // scipy.stats.norm.ppf(1 - 1e-12) and norm.ppf(1e-12) (the double 1 - 1e-12 is not exactly 1e-12 from 1).
  EXPECT_NEAR(*bc::estimate_bias_correction_z0(equal, 3.0), 7.0344869100478356, 1e-13);
  // No sample lies at or below 1, so the share is 0 and its normal quantile would be minus
  // infinity. The share is held at 1e-12 instead, and at 1 - 1e-12 on the other side, which keeps
  // z0 finite.
  EXPECT_NEAR(*bc::estimate_bias_correction_z0(equal, 1.0), -7.034483825301131, 1e-13);
  EXPECT_EQ(bc::estimate_bias_correction_z0(std::vector<double>{}, 1.0).error().message(),
            "estimate_bias_correction_z0 requires non-empty bootstrap_samples");
  EXPECT_EQ(bc::estimate_bias_correction_z0(equal, INFINITY).error().message(), "theta_hat must be finite");
  EXPECT_EQ(bc::estimate_bias_correction_z0(std::vector<double>{1, NAN}, 1.0).error().message(),
            "bootstrap_samples must contain only finite values");
  // (below + ties/2)/B = (1 + 0.5)/4: scipy.stats.norm.ppf(0.375).
  EXPECT_NEAR(*bc::estimate_bias_correction_z0(std::vector<double>{1, 2, 3, 4}, 2.0), -0.31863936396437514, 1e-15);
}

TEST(BootstrapCi, Acceleration) {
  // With equal estimates the numerator and denominator are both zero; the result is defined as 0
  // instead of NaN.
  EXPECT_EQ(*bc::estimate_acceleration_from_jackknife(std::vector<double>{1, 1, 1}), 0.0);
  EXPECT_EQ(bc::estimate_acceleration_from_jackknife(std::vector<double>{1, 2}).error().message(),
            "estimate_acceleration_from_jackknife requires at least 3 jackknife estimates");
  // d = mean - theta for theta = 1, 2, 4: mean 7/3, d = 4/3, 1/3, -5/3.
  const double s2 = 16.0 / 9 + 1.0 / 9 + 25.0 / 9;
  // The sum is -60/27. Because d is mean minus theta, the large estimate 4 pulls the acceleration
  // below zero; the opposite difference would flip the sign.
  const double s3 = 64.0 / 27 + 1.0 / 27 - 125.0 / 27;
  EXPECT_NEAR(*bc::estimate_acceleration_from_jackknife(std::vector<double>{1, 2, 4}), s3 / (6 * std::pow(s2, 1.5)),
              1e-15);
}

TEST(BootstrapCi, BcaInterval) {
  std::vector<double> v(100);
  for (int i = 0; i < 100; ++i) v[i] = i + 1;
  EXPECT_EQ(bc::bca_interval(std::vector<double>{1.0}, 1.0, v, 0.0).error().message(),
            "conf_level must be in (0,1), got 0");
  EXPECT_EQ(bc::bca_interval(std::vector<double>{1.0}, 1.0, v, 0.9).error().message(),
            "bca_interval requires at least 2 bootstrap samples");
  // Symmetric samples around theta and equal jackknife values: z0 = 0, a = 0, so the interval
  // is the percentile interval up to Φ(Φ⁻¹(p)) rounding.
  const auto r = bc::bca_interval(v, 50.5, std::vector<double>{3, 3, 3}, 0.9);
  ASSERT_TRUE(r);
  // 50 of the 100 samples lie below 50.5 and none equals it, so the share is exactly 0.5.
  EXPECT_EQ(r->z0, 0.0);
  EXPECT_EQ(r->acceleration, 0.0);
  EXPECT_NEAR(r->lower, 5.95, 1e-9);
  EXPECT_NEAR(r->upper, 95.05, 1e-9);
  // With z0 and the acceleration both 0, the adjusted level falls back to (1 - 0.9) / 2 = 0.05.
  EXPECT_NEAR(r->alpha_low_adj, 0.05, 1e-14);
  EXPECT_EQ(r->n_bootstrap, 100u);
  EXPECT_EQ(r->n_jackknife, 3u);
}
