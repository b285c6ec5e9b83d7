#include "inference/mcmc/walnuts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "inference/mcmc/sampler_models.hpp"

namespace {

using tl_inference::hmc::HmcState;
using tl_inference::hmc::LeapfrogIntegrator;
using tl_inference::hmc::Metric;
using tl_inference::hmc::MetricKind;
using tl_inference::posterior::Posterior;
using tl_inference::posterior::Target;
using tl_support::ChaCha12Rng;
using tl_test::FnModel;
using tl_test::GaussianModel;
using tl_test::step_model;
using namespace tl_inference::walnuts;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string message_of(const tl_core::Status& s) { return s ? std::string() : s.error().message(); }

TEST(WalnutsConfig, ValidationMessagesInOrder) {
  const std::string depth = "max_treedepth must be >= 1";
  const std::string micro = "min_micro_steps must be >= 1";
  const std::string energy = "max_energy_error must be finite and > 0";
  const std::string accept = "target_accept must be finite and in (0, 1)";
  const std::string tree = "target_tree_depth must be finite and > 0";
  const std::string jitter = "stepsize_jitter must be finite and in [0, 1]";
  const std::string excl = "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive";
  struct Case {
    std::function<void(AdaptiveWalnutsConfig&)> edit;
    std::string expected;  // empty: valid
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.walnuts.max_step_halvings = 0; }, ""},
      {[](auto& c) { c.walnuts.max_energy_error = 1e-310; }, ""},
      {[](auto& c) { c.target_accept = 0.999; }, ""},
      {[](auto& c) { c.stepsize_jitter = 1.0; }, ""},
      {[](auto& c) { c.init_jitter_rel = 0.5; }, ""},
      {[](auto& c) { c.init_jitter = 0.0, c.init_overdispersed_rel = 1.0; }, ""},
      {[](auto& c) { c.walnuts.min_micro_steps = kMaxMicroSteps; }, ""},
      // Every test fails: the first one wins.
      {[](auto& c) {
         c.walnuts = {0, 4, 0, kNaN};
         c.target_accept = 1.0;
         c.init_jitter = 1.0, c.init_jitter_rel = 1.0;
       },
       depth},
      {[](auto& c) { c.walnuts.min_micro_steps = 0, c.walnuts.max_energy_error = 0.0, c.target_accept = 0.0; }, micro},
      {[](auto& c) { c.walnuts.max_energy_error = 0.0, c.target_accept = 0.0; }, energy},
      {[](auto& c) { c.walnuts.max_energy_error = -0.0; }, energy},
      {[](auto& c) { c.walnuts.max_energy_error = kNaN; }, energy},
      {[](auto& c) { c.walnuts.max_energy_error = kInf; }, energy},
      // A leaf's work is bounded: at most 65536 micro steps per macro step.
      {[](auto& c) { c.walnuts.min_micro_steps = kMaxMicroSteps + 1, c.target_accept = 0.0; },
       "min_micro_steps must be <= 65536"},
      {[](auto& c) { c.walnuts.min_micro_steps = 1000000000; }, "min_micro_steps must be <= 65536"},
      {[](auto& c) { c.target_accept = 0.0, c.target_tree_depth = 0.0; }, accept},
      {[](auto& c) { c.target_accept = 1.0; }, accept},
      {[](auto& c) { c.target_accept = kNaN; }, accept},
      {[](auto& c) { c.target_tree_depth = kInf, c.stepsize_jitter = -1.0; }, tree},
      {[](auto& c) { c.target_tree_depth = -4.0; }, tree},
      {[](auto& c) { c.stepsize_jitter = 1.0000001, c.init_jitter = 1.0, c.init_jitter_rel = 1.0; }, jitter},
      {[](auto& c) { c.stepsize_jitter = -0.0001; }, jitter},
      {[](auto& c) { c.stepsize_jitter = kNaN; }, jitter},
      {[](auto& c) { c.init_jitter_rel = 0.0, c.init_overdispersed_rel = 0.0; }, excl},
      {[](auto& c) { c.init_jitter = 0.5, c.init_jitter_rel = 1.0; }, excl},
      {[](auto& c) { c.init_jitter = 0.5, c.init_overdispersed_rel = 1.0; }, excl},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AdaptiveWalnutsConfig c;
    cases[i].edit(c);
    const auto st = c.validate();
    EXPECT_EQ(message_of(st), cases[i].expected) << "case " << i;
    if (!st) {
      EXPECT_EQ(st.error().kind(), tl_core::ErrorKind::Validation);
      EXPECT_EQ(st.error().display(), "Validation error: " + cases[i].expected);
    }
  }
}

