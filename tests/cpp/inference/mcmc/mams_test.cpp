#include "inference/mcmc/mams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "inference/mcmc/sampler_models.hpp"

namespace {

using tl_inference::hmc::HmcState;
using tl_inference::posterior::Posterior;
using tl_inference::posterior::Target;
using tl_support::ChaCha12Rng;
using tl_test::FnModel;
using tl_test::GaussianModel;
using tl_test::step_model;
using namespace tl_inference::mams;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class Model>
struct Fixture {
  explicit Fixture(const Model& model) : post(model), target(post) {}
  HmcState state(std::vector<double> x, std::vector<double> u) {
    HmcState s(x.size());
    s.position = std::move(x);
    s.momentum = std::move(u);
    std::vector<double> g(s.position.size());
    const double lp = *target.logpdf_grad(s.position, g);
    for (std::size_t i = 0; i < g.size(); ++i) s.gradient[i] = -g[i];
    s.potential = -lp;
    return s;
  }
  Posterior<Model> post;
  Target<Model> target;
};

TEST(MamsPhases, Split) {
  struct Case {
    std::uint64_t n;
    bool pathfinder;
    std::uint64_t a, b, c;
  };
  for (const Case& k : {Case{3500, false, 525, 1400, 1050}, Case{3500, true, 350, 525, 2275}, Case{10, false, 1, 4, 4},
                        Case{0, false, 0, 0, 0}, Case{1, false, 0, 0, 1}, Case{1000, false, 150, 400, 300}}) {
    const PhaseSplit p = phase_split(k.n, k.pathfinder);
    EXPECT_EQ(p.a, k.a) << k.n;
    EXPECT_EQ(p.b, k.b) << k.n;
    EXPECT_EQ(p.a2, k.a) << k.n;
    EXPECT_EQ(p.c, k.c) << k.n;
  }
  // The largest count keeps its phases within the warm-up.
  const PhaseSplit big = phase_split(std::numeric_limits<std::uint64_t>::max(), false);
  EXPECT_LE(big.a + big.b + big.a2, std::numeric_limits<std::uint64_t>::max());
}

TEST(MamsPhases, StepsPerTransition) {
  EXPECT_EQ(steps_for(3.0, 0.3, 1024), 10u);
  EXPECT_EQ(steps_for(2.5, 1.0, 1024), 3u);  // halves away from zero
  EXPECT_EQ(steps_for(1.0, 4.0, 1024), 1u);  // 0 becomes 1
  EXPECT_EQ(steps_for(1.0, 1e-9, 1024), 1024u);
  EXPECT_EQ(steps_for(1.0, 0.0, 7), 7u);
  EXPECT_EQ(steps_for(1.0, kNaN, 7), 1u);
}

TEST(MamsVelocity, BStep) {
  HmcState s(3);
  s.momentum = {0.6, 0.8, 0.0};
  const std::vector<double> sigma{1.0, 2.0, 3.0};
  // A zero gradient leaves the velocity alone and costs nothing.
  EXPECT_EQ(b_step(0.5, 2.0, s, sigma), 0.0);
  EXPECT_EQ(s.momentum, (std::vector<double>{0.6, 0.8, 0.0}));

  // Velocity along the preconditioned gradient e and a large δ: the update vanishes to
  // rounding, so the velocity falls back to -e; the energy change is then -inf.
  s.gradient = {0.0, 0.0, 1.0};
  s.momentum = {0.0, 0.0, 1.0};
  const double dk = b_step(100.0, 2.0, s, sigma);
  EXPECT_EQ(s.momentum, (std::vector<double>{-0.0, -0.0, -1.0}));
  EXPECT_EQ(dk, -kInf);

  // A general update keeps the velocity on the unit sphere and matches the closed form.
  s.gradient = {1.0, -1.0, 0.5};
  s.momentum = {0.6, 0.0, 0.8};
  const double g = std::sqrt(1.0 + 4.0 + 2.25);
  const double c = (0.6 * 1.0 + 0.8 * 1.5) / g;
  const double delta = 0.1 * g / 2.0;
  const double j = std::expm1(-2.0 * delta);
  const double expected = 2.0 * (delta + std::log1p(j * (c + 1.0) / 2.0));
  EXPECT_NEAR(b_step(0.1, 2.0, s, sigma), expected, 1e-14);
  EXPECT_NEAR(s.momentum[0] * s.momentum[0] + s.momentum[1] * s.momentum[1] + s.momentum[2] * s.momentum[2], 1.0,
              1e-14);
}

// The update is the exact isokinetic flow du/dt = -(I - u u')·e·|g|/(d - 1), and the energy
// change is its kinetic bookkeeping dK/dt = -|g|·(e·u): both checked against a fine RK4
// integration of the ODE, at small and large turns and at every angle between u and e.
TEST(MamsVelocity, BStepIsTheIsokineticFlow) {
  const std::vector<double> sigma{1.0, 2.0, 3.0};
  const std::vector<double> grad{1.0, -1.0, 0.5};
  const double n_d = 2.0;
  std::vector<double> e(3);
  double gn = 0.0;
  for (std::size_t i = 0; i < 3; ++i) gn += sigma[i] * grad[i] * sigma[i] * grad[i];
  gn = std::sqrt(gn);
  for (std::size_t i = 0; i < 3; ++i) e[i] = sigma[i] * grad[i] / gn;

  // State (u, K); RK4 over `step` with 20000 substeps.
  auto flow = [&](std::vector<double> u, double step) {
    auto rhs = [&](const std::vector<double>& v, std::vector<double>& du) {
      double c = 0.0;
      for (std::size_t i = 0; i < 3; ++i) c += e[i] * v[i];
      for (std::size_t i = 0; i < 3; ++i) du[i] = -(gn / n_d) * (e[i] - c * v[i]);
      du[3] = -gn * c;
    };
    u.push_back(0.0);
    const int n = 20000;
    const double h = step / n;
    std::vector<double> k1(4), k2(4), k3(4), k4(4), t(4);
    for (int s = 0; s < n; ++s) {
      rhs(u, k1);
      for (int i = 0; i < 4; ++i) t[i] = u[i] + 0.5 * h * k1[i];
      rhs(t, k2);
      for (int i = 0; i < 4; ++i) t[i] = u[i] + 0.5 * h * k2[i];
      rhs(t, k3);
      for (int i = 0; i < 4; ++i) t[i] = u[i] + h * k3[i];
      rhs(t, k4);
      for (int i = 0; i < 4; ++i) u[i] += h / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
    }
    return u;
  };

  const std::vector<std::vector<double>> starts = {
      {0.6, 0.0, 0.8}, {0.0, 1.0, 0.0}, {-0.6, 0.0, -0.8}, {0.48, 0.6, 0.64}, {-e[0], -e[1], -e[2]}};
  for (const auto& u0 : starts) {
    for (double step : {0.01, 0.1, 0.5, 1.5}) {
      HmcState s(3);
      s.momentum = u0;
      s.gradient = grad;
      const double dk = b_step(step, n_d, s, sigma);
      const std::vector<double> ref = flow(u0, step);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(s.momentum[i], ref[i], 1e-10) << step << " " << i;
      EXPECT_NEAR(dk, ref[3], 1e-10) << step;
    }
  }
}

TEST(MamsVelocity, RefreshAndUnitVector) {
  // One dimension: the orthogonal part vanishes, the normal is still drawn.
  std::vector<double> u{1.0};
  ChaCha12Rng rng(3), ref(3);
  partial_velocity_refresh_sphere(u, rng, 0.5, 1.0);
  EXPECT_EQ(u[0], 1.0);
  ref.standard_normal();
  EXPECT_EQ(rng.next_u64(), ref.next_u64());
  // Over a time t with length L the refresh keeps u·u' = exp(-t/L), which compounds over
  // consecutive times (a turn of t/L radians would not). No time, no turn.
  for (double t : {0.3, 3.0, 15.0, 0.0}) {
    std::vector<double> v{1.0, 0.0, 0.0};
    partial_velocity_refresh_sphere(v, rng, t, 1.5);
    EXPECT_NEAR(v[0], std::exp(-t / 1.5), 1e-14) << t;
    EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0, 1e-14) << t;
  }
  std::vector<double> empty;
  ChaCha12Rng r2(3), r2ref(3);
  partial_velocity_refresh_sphere(empty, r2, 0.3, 1.5);
  EXPECT_EQ(r2.next_u64(), r2ref.next_u64());

