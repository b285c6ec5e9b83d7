/*
 * Checks the maps between unbounded coordinates z and bounded parameters x. A pair of bounds
 * selects a kind of map, and each map offers forward, inverse, Jacobian, log |Jacobian| and its
 * gradient. Fixed values pin the formulas and their behaviour at the bounds, a round trip with
 * central differences checks that the functions agree with each other, and the last test applies a
 * list of maps to whole vectors.
 */
#include "prob/transforms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tl_prob::transforms::Bijector;
using tl_prob::transforms::BijectorKind;
using tl_prob::transforms::choose_bijector;
using tl_prob::transforms::ParameterTransform;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Transforms, ChoiceByBounds) {
  struct Case {
    double lo, hi;
    BijectorKind kind;
  };
  // A NaN or infinite bound on its usual side counts as absent, and empty or reversed ranges fall
  // back to Identity. Exp needs a lower bound equal to zero, which -0.0 is; 1e-300 is not, so it
  // gets the shifted map.
  const Case cases[] = {
      {-kInf, kInf, BijectorKind::Identity},  {kNaN, kNaN, BijectorKind::Identity},
      {-kInf, kNaN, BijectorKind::Identity},  {kNaN, kInf, BijectorKind::Identity},
      {kInf, kInf, BijectorKind::Identity},   {3, 3, BijectorKind::Identity},
      {5, 2, BijectorKind::Identity},         {1, -kInf, BijectorKind::Identity},
      {kNaN, 5, BijectorKind::UpperBounded},  {-kInf, 7, BijectorKind::UpperBounded},
      {0.0, kInf, BijectorKind::Exp},         {-0.0, kInf, BijectorKind::Exp},
      {0.0, kNaN, BijectorKind::Exp},         {1e-300, kInf, BijectorKind::LowerBounded},
      {-3, kInf, BijectorKind::LowerBounded}, {2, 4, BijectorKind::Sigmoid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.lo << ", " << c.hi << ")");
    EXPECT_EQ(choose_bijector(c.lo, c.hi, false).kind, c.kind);
  }
  EXPECT_EQ(choose_bijector(kNaN, 5, false).upper, 5.0);
  EXPECT_EQ(choose_bijector(1e-300, kInf, false).lower, 1e-300);
  EXPECT_EQ(choose_bijector(0.0, kInf, true).kind, BijectorKind::Softplus);

  // Only exact (-inf, +inf) pairs count as identity.
  const std::vector<std::pair<double, double>> all_free{{-kInf, kInf}, {-kInf, kInf}};
  EXPECT_TRUE(ParameterTransform::from_bounds_with_options(all_free, false).is_identity());
  const std::vector<std::pair<double, double>> nan_pair{{-kInf, kInf}, {kNaN, kNaN}};
  auto t = ParameterTransform::from_bounds_with_options(nan_pair, false);
  // The flag looks at the bounds and not at the chosen kinds: the NaN pair also maps as Identity,
  // yet the whole does not count as one.
  EXPECT_FALSE(t.is_identity());
  EXPECT_EQ(t.bijectors()[1].kind, BijectorKind::Identity);
  auto empty = ParameterTransform::from_bounds_with_options({}, false);
  EXPECT_TRUE(empty.is_identity());
  EXPECT_EQ(empty.size(), 0u);
}

TEST(Transforms, UpperBoundedValues) {
  const Bijector b = choose_bijector(-kInf, 7, false);
  // forward is 7 - exp(z), so z = 0 gives 6. It falls as z grows, hence the negative Jacobian
  // below.
  EXPECT_EQ(b.forward(0.0), 6.0);
  EXPECT_EQ(b.inverse(7.0), -34.538776394910684);  // ln(1e-15)
  // The distance 7 - 8 is negative and is raised to 1e-15 before the logarithm, so a point beyond
  // the bound gives the same finite result as the bound itself.
  EXPECT_EQ(b.inverse(8.0), std::log(1e-15));
  EXPECT_EQ(b.jacobian(0.0), -1.0);
  EXPECT_EQ(b.log_abs_det_jacobian(0.0), 0.0);
  EXPECT_EQ(b.grad_log_abs_det_jacobian(0.0), 1.0);
}