TEST(WalnutsConfig, RuntimeTuningValidation) {
  struct Case {
    RuntimeWalnutsTuning tuning;
    std::uint64_t dim;
    std::string expected;
  };
  const Metric diag2 = Metric::unit_diagonal(2);
  const Metric dense2 = dense_identity_metric(2);
  const std::vector<Case> cases = {
      {{diag2, 0.1, 1}, 2, ""},
      {{dense2, 0.1, 3}, 2, ""},
      {{Metric::unit_diagonal(0), 0.1, 1}, 0, ""},
      {{Metric::dense({}, 0), 0.1, 1}, 0, ""},
      {{diag2, 0.0, 0}, 3, "WALNUTS step_size must be finite and > 0"},
      {{diag2, kInf, 1}, 2, "WALNUTS step_size must be finite and > 0"},
      {{diag2, kNaN, 1}, 2, "WALNUTS step_size must be finite and > 0"},
      {{Metric::diagonal({1.0, 0.0}), 0.1, 0}, 3, "WALNUTS metric dimension mismatch: expected 3, got 2"},
      {{dense2, 0.1, 1}, 3, "WALNUTS metric dimension mismatch: expected 3, got 2"},
      {{Metric::diagonal({1.0, 0.0}), 0.1, 0}, 2, "WALNUTS diagonal inverse mass entries must be finite and > 0"},
      {{Metric::diagonal({kNaN, 1.0}), 0.1, 1}, 2, "WALNUTS diagonal inverse mass entries must be finite and > 0"},
      {{Metric::dense({1.0, 0.0, 1.0}, 2), 0.1, 0}, 2, "WALNUTS dense metric storage mismatch: expected 4, got 3"},
      // An off-diagonal infinity is reported before the zero pivot.
      {{Metric::dense({0.0, 0.0, kInf, 1.0}, 2), 0.1, 1}, 2, "WALNUTS dense metric entries must be finite"},
      {{Metric::dense({1.0, 0.0, 0.5, 0.0}, 2), 0.1, 0},
       2,
       "WALNUTS dense metric Cholesky diagonal must be finite and > 0"},
      {{Metric::dense({-1.0, 0.0, 0.5, 1.0}, 2), 0.1, 1},
       2,
       "WALNUTS dense metric Cholesky diagonal must be finite and > 0"},
      {{diag2, 0.1, 0}, 2, "WALNUTS min_micro_steps must be >= 1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(message_of(cases[i].tuning.validate(cases[i].dim)), cases[i].expected) << "case " << i;
}

TEST(WalnutsConfig, InitialMetric) {
  const Metric auto32 = initial_metric(MetricKind::Auto, 32);
  ASSERT_TRUE(auto32.is_dense());
  EXPECT_EQ(auto32.dim, 32u);
  ASSERT_EQ(auto32.chol_factor.size(), 1024u);
  for (std::size_t i = 0; i < 32; ++i)
    for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(auto32.chol_factor[i * 32 + j], i == j ? 1.0 : 0.0);
  const Metric auto33 = initial_metric(MetricKind::Auto, 33);
  EXPECT_FALSE(auto33.is_dense());
  EXPECT_EQ(auto33.inv_mass_diag, std::vector<double>(33, 1.0));
  EXPECT_TRUE(initial_metric(MetricKind::Dense, 40).is_dense());
  EXPECT_FALSE(initial_metric(MetricKind::Diagonal, 3).is_dense());
}

// ---------------------------------------------------------------------------------------
// Leaves, spans and transitions

template <class Model>
struct Fixture {
  Fixture(const Model& model, const Metric& metric, double eps)
      : post(model), target(post), integ(metric, target, eps) {}
  Posterior<Model> post;
  Target<Model> target;
  LeapfrogIntegrator<Model> integ;
};

// One standard-normal coordinate from x = 0 with p = 1 and a macro step of 2: the energy
// errors of levels 0, 1, 2 are 2, 0.125 and 0.0270. Backwards from the level-1 end, one step
// of the level-0 size gives an error of -0.5; from the level-2 end, two steps of the level-1
// size give -0.1079 and one of the level-0 size -0.4304. A level is kept only when every
// coarser level fails backwards; otherwise the leaf stops as not reversible, without trying
// finer levels.
TEST(WalnutsLeaf, HalvingLevelsAndReversibility) {
  const GaussianModel g = GaussianModel::iid(1);
  Fixture<GaussianModel> f(g, Metric::unit_diagonal(1), 2.0);
  HmcState start = *f.integ.init_state({0.0});
  start.momentum = {1.0};
  const SpanW span = SpanW::from_state(start, -0.5);
  struct Case {
    double tol;
    std::uint64_t halvings;
    BuildStatus status;
    std::uint64_t n_leapfrog;
  };
  const std::vector<Case> cases = {
      {3.0, 4, BuildStatus::Built, 1},                       // level 0, nothing coarser to test
      {0.4, 4, BuildStatus::Built, 1 + 2 + 1},               // level 1, level 0 backwards fails
      {1.0, 4, BuildStatus::NotReversible, 1 + 2 + 1},       // level 1, level 0 backwards passes
      {0.1, 4, BuildStatus::Built, 1 + 2 + 4 + 2 + 1},       // level 2, levels 1 and 0 backwards fail
      {0.11, 4, BuildStatus::NotReversible, 1 + 2 + 4 + 2},  // level 2, level 1 backwards passes
      {1.0, 0, BuildStatus::NoAcceptableLevel, 1},           // only level 0 tried
      {0.01, 2, BuildStatus::NoAcceptableLevel, 1 + 2 + 4},  // no level within the energy error
  };
  for (const Case& c : cases) {
    WalnutsConfig cfg{10, c.halvings, 1, c.tol};
    SpanStats stats;
    SpanW out(1);
    WalnutsScratch s(1);
    ChaCha12Rng rng(1);
    const BuildStatus st = build_span_with_policy(f.integ, rng, 0, Direction::Forward, span, stats, cfg, out, s);
    EXPECT_EQ(st, c.status) << c.tol;
    EXPECT_EQ(stats.n_leapfrog, c.n_leapfrog) << c.tol;
    // The acceptance statistic is that of level 0 only, recorded once.
    EXPECT_EQ(stats.accept_count, 1u);
    EXPECT_NEAR(stats.accept_sum, std::exp(-2.0), 1e-12);
    if (st == BuildStatus::Built) {
      EXPECT_EQ(out.forward_end.position, out.backward_end.position);
      EXPECT_EQ(out.proposal.position, out.forward_end.position);
      EXPECT_EQ(out.logw_total, out.logw_forward);
      EXPECT_NEAR(out.logw_total, -0.5, c.tol);
    }
  }
}

// Halving levels whose micro-step count would exceed kMaxMicroSteps are not tried, however
// many halvings are allowed.
TEST(WalnutsLeaf, LevelsBeyondTheMicroStepCapAreNotTried) {
  const GaussianModel g = GaussianModel::iid(1);
  Fixture<GaussianModel> f(g, Metric::unit_diagonal(1), 2.0);
  HmcState start = *f.integ.init_state({0.0});
  start.momentum = {1.0};
  const SpanW span = SpanW::from_state(start, 1e300);  // no level can match this energy
  const std::uint64_t m = kMaxMicroSteps / 2;
  const WalnutsConfig cfg{10, 60, m, 2.0};
  SpanStats stats;
  SpanW out(1);
  WalnutsScratch s(1);
  ChaCha12Rng rng(1);
  EXPECT_EQ(build_span_with_policy(f.integ, rng, 0, Direction::Forward, span, stats, cfg, out, s),
            BuildStatus::NoAcceptableLevel);
  EXPECT_EQ(stats.n_leapfrog, m + 2 * m);  // levels 0 and 1 only
}

TEST(WalnutsLeaf, FailedLevelZeroRecordsZeroAcceptance) {
  FnModel m = step_model(1, 0.0);
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    if (x[0] != 0.0) return tl_core::computation_error("bad point");
    return 0.0;
  };
  Fixture<FnModel> f(m, Metric::unit_diagonal(1), 0.5);
  HmcState start = *f.integ.init_state({0.0});
  start.momentum = {1.0};
  SpanStats stats;
  SpanW out(1);
  WalnutsScratch s(1);
  ChaCha12Rng rng(1);
  const BuildStatus st = build_span_with_policy(f.integ, rng, 0, Direction::Backward, SpanW::from_state(start, -0.5),
                                                stats, WalnutsConfig{10, 2, 1, 2.0}, out, s);
  EXPECT_EQ(st, BuildStatus::NoAcceptableLevel);
  EXPECT_EQ(stats.n_leapfrog, 3u);  // one failing step per level
  EXPECT_EQ(stats.accept_count, 1u);
  EXPECT_EQ(stats.accept_sum, 0.0);
}

TEST(WalnutsSpans, CombineDrawsAndEnds) {
  auto make = [](double x, double logw) {
    HmcState s(1);
    s.position = {x};
    s.potential = x;
    return SpanW::from_state(s, logw);
  };
  // Biased with equal weights: the newer proposal always wins, one uniform drawn.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    SpanW older = make(1.0, -1.0), newer = make(2.0, -1.0);
    ChaCha12Rng rng(seed), ref(seed);
    combine_spans(rng, true, Direction::Forward, older, newer);
    EXPECT_EQ(older.proposal.position[0], 2.0);
    ref.uniform();
    EXPECT_EQ(rng.next_u64(), ref.next_u64());
    EXPECT_EQ(older.backward_end.position[0], 1.0);
    EXPECT_EQ(older.forward_end.position[0], 2.0);
    EXPECT_NEAR(older.logw_total, -1.0 + std::log(2.0), 1e-15);
  }
  // Backward: the newer span becomes the backward end.
  {
    SpanW older = make(1.0, 0.0), newer = make(-1.0, -kInf);
    ChaCha12Rng rng(3), ref(3);
    combine_spans(rng, false, Direction::Backward, older, newer);
    EXPECT_EQ(older.backward_end.position[0], -1.0);
    EXPECT_EQ(older.logw_backward, -kInf);
    EXPECT_EQ(older.forward_end.position[0], 1.0);
    EXPECT_EQ(older.logw_total, 0.0);
    // A weightless newer span (r = -inf) keeps the older proposal without a draw.
    EXPECT_EQ(older.proposal.position[0], 1.0);
    EXPECT_EQ(rng.next_u64(), ref.next_u64());
  }
  // Unbiased with equal weights: the newer proposal wins about half the time.
  int newer_wins = 0;
  ChaCha12Rng rng(9);
  for (int i = 0; i < 4000; ++i) {
    SpanW older = make(1.0, 0.0), newer = make(2.0, 0.0);
    combine_spans(rng, false, Direction::Forward, older, newer);
    newer_wins += older.proposal.position[0] == 2.0;
  }
  EXPECT_NEAR(newer_wins / 4000.0, 0.5, 0.03);
}

