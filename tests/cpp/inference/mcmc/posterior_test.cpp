/*
 * Checks how a Posterior turns a model's negative log-likelihood, bounds and priors into a log
 * density with gradient, both on constrained parameters and on the unconstrained vector a sampler
 * moves in. Each test wraps a small model, evaluates it, and compares the result with hand
 * arithmetic, with the constrained calls plus the change-of-variables term, or with finite
 * differences. Failures take two routes on the sampler side: a refusal flagged as non-finite
 * becomes minus infinity with a zero gradient, while other errors reach the caller with their text
 * intact. Where a test demands exact equality, even a reordering of the floating-point operations
 * can break it.
 */
#include "inference/mcmc/posterior.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "inference/mcmc/sampler_models.hpp"

namespace {

using tl_inference::posterior::Posterior;
using tl_inference::posterior::Prior;
using tl_test::FnModel;
using tl_test::GaussianModel;
using tl_test::kInf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gamma(3, 1) in theta > 0: nll = theta - 2 ln theta.
FnModel gamma_model() {
  FnModel m;
  m.n = 1;
  // A lower bound of 0 with no upper bound selects the map theta = exp(z), so the logarithm below
  // receives a positive argument for moderate z.
  m.bounds = {{0.0, kInf}};
  m.init = {1.0};
  m.f = [](std::span<const double> x) -> tl_core::Result<double> { return x[0] - 2.0 * std::log(x[0]); };
  m.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = 1.0 - 2.0 / x[0];
    return {};
  };
  return m;
}

// Worked at z = 0: theta = 1, nll = 1 and its gradient is 1 - 2 = -1, so the constrained log
// density is -1 with gradient 1. The unconstrained call must then give -1 + 0 = -1 and 1 * 1 + 1 =
// 2.
TEST(Posterior, ExpBoundedAddsJacobian) {
  const FnModel m = gamma_model();
  Posterior<FnModel> post(m);
  for (double z : {-1.5, 0.0, 0.3, 2.0}) {
    const std::vector<double> zz{z};
    auto r = post.logpdf_grad_unconstrained(zz);
    ASSERT_TRUE(r);
    const std::vector<double> theta{std::exp(z)};
    const double lp = *post.logpdf(theta);
    const double g = (*post.grad(theta))[0];
    // For theta = exp(z) the log Jacobian ln(dtheta/dz) is z itself, and its derivative is the 1.0
    // added to the gradient below.
    EXPECT_EQ(r->first, lp + z);
    EXPECT_EQ(r->second[0], g * std::exp(z) + 1.0);
  }
}

TEST(Posterior, NonFiniteAndRefusals) {
  FnModel m;
  m.n = 2;
  // The first coordinate alone picks the outcome: above 1 a flagged refusal, below -1 an ordinary
  // error, in between a value. NaN fails both comparisons and comes out as a NaN value, not as an
  // error.
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    if (x[0] > 1.0) return tl_core::non_finite_error("params must contain only finite values");
    if (x[0] < -1.0) return tl_core::computation_error("boom");
    return x[0] * x[0];
  };
  m.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = 2 * x[0];
    g[1] = 0.0;
    return {};
  };
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "transformed path" : "identity path");
    // Only the second coordinate gets finite bounds. That is enough to leave the identity path,
    // while the first still maps to itself, so the thresholds at 1 and -1 act on z[0] unchanged in
    // both passes.
    if (bounded) m.bounds = {{-kInf, kInf}, {-10.0, 10.0}};
    Posterior<FnModel> post(m);
    // The model ignores x[1] and would return 0 for {0, -inf}, so that refusal has to arise
    // outside the model. {2, 0} is the point the model itself refuses.
    for (const std::vector<double>& z :
         {std::vector<double>{kNaN, 0.0}, std::vector<double>{2.0, 0.0}, std::vector<double>{0.0, -kInf}}) {
      auto r = post.logpdf_grad_unconstrained(z);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->first, -kInf);
      EXPECT_EQ(r->second, (std::vector<double>{0.0, 0.0}));
    }
    auto other = post.logpdf_grad_unconstrained(std::vector<double>{-2.0, 0.0});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "Computation error: boom");
    // The constrained density reports the refusal instead.
    auto lp = post.logpdf(std::vector<double>{2.0, 0.0});
    ASSERT_FALSE(lp);
    EXPECT_EQ(lp.error().message(), "params must contain only finite values");
    // A wrong length is a caller error, so it is reported and not turned into minus infinity,
    // unlike a non-finite entry.
    auto short_z = post.logpdf_grad_unconstrained(std::vector<double>{0.0});
    ASSERT_FALSE(short_z);
    EXPECT_EQ(short_z.error().message(), "expected z length = model.dim() = 2, got 1");
  }
}

