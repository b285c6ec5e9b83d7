/*
 * Checks the NUTS tree transition and then the chain driver built on it. The tree tests start from
 * a state made by init_state, run tree_transition or its parts, and look at depth, leapfrog count,
 * divergence and acceptance statistic. A statistical test feeds each result back as the next start
 * and compares the moments with the target. The driver tests run sample_nuts through start-up,
 * warm-up and sampling; a maximum depth of 0 is used there to expose the start position and metric
 * unchanged.
 */
#include "inference/mcmc/nuts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/mcmc/sampler_models.hpp"

namespace {

using tl_inference::hmc::HmcState;
using tl_inference::hmc::LeapfrogIntegrator;
using tl_inference::hmc::Metric;
using tl_inference::posterior::Posterior;
using tl_inference::posterior::Target;
using tl_inference::tree_hmc::tree_transition;
using tl_support::ChaCha12Rng;
using tl_test::FnModel;
using tl_test::GaussianModel;
using tl_test::step_model;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each member is built from the one before it, and C++ initialises members in the order of their
// declaration, so post, target and integ must stay in this order.
struct Fixture {
  explicit Fixture(const FnModel& model, double eps = 0.5)
      : post(model), target(post), integ(Metric::unit_diagonal(model.n), target, eps) {}
  Posterior<FnModel> post;
  Target<FnModel> target;
  LeapfrogIntegrator<FnModel> integ;
};

TEST(NutsTree, NeverTurningTargetReachesMaxDepth) {
  const FnModel flat = step_model(2, 0.0);
  Fixture f(flat);
  const HmcState s = *f.integ.init_state({0.0, 0.0});
  ChaCha12Rng rng(42);
  auto r = tree_transition(f.integ, s, 10, rng);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->depth, 10u);
  // Ten doublings add 1 + 2 + ... + 512 = 2^10 - 1 leapfrog steps. Without a gradient the momentum
  // stays constant, so no subtree turns and the energy never changes.
  EXPECT_EQ(r->n_leapfrog, 1023u);
  EXPECT_FALSE(r->divergent);
  EXPECT_EQ(r->accept_stat, 1.0);
}

TEST(NutsTree, MaxDepthZeroKeepsState) {
  const GaussianModel g = GaussianModel::iid(2);
  Posterior<GaussianModel> post(g);
  Target<GaussianModel> target(post);
  LeapfrogIntegrator<GaussianModel> integ(Metric::unit_diagonal(2), target, 0.5);
  const HmcState s = *integ.init_state({0.3, -0.2});
  ChaCha12Rng rng(1);
  auto r = *tree_transition(integ, s, 0, rng);
  EXPECT_EQ(r.position, s.position);
  EXPECT_EQ(r.depth, 0u);
  EXPECT_EQ(r.n_leapfrog, 0u);
  // No leaf was visited, so the mean acceptance has no terms; it is reported as 0 rather than as
  // 0/0.
  EXPECT_EQ(r.accept_stat, 0.0);
  EXPECT_FALSE(r.divergent);
}

TEST(NutsTree, DivergentOrFailingFirstStep) {
  struct Case {
    double moved_nll;
    bool error;
    double accept;
  };
  // Energy drop of 1500: divergent, yet its acceptance statistic min(e^1500, 1) = 1 counts.
  // Energy rise of 1e6: divergent with statistic 0. Model error: divergent leaf, statistic 0.
  for (const Case& c : {Case{-1500.0, false, 1.0}, Case{1e6, false, 0.0}, Case{0.0, true, 0.0}}) {
    const FnModel m = step_model(2, c.moved_nll, c.error);
    Fixture f(m);
    const HmcState s = *f.integ.init_state({0.0, 0.0});
    ChaCha12Rng rng(5);
    auto r = tree_transition(f.integ, s, 10, rng);
    ASSERT_TRUE(r);
    // A divergent leaf is never taken as the proposal, whatever its energy, so the start comes
    // back unchanged. That holds even for the drop of 1500, which would otherwise win the draw.
    EXPECT_EQ(r->position, s.position);
    EXPECT_EQ(r->potential, s.potential);
    // The doubling that was broken off still counts towards the depth, and its one step, completed
    // or failed, towards the leapfrog count.
    EXPECT_EQ(r->depth, 1u);
    EXPECT_EQ(r->n_leapfrog, 1u);
    EXPECT_TRUE(r->divergent);
    EXPECT_EQ(r->accept_stat, c.accept);
  }
}