TEST(WalnutsSpans, UTurn) {
  auto span = [](std::vector<double> x, std::vector<double> p) {
    HmcState s(x.size());
    s.position = std::move(x);
    s.momentum = std::move(p);
    return SpanW::from_state(s, 0.0);
  };
  const Metric unit = Metric::unit_diagonal(2);
  const SpanW a = span({0.0, 0.0}, {1.0, 0.0});
  const SpanW b = span({1.0, 0.0}, {1.0, 0.0});
  const SpanW back = span({1.0, 0.0}, {-1.0, 0.0});
  EXPECT_FALSE(is_uturn(Direction::Forward, a, b, unit));
  EXPECT_TRUE(is_uturn(Direction::Forward, a, back, unit));
  // Backward: the newer span is the minus side; Δ = a - b points backwards along p.
  EXPECT_TRUE(is_uturn(Direction::Backward, a, b, unit));
  const SpanW nan = span({kNaN, 0.0}, {1.0, 0.0});
  EXPECT_TRUE(is_uturn(Direction::Forward, a, nan, unit));
  // Dense M^-1 = [[1, -2], [-2, 5]]: Δ = (0, 1) gives M^-1 Δ = (-2, 5).
  const Metric dense = Metric::dense({1.0, 0.0, -2.0, 1.0}, 2);
  const SpanW c = span({0.0, 1.0}, {1.0, 0.0});
  const SpanW d = span({0.0, 0.0}, {1.0, 0.0});
  EXPECT_TRUE(is_uturn(Direction::Forward, d, c, dense));
  EXPECT_FALSE(is_uturn(Direction::Forward, d, c, unit));
}

