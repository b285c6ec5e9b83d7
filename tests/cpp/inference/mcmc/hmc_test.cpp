/*
 * Checks the building blocks under the HMC samplers: metrics, the leapfrog integrator, the choice
 * and jitter of start positions, the rollback of unusable draws and the sum of log weights. Most
 * integrator tests wrap a model in a Posterior, then a Target, then a LeapfrogIntegrator, and step
 * a state that init_state has filled. Tests of random draws run a second generator from the same
 * seed and replay the draws they expect. Comparing the next output of both then shows how much of
 * the stream the code consumed, which matters for reproducible chains.
 */
#include "inference/mcmc/hmc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "inference/mcmc/sampler_models.hpp"

namespace {

using tl_inference::hmc::HmcState;
using tl_inference::hmc::LeapfrogIntegrator;
using tl_inference::hmc::Metric;
using tl_inference::posterior::Posterior;
using tl_inference::posterior::Target;
using tl_support::ChaCha12Rng;
using tl_test::FnModel;
using tl_test::GaussianModel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With no parameters a step still evaluates the density exactly once, and sampling a momentum
// takes nothing from the generator.
TEST(Hmc, EmptyModel) {
  std::atomic<int> evals{0};
  FnModel m;
  m.n = 0;
  m.f = [&](std::span<const double>) -> tl_core::Result<double> {
    ++evals;
    return 0.0;
  };
  m.g = [](std::span<const double>, std::span<double>) -> tl_core::Status { return {}; };
  Posterior<FnModel> post(m);
  Target<FnModel> target(post);
  LeapfrogIntegrator<FnModel> integ(Metric::unit_diagonal(0), target, 0.1);
  auto s = integ.init_state({});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->position.empty() && s->momentum.empty() && s->gradient.empty());
  // Counted from here because init_state may evaluate the density as well; just the step's own
  // evaluation is under test.
  const int before = evals;
  ASSERT_TRUE(integ.step_impl(*s, 0.1));
  EXPECT_EQ(evals - before, 1);
  ChaCha12Rng a(7), b(7);
  EXPECT_TRUE(integ.metric.sample_momentum(a).empty());
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(Hmc, DiagonalMetricEdges) {
  // The entries are inverse masses: 4 gives mass 0.25 and a momentum scale of sqrt(0.25) = 0.5.
  // Zero and NaN have no usable mass, so both fall back to mass 1 and the raw normal.
  const Metric m = Metric::diagonal({4.0, 0.0, kNaN});
  ChaCha12Rng a(11), b(11);
  const auto p = m.sample_momentum(a);
  const double z0 = b.standard_normal(), z1 = b.standard_normal(), z2 = b.standard_normal();
  EXPECT_EQ(p, (std::vector<double>{0.5 * z0, z1, z2}));
  EXPECT_EQ(m.mass_diag(), (std::vector<double>{0.25, 1.0, 1.0}));
  EXPECT_FALSE(m.inv_mass_matrix().has_value());
  // A vector shorter than the metric gives a product of its own length. The zero entry is used as
  // it stands here, 0·2 = 0, without the fallback to 1 seen in mass_diag.
  EXPECT_EQ(m.mul_inv_mass(std::vector<double>{1.0, 2.0}), (std::vector<double>{4.0, 0.0}));

  // A zero inverse-mass entry freezes that coordinate in the drift.
  const GaussianModel g = GaussianModel::iid(2);
  Posterior<GaussianModel> post(g);
  Target<GaussianModel> target(post);
  LeapfrogIntegrator<GaussianModel> integ(Metric::diagonal({1.0, 0.0}), target, 0.2);
  auto s = *integ.init_state({0.3, 0.7});
  s.momentum = {1.0, 1.0};
  ASSERT_TRUE(integ.step_impl(s, 0.2));
  // Exact equality holds because the drift adds 0.2·0·p = 0, even though the momentum of this
  // coordinate is not zero.
  EXPECT_EQ(s.position[1], 0.7);
  EXPECT_NE(s.position[0], 0.3);
}

TEST(Hmc, DenseMetricEdges) {
  // The nine numbers are the lower Cholesky factor L of the inverse mass matrix, row by row, not
  // the matrix itself. For the identity the two agree.
  const Metric id = Metric::dense({1, 0, 0, 0, 1, 0, 0, 0, 1}, 3);
  EXPECT_EQ(id.mul_inv_mass(std::vector<double>{1.5, -2.0, 3.0}), (std::vector<double>{1.5, -2.0, 3.0}));
  EXPECT_EQ(id.mass_diag(), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(*id.inv_mass_matrix(), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_STREQ(id.type_name(), "dense");

  // Zero pivot at index 1: the raw draw is kept there, and mass_diag floors at 1e-12.
  const Metric zp = Metric::dense({2, 0, 0, 0.5, 0, 0, 0.1, 0.2, 1}, 3);
  ChaCha12Rng a(3), b(3);
  const auto p = zp.sample_momentum(a);
  const double z0 = b.standard_normal(), z1 = b.standard_normal(), z2 = b.standard_normal();
  // Sampling solves Lᵀp = z from the last coordinate up: p[2] = z2 / 1 comes first, and p[0] needs
  // both later values. At the zero pivot there is nothing to divide by, so p[1] is z1 without even
  // the 0.2·p[2] term.
  EXPECT_EQ(p[2], z2);
  EXPECT_EQ(p[1], z1);
  EXPECT_DOUBLE_EQ(p[0], (z0 - (0.5 * p[1] + 0.1 * p[2])) / 2.0);
  EXPECT_EQ(zp.mass_diag()[1], 1e-12);

  // inv_mass_matrix = L·Lᵀ, symmetric; momenta have covariance (L·Lᵀ)^-1.
  const Metric m = Metric::dense({2, 0, 0, 0.6, 1.5, 0, -0.4, 0.3, 0.8}, 3);
  const auto inv = *m.inv_mass_matrix();
  EXPECT_DOUBLE_EQ(inv[0 * 3 + 1], 2 * 0.6);
  EXPECT_DOUBLE_EQ(inv[1 * 3 + 0], 2 * 0.6);
  EXPECT_DOUBLE_EQ(inv[2 * 3 + 2], 0.16 + 0.09 + 0.64);
  ChaCha12Rng rng(5);
  // The relative standard error of a variance over 200000 draws is about sqrt(2/200000) = 0.003,
  // so the 0.02 allowed for the variances below leaves ample room.
  const int draws = 200000;
  double c[3][3] = {};
  for (int k = 0; k < draws; ++k) {
    const auto q = m.sample_momentum(rng);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) c[i][j] += q[i] * q[j] / draws;
  }
  // M = inv^-1: check M·C ≈ I, and mass_diag against the empirical variances.
  const auto md = m.mass_diag();
  for (int i = 0; i < 3; ++i) {
    // This pins mass_diag to the diagonal of (L·Lᵀ)^-1. The reciprocals of the diagonal of L·Lᵀ
    // would differ, because the coordinates are correlated.
    EXPECT_NEAR(c[i][i] / md[i], 1.0, 0.02);
    for (int j = 0; j < 3; ++j) {
      double mc = 0.0;
      for (int k = 0; k < 3; ++k) mc += inv[i * 3 + k] * c[k][j];
      EXPECT_NEAR(mc, i == j ? 1.0 : 0.0, 0.02);
    }
  }
}

TEST(Hmc, InitAndFailedSteps) {
  FnModel m;
  m.n = 2;
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    // NaN >= 5.0 is false, so a NaN coordinate is not turned into an error here; it would give a
    // NaN density instead.
    if (x[0] >= 5.0) return tl_core::computation_error("out of range");
    return 0.5 * (x[0] * x[0] + x[1] * x[1]);
  };
  m.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = x[0];
    g[1] = x[1];
    return {};
  };
  Posterior<FnModel> post(m);
  Target<FnModel> target(post);
  LeapfrogIntegrator<FnModel> integ(Metric::unit_diagonal(2), target, 1.0);
  // A start without a usable density is no error: the state comes back with infinite potential and
  // zeroed gradient, and the caller has to look at the potential.
  auto nan_state = integ.init_state({kNaN, 0.0});
  ASSERT_TRUE(nan_state);
  EXPECT_EQ(nan_state->potential, std::numeric_limits<double>::infinity());
  EXPECT_EQ(nan_state->gradient, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(nan_state->momentum, (std::vector<double>{0.0, 0.0}));

  auto s = *integ.init_state({4.0, 1.0});
  // The gradient at (4, 1) is (4, 1), so the half kick leaves 3 - 2 = 1 and the drift lands on
  // x[0] = 5, the first value the model refuses. These numbers are exact in binary, which allows
  // the equality checks.
  s.momentum = {3.0, 0.0};
  const auto old_grad = s.gradient;
  const double old_pot = s.potential;
  auto st = integ.step_impl(s, 1.0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "out of range");
  // Half kick p - 0.5 g = (1, -0.5), then drift by p.
  EXPECT_EQ(s.momentum, (std::vector<double>{1.0, -0.5}));
  EXPECT_EQ(s.position, (std::vector<double>{5.0, 0.5}));
  // A failed step is not undone: position and momentum have moved while gradient and potential
  // still belong to the old point. A caller that wants to go on needs a copy from before the step.
  EXPECT_EQ(s.gradient, old_grad);
  EXPECT_EQ(s.potential, old_pot);
}

TEST(Hmc, LeapfrogIsReversibleAndNearlyConservesEnergy) {
  GaussianModel g;
  g.mu = {1.0, -1.0, 0.5};
  g.precision = {2.0, 0.3, 0.0, 0.3, 1.0, -0.2, 0.0, -0.2, 0.5};
  Posterior<GaussianModel> post(g);
  Target<GaussianModel> target(post);
  for (const Metric& metric :
       {Metric::diagonal({0.5, 1.0, 2.0}), Metric::dense({0.7, 0, 0, 0.1, 1.0, 0, 0, 0.3, 1.4}, 3)}) {
    LeapfrogIntegrator<GaussianModel> integ(metric, target, 0.05);
    auto s = *integ.init_state({0.2, 0.4, -0.3});
    s.momentum = {0.5, -1.0, 0.8};
    const auto start = s;
    const double h0 = integ.hamiltonian(s);
    for (int k = 0; k < 40; ++k) ASSERT_TRUE(integ.step_impl(s, 0.05));
    EXPECT_NEAR(integ.hamiltonian(s), h0, 1e-3);
    // The argument sets the direction of time, so 40 steps of -0.05 retrace the path. What remains
    // is rounding error, hence 1e-12 here against 1e-3 for the energy, which carries the
    // discretisation error.
    for (int k = 0; k < 40; ++k) ASSERT_TRUE(integ.step_impl(s, -0.05));
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(s.position[i], start.position[i], 1e-12);
      EXPECT_NEAR(s.momentum[i], start.momentum[i], 1e-12);
    }
  }
}