TEST(NutsTree, DivergenceThresholdIsStrict) {
  // Flat target, momentum (1, 0): after a step H = 0.5, so h0 = H - dH sets the energy error.
  const FnModel flat = step_model(2, 0.0);
  Fixture f(flat);
  HmcState start = *f.integ.init_state({0.0, 0.0});
  // Set by hand because build_tree is called directly, without the momentum draw of a full
  // transition.
  start.momentum = {1.0, 0.0};
  tl_inference::tree_hmc::TreeTransitionScratch scratch(2);
  tl_inference::tree_hmc::TreeNode leaf(2);
  ChaCha12Rng rng(1);
  // The reference energy is -999.5 and the leaf has 0.5, an error of exactly 1000. That is still
  // allowed, and the log weight is the reference minus the leaf's energy, -1000.
  tl_inference::tree_hmc::build_tree(f.integ, start, 0, 1, rng, 0.5 - 1000.0, leaf, scratch);
  EXPECT_FALSE(leaf.divergent);
  EXPECT_EQ(leaf.log_sum_weight, -1000.0);
  // Now the energy falls by 1000.0001. The limit applies to the size of the error, so a large drop
  // diverges too and loses its weight, while its acceptance min(1, e^1000.0001) = 1 is kept.
  tl_inference::tree_hmc::build_tree(f.integ, start, 0, 1, rng, 0.5 + 1000.0001, leaf, scratch);
  EXPECT_TRUE(leaf.divergent);
  EXPECT_EQ(leaf.log_sum_weight, -kInf);
  EXPECT_EQ(leaf.sum_accept, 1.0);
}