TEST(WalnutsTransition, StopsAndFailures) {
  const GaussianModel g = GaussianModel::iid(2);
  Fixture<GaussianModel> f(g, Metric::unit_diagonal(2), 0.3);
  const HmcState s = *f.integ.init_state({0.5, -0.5});
  // One doubling of one leaf.
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    ChaCha12Rng rng(seed);
    auto r = walnuts_transition(f.integ, s, WalnutsConfig{1, 4, 1, 2.0}, rng);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->depth, 1u);
    EXPECT_FALSE(r->divergent);
  }
  ChaCha12Rng rng(1);
  auto bad = walnuts_transition(f.integ, s, WalnutsConfig{0, 4, 1, 2.0}, rng);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "max_treedepth must be >= 1");
  HmcState inf = s;
  inf.potential = kInf;
  auto r = walnuts_transition(f.integ, inf, WalnutsConfig{}, rng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: non-finite initial Hamiltonian in WALNUTS transition");
}

TEST(WalnutsTransition, FirstLeafWithoutAcceptableLevelIsDivergent) {
  // Any move costs an energy error of 5 > 2 at every level.
  const FnModel m = step_model(2, 5.0);
  Fixture<FnModel> f(m, Metric::unit_diagonal(2), 0.5);
  const HmcState s = *f.integ.init_state({0.0, 0.0});
  for (std::uint64_t halvings : {0u, 3u}) {
    ChaCha12Rng rng(4);
    auto r = walnuts_transition(f.integ, s, WalnutsConfig{10, halvings, 1, 2.0}, rng);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->divergent);
    EXPECT_FALSE(r->reversibility_stop);
    EXPECT_EQ(r->depth, 1u);
    EXPECT_EQ(r->position, s.position);
    EXPECT_EQ(r->gradient, s.gradient);
    EXPECT_EQ(r->potential, s.potential);
    EXPECT_EQ(r->n_leapfrog, halvings == 0 ? 1u : 1u + 2u + 4u + 8u);
    EXPECT_NEAR(r->accept_stat, std::exp(-5.0), 1e-15);
  }
}