TEST(Hmc, RandomValidPositionFallsBackToInit) {
  int calls = 0;
  FnModel m;
  m.n = 2;
  m.bounds = {{0.0, tl_test::kInf}, {2.0, 4.0}};
  m.init = {0.0, 4.0};
  m.f = [&](std::span<const double>) -> tl_core::Result<double> {
    ++calls;
    return std::numeric_limits<double>::infinity();
  };
  m.g = [](std::span<const double>, std::span<double>) -> tl_core::Status { return {}; };
  Posterior<FnModel> post(m);
  ChaCha12Rng rng(1), ref(1);
  auto z = tl_inference::hmc::sample_random_valid_position(m, post, 2, rng);
  ASSERT_TRUE(z);
  // The fallback is returned without an evaluation of its own; checking it too would make the
  // count 101.
  EXPECT_EQ(calls, 100);
  // init maps to (ln 0, logit 1) = (-inf, +inf) -> (-20, 20).
  EXPECT_EQ(*z, (std::vector<double>{-20.0, 20.0}));
  // 100 tries with two coordinates each, one generator output per coordinate.
  for (int k = 0; k < 200; ++k) ref.next_u64();
  EXPECT_EQ(rng.next_u64(), ref.next_u64());

  // A finite density is accepted on the first draw, uniform in [-2, 2).
  FnModel ok = m;
  ok.f = [](std::span<const double>) -> tl_core::Result<double> { return 1.0; };
  Posterior<FnModel> post_ok(ok);
  ChaCha12Rng r2(9), r2ref(9);
  auto z2 = *tl_inference::hmc::sample_random_valid_position(ok, post_ok, 2, r2);
  // The uniform u maps to 4u - 2, so u = 0.25 gives -1. Coordinates are drawn in index order.
  EXPECT_EQ(z2[0], 4.0 * r2ref.uniform() - 2.0);
  EXPECT_EQ(z2[1], 4.0 * r2ref.uniform() - 2.0);
}