// The sampler target reads the flag, never the wording: an unflagged error with the old text
// passes through, a flagged refusal in any words gives -inf.
TEST(Posterior, RefusalIsKnownByItsFlag) {
  FnModel m;
  m.n = 1;
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    // Reached by the point 2.0 below: a validation error that borrows the wording of a refusal and
    // must still come back as an error.
    if (x[0] > 1.0) return tl_core::validation_error("params must contain only finite values");
    if (x[0] < -1.0) return tl_core::non_finite_error("sigma must be finite and > 0");
    return x[0] * x[0];
  };
  m.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = 2 * x[0];
    return {};
  };
  Posterior<FnModel> post(m);
  auto refused = post.logpdf_grad_unconstrained(std::vector<double>{-2.0});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, -kInf);
  EXPECT_EQ(refused->second, (std::vector<double>{0.0}));
  auto other = post.logpdf_grad_unconstrained(std::vector<double>{2.0});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "Validation error: params must contain only finite values");
}

// Comparing bits separates 0.0 from -0.0, which == treats as equal, and lets a NaN match a NaN
// with the same payload, which == never does.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The leapfrog reads the potential form; it must carry the bits of the negated log density
// and gradient (zero signs of refusals included) on the direct path (identity, flat priors)
// and on the general one, and fail alike.
TEST(Posterior, PotentialIsTheNegatedLogDensity) {
  FnModel m;
  m.n = 2;
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    if (x[0] > 1.0) return tl_core::non_finite_error("params must contain only finite values");
    if (x[0] < -1.0) return tl_core::computation_error("boom");
    return 0.5 * x[0] * x[0] + std::sin(x[1]);
  };
  m.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = x[0];
    g[1] = std::cos(x[1]);
    return {};
  };
  struct Case {
    const char* name;
    bool bounded;
    bool prior;
  };
  // The first case takes the direct path. Either a normal prior or a finite bound is enough to
  // send the evaluation through the general one.
  for (const Case& c : {Case{"identity, flat", false, false}, Case{"identity, normal prior", false, true},
                        Case{"transformed", true, false}}) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so the bounds set for one case cannot leak into the next.
    FnModel mm = m;
    if (c.bounded) mm.bounds = {{-kInf, kInf}, {-10.0, 10.0}};
    Posterior<FnModel> post(mm);
    if (c.prior) {
      ASSERT_TRUE(post.set_priors({Prior::normal(0.5, 2.0), Prior::flat()}));
    }
    tl_inference::posterior::Target<FnModel> target(post);
    // The points cover an ordinary value, an origin where the nll and one gradient entry are zero
    // and only the sign bit can differ, a NaN input, a flagged refusal and an ordinary error.
    for (const std::vector<double>& z :
         {std::vector<double>{0.25, -0.7}, std::vector<double>{0.0, 0.0}, std::vector<double>{kNaN, 0.0},
          std::vector<double>{2.0, 0.0}, std::vector<double>{-2.0, 0.0}}) {
      std::vector<double> g_lp(2), g_pot(2);
      const auto lp = target.logpdf_grad(z, g_lp);
      const auto pot = target.potential_grad(z, g_pot);
      // Both forms must succeed or fail together. After a shared failure only the messages are
      // compared, since neither result holds a value to read.
      ASSERT_EQ(bool(lp), bool(pot));
      if (!lp) {
        EXPECT_EQ(pot.error().display(), lp.error().display());
        continue;
      }
      // A refused point has log density -inf, so its potential must be +inf, and a gradient entry
      // of 0.0 must come back as -0.0.
      EXPECT_TRUE(same_bits(*pot, -*lp)) << *pot;
      for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(g_pot[i], -g_lp[i])) << i << ": " << g_pot[i];
    }
  }
}