// From x = 0 on the standard normal with macro step 2 the energy errors scale with p²: level 0
// costs 2·p², level 1 0.125·p², and one level-0 step back from the level-1 end 0.5·p². With a
// threshold of 1, a momentum with 0.5 < p² <= 2 accepts level 1 and finds level 0 acceptable
// backwards: the one leaf stops as not reversible, a divergence kept apart from energy errors;
// with 2 < p² <= 8 level 1 is kept.
TEST(WalnutsTransition, NotReversibleLeafStopsTheTransition) {
  const GaussianModel g = GaussianModel::iid(1);
  Fixture<GaussianModel> f(g, Metric::unit_diagonal(1), 2.0);
  const HmcState s = *f.integ.init_state({0.0});
  int stops = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    ChaCha12Rng rng(seed);
    auto r = walnuts_transition(f.integ, s, WalnutsConfig{1, 1, 1, 1.0}, rng);
    ASSERT_TRUE(r);
    const double p2 = 2.0 * (r->energy - s.potential);
    const bool expect_stop = p2 > 0.5 && p2 <= 2.0;
    EXPECT_EQ(r->reversibility_stop, expect_stop) << "p^2 = " << p2;
    EXPECT_EQ(r->divergent, expect_stop || p2 > 8.0) << "p^2 = " << p2;  // above 8 level 1 fails too
    if (expect_stop) {
      ++stops;
      EXPECT_EQ(r->position, s.position);
      EXPECT_EQ(r->n_leapfrog, 1u + 2u + 1u);
    }
  }
  EXPECT_GT(stops, 5);
}

TEST(WalnutsTransition, NeverTurningTargetRunsAllDoublings) {
  const FnModel flat = step_model(2, 0.0);
  Fixture<FnModel> f(flat, Metric::unit_diagonal(2), 0.5);
  const HmcState s = *f.integ.init_state({0.0, 0.0});
  ChaCha12Rng rng(7);
  auto r = walnuts_transition(f.integ, s, WalnutsConfig{6, 4, 3, 2.0}, rng);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->depth, 6u);
  EXPECT_EQ(r->n_leapfrog, 63u * 3u);  // every leaf accepted at level 0 with 3 micro steps
  EXPECT_EQ(r->accept_stat, 1.0);
  EXPECT_FALSE(r->divergent);
}