TEST(Transforms, SigmoidValues) {
  const Bijector b = choose_bijector(2, 4, false);
  EXPECT_EQ(b.forward(0.0), 3.0);
  // Unlike the one-sided map, this inverse does not clamp: the bounds themselves map to
  // infinities.
  EXPECT_EQ(b.inverse(2.0), -kInf);
  EXPECT_EQ(b.inverse(4.0), kInf);
  EXPECT_EQ(b.inverse(3.0), 0.0);
  EXPECT_TRUE(std::isnan(b.inverse(kNaN)));
  // At z = 0 the slope is (4 - 2) · 0.5 · 0.5 = 0.5, whose logarithm is -ln 2.
  EXPECT_NEAR(b.log_abs_det_jacobian(0.0), -std::log(2.0), 1e-15);
  EXPECT_EQ(b.grad_log_abs_det_jacobian(0.0), 0.0);
  EXPECT_EQ(b.jacobian(0.0), 0.5);
  EXPECT_EQ(b.forward(800.0), 4.0);
  EXPECT_EQ(b.forward(-800.0), 2.0);
  // Here s or 1 - s is lost to rounding or is vanishingly small, and the logarithm of a product
  // that reached zero would be -inf. The result has to stay finite.
  EXPECT_TRUE(std::isfinite(b.log_abs_det_jacobian(800.0)));
  EXPECT_TRUE(std::isfinite(b.log_abs_det_jacobian(-800.0)));
  // scipy.special.expit(1.3) = 0.7858349830425586; log|J| = ln 2 + ln s + ln(1 - s).
  const double s = 0.7858349830425586;
  EXPECT_NEAR(b.forward(1.3), 2 + 2 * s, 1e-15);
  EXPECT_NEAR(b.jacobian(1.3), 2 * s * (1 - s), 1e-15);
  EXPECT_NEAR(b.log_abs_det_jacobian(1.3), std::log(2 * s * (1 - s)), 1e-14);
  EXPECT_NEAR(b.grad_log_abs_det_jacobian(1.3), 1 - 2 * s, 1e-15);
}

TEST(Transforms, SoftplusValues) {
  const Bijector b = Bijector::softplus(1.5);
  // The exact inverse is 25 + ln(1 - exp(-25)), about 1.4e-11 below 25. Equality therefore
  // requires the large-distance branch that returns the distance itself.
  EXPECT_EQ(b.inverse(1.5 + 25.0), 25.0);
  EXPECT_EQ(b.inverse(1.5), std::log(std::expm1(1e-15)));
  // At or below the lower bound the distance is raised to 1e-15, which keeps the logarithm finite.
  EXPECT_EQ(b.inverse(-4.0), std::log(std::expm1(1e-15)));
  EXPECT_NEAR(b.forward(0.0), 1.5 + std::log(2.0), 1e-15);
  EXPECT_EQ(b.jacobian(0.0), 0.5);
  // The gradient is 1 - s, with s = 0.5 at z = 0.
  EXPECT_EQ(b.grad_log_abs_det_jacobian(0.0), 0.5);
  EXPECT_NEAR(b.log_abs_det_jacobian(-2.0), std::log(1.0 / (1.0 + std::exp(2.0))), 1e-15);
}

TEST(Transforms, RoundTrips) {
  const Bijector kinds[] = {Bijector::identity(),         Bijector::exp(),
                            Bijector::softplus(0.0),      Bijector::lower_bounded(-2.5),
                            Bijector::upper_bounded(3.0), choose_bijector(-1.0, 5.0, false)};
  for (const auto& b : kinds) {
    // These z stay far from the clamps and from saturation, where inverse could not recover z.
    for (double z : {-3.0, -0.7, 0.0, 0.4, 2.9}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(b.kind) << " z " << z);
      EXPECT_NEAR(b.inverse(b.forward(z)), z, 1e-12);
      // Jacobian against a central difference of forward.
      const double h = 1e-6;
      // The step balances truncation, of order h², against rounding, of order 1e-16 / h = 1e-10;
      // both are well below the tolerance.
      EXPECT_NEAR(b.jacobian(z), (b.forward(z + h) - b.forward(z - h)) / (2 * h), 1e-7);
      // The absolute value is needed because the upper-bounded map has a negative slope.
      EXPECT_NEAR(b.log_abs_det_jacobian(z), std::log(std::fabs(b.jacobian(z))), 1e-12);
      EXPECT_NEAR(b.grad_log_abs_det_jacobian(z),
                  (b.log_abs_det_jacobian(z + h) - b.log_abs_det_jacobian(z - h)) / (2 * h), 1e-7);
    }
  }
}

TEST(Transforms, VectorOpsUseShorterLength) {
  const std::vector<std::pair<double, double>> bounds{{0, kInf}, {2, 4}, {-kInf, kInf}};
  auto t = ParameterTransform::from_bounds_with_options(bounds, false);
  const std::vector<double> shorter{0.0, 0.0};
  const std::vector<double> longer{0.0, 0.0, 1.0, 9.0, 9.0};
  // Two inputs for three maps give two outputs: exp(0) = 1 and the midpoint 3 of (2, 4).
  EXPECT_EQ(t.forward(shorter), (std::vector<double>{1.0, 3.0}));
  // The output stops after the three maps, so the trailing nines are ignored.
  EXPECT_EQ(t.forward(longer), (std::vector<double>{1.0, 3.0, 1.0}));
  EXPECT_EQ(t.jacobian_diag(longer), (std::vector<double>{1.0, 0.5, 1.0}));
  EXPECT_EQ(t.grad_log_abs_det_jacobian(shorter), (std::vector<double>{1.0, 0.0}));
}

}  // namespace
