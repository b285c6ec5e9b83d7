// The composed GLM builder and density.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "inference/hierarchical/builder.hpp"

namespace {

using tl_inference::builder::ComposedGlmModel;
using tl_inference::builder::ModelBuilder;
using Builder = tl_core::Result<ModelBuilder>;

// Nine rows of two columns. The outcome vectors, the group index and the Poisson offsets below are
// all nine long, because the constructors refuse a length that differs from the row count.
const std::vector<std::vector<double>> kX = {{0.5, -1.0}, {1.5, 0.3},  {-0.7, 2.0}, {0.1, 0.1}, {2.2, -0.4},
                                             {0.9, 0.8},  {-1.2, 0.5}, {0.4, -0.6}, {1.1, 1.3}};
const std::vector<double> kY = {1.0, 2.5, -0.3, 0.7, 3.1, 1.9, -1.0, 0.2, 1.4};
const std::vector<std::uint64_t> kCounts = {1, 4, 0, 2, 7, 3, 0, 1, 5};
const std::vector<std::uint8_t> kBinary = {1, 0, 1, 1, 0, 1, 0, 0, 1};
// Cycles through 0, 1, 2, so the three groups hold three rows apiece.
const std::vector<std::uint64_t> kGroups = {0, 1, 2, 0, 1, 2, 0, 1, 2};

// Chains builder steps: the first error passes through.
template <class F>
struct Then {
  // Wrapping the callable gives operator| a type of its own to match, and then() deduces F, which
  // a lambda's unnamed type needs.
  F f;
};
template <class F>
Then<F> then(F f) {
  return {f};
}
// Takes the Result by value so that the builder can be moved into the step. On an error the step
// is not called and the same Result goes on, so the message that reaches the end is that of the
// step which failed first.
template <class F>
Builder operator|(Builder b, Then<F> t) {
  if (!b) return b;
  return t.f(std::move(*b));
}

// Success gives "<ok>" instead of touching error(), so comparing with an expected message fails
// readably when a call unexpectedly succeeds.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

enum class Lik { Gaussian, GaussianSigma, Poisson, Logistic };
enum class Block { None, Centred, NonCentred, InterceptSlope, Correlated };

Builder start(Lik lik) {
  switch (lik) {
    case Lik::Gaussian:
      return ModelBuilder::linear_regression(kX, kY, true);
    case Lik::GaussianSigma:
      return ModelBuilder::linear_regression(kX, kY, true) |
             then([](ModelBuilder b) { return std::move(b).with_gaussian_obs_sigma_prior_lognormal(0.2, 0.7); });
    case Lik::Poisson:
      // One offset per row, with mixed signs and zeros, so the linear predictor differs from the
      // coefficients' part alone.
      return ModelBuilder::poisson_regression(kX, kCounts, true,
                                              std::vector<double>{0.1, 0, -0.2, 0.3, 0, 0.1, 0.2, -0.1, 0.05});
    case Lik::Logistic:
      return ModelBuilder::logistic_regression(kX, kBinary, true);
  }
  // Reached only by a value outside the enumerators; it keeps a return on all paths.
  return ModelBuilder::linear_regression(kX, kY, true);
}

// Builds one likelihood and block pairing. The steps consume the builder, so their result is
// assigned back to b before the next one runs. The coefficient prior has a nonzero mean, 0.3, so a
// gradient that dropped the mean would show up in the difference test.
ComposedGlmModel make(Lik lik, Block block) {
  Builder b = start(lik) | then([](ModelBuilder m) { return std::move(m).with_coef_prior(0.3, 2.0); });
  b = std::move(*b).with_penalize_intercept(true);
  switch (block) {
    case Block::None:
      break;
    case Block::Centred:
      b = std::move(*b).with_random_intercept(kGroups, 3);
      break;
    case Block::NonCentred:
      b = std::move(*b).with_random_intercept(kGroups, 3);
      b = std::move(*b).with_random_intercept_non_centered(true);
      break;
    case Block::InterceptSlope:
      b = std::move(*b).with_random_intercept(kGroups, 3);
      b = std::move(*b).with_random_slope(1, kGroups, 3);
      // The switch for the slope must follow with_random_slope, which creates the block it
      // changes; without it the step returns an error. The intercept stays centred here, so one
      // model mixes both forms.
      b = std::move(*b).with_random_slope_non_centered(true);
      break;
    case Block::Correlated:
      b = std::move(*b).with_correlated_random_intercept_slope(1, kGroups, 3);
      // Must come after the correlated block exists. An eta other than 1 makes the correlation
      // prior contribute to the density and its gradient.
      b = std::move(*b).with_correlated_lkj_eta(2.0);
      break;
  }
  EXPECT_TRUE(b) << err(b);
  auto m = std::move(*b).build();
  EXPECT_TRUE(m) << err(m);
  return *std::move(m);
}

// An interior point: the start values moved by a fixed pattern (scales stay positive, the
// correlation inside (-1, 1)).
std::vector<double> interior(const ComposedGlmModel& m) {
  std::vector<double> x = m.parameter_init();
  // The shifts are 0.3 sin(1) = 0.252, then 0.273, 0.042, -0.227 and so on. They never exceed 0.3
  // in size and none is zero, so group effects that start at 0 move off it and the terms they
  // multiply take part in the gradient.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.3 * std::sin(static_cast<double>(i) + 1.0);
  return x;
}

// Runs all 20 pairings of four likelihoods and five blocks, checking the analytic gradient against
// differences of nll at the same point.
TEST(ComposedGlm, GradientMatchesCentralDifferencesForEveryLikelihoodAndBlock) {
  for (Lik lik : {Lik::Gaussian, Lik::GaussianSigma, Lik::Poisson, Lik::Logistic}) {
    for (Block block : {Block::None, Block::Centred, Block::NonCentred, Block::InterceptSlope, Block::Correlated}) {
      SCOPED_TRACE("likelihood " + std::to_string(static_cast<int>(lik)) + ", block " +
                   std::to_string(static_cast<int>(block)));
      const ComposedGlmModel m = make(lik, block);
      std::vector<double> x = interior(m);
      std::vector<double> g(m.dim());
      ASSERT_TRUE(m.grad_nll(x, g));
      // The one-pass value and gradient equals the separate ones exactly.
      std::vector<double> fused(m.dim());
      // Holds a pointer to m, so m must outlive it.
      tl_core::DefaultPrepared<ComposedGlmModel> prep{&m};
      auto fv = m.nll_grad_prepared(prep, x, fused);
      ASSERT_TRUE(fv);
      // Exact comparison, with no tolerance: the fused path has to give the same bits as nll and
      // grad_nll, not merely a close value.
      EXPECT_EQ(*fv, *m.nll(x));
      EXPECT_EQ(fused, g);
      for (std::size_t i = 0; i < x.size(); ++i) {
        // The step is 1e-6 up to |x| = 1 and grows in proportion beyond, so it does not get lost
        // in the rounding of a large coordinate.
        const double h = 1e-6 * std::max(1.0, std::fabs(x[i]));
        const double x0 = x[i];
        x[i] = x0 + h;
        const double up = *m.nll(x);
        x[i] = x0 - h;
        const double down = *m.nll(x);
        // Put the coordinate back before moving on; otherwise later differences would be taken at
        // another point than the one g was computed at.
        x[i] = x0;
        const double fd = (up - down) / (2.0 * h);
        // The tolerance is absolute for derivatives below 1 in size and relative above.
        EXPECT_NEAR(g[i], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << m.parameter_names()[i];
      }
    }
  }
}

TEST(ComposedGlm, LayoutFollowsTheBlocks) {
  // Gaussian scale, then a random intercept and a random slope over 3 groups.
  auto b = ModelBuilder::linear_regression({{1, 2}, {3, 4}, {5, 6}}, {1, 2, 3}, true);
  b = std::move(*b).with_gaussian_obs_sigma_prior_lognormal(0, 1);
  b = std::move(*b).with_random_intercept({0, 1, 2}, 3);
  b = std::move(*b).with_random_slope(0, {0, 1, 2}, 3);
  const auto& ri = *b->parts().random_intercept;
  const auto& rs = *b->parts().random_slope;
  // The intercept and two coefficients take positions 0 to 2, so sigma_y lands at 3. The random
  // intercept follows with mean 4, scale 5 and effects 6 to 8, then the slope with mean 9, scale
  // 10 and effects 11 to 13, 14 in all.
  EXPECT_EQ(b->parts().likelihood.sigma_y_pos, 3u);
  EXPECT_EQ((std::vector<std::size_t>{ri.mean_pos, ri.scale_pos, ri.first_effect_pos}),
            (std::vector<std::size_t>{4, 5, 6}));
  EXPECT_EQ((std::vector<std::size_t>{rs.mean_pos, rs.scale_pos, rs.first_effect_pos}),
            (std::vector<std::size_t>{9, 10, 11}));
  auto m = std::move(*b).build();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dim(), 14u);

  // The Gaussian scale added after the random intercept shifts it by one.
  auto c = ModelBuilder::linear_regression({{1}, {2}, {3}}, {1, 2, 3}, true);
  c = std::move(*c).with_random_intercept({0, 1, 2}, 3);
  EXPECT_EQ(c->parts().random_intercept->mean_pos, 2u);
  c = std::move(*c).with_random_intercept_non_centered(true);
  c = std::move(*c).with_gaussian_obs_sigma_prior_lognormal(0, 1);
  // Enabling sigma_y late must move the positions already handed to the block, from 2 to 3. The z_
  // names below show that the non-centred setting survives the move.
  EXPECT_EQ(c->parts().random_intercept->mean_pos, 3u);
  auto cm = std::move(*c).build();
  EXPECT_EQ(cm->parameter_names(), (std::vector<std::string>{"intercept", "beta1", "sigma_y", "mu_alpha", "sigma_alpha",
                                                             "z_alpha1", "z_alpha2", "z_alpha3"}));

  // Correlated effects, one column, no intercept.
  auto d = ModelBuilder::linear_regression({{1}, {2}, {3}}, {1, 2, 3}, false);
  d = std::move(*d).with_correlated_random_intercept_slope(0, {0, 1, 1}, 2);
  const auto& cs = *d->parts().correlated;
  // The single coefficient is at 0, so the block starts at 1: two means, two scales, rho, then the
  // effects. Two groups with two effects each fill 6 to 9, giving the dimension of 10.
  EXPECT_EQ((std::vector<std::size_t>{cs.mu_alpha_pos, cs.mu_u_pos, cs.tau_alpha_pos, cs.tau_u_pos, cs.rho_pos,
                                      cs.first_effect_pos}),
            (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::move(*d).build()->dim(), 10u);
}

TEST(ComposedGlm, BuilderMessages) {
  using Step = Builder (*)();
  struct Case {
    Step step;
    std::string message;
  };
  // Some inputs break two rules at once and so fix which check reports first: {{1, NAN}, {1}} is
  // also ragged, yet the non-finite value is what gets named.
  const std::vector<Case> cases = {
      {[] { return ModelBuilder::linear_regression({}, {}, true); }, "X must be non-empty (n>0)"},
      {[] { return ModelBuilder::linear_regression({{}}, {1}, true); }, "X must have at least 1 feature column"},
      {[] { return ModelBuilder::linear_regression({{1, 2}, {1, 2}, {1, 2, 3}}, {1, 2, 3}, true); },
       "X must be rectangular: row 2 has len 3, expected 2"},
      {[] { return ModelBuilder::linear_regression({{1, NAN}, {1}}, {1, 2}, true); },
       "X must contain only finite values"},
      {[] { return ModelBuilder::linear_regression({{1}}, {1, 2}, true); }, "y length must match n: expected 1, got 2"},
      {[] { return ModelBuilder::logistic_regression({{1}, {2}}, {0, 2}, true); }, "y must contain only 0/1"},
      {[] { return ModelBuilder::poisson_regression({{1}, {2}}, {0, 2}, true, std::vector<double>{0}); },
       "offset length must match n: expected 2, got 1"},
      {[] {
         return ModelBuilder::poisson_regression({{1}, {2}}, {0, 2}, true,
                                                 std::vector<double>{0, std::numeric_limits<double>::infinity()});
       },
       "offset must contain only finite values"},
      {[] {
         return ModelBuilder::poisson_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_gaussian_obs_sigma_prior_lognormal(0, 1); });
       },
       "with_gaussian_obs_sigma_prior_lognormal is only valid for Gaussian likelihood"},
      {[] {
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_gaussian_obs_sigma_prior_lognormal(0, 1); }) |
                then([](ModelBuilder b) { return std::move(b).with_gaussian_obs_sigma_prior_lognormal(0, 1); });
       },
       "Gaussian observation sigma already enabled"},
      {[] {
         // With two groups the valid indices are 0 and 1, so 2 is the first one out of range.
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_random_intercept({0, 2}, 2); });
       },
       "group_idx must be in [0, n_groups)"},
      {[] {
         // The index is also one entry short for two rows; the group count is reported first.
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_random_intercept({0}, 0); });
       },
       "n_groups must be > 0"},
      {[] {
         // The feature index is reported ahead of the zero group count and the short index.
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_random_slope(1, {0}, 0); });
       },
       "random slope feature_idx must be in [0, p), got 1 (p=1)"},
      // A stray group count is refused before anything is sized by it.
      {[] {
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_random_intercept({0, 1}, UINT64_MAX); });
       },
       "n_groups must be <= 16777216"},
      {[] {
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_random_slope_non_centered(true); });
       },
       "random slope not enabled; call with_random_slope first"},
      {[] {
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_correlated_lkj_eta(2.0); });
       },
       "correlated random effects not enabled; call with_correlated_random_intercept_slope first"},
      {[] {
         // In this order the correlated step itself refuses. The opposite order passes the steps
         // and is caught by build, as checked after the loop.
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_random_intercept({0, 1}, 2); }) |
                then([](ModelBuilder b) { return std::move(b).with_correlated_random_intercept_slope(0, {0, 1}, 2); });
       },
       "correlated random effects cannot be combined with random_intercept/random_slope"},
      {[] {
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_correlated_random_intercept_slope(0, {0, 1}, 2); }) |
                then([](ModelBuilder b) { return std::move(b).with_correlated_lkj_eta(0.0); });
       },
       "lkj_eta must be finite and > 0"},
      {[] {
         return ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_coef_prior(0.0, 0.0); });
       },
       "prior sigma must be finite and > 0"},
  };
  for (const auto& c : cases) {
    auto r = c.step();
    // Must stop the test on an unexpected success, since the lines below read r.error().
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Validation);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Accepted by the step, refused by build.
  auto late = ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
              then([](ModelBuilder b) { return std::move(b).with_correlated_random_intercept_slope(0, {0, 1}, 2); }) |
              then([](ModelBuilder b) { return std::move(b).with_random_intercept({0, 1}, 2); });
  ASSERT_TRUE(late);
  EXPECT_EQ(err(std::move(*late).build()),
            "correlated random effects cannot be combined with random_intercept/random_slope");
  auto zero_s = ModelBuilder::linear_regression({{1}, {2}}, {0, 2}, true) |
                then([](ModelBuilder b) { return std::move(b).with_gaussian_obs_sigma_prior_lognormal(0, 0); });
  ASSERT_TRUE(zero_s);
  EXPECT_EQ(err(std::move(*zero_s).build()), "logsigma_y_prior_s must be finite and > 0");
  // A NaN in y gets through the constructor and is refused by build, whereas one in X is refused
  // at once.
  auto nan_y = ModelBuilder::linear_regression({{1}, {2}}, {0, NAN}, true);
  ASSERT_TRUE(nan_y);
  EXPECT_EQ(err(std::move(*nan_y).build()), "y must contain only finite values");
}