TEST(WalnutsTransition, RecoverRollsBackNonFinitePositions) {
  HmcState state(2);
  tl_inference::hmc::GoodState good{{1.0, 2.0}, {0.1, 0.2}, 3.0};
  const std::vector<double> good_pos = good.position, good_grad = good.gradient;
  WalnutsTransitionResult r;
  r.position = {kNaN, 0.0};
  r.gradient = {9.0, 9.0};
  r.potential = 9.0;
  r.depth = 3;
  r.accept_stat = 0.9;
  r.energy = 4.0;
  InstalledDraw d = recover_state_after_transition(state, r, good);
  EXPECT_TRUE(d.divergent);
  EXPECT_EQ(d.accept_stat, 0.0);
  EXPECT_EQ(d.depth, 3u);
  EXPECT_EQ(d.energy, 4.0);
  EXPECT_EQ(state.position, good_pos);
  EXPECT_EQ(state.gradient, good_grad);
  EXPECT_EQ(state.potential, 3.0);
  r.position = {0.5, 0.5};
  d = recover_state_after_transition(state, r, good);
  EXPECT_FALSE(d.divergent);
  EXPECT_EQ(d.accept_stat, 0.9);
  EXPECT_EQ(good.position, r.position);
  EXPECT_EQ(good.gradient, r.gradient);
  EXPECT_EQ(good.potential, 9.0);
}

// ---------------------------------------------------------------------------------------
// Driver

TEST(WalnutsDriver, MicroStepRule) {
  MicroStepAdaptation a(4.0, 1);
  EXPECT_EQ(a.micro_steps(), 1u);
  for (int i = 0; i < 3; ++i) a.observe(10);
  EXPECT_EQ(a.sum, 34.0);
  EXPECT_EQ(a.count, 4.0);
  EXPECT_EQ(a.micro_steps(), 2u);  // floor((34 / 4) / 4)
  a.reset();
  EXPECT_EQ(a.micro_steps(), 1u);
  EXPECT_EQ(MicroStepAdaptation(4.0, 3).micro_steps(), 3u);
  MicroStepAdaptation shallow(4.0, 3);
  for (int i = 0; i < 20; ++i) shallow.observe(1);
  EXPECT_EQ(shallow.micro_steps(), 1u);
  // A tiny target depth would ask for an unbounded number of micro steps per leaf.
  MicroStepAdaptation tiny(1e-300, 1);
  tiny.observe(10);
  EXPECT_EQ(tiny.micro_steps(), kMaxMicroSteps);
}

// On a flat target every transition runs 10 doublings (1023 leaves) and every leaf is
// accepted at level 0, so each transition takes 1023·m steps and shows the micro-step count.
TEST(WalnutsDriver, MicroStepAdaptationInTheChain) {
  const FnModel flat = step_model(2, 0.0);
  AdaptiveWalnutsConfig cfg;
  // Three warm-up transitions (no window end) at m = 1, 1, 2; sampling at m = 2.
  auto c3 = sample_walnuts(flat, 3, 2, 11, cfg);
  ASSERT_TRUE(c3) << c3.error().display();
  EXPECT_EQ(c3->n_leapfrog_warmup_total, 1023u * (1 + 1 + 2));
  EXPECT_EQ(c3->n_leapfrogs, (std::vector<std::uint64_t>{2046, 2046}));
  EXPECT_EQ(c3->tree_depths, (std::vector<std::uint64_t>{10, 10}));
  // 50 warm-up transitions: the slow window closes after iteration 39 and resets m, so
  // iterations 40 and 41 run at m = 1 again.
  auto c50 = sample_walnuts(flat, 50, 1, 11, cfg);
  ASSERT_TRUE(c50) << c50.error().display();
  EXPECT_EQ(c50->n_leapfrog_warmup_total, 1023u * (2 + 38 * 2 + 2 + 8 * 2));
  EXPECT_EQ(c50->n_leapfrogs, (std::vector<std::uint64_t>{2046}));
}