TEST(Hmc, StartJitter) {
  using tl_inference::hmc::apply_start_jitter;
  const GaussianModel m = GaussianModel::iid(2);
  const Posterior<GaussianModel> post(m);
  const auto bounds = m.parameter_bounds();
  const std::vector<double> theta0{0.0, 3.0};
  using Opt = std::optional<double>;
  // (absolute, relative, over-dispersed) -> sd per coordinate at z0 = (0, 3), unbounded.
  const struct {
    // An empty optional means the option is not set. An sd0 of 0 marks the case where nothing may
    // be drawn: an explicit zero skips the 1e-6 floor that a tiny positive value such as 1e-9
    // gets.
    double abs;
    Opt rel, over;
    double sd0, sd1;
  } cases[] = {
      {0.5, {}, {}, 0.5, 0.5},       // absolute
      {0.0, 0.1, {}, 0.1, 0.4},      // r·(|z| + 1)
      {0.0, 100.0, {}, 5.0, 5.0},    // relative capped at 5
      {0.0, {}, 100.0, 20.0, 20.0},  // over-dispersion capped at 20
      {0.0, 1e-9, {}, 1e-6, 1e-6},   // floor
      {0.0, 100.0, 0.1, 0.1, 0.4},   // over-dispersion wins over relative
      {0.0, 0.0, 0.0, 0.0, 0.0},     // nothing: no draw either
  };
  for (const auto& c : cases) {
    std::vector<double> z{0.0, 3.0};
    ChaCha12Rng rng(5), ref(5);
    apply_start_jitter(c.abs, c.rel, c.over, bounds, post.transform(), theta0, z, rng);
    if (c.sd0 == 0.0) {
      EXPECT_EQ(z, (std::vector<double>{0.0, 3.0}));
      EXPECT_EQ(rng.next_u64(), ref.next_u64());
      continue;
    }
    // One normal per coordinate, in order, scaled by the deviation and added to the old value.
    const double n0 = ref.standard_normal(), n1 = ref.standard_normal();
    EXPECT_DOUBLE_EQ(z[0], c.sd0 * n0);
    EXPECT_DOUBLE_EQ(z[1], 3.0 + c.sd1 * n1);
  }
}