TEST(ComposedGlm, DensityValuesAndFailures) {
  // Gaussian, no blocks, coefficients 0: Σy²/2 + p·m0²/(2 s0²).
  auto g = ModelBuilder::linear_regression(kX, kY, true) |
           then([](ModelBuilder b) { return std::move(b).with_coef_prior(0.5, 2.0); });
  const ComposedGlmModel gm = *std::move(*g).build();
  double ss = 0.0;
  for (double v : kY) ss += v * v / 2.0;
  // At zero coefficients the prior adds 0.5²/(2·2²) = 0.03125 for either slope, 0.0625 together.
  // The third parameter, the intercept, adds nothing because it is not penalised by default.
  // Normalising constants are left out of the density.
  EXPECT_NEAR(*gm.nll(std::vector<double>(3, 0.0)), ss + 2 * 0.25 / 8.0, 1e-12);

  // Logistic at η = 0: ln 2 per row.
  const ComposedGlmModel lm = *std::move(*ModelBuilder::logistic_regression(kX, kBinary, true)).build();
  // At η = 0 both labels cost ln(1 + e⁰), so the nine rows count alike whatever kBinary holds.
  EXPECT_NEAR(*lm.nll(std::vector<double>(3, 0.0)), 9 * std::log(2.0), 1e-12);

  // Poisson beyond the clamp: exp(700) − 800·y and the residual keeps exp(700).
  const ComposedGlmModel pm = *std::move(*ModelBuilder::poisson_regression({{1.0}}, {2}, false)).build();
  std::vector<double> gr(1);
  ASSERT_TRUE(pm.grad_nll(std::vector<double>{800.0}, gr));
  // exp(800) would overflow to infinity, hence the clamp at 700. The linear term still uses the
  // unclamped predictor, 800·2 = 1600, and the default prior of SD 10 adds 800²/(2·10²).
  EXPECT_DOUBLE_EQ(*pm.nll(std::vector<double>{800.0}), std::exp(700.0) - 1600.0 + 800.0 * 800.0 / 200.0);
  EXPECT_DOUBLE_EQ(gr[0], std::exp(700.0) - 2.0 + 800.0 / 100.0);

  // lkj_eta 1: no correlation term.
  auto c = ModelBuilder::linear_regression(kX, kY, true) |
           then([](ModelBuilder b) { return std::move(b).with_correlated_random_intercept_slope(0, kGroups, 3); });
  const ComposedGlmModel cm = *std::move(*c).build();
  std::vector<double> x = cm.parameter_init();
  const double at0 = *cm.nll(x);
  // Changes rho alone, so any difference from at0 could come only from the correlation.
  x[cm.parts().correlated->rho_pos] = 0.7;
  std::vector<double> cg(cm.dim());
  ASSERT_TRUE(cm.grad_nll(x, cg));
  // Only the rows depend on ρ here, and all standardised effects are 0.
  EXPECT_EQ(*cm.nll(x), at0);
  EXPECT_EQ(cg[cm.parts().correlated->rho_pos], 0.0);

  struct Case {
    std::size_t pos;
    double value;
    std::string message;
  };
  x = cm.parameter_init();
  const auto& cs = *cm.parts().correlated;
  for (const Case& k : std::vector<Case>{{cs.rho_pos, 1.0, "rho must be finite and in (-1, 1), got 1"},
                                         {cs.tau_alpha_pos, -1.0, "tau_alpha must be finite and > 0, got -1"},
                                         {cs.tau_u_pos, 0.0, "tau_u_beta must be finite and > 0, got 0"}}) {
    std::vector<double> y = x;
    y[k.pos] = k.value;
    // The scale cases get a valid rho of 0.5, so the scale is the only bad value. The rho case
    // keeps its own 1.0, which an unconditional assignment would overwrite.
    y[cs.rho_pos] = k.pos == cs.rho_pos ? k.value : 0.5;
    EXPECT_EQ(err(cm.nll(y)), k.message);
    // The gradient has to refuse the same points with the same message as the value.
    EXPECT_EQ(err(cm.grad_nll(y, cg)), k.message);
  }
  // The 14 are three coefficients, two means, two scales, rho and two effects for three groups.
  EXPECT_EQ(err(cm.nll(std::vector<double>(cm.dim() - 1, 0.0))), "expected 14 parameters, got 13");
  std::vector<double> nan = x;
  nan[cs.tau_alpha_pos] = NAN;
  // The general finiteness check runs before the check on tau_alpha, so the message does not name
  // the parameter.
  EXPECT_EQ(err(cm.nll(nan)), "params must contain only finite values");
}

}  // namespace