TEST(WalnutsDriver, EmptyRunsAndSettingErrors) {
  const GaussianModel g = GaussianModel::iid(3);
  AdaptiveWalnutsConfig cfg;
  auto c = sample_walnuts(g, 0, 0, 5, cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n_draws(), 0u);
  EXPECT_GT(c->step_size, 0.0);
  EXPECT_EQ(c->metric_type, "diagonal");
  EXPECT_EQ(c->mass_diag, std::vector<double>(3, 1.0));
  EXPECT_FALSE(c->inv_mass_matrix);
  EXPECT_EQ(c->n_leapfrog_warmup_total, 0u);
  EXPECT_EQ(c->max_treedepth, 10u);

  cfg.metric = MetricKind::Auto;
  auto d = sample_walnuts(g, 0, 1, 5, cfg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->metric_type, "dense");
  ASSERT_TRUE(d->inv_mass_matrix);
  EXPECT_EQ(d->inv_mass_matrix->size(), 9u);

  AdaptiveWalnutsConfig bad;
  bad.target_tree_depth = 0.0;
  EXPECT_EQ(sample_walnuts(g, 10, 10, 5, bad).error().message(), "target_tree_depth must be finite and > 0");
  for (double v : {kNaN, kInf}) {
    AdaptiveWalnutsConfig j;
    j.init_jitter_rel = v;
    EXPECT_EQ(sample_walnuts(g, 10, 10, 5, j).error().message(), "init_jitter_rel must be finite");
    AdaptiveWalnutsConfig a;
    a.init_jitter = v;
    EXPECT_EQ(sample_walnuts(g, 10, 10, 5, a).error().message(), "init_jitter must be finite");
  }
}

TEST(WalnutsDriver, StepSizeJitterKeepsTheAdaptedStepSize) {
  const GaussianModel g = GaussianModel::iid(2);
  AdaptiveWalnutsConfig cfg;
  auto plain = sample_walnuts(g, 100, 20, 3, cfg);
  cfg.stepsize_jitter = 1.0;
  auto jittered = sample_walnuts(g, 100, 20, 3, cfg);
  ASSERT_TRUE(plain && jittered);
  EXPECT_EQ(plain->step_size, jittered->step_size);
  EXPECT_NE(plain->draws_unconstrained, jittered->draws_unconstrained);
}

TEST(WalnutsDriver, InitStateFailure) {
  FnModel m = step_model(1, 0.0);
  m.f = [](std::span<const double>) -> tl_core::Result<double> { return tl_core::computation_error("no density"); };
  auto c = sample_walnuts(m, 10, 10, 1, AdaptiveWalnutsConfig{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "Validation error: WALNUTS init_state failed: Computation error: no density");
}

}  // namespace

namespace {

TEST(WalnutsDriver, StartFromAFit) {
  // Covariance [[1, 0.5], [0.5, 2]], mean (3, -1).
  GaussianModel g = GaussianModel::iid(2);
  g.mu = {3.0, -1.0};
  const double det = 2.0 - 0.25;
  g.precision = {2.0 / det, -0.5 / det, -0.5 / det, 1.0 / det};
  AdaptiveWalnutsConfig cfg;
  cfg.init_strategy = tl_inference::hmc::InitStrategy::Pathfinder;
  cfg.metric = MetricKind::Auto;
  // Without warm-up the chain keeps the fit's metric: w·C + 0.001·(1 - w)·I, w = 2/7.
  auto c = sample_walnuts(g, 0, 5, 2, cfg);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->metric_type, "dense");
  const std::vector<double> cov{1.0, 0.5, 0.5, 2.0};
  for (std::size_t i = 0; i < 4; ++i) {
    const double expected = 2.0 / 7.0 * cov[i] + (i % 3 == 0 ? 0.001 * 5.0 / 7.0 : 0.0);
    EXPECT_NEAR((*c->inv_mass_matrix)[i], expected, 1e-4) << i;
  }

  // A sharp mode: a chain started at the estimate stays next to it.
  GaussianModel sharp = GaussianModel::iid(1);
  sharp.mu = {3.0};
  sharp.precision = {1e6};
  AdaptiveWalnutsConfig mle;
  mle.init_strategy = tl_inference::hmc::InitStrategy::Mle;
  auto m = sample_walnuts(sharp, 0, 3, 2, mle);
  ASSERT_TRUE(m) << m.error().display();
  for (const auto& row : m->draws_constrained) EXPECT_NEAR(row[0], 3.0, 0.01);
  mle.init_jitter = 0.5;
  mle.init_jitter_rel = 0.1;
  EXPECT_EQ(sample_walnuts(sharp, 0, 3, 2, mle).error().message(),
            "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
}

}  // namespace