  const auto w = sample_unit_vector(5, rng);
  double n2 = 0.0;
  for (double x : w) n2 += x * x;
  EXPECT_NEAR(n2, 1.0, 1e-14);
  EXPECT_TRUE(sample_unit_vector(0, rng).empty());
}

// In one dimension the point moves by eps·u and the energy change is U - U0 exactly.
TEST(MamsTransition, AcceptanceDrawsAndDivergenceThreshold) {
  struct Case {
    double moved_nll;
    bool draws_uniform;
    double energy_change;
    bool accepted;
    std::uint64_t n_steps;
  };
  const std::vector<Case> cases = {
      {0.0, false, 0.0, true, 1},             // accepted without a draw
      {-3.0, false, -3.0, true, 1},           // downhill: no draw
      {1e-300, true, 1e-300, true, 1},        // one draw; exp(-1e-300) = 1 > u
      {1000.0, true, 1000.0, false, 1},       // exactly at the threshold: not divergent, rejected
      {1000.0000001, false, kInf, false, 1},  // divergent after the step
      {kInf, false, kInf, false, 0},          // no finite density: the step did not complete
  };
  for (const Case& c : cases) {
    const FnModel m = step_model(1, c.moved_nll);
    Fixture<FnModel> f(m);
    const HmcState s = f.state({0.0}, {1.0});
    ChaCha12Rng rng(17), ref(17);
    const MamsTransitionResult r = mams_transition(s, 1, f.target, std::vector<double>{5.0}, rng, 0.25, 1.0);
    EXPECT_EQ(r.energy_change, c.energy_change) << c.moved_nll;
    EXPECT_EQ(r.accepted, c.accepted) << c.moved_nll;
    ref.standard_normal();  // the refresh
    if (c.draws_uniform) ref.uniform();
    EXPECT_EQ(rng.next_u64(), ref.next_u64()) << c.moved_nll;
    if (c.accepted) {
      EXPECT_EQ(r.position, (std::vector<double>{0.25}));  // sigma is ignored in one dimension
      EXPECT_EQ(r.velocity, (std::vector<double>{1.0}));
      EXPECT_EQ(r.potential, c.moved_nll);
    } else {
      EXPECT_EQ(r.position, s.position);
      EXPECT_EQ(r.velocity, (std::vector<double>{-1.0}));  // the refreshed velocity reversed
      EXPECT_EQ(r.potential, s.potential);
    }
    EXPECT_EQ(r.n_steps, c.n_steps) << c.moved_nll;
  }
}

