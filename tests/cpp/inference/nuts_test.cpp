/*
 * Runs single No-U-Turn transitions and their building blocks on targets simple enough that the
 * right answer is known by hand. Most cases build a posterior, a target and a leapfrog integrator
 * over one model, take a starting state from the integrator and pass both with a seeded generator
 * to the tree code. The first cases pin depth, step count, divergence flag and acceptance
 * statistic of one transition; the turning and threshold cases call the lower-level functions
 * directly. The last one chains many transitions and compares sample moments with the known
 * variances.
 */
#include "inference/tree_hmc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/sampler_models.hpp"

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

constexpr double kInf = std::numeric_limits<double>::infinity();

// nll(x) = value when x has moved away from the origin, else 0; zero gradient.
FnModel step_model(double moved_value, bool error_when_moved = false) {
  // The gradient is zero everywhere, so leapfrog steps never change the momentum and the kinetic
  // energy stays fixed. The energy error of a step is therefore exactly the change in f:
  // moved_value once x has left the origin.
  FnModel m;
  m.n = 2;
  m.f = [=](std::span<const double> x) -> tl_core::Result<double> {
    const bool moved = x[0] != 0.0 || x[1] != 0.0;
    if (moved && error_when_moved) return tl_core::computation_error("bad point");
    return moved ? moved_value : 0.0;
  };
  m.g = [](std::span<const double>, std::span<double> g) -> tl_core::Status {
    g[0] = g[1] = 0.0;
    return {};
  };
  return m;
}

struct Fixture {
  explicit Fixture(const FnModel& model, double eps = 0.5)
      : post(model), target(post), integ(Metric::unit_diagonal(model.n), target, eps) {}
  // C++ initialises members in declaration order, and each of these is built from the one above
  // it, so they must not be reordered.
  Posterior<FnModel> post;
  Target<FnModel> target;
  LeapfrogIntegrator<FnModel> integ;
};

TEST(NutsTree, NeverTurningTargetReachesMaxDepth) {
  const FnModel flat = step_model(0.0);
  Fixture f(flat);
  const HmcState s = *f.integ.init_state({0.0, 0.0});
  ChaCha12Rng rng(42);
  auto r = tree_transition(f.integ, s, 10, rng);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->depth, 10u);
  // Ten doublings add 1 + 2 + ... + 512 = 1023 leaves. With constant momentum the summed momentum
  // keeps pointing along both ends, so no subtree turns, and each leaf has energy error 0 and
  // acceptance 1.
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
  // With no leapfrog step there is nothing to average; the statistic is 0, not the NaN of 0 / 0.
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
    const FnModel m = step_model(c.moved_nll, c.error);
    Fixture f(m);
    const HmcState s = *f.integ.init_state({0.0, 0.0});
    ChaCha12Rng rng(5);
    auto r = tree_transition(f.integ, s, 10, rng);
    ASSERT_TRUE(r);
    // The only leaf is divergent, so the proposal stays at the start, while the failed doubling
    // still counts in depth and n_leapfrog.
    EXPECT_EQ(r->position, s.position);
    EXPECT_EQ(r->potential, s.potential);
    EXPECT_EQ(r->depth, 1u);
    EXPECT_EQ(r->n_leapfrog, 1u);
    EXPECT_TRUE(r->divergent);
    EXPECT_EQ(r->accept_stat, c.accept);
  }
}

TEST(NutsTree, DivergenceThresholdIsStrict) {
  // Flat target, momentum (1, 0): after a step H = 0.5, so h0 = H - dH sets the energy error.
  const FnModel flat = step_model(0.0);
  Fixture f(flat);
  HmcState start = *f.integ.init_state({0.0, 0.0});
  start.momentum = {1.0, 0.0};
  tl_inference::tree_hmc::TreeTransitionScratch scratch(2);
  tl_inference::tree_hmc::TreeNode leaf(2);
  ChaCha12Rng rng(1);
  // h0 = -999.5 against H = 0.5 is an error of exactly 1000, which is still accepted with log
  // weight -1000.
  tl_inference::tree_hmc::build_tree(f.integ, start, 0, 1, rng, 0.5 - 1000.0, leaf, scratch);
  EXPECT_FALSE(leaf.divergent);
  EXPECT_EQ(leaf.log_sum_weight, -1000.0);
  // Here the energy falls by 1000.0001, just past the limit. The leaf loses all its weight but
  // keeps acceptance 1, and the reused node must hold nothing from the previous call.
  tl_inference::tree_hmc::build_tree(f.integ, start, 0, 1, rng, 0.5 + 1000.0001, leaf, scratch);
  EXPECT_TRUE(leaf.divergent);
  EXPECT_EQ(leaf.log_sum_weight, -kInf);
  EXPECT_EQ(leaf.sum_accept, 1.0);
}