TEST(Posterior, ValidationMessages) {
  const GaussianModel m = GaussianModel::iid(3);
  Posterior<GaussianModel> post(m);
  EXPECT_EQ(post.logpdf(std::vector<double>{0, 0}).error().display(),
            "Validation error: expected theta length = model.dim() = 3, got 2");
  EXPECT_EQ(post.logpdf(std::vector<double>{0, kNaN, 0}).error().display(),
            "Validation error: theta must contain only finite values");
  EXPECT_EQ(post.to_constrained(std::vector<double>{0, 0, 0, 0}).error().display(),
            "Validation error: expected z length = model.dim() = 3, got 4");
  EXPECT_EQ(post.to_constrained(std::vector<double>{0, kInf, 0}).error().display(),
            "Validation error: z must contain only finite values");
  // Two priors for three parameters are refused when they are set, whereas a bad width, as below,
  // is accepted there and reported only on evaluation.
  EXPECT_FALSE(post.set_priors(std::vector<Prior>(2)));

  struct WidthCase {
    double width;
    const char* text;
  };
  for (const auto& c : {WidthCase{0.0, "0"}, WidthCase{-1.5, "-1.5"}, WidthCase{kInf, "inf"}, WidthCase{kNaN, "NaN"}}) {
    // The last prior is invalid too, with width -2. The expected text names the width of the
    // middle one, so the first bad prior in parameter order is the one reported.
    ASSERT_TRUE(post.set_priors({Prior::flat(), Prior::normal(0.0, c.width), Prior::normal(0.0, -2.0)}));
    const std::string msg = std::string("Validation error: Normal prior width must be finite and > 0, got ") + c.text;
    EXPECT_EQ(post.logpdf(std::vector<double>{0, 0, 0}).error().display(), msg);
    EXPECT_EQ(post.grad(std::vector<double>{0, 0, 0}).error().display(), msg);
  }
}

TEST(Posterior, NormalPriorTerms) {
  for (bool bounded : {false, true}) {
    GaussianModel m = GaussianModel::iid(2);
    if (bounded) m.bounds = {{-kInf, kInf}, {-100.0, kInf}};
    Posterior<GaussianModel> post(m);
    // At theta[1] = 3 this prior adds -0.5 ((3 - 1) / 2)^2 = -0.5 to the log density and -(3 - 1)
    // / 2^2 = -0.5 to the gradient, giving -3.5. The normalising constant of the normal is not
    // part of the value.
    ASSERT_TRUE(post.set_priors({Prior::flat(), Prior::normal(1.0, 2.0)}));
    EXPECT_FALSE(post.priors_all_flat());
    const std::vector<double> theta{0.5, 3.0};
    // Without the prior: lp = -0.5 (0.25 + 9), grad = (-0.5, -3).
    EXPECT_DOUBLE_EQ(*post.logpdf(theta), -0.5 * 9.25 - 0.5);
    EXPECT_EQ(*post.grad(theta), (std::vector<double>{-0.5, -3.5}));
    // The sampler target agrees through the transform.
    auto z = *post.to_unconstrained(theta);
    auto r = post.logpdf_grad_unconstrained(z);
    ASSERT_TRUE(r);
    // With the lower bound -100 the map is theta = -100 + exp(z), so theta = 3 gives exp(z) = 103
    // and a log Jacobian of z = ln 103. The expected gradient is -3.5 * 103 + 1 = -359.5.
    const double jac = bounded ? z[1] : 0.0;
    EXPECT_NEAR(r->first, -0.5 * 9.25 - 0.5 + jac, 1e-12);
    const double dtheta = bounded ? std::exp(z[1]) : 1.0;
    EXPECT_NEAR(r->second[1], -3.5 * dtheta + (bounded ? 1.0 : 0.0), 1e-9);
  }
}

TEST(Posterior, RoundTripThroughEveryKind) {
  GaussianModel m = GaussianModel::iid(5);
  // One coordinate for each kind of bound: none, lower at zero, lower elsewhere, upper only, and a
  // two-sided interval.
  m.bounds = {{-kInf, kInf}, {0.0, kInf}, {-3.0, kInf}, {-kInf, 2.0}, {-1.0, 4.0}};
  Posterior<GaussianModel> post(m);
  const std::vector<double> z{0.3, -1.2, 0.8, 1.7, -0.4};
  auto theta = post.to_constrained(z);
  ASSERT_TRUE(theta);
  auto back = post.to_unconstrained(*theta);
  ASSERT_TRUE(back);
  for (std::size_t i = 0; i < z.size(); ++i) EXPECT_NEAR((*back)[i], z[i], 1e-12);
  // Gradient of the target against central differences of its value.
  auto r = post.logpdf_grad_unconstrained(z);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < z.size(); ++i) {
    // Fresh copies per coordinate keep the other entries at z, so the quotient approximates one
    // partial derivative, Jacobian term included.
    auto zp = z, zm = z;
    zp[i] += 1e-6;
    zm[i] -= 1e-6;
    const double fd = (post.logpdf_grad_unconstrained(zp)->first - post.logpdf_grad_unconstrained(zm)->first) / 2e-6;
    EXPECT_NEAR(r->second[i], fd, 1e-6);
  }
}

}  // namespace