TEST(MamsTransition, ErrorsAndZeroSteps) {
  FnModel m = step_model(2, 0.0);
  m.f = [](std::span<const double> x) -> tl_core::Result<double> {
    if (x[0] != 0.5) return tl_core::computation_error("bad");
    return 0.0;
  };
  Fixture<FnModel> f(m);
  const HmcState s = f.state({0.5, 0.0}, {0.6, 0.8});
  ChaCha12Rng rng(2);
  MamsTransitionResult r = mams_transition(s, 5, f.target, std::vector<double>{1.0, 1.0}, rng, 0.1, 2.0);
  EXPECT_EQ(r.energy_change, kInf);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.n_steps, 0u);
  EXPECT_EQ(r.position, s.position);
  // n = 0 accepts the start with the refreshed velocity, which had no time to turn.
  r = mams_transition(s, 0, f.target, std::vector<double>{1.0, 1.0}, rng, 0.1, 2.0);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.energy_change, 0.0);
  EXPECT_EQ(r.position, s.position);
  EXPECT_NEAR(r.velocity[0], 0.6, 1e-15);
  EXPECT_NEAR(r.velocity[1], 0.8, 1e-15);
}

// The refresh before a trajectory covers its n·eps of time: on a flat target (no turn from
// the gradient) the accepted velocity keeps u·u' = exp(-n·eps/L), for any split of the
// same time into steps.
TEST(MamsTransition, RefreshCoversTheTrajectoryTime) {
  const FnModel flat = step_model(4, 0.0);
  Fixture<FnModel> f(flat);
  const std::vector<double> u{0.5, 0.5, 0.5, 0.5};
  const HmcState s = f.state({0.0, 0.0, 0.0, 0.0}, u);
  const std::vector<double> sigma(4, 1.0);
  ChaCha12Rng rng(11);
  for (const auto& [n, eps] : {std::pair{1, 2.0}, std::pair{10, 0.2}, std::pair{4, 0.05}}) {
    const auto r = mams_transition(s, n, f.target, sigma, rng, eps, 2.0);
    ASSERT_TRUE(r.accepted);
    double c = 0.0;
    for (std::size_t i = 0; i < 4; ++i) c += u[i] * r.velocity[i];
    EXPECT_NEAR(c, std::exp(-n * eps / 2.0), 1e-14) << n << " x " << eps;
  }
}