TEST(NutsTree, NonFiniteStartingHamiltonianFails) {
  const FnModel flat = step_model(0.0);
  Fixture f(flat);
  HmcState s = *f.integ.init_state({0.0, 0.0});
  s.potential = kInf;
  ChaCha12Rng rng(1);
  auto r = tree_transition(f.integ, s, 10, rng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: non-finite initial Hamiltonian in tree-based HMC transition");
}

TEST(NutsTree, TurningChecks) {
  const Metric unit = Metric::unit_diagonal(2);
  const std::vector<double> p{1.0, 0.0}, q{-1.0, 0.0};
  // The arguments are the summed momentum and the momenta at the two ends. A product of 2 with
  // both ends goes on; -2 with either end turns. An empty sum does not turn, a non-finite product
  // does.
  EXPECT_FALSE(tl_inference::tree_hmc::is_turning(std::vector<double>{2.0, 0.0}, p, p, unit));
  EXPECT_TRUE(tl_inference::tree_hmc::is_turning(std::vector<double>{2.0, 0.0}, p, q, unit));
  EXPECT_FALSE(tl_inference::tree_hmc::is_turning(std::vector<double>{}, p, q, unit));
  EXPECT_TRUE(tl_inference::tree_hmc::is_turning(std::vector<double>{kInf, 0.0}, p, p, unit));
  // The two parts add up to (-2, 0), whose product with p is -2, though the first part alone gives
  // +1.
  EXPECT_TRUE(tl_inference::tree_hmc::is_turning_sum(std::vector<double>{1.0, 0.0}, std::vector<double>{-3.0, 0.0},
                                                      p, p, unit));
  // Dense: rho' M^-1 p with M^-1 = L L' mixing the coordinates.
  const Metric dense = Metric::dense({1.0, 0.0, -2.0, 1.0}, 2);  // M^-1 = [[1, -2], [-2, 5]]
  // M^-1 p = (1, -2), so the product with (0, 1) is -2. Under the unit metric it would be 0.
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
  HmcState s = *integ.init_state(std::vector<double>(n, 0.1));
  ChaCha12Rng rng(123);
  tl_inference::tree_hmc::TreeTransitionScratch scratch(n);
  tl_inference::tree_hmc::TreeTransitionResult r;
  const int draws = 20000;
  std::vector<double> sum(n, 0.0), sq(n, 0.0);
  for (int k = 0; k < draws; ++k) {
    // ASSERT leaves only this helper, which must return void for it to compile.
    ASSERT_TRUE(tree_transition(integ, s, 10, rng, scratch, r));
    ASSERT_FALSE(r.divergent);
    // Position, gradient and potential describe one point and must be carried over together.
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
    // For 20000 independent draws the standard error of the mean is about 0.007 standard
    // deviations and that of the variance about 1%, so both bounds leave room for correlated
    // draws.
    EXPECT_NEAR(mean, 0.0, 0.05 * std::sqrt(var[i]));
    EXPECT_NEAR(sq[i] / draws - mean * mean, var[i], 0.06 * var[i]);
  }
}

TEST(NutsTree, LeavesGaussianInvariant) {
  check_invariance(GaussianModel::iid(3), Metric::unit_diagonal(3), 0.9, {1.0, 1.0, 1.0});
  // Correlated pair (variances 4 and 1, correlation 0.8) with a dense metric near the truth.
  GaussianModel g;
  g.mu = {0.0, 0.0};
  const double c = 0.8 * 2.0;                 // covariance [[4, 1.6], [1.6, 1]]
  const double det = 4.0 * 1.0 - c * c;       // precision = inverse
  // c = 1.6 and det = 4 - 2.56 = 1.44; the 2 x 2 inverse swaps the diagonal entries and negates
  // the others.
  g.precision = {1.0 / det, -c / det, -c / det, 4.0 / det};
  // Cholesky of [[4, 1.6], [1.6, 1]]: [[2, 0], [0.8, 0.6]].
  check_invariance(g, Metric::dense({2.0, 0.0, 0.8, 0.6}, 2), 0.8, {4.0, 1.0});
  // A diagonal metric cannot express the correlation, yet the same variances must come out: the
  // metric affects efficiency, not the target.
  check_invariance(g, Metric::diagonal({2.0, 0.5}), 0.3, {4.0, 1.0});
}

}  // namespace