TEST(NutsTree, NonFiniteStartingHamiltonianFails) {
  const FnModel flat = step_model(2, 0.0);
  Fixture f(flat);
  HmcState s = *f.integ.init_state({0.0, 0.0});
  // Energy errors are measured against the starting energy, so an infinite one would make them
  // meaningless. The transition returns an error instead of a divergent result.
  s.potential = kInf;
  ChaCha12Rng rng(1);
  auto r = tree_transition(f.integ, s, 10, rng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: non-finite initial Hamiltonian in tree-based HMC transition");
}

TEST(NutsTree, TurningChecks) {
  const Metric unit = Metric::unit_diagonal(2);
  const std::vector<double> p{1.0, 0.0}, q{-1.0, 0.0};
  EXPECT_FALSE(tl_inference::tree_hmc::is_turning(std::vector<double>{2.0, 0.0}, p, p, unit));
  // The summed momentum is tested against both ends: 2·1 = 2 is fine for p, but 2·(-1) = -2 for q
  // means that this end is moving back.
  EXPECT_TRUE(tl_inference::tree_hmc::is_turning(std::vector<double>{2.0, 0.0}, p, q, unit));
  EXPECT_FALSE(tl_inference::tree_hmc::is_turning(std::vector<double>{}, p, q, unit));
  // The product is +inf, which looks like moving apart, but a non-finite value counts as turning
  // so that the trajectory stops.
  EXPECT_TRUE(tl_inference::tree_hmc::is_turning(std::vector<double>{kInf, 0.0}, p, p, unit));
  // The two parts are added before the test: 1 + (-3) = -2, which points against p.
  EXPECT_TRUE(tl_inference::tree_hmc::is_turning_sum(std::vector<double>{1.0, 0.0}, std::vector<double>{-3.0, 0.0}, p,
                                                     p, unit));
  // Dense: rho' M^-1 p with M^-1 = L L' mixing the coordinates.
  const Metric dense = Metric::dense({1.0, 0.0, -2.0, 1.0}, 2);  // M^-1 = [[1, -2], [-2, 5]]
  // M^-1·p = (1, -2), so the product with (0, 1) is -2. A plain dot product would be 0 and miss
  // the effect of the metric; with q the sign flips to +2.
  EXPECT_TRUE(tl_inference::tree_hmc::is_turning(std::vector<double>{0.0, 1.0}, p, p, dense));
  EXPECT_FALSE(tl_inference::tree_hmc::is_turning(std::vector<double>{0.0, 1.0}, q, q, dense));
}

// Many transitions with a fixed step size leave the target invariant. (Taking the proposal
// of a subtree that turned inside inflates the variance of the correlated case about 2.6x.)
template <class Model>
void check_invariance(const Model& model, const Metric& metric, double eps, const std::vector<double>& var) {
  Posterior<Model> post(model);
  Target<Model> target(post);
  LeapfrogIntegrator<Model> integ(metric, target, eps);
  const std::size_t n = var.size();
  // The start lies close to the mean, so there is no long approach to the target and no draws are
  // discarded.
  HmcState s = *integ.init_state(std::vector<double>(n, 0.1));
  ChaCha12Rng rng(123);
  tl_inference::tree_hmc::TreeTransitionScratch scratch(n);
  tl_inference::tree_hmc::TreeTransitionResult r;
  const int draws = 20000;
  std::vector<double> sum(n, 0.0), sq(n, 0.0);
  for (int k = 0; k < draws; ++k) {
    // This overload reuses scratch and r between transitions. A failed ASSERT leaves this helper
    // alone, not the test that called it.
    ASSERT_TRUE(tree_transition(integ, s, 10, rng, scratch, r));
    ASSERT_FALSE(r.divergent);
    // Position, gradient and potential describe one point and must be carried over together; a
    // stale gradient or potential would bend the next trajectory or shift its starting energy. The
    // momentum is not carried over.
    s.position = r.position;
    s.gradient = r.gradient;
    s.potential = r.potential;
    for (std::size_t i = 0; i < n; ++i) {
      sum[i] += r.position[i];
      sq[i] += r.position[i] * r.position[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double mean = sum[i] / draws;
    // With 20000 independent draws the standard error would be about 0.007 standard deviations for
    // the mean and 1% for the variance. The wider limits leave room for correlation between
    // successive draws.
    EXPECT_NEAR(mean, 0.0, 0.05 * std::sqrt(var[i]));
    EXPECT_NEAR(sq[i] / draws - mean * mean, var[i], 0.06 * var[i]);
  }
}

TEST(NutsTree, LeavesGaussianInvariant) {
  check_invariance(GaussianModel::iid(3), Metric::unit_diagonal(3), 0.9, {1.0, 1.0, 1.0});
  // Correlated pair (variances 4 and 1, correlation 0.8) with a dense metric near the truth.
  GaussianModel g;
  g.mu = {0.0, 0.0};
  const double c = 0.8 * 2.0;            // covariance [[4, 1.6], [1.6, 1]]
  const double det = 4.0 * 1.0 - c * c;  // precision = inverse
  g.precision = {1.0 / det, -c / det, -c / det, 4.0 / det};
  // Cholesky of [[4, 1.6], [1.6, 1]]: [[2, 0], [0.8, 0.6]].
  check_invariance(g, Metric::dense({2.0, 0.0, 0.8, 0.6}, 2), 0.8, {4.0, 1.0});
  // This metric ignores the correlation, so the step is smaller. A metric affects how well the
  // chain moves but not its target, hence the same variances.
  check_invariance(g, Metric::diagonal({2.0, 0.5}), 0.3, {4.0, 1.0});
}

// ---- The chain driver ----

using tl_inference::chain::Chain;
using tl_inference::chain::SamplerResult;
using tl_inference::nuts::NutsConfig;
using tl_inference::nuts::sample_nuts;

TEST(NutsDriver, NoWarmupAndNoSamples) {
  const GaussianModel model = GaussianModel::iid(2);
  NutsConfig cfg;
  // Full jitter is switched on so that a jittered step size would show up in the reported value.
  cfg.stepsize_jitter = 1.0;
  const Chain none = *sample_nuts(model, 0, 5, 11, cfg);
  EXPECT_EQ(none.n_leapfrog_warmup_total, 0u);
  EXPECT_EQ(none.mass_diag, (std::vector<double>{1.0, 1.0}));
  // The step size is the one of the initial search (a power of two from 1), unjittered.
  EXPECT_EQ(std::log2(none.step_size), std::round(std::log2(none.step_size)));
  EXPECT_EQ(none.n_draws(), 5u);

  // Warm-up without sampling still has to report its results: step size, metric and leapfrog total
  // are filled while the draw arrays stay empty.
  const Chain empty = *sample_nuts(model, 100, 0, 11, NutsConfig{});
  EXPECT_EQ(empty.n_draws(), 0u);
  EXPECT_TRUE(empty.draws_constrained.empty() && empty.energies.empty() && empty.tree_depths.empty());
  EXPECT_EQ(empty.mass_diag.size(), 2u);
  EXPECT_EQ(empty.metric_type, "diagonal");
  EXPECT_GT(empty.n_leapfrog_warmup_total, 0u);
  EXPECT_GT(empty.step_size, 0.0);
  SamplerResult r;
  r.chains = {empty};
  // One inner list per chain, empty here, rather than no list at all.
  EXPECT_EQ(r.param_draws(1), (std::vector<std::vector<double>>{{}}));
}

TEST(NutsDriver, StartUpRules) {
  const GaussianModel model = GaussianModel::iid(2);
  NutsConfig both;
  both.init_jitter = 0.5;
  both.init_jitter_rel = 0.1;
  both.init_strategy = tl_inference::hmc::InitStrategy::Mle;
  // The conflict between the two jitters is an error for an Mle start, while the same settings
  // pass below with Random and Pathfinder.
  auto r = sample_nuts(model, 10, 10, 1, both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Validation error: init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
  both.init_strategy = tl_inference::hmc::InitStrategy::Random;
  EXPECT_TRUE(sample_nuts(model, 10, 10, 1, both));
  both.init_strategy = tl_inference::hmc::InitStrategy::Pathfinder;
  EXPECT_TRUE(sample_nuts(model, 10, 10, 1, both));

  FnModel broken;
  broken.n = 1;
  // An error from the model at the start ends the run, and the message keeps the model's own text
  // inside the driver's.
  broken.f = [](std::span<const double>) -> tl_core::Result<double> { return tl_core::computation_error("broken"); };
  broken.g = [](std::span<const double>, std::span<double>) -> tl_core::Status { return {}; };
  auto b = sample_nuts(broken, 10, 10, 1, NutsConfig{});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "Validation error: NUTS init_state failed: Computation error: broken");

  // An Mle start on a bound maps to an infinite coordinate and starts at -20 there.
  FnModel edge;
  edge.n = 2;
  edge.bounds = {{0.0, tl_test::kInf}, {-tl_test::kInf, tl_test::kInf}};
  edge.init = {1.0, 1.0};
  // The minimum is at x[0] = 0, on the bound, and x[1] = 3. Unconstrained, that is log(0) = -inf,
  // replaced by -20, and 3 unchanged.
  edge.f = [](std::span<const double> x) -> tl_core::Result<double> { return x[0] + 0.5 * (x[1] - 3) * (x[1] - 3); };
  edge.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = 1.0;
    g[1] = x[1] - 3;
    return {};
  };
  NutsConfig mle;
  mle.init_strategy = tl_inference::hmc::InitStrategy::Mle;
  mle.max_treedepth = 0;  // every transition keeps the current state
  const Chain c = *sample_nuts(edge, 0, 1, 3, mle);
  EXPECT_EQ(c.draws_unconstrained[0][0], -20.0);
  EXPECT_NEAR(c.draws_unconstrained[0][1], 3.0, 1e-4);
  EXPECT_EQ(c.tree_depths[0], 0u);
}

TEST(NutsDriver, PathfinderStartsWithLaplaceMetric) {
  GaussianModel model;
  model.mu = {0.5, -0.5};
  // The determinant is 2·1 - 0.6² = 1.64, so the covariance is [[1, -0.6], [-0.6, 2]] / 1.64, the
  // matrix C used below.
  model.precision = {2.0, 0.6, 0.6, 1.0};  // covariance = inverse
  NutsConfig cfg;
  cfg.init_strategy = tl_inference::hmc::InitStrategy::Pathfinder;
  cfg.metric = tl_inference::hmc::MetricKind::Auto;
  cfg.max_treedepth = 0;
  const Chain c = *sample_nuts(model, 0, 1, 5, cfg);
  EXPECT_EQ(c.metric_type, "dense");
  EXPECT_NEAR(c.draws_unconstrained[0][0], 0.5, 1e-4);
  // w = 2/7: w·C + 0.001·(1 - w)·I with C = [[1, -0.6], [-0.6, 2]] / 1.64.
  const double w = 2.0 / 7.0;
  const auto& m = *c.inv_mass_matrix;
  // In numbers 0.17422 + 0.00071 = 0.17493. The tolerance of 1e-4 is smaller than the added
  // 0.00071, so leaving that term out would fail. The off-diagonal entry is scaled by w alone.
  EXPECT_NEAR(m[0], w * 1.0 / 1.64 + 0.001 * (1 - w), 1e-4);
  EXPECT_NEAR(m[1], w * -0.6 / 1.64, 1e-4);
  EXPECT_NEAR(m[3], w * 2.0 / 1.64 + 0.001 * (1 - w), 1e-4);

  // The same Auto setting that chose a dense metric for 2 parameters chooses a diagonal one for
  // 33.
  const GaussianModel big = GaussianModel::iid(33);
  const Chain d = *sample_nuts(big, 0, 1, 5, cfg);
  EXPECT_EQ(d.metric_type, "diagonal");
  EXPECT_NEAR(d.mass_diag[0], 1.0, 1e-3);
}

TEST(NutsDriver, BoundedParametersThroughTheirTransforms) {
  // Gamma(3, 1) on (0, inf) and Beta(2, 5) scaled to (1, 3): means 3 and 1 + 2·2/7,
  // variances 3 and 4·10/(49·8).
  FnModel m;
  m.n = 2;
  m.bounds = {{0.0, tl_test::kInf}, {1.0, 3.0}};
  m.init = {1.0, 2.0};
  // Negative log density in the bounded parameters, up to a constant and without any Jacobian. The
  // moments below can match only if the change to unconstrained coordinates adds that term itself.
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    const double u = (x[1] - 1.0) / 2.0;
    return x[0] - 2.0 * std::log(x[0]) - std::log(u) - 4.0 * std::log1p(-u);
  };
  m.g = [](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    const double u = (x[1] - 1.0) / 2.0;
    g[0] = 1.0 - 2.0 / x[0];
    // The chain rule with u = (x - 1)/2 gives the final factor 1/2; the bracket is the derivative
    // with respect to u.
    g[1] = (-1.0 / u + 4.0 / (1.0 - u)) / 2.0;
    return {};
  };
  double sum[2] = {0, 0}, sq[2] = {0, 0};
  std::size_t count = 0;
  // Four chains give 8000 draws in a single pool, so the result does not hang on one seed.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const Chain c = *sample_nuts(m, 500, 2000, seed, NutsConfig{});
    for (const auto& row : c.draws_constrained) {
      ASSERT_GT(row[0], 0.0);
      ASSERT_TRUE(row[1] > 1.0 && row[1] < 3.0);
      for (int i = 0; i < 2; ++i) {
        sum[i] += row[i];
        sq[i] += row[i] * row[i];
      }
      ++count;
    }
  }
  // The second mean is 1 + 4/7 = 1.571. Its variance 40/392 = 0.102 already holds the factor 4
  // that comes from stretching the unit interval to width 2.
  const double mean[2] = {3.0, 1.0 + 4.0 / 7.0}, var[2] = {3.0, 40.0 / 392.0};
  for (int i = 0; i < 2; ++i) {
    const double mu = sum[i] / double(count);
    EXPECT_NEAR(mu, mean[i], 0.05 * mean[i]);
    EXPECT_NEAR(sq[i] / double(count) - mu * mu, var[i], 0.1 * var[i]);
  }
}

}  // namespace