TEST(MamsTransition, EnergyIsNearlyConservedOnAGaussian) {
  const GaussianModel g = GaussianModel::iid(5);
  Fixture<GaussianModel> f(g);
  const HmcState s = f.state({0.5, -1.0, 0.2, 1.5, -0.3}, {0.0, 0.6, 0.0, 0.8, 0.0});
  ChaCha12Rng rng(1);
  const std::vector<double> sigma(5, 1.0);
  const auto coarse = mams_transition(s, 10, f.target, sigma, rng, 0.2, 2.0);
  const auto fine = mams_transition(s, 40, f.target, sigma, rng, 0.05, 2.0);
  EXPECT_LT(std::fabs(fine.energy_change), std::fabs(coarse.energy_change));
  EXPECT_LT(std::fabs(coarse.energy_change), 0.05);
}

TEST(MamsStepSize, SearchOnAFlatTargetStopsAtHalfTheLength) {
  const FnModel flat = step_model(3, 0.0);
  Fixture<FnModel> f(flat);
  const HmcState s = f.state({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
  ChaCha12Rng rng(4);
  const auto [eps, rate] = find_mams_step_size(s, f.target, std::vector<double>(3, 1.0), rng, 3.0);
  EXPECT_EQ(eps, 1.5);
  EXPECT_EQ(rate, 1.0);
}

TEST(MamsDriver, SettingErrors) {
  const GaussianModel g = GaussianModel::iid(2);
  struct Case {
    MamsConfig config;
    std::string message;
  };
  auto cfg = [](auto edit) {
    MamsConfig c;
    c.n_warmup = 10;
    c.n_samples = 10;
    edit(c);
    return c;
  };
  const std::vector<Case> cases = {
      {cfg([](MamsConfig& c) { c.max_leapfrog = 0; }), "max_leapfrog must be >= 1"},
      {cfg([](MamsConfig& c) { c.init_l = 1e-4; }), "MAMS trajectory length must be finite and >= 0.0002, got 0.0001"},
      {cfg([](MamsConfig& c) { c.init_l = kInf; }), "init_l must be finite"},
      {cfg([](MamsConfig& c) { c.init_step_size = kInf; }), "init_step_size must be finite"},
      {cfg([](MamsConfig& c) { c.target_accept = 1.0; }), "target_accept must be finite and in (0, 1)"},
      // A jitter wider than the step would allow infinite or non-positive steps: a chain
      // that never moves.
      {cfg([](MamsConfig& c) { c.eps_jitter = kInf; }), "eps_jitter must be in [-1, 1] or NaN, got inf"},
      {cfg([](MamsConfig& c) { c.eps_jitter = -kInf; }), "eps_jitter must be in [-1, 1] or NaN, got -inf"},
      {cfg([](MamsConfig& c) { c.eps_jitter = 1.5; }), "eps_jitter must be in [-1, 1] or NaN, got 1.5"},
  };
  for (const Case& c : cases) {
    auto r = sample_mams(g, c.config, 1);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Validation);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No parameters: the default length sqrt(0) is unusable.
  auto empty = sample_mams(GaussianModel::iid(0), cfg([](MamsConfig&) {}), 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "MAMS trajectory length must be finite and >= 0.0002, got 0");
  // The smallest usable length works, and so does the widest jitter.
  EXPECT_TRUE(sample_mams(g, cfg([](MamsConfig& c) { c.init_l = 2e-4; }), 1));
  EXPECT_TRUE(sample_mams(g, cfg([](MamsConfig& c) { c.eps_jitter = -1.0; }), 1));
}

TEST(MamsDriver, ShortWarmupKeepsTheUnitPreconditioner) {
  GaussianModel g = GaussianModel::iid(2);
  g.precision = {0.25, 0.0, 0.0, 0.25};  // variance 4, which a re-estimate would pick up
  MamsConfig c;
  c.n_warmup = 10;
  c.n_samples = 5;
  auto r = sample_mams(g, c, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mass_diag, (std::vector<double>{1.0, 1.0}));
  c.n_warmup = 200;
  auto longer = sample_mams(g, c, 3);
  ASSERT_TRUE(longer);
  EXPECT_LT(longer->mass_diag[0], 0.6);
}

TEST(MamsDriver, FixedStepSizeAndLength) {
  const GaussianModel g = GaussianModel::iid(3);
  MamsConfig c;
  c.n_warmup = 0;
  c.n_samples = 20;
  c.init_step_size = 0.3;
  c.init_l = 3.0;
  auto r = sample_mams(g, c, 9);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step_size, 0.3);
  EXPECT_EQ(r->n_leapfrog_warmup_total, 0u);
  for (std::size_t i = 0; i < 20; ++i)
    if (!r->divergences[i]) {
      EXPECT_EQ(r->n_leapfrogs[i], 10u);
    }
}

TEST(MamsDriver, JitterSignIgnoredAndNaNDisables) {
  const GaussianModel g = GaussianModel::iid(2);
  MamsConfig c;
  c.n_warmup = 100;
  c.n_samples = 30;
  auto run = [&](double jitter) {
    MamsConfig k = c;
    k.eps_jitter = jitter;
    return *sample_mams(g, k, 21);
  };
  EXPECT_EQ(run(-0.2).draws_unconstrained, run(0.2).draws_unconstrained);
  EXPECT_EQ(run(kNaN).draws_unconstrained, run(0.0).draws_unconstrained);
  EXPECT_NE(run(0.2).draws_unconstrained, run(0.0).draws_unconstrained);
}

}  // namespace