TEST(Hmc, ConstrainedDrawRollsBackRefusedPositions) {
  using tl_inference::hmc::constrained_draw;
  using tl_inference::hmc::GoodState;
  GaussianModel m = GaussianModel::iid(2);
  m.bounds = {{0.0, tl_test::kInf}, {-tl_test::kInf, tl_test::kInf}};
  const Posterior<GaussianModel> post(m);
  // Position, gradient and potential of the last usable state. Its image under the transform is
  // (exp(0), 1.5) = (1, 1.5), the row expected after a rollback.
  const GoodState good{{0.0, 1.5}, {0.1, 0.2}, 3.0};

  // A usable position maps as it stands and leaves the flags alone.
  HmcState s(2);
  s.position = {std::log(2.0), -1.0};
  // Both flags are passed by reference and shared by the cases below. The untouched case must run
  // first, since a rollback overwrites them with true and 0.
  bool divergent = false;
  double accept = 0.7;
  auto theta = constrained_draw(post, s, good, "NUTS", divergent, accept);
  ASSERT_TRUE(theta);
  EXPECT_NEAR((*theta)[0], 2.0, 1e-15);
  EXPECT_EQ((*theta)[1], -1.0);
  EXPECT_FALSE(divergent);
  EXPECT_EQ(accept, 0.7);

  // A non-finite position goes back to the good state: its image, divergent, acceptance 0.
  s.position = {kNaN, 0.0};
  theta = constrained_draw(post, s, good, "NUTS", divergent, accept);
  ASSERT_TRUE(theta);
  EXPECT_EQ(*theta, (std::vector<double>{1.0, 1.5}));
  EXPECT_EQ(s.position, good.position);
  EXPECT_EQ(s.gradient, good.gradient);
  EXPECT_EQ(s.potential, 3.0);
  EXPECT_TRUE(divergent);
  EXPECT_EQ(accept, 0.0);

  // A good state that is refused as well gives a row of NaN.
  const GoodState bad{{kNaN, 0.0}, {0.0, 0.0}, 0.0};
  s.position = {0.0, kNaN};
  theta = constrained_draw(post, s, bad, "NUTS", divergent, accept);
  ASSERT_TRUE(theta);
  EXPECT_TRUE(std::isnan((*theta)[0]) && std::isnan((*theta)[1]));

  // Any other error fails, named after the sampler.
  s.position = {0.0};
  // A wrong length is a caller's mistake rather than a bad draw, so it is reported instead of
  // being hidden by a rollback.
  theta = constrained_draw(post, s, good, "WALNUTS", divergent, accept);
  ASSERT_FALSE(theta);
  EXPECT_EQ(
      theta.error().display(),
      "Validation error: WALNUTS to_constrained failed: Validation error: expected z length = model.dim() = 2, got 1");
}

TEST(Hmc, LogSumWeights) {
  using tl_inference::hmc::log_sum_weights;
  const double inf = tl_test::kInf;
  EXPECT_DOUBLE_EQ(log_sum_weights(0.0, 0.0), std::log(2.0));
  EXPECT_DOUBLE_EQ(log_sum_weights(-1000.0, -1000.0), -1000.0 + std::log(2.0));  // no underflow
  EXPECT_EQ(log_sum_weights(1.0, -inf), 1.0);
  // NaN counts as a weight of zero, so one bad term cannot spoil the sum; two of them give log 0 =
  // -inf.
  EXPECT_EQ(log_sum_weights(kNaN, 2.0), 2.0);
  EXPECT_EQ(log_sum_weights(kNaN, kNaN), -inf);
  // Equal infinities need a case of their own: the usual a + log1p(exp(b - a)) would form inf -
  // inf = NaN.
  EXPECT_EQ(log_sum_weights(-inf, -inf), -inf);
  EXPECT_EQ(log_sum_weights(inf, -inf), inf);
  EXPECT_EQ(log_sum_weights(inf, inf), inf);
}

}  // namespace