namespace {

TEST(MamsDriver, StartFromAFit) {
  // nll = theta on (0, inf): the estimate sits on the bound, log(0) = -inf starts at -20.
  FnModel edge;
  edge.n = 1;
  edge.bounds = {{0.0, kInf}};
  edge.init = {1.0};
  edge.f = [](std::span<const double> x) -> tl_core::Result<double> { return x[0]; };
  edge.g = [](std::span<const double>, std::span<double> g) -> tl_core::Status {
    g[0] = 1.0;
    return {};
  };
  MamsConfig c;
  c.n_warmup = 0;
  c.n_samples = 1;
  c.init_step_size = 1e-4;
  c.init_l = 2e-4;  // two steps of 1e-4
  c.init_strategy = tl_inference::hmc::InitStrategy::Mle;
  auto r = sample_mams(edge, c, 1);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NEAR(r->draws_unconstrained[0][0], -20.0, 3e-4);

  // The fit's squared uncertainties become the preconditioner.
  GaussianModel g = GaussianModel::iid(2);
  g.precision = {0.25, 0.0, 0.0, 1.0 / 9.0};
  MamsConfig p;
  p.n_warmup = 0;
  p.n_samples = 2;
  p.init_strategy = tl_inference::hmc::InitStrategy::Pathfinder;
  auto q = sample_mams(g, p, 1);
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_NEAR(q->mass_diag[0], 0.25, 1e-4);
  EXPECT_NEAR(q->mass_diag[1], 1.0 / 9.0, 1e-4);
}

}  // namespace

namespace {

TEST(MamsDriver, StartWithoutFiniteDensity) {
  // No finite density anywhere: the start gets the potential 1e6 and every transition
  // diverges, keeping the chain in place.
  FnModel m = step_model(2, 0.0);
  m.f = [](std::span<const double>) -> tl_core::Result<double> { return kInf; };
  MamsConfig c;
  c.n_warmup = 20;
  c.n_samples = 3;
  auto r = sample_mams(m, c, 5);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->energies, (std::vector<double>{1e6, 1e6, 1e6}));
  EXPECT_EQ(r->divergences, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(r->accept_probs, (std::vector<double>{0.0, 0.0, 0.0}));
  const auto start = r->draws_unconstrained[2];
  EXPECT_EQ(std::vector<double>(start.begin(), start.end()), (std::vector<double>{0.0, 0.0}));  // parameter_init
}

}  // namespace
