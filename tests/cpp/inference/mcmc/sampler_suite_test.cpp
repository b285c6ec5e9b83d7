// Checks every sampler must pass on the same targets. A sampler joins with one row below.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference/mcmc/diagnostics.hpp"
#include "inference/mcmc/mams.hpp"
#include "inference/mcmc/nuts.hpp"
#include "inference/mcmc/run_chains.hpp"
#include "inference/mcmc/sampler_models.hpp"
#include "inference/mcmc/walnuts.hpp"
#include "inference/reference/eight_schools.hpp"

namespace {

using tl_inference::chain::Chain;
using tl_inference::chain::SamplerResult;
using tl_inference::diagnostics::QualityGateConfig;
using tl_inference::hmc::MetricKind;
using tl_test::GaussianModel;

// ---- Rows: how to run one chain of each sampler ----

struct Nuts {
  using Config = tl_inference::nuts::NutsConfig;
  static constexpr std::uint64_t kWarmup = 1000;
  static constexpr std::uint64_t kMaxTreedepth = 10;
  static constexpr double kMinStepSize = 0.3;
  static constexpr double kMaxRhat = 1.01;
  static constexpr double kCorrelatedRelTol = 0.2;
  static QualityGateConfig gate() { return QualityGateConfig::standard(); }
  static double& target_accept(Config& c) { return c.target_accept; }
  static void use_dense(Config& c) { c.metric = MetricKind::Dense; }
  template <class Model>
  static tl_core::Result<Chain> sample(const Model& m, const Config& c, std::uint64_t n_warmup, std::uint64_t n_samples,
                                       std::uint64_t seed) {
    return tl_inference::nuts::sample_nuts(m, n_warmup, n_samples, seed, c);
  }
  // Two settings whose draws must have the same law: the default and a larger step size.
  static constexpr std::size_t kExactnessChains = 128;
  static constexpr double kExactnessSeSlack = 1.0;
  static std::vector<Config> exactness_settings() {
    Config larger_step{};
    larger_step.target_accept = 0.6;
    return {Config{}, larger_step};
  }
};

struct Walnuts {
  using Config = tl_inference::walnuts::AdaptiveWalnutsConfig;
  static constexpr std::uint64_t kWarmup = 1000;
  static constexpr std::uint64_t kMaxTreedepth = 10;
  static constexpr double kMinStepSize = 0.0;
  static constexpr double kMaxRhat = 1.01;
  // On the strongly correlated target its adapted dense metric comes out high: the largest
  // variance averages 1.10 times the truth over 64 chains (NUTS: 0.99), one chain in two is
  // more than 20 % off.
  static constexpr double kCorrelatedRelTol = 0.5;
  static QualityGateConfig gate() { return QualityGateConfig::standard(); }
  static double& target_accept(Config& c) { return c.target_accept; }
  static void use_dense(Config& c) { c.metric = MetricKind::Dense; }
  template <class Model>
  static tl_core::Result<Chain> sample(const Model& m, const Config& c, std::uint64_t n_warmup, std::uint64_t n_samples,
                                       std::uint64_t seed) {
    return tl_inference::walnuts::sample_walnuts(m, n_warmup, n_samples, seed, c);
  }
  // The energy-error threshold moves the per-leaf step sizes, never the law of the draws.
  static constexpr std::size_t kExactnessChains = 128;
  static constexpr double kExactnessSeSlack = 1.0;
  static std::vector<Config> exactness_settings() {
    Config tight{}, loose{};
    tight.walnuts.max_energy_error = 0.5;
    loose.walnuts.max_energy_error = 2.0;
    return {tight, loose};
  }
};

// Transitions have no tree: depth 0, no tree-depth limit, E-BFMI not gated.
struct Mams {
  using Config = tl_inference::mams::MamsConfig;
  static constexpr std::uint64_t kWarmup = Config{}.n_warmup;
  static constexpr std::uint64_t kMaxTreedepth = std::numeric_limits<std::uint64_t>::max();
  static constexpr double kMinStepSize = 0.0;
  // 4 x 1000 draws at the default settings: the largest R-hat stays below 1.009 over 60 seed sets.
  static constexpr double kMaxRhat = 1.01;
  static QualityGateConfig gate() { return QualityGateConfig::mams(); }
  static double& target_accept(Config& c) { return c.target_accept; }
  template <class Model>
  static tl_core::Result<Chain> sample(const Model& m, Config c, std::uint64_t n_warmup, std::uint64_t n_samples,
                                       std::uint64_t seed) {
    c.n_warmup = n_warmup;
    c.n_samples = n_samples;
    return tl_inference::mams::sample_mams(m, c, seed);
  }
  // Its long warm-up costs most of the run, and on the one-bin posterior its chains mix
  // slowly: fewer chains, and a Monte-Carlo error up to four times that of the others.
  static constexpr std::size_t kExactnessChains = 64;
  static constexpr double kExactnessSeSlack = 4.0;
  static std::vector<Config> exactness_settings() {
    Config larger_step{};
    larger_step.target_accept = 0.9;
    return {Config{}, larger_step};
  }
};

struct RowNames {
  template <class T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, Nuts>) return "Nuts";
    if constexpr (std::is_same_v<T, Walnuts>) return "Walnuts";
    if constexpr (std::is_same_v<T, Mams>) return "Mams";
    return "?";
  }
};

// Chains seeded base_seed, base_seed + 1, ...: by the engine's multi-chain runner, or one
// after another.
template <class S, class Model>
std::vector<Chain> run_chains(const Model& model, const typename S::Config& cfg, std::size_t n_chains,
                              std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t base_seed,
                              bool parallel = true) {
  auto one = [&](std::size_t c) { return S::sample(model, cfg, n_warmup, n_samples, base_seed + c); };
  std::vector<Chain> chains;
  if (parallel) {
    auto r = tl_inference::run_chains::run_chains(model, n_chains, n_warmup, n_samples, base_seed,
                                                  [&](std::uint64_t s) { return one(s - base_seed); });
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (r) chains = std::move(r->chains);
  } else {
    for (std::size_t c = 0; c < n_chains; ++c) {
      auto r = one(c);
      EXPECT_TRUE(r) << (r ? "" : r.error().display());
      if (r) chains.push_back(std::move(*r));
    }
  }
  return chains;
}

// Per-coordinate mean and variance (divisor n - 1) of the constrained draws of all chains.
struct Moments {
  std::vector<double> mean, var;
};

Moments moments(const std::vector<Chain>& chains, std::size_t dim) {
  Moments m{std::vector<double>(dim, 0.0), std::vector<double>(dim, 0.0)};
  double n = 0;
  for (const auto& c : chains)
    for (const auto& row : c.draws_constrained) {
      n += 1;
      for (std::size_t i = 0; i < dim; ++i) m.mean[i] += row[i];
    }
  for (double& v : m.mean) v /= n;
  for (const auto& c : chains)
    for (const auto& row : c.draws_constrained)
      for (std::size_t i = 0; i < dim; ++i) m.var[i] += (row[i] - m.mean[i]) * (row[i] - m.mean[i]);
  for (double& v : m.var) v /= n - 1;
  return m;
}

template <class S>
class SamplerSuite : public ::testing::Test {};
using Samplers = ::testing::Types<Nuts, Walnuts, Mams>;
TYPED_TEST_SUITE(SamplerSuite, Samplers, RowNames);

TYPED_TEST(SamplerSuite, StandardNormal10D) {
  using S = TypeParam;
  const GaussianModel model = GaussianModel::iid(10);
  const typename S::Config cfg{};
  SamplerResult result{run_chains<S>(model, cfg, 4, S::kWarmup, 1000, 42), model.parameter_names(), S::kWarmup, 1000};
  ASSERT_EQ(result.chains.size(), 4u);
  const Moments m = moments(result.chains, 10);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_LT(std::fabs(m.mean[i]), 0.1) << "coordinate " << i;
    EXPECT_LT(std::fabs(m.var[i] - 1.0), 0.15) << "coordinate " << i;
  }
  for (const auto& c : result.chains) {
    ASSERT_EQ(c.n_draws(), 1000u);
    EXPECT_EQ(c.metric_type, "diagonal");
    EXPECT_FALSE(c.inv_mass_matrix.has_value());
    EXPECT_EQ(c.mass_diag.size(), 10u);
    EXPECT_EQ(c.max_treedepth, S::kMaxTreedepth);
    EXPECT_GT(c.step_size, S::kMinStepSize);
    EXPECT_GT(c.n_leapfrog_warmup_total, 1000u);
    EXPECT_EQ(c.draws_constrained, c.draws_unconstrained);
    for (std::size_t k = 0; k < c.n_draws(); ++k) {
      EXPECT_FALSE(c.divergences[k]);
      EXPECT_GE(c.energies[k], 0.0);  // potential and kinetic energy are both >= 0 here
      EXPECT_TRUE(c.accept_probs[k] >= 0.0 && c.accept_probs[k] <= 1.0);
      if (S::kMaxTreedepth == std::numeric_limits<std::uint64_t>::max()) {
        EXPECT_EQ(c.tree_depths[k], 0u);
      } else {
        EXPECT_GE(c.tree_depths[k], 1u);
      }
    }
  }
  const auto diag = tl_inference::diagnostics::compute_diagnostics(result);
  EXPECT_EQ(diag.divergence_rate, 0.0);
  EXPECT_EQ(diag.max_treedepth_rate, 0.0);
  for (double r : diag.r_hat) EXPECT_LT(r, S::kMaxRhat);
  const auto q = tl_inference::diagnostics::quality_summary(diag, 4, 1000, S::gate());
  EXPECT_STREQ(tl_inference::diagnostics::to_string(q.status), "ok");

  // The same seeds give bit-identical chains, whether run one after another or on the pool;
  // different seeds give different chains.
  const auto again = run_chains<S>(model, cfg, 4, S::kWarmup, 1000, 42, false);
  ASSERT_EQ(again.size(), 4u);
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(again[c].draws_unconstrained, result.chains[c].draws_unconstrained);
    EXPECT_EQ(again[c].energies, result.chains[c].energies);
    EXPECT_EQ(again[c].step_size, result.chains[c].step_size);
  }
  EXPECT_NE(result.chains[0].draws_unconstrained, result.chains[1].draws_unconstrained);
}

// The stationary law must not depend on the step size: E[x²] = 1 and E[x⁴] = 3 on the 10-d
// standard normal over 20 seeds of 4 chains, at the default target acceptance and at 0.8.
TYPED_TEST(SamplerSuite, StandardNormalMomentsAtAnyStepSize) {
  using S = TypeParam;
  const GaussianModel model = GaussianModel::iid(10);
  std::vector<double> targets{typename S::Config{}.target_accept};
  if (targets[0] != 0.8) targets.push_back(0.8);
  for (double target : targets) {
    typename S::Config cfg{};
    S::target_accept(cfg) = target;
    const auto chains = run_chains<S>(model, cfg, 80, S::kWarmup, 1000, 1000);
    ASSERT_EQ(chains.size(), 80u);
    double m2 = 0.0, m4 = 0.0, n = 0.0;
    for (const auto& c : chains)
      for (const auto& row : c.draws_constrained)
        for (double x : row) {
          m2 += x * x;
          m4 += x * x * x * x;
          n += 1.0;
        }
    EXPECT_LT(std::fabs(m2 / n - 1.0), 0.015) << "target_accept " << target << ": E[x^2] = " << m2 / n;
    EXPECT_LT(std::fabs(m4 / n - 3.0), 0.15) << "target_accept " << target << ": E[x^4] = " << m4 / n;
  }
}

// ---- Exactness: posterior means against quadrature ----

// One counting bin: n = 12 observed over a background of 10 and a signal of 5·mu, mu flat on
// [0, 10]: nll = λ - n·log λ with λ = 5·mu + 10.
struct OneBinPoisson {
  std::size_t dim() const { return 1; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  tl_core::Bounds parameter_bounds() const { return {{0.0, 10.0}}; }
  std::vector<double> parameter_init() const { return {1.0}; }
  tl_core::Result<double> nll(std::span<const double> x) const {
    const double lambda = 5.0 * x[0] + 10.0;
    if (!(lambda > 0.0)) return tl_core::computation_error("non-positive yield");
    return lambda - 12.0 * std::log(lambda);
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    g[0] = 5.0 * (1.0 - 12.0 / (5.0 * x[0] + 10.0));
    return {};
  }
};

struct ExactMean {
  double mean;    // E[x_param] by quadrature
  double max_se;  // the Monte-Carlo error must be this small for the check to mean something
};

// Pooled mean of entry `param` of the constrained draws, and its Monte-Carlo standard error
// from the spread of the independent chains' means.
std::pair<double, double> mean_and_se(const std::vector<Chain>& chains, std::size_t param) {
  std::vector<double> means;
  for (const auto& c : chains) {
    double s = 0.0;
    for (const auto& row : c.draws_constrained) s += row[param];
    means.push_back(s / static_cast<double>(c.n_draws()));
  }
  const double k = static_cast<double>(means.size());
  double m = 0.0;
  for (double v : means) m += v;
  m /= k;
  double ss = 0.0;
  for (double v : means) ss += (v - m) * (v - m);
  return {m, std::sqrt(ss / (k - 1.0) / k)};
}

template <class S, class Model>
void expect_exact_mean(const Model& model, std::size_t param, const ExactMean& exact, std::uint64_t n_samples) {
  const std::size_t n_chains = S::kExactnessChains;
  std::uint64_t seed = 5000;
  for (const auto& cfg : S::exactness_settings()) {
    const auto chains = run_chains<S>(model, cfg, n_chains, S::kWarmup, n_samples, seed);
    seed += n_chains;  // every chain of every setting has its own seed
    ASSERT_EQ(chains.size(), n_chains);
    const auto [mean, se] = mean_and_se(chains, param);
    EXPECT_LT(se, S::kExactnessSeSlack * exact.max_se);
    EXPECT_LT(std::fabs(mean - exact.mean), 4.0 * se)
        << "setting " << (seed - 5000) / n_chains << ": " << mean << " +- " << se << ", exact " << exact.mean;
  }
}

// The draws follow the posterior whatever the tuning: a per-leaf step size that is not
// reversible, for one, moves the means with the energy-error threshold. Independent chains
// per setting (kExactnessChains); the tolerance is four Monte-Carlo standard errors from the
// chains' spread, and that error must be small enough to show a bias of a few per cent.
TYPED_TEST(SamplerSuite, PosteriorMeansMatchQuadrature) {
  using S = TypeParam;
  {
    SCOPED_TRACE("eight schools, E[tau]");
    const auto model = *tl_inference::eight_schools::EightSchoolsModel::create(
        {28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0}, {15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0}, 5.0, 5.0);
    // scipy.integrate.quad over tau in [0, inf) of tau·p(tau | y), mu integrated out in closed
    // form: p(tau | y) ∝ N(mu; 0, 5²)·∏ N(y_j; mu, sigma_j² + tau²) dmu / (1 + (tau/5)²).
    expect_exact_mean<S>(model, 1, {3.597705484097665, 0.008}, 4000);
  }
  {
    SCOPED_TRACE("one bin, E[mu]");
    // scipy.integrate.quad(lambda m: m * scipy.stats.poisson.pmf(12, 5*m + 10), 0, 10) divided
    // by the same integral without m.
    expect_exact_mean<S>(OneBinPoisson{}, 0, {0.8394783768890627, 0.0012}, 8000);
  }
}

// ---- Dense metric adaptation (the samplers that offer one) ----

template <class S>
class DenseMetricSuite : public ::testing::Test {};
using DenseSamplers = ::testing::Types<Nuts, Walnuts>;
TYPED_TEST_SUITE(DenseMetricSuite, DenseSamplers, RowNames);

struct CorrelatedCase {
  const char* name;
  std::vector<double> mean;
  std::vector<double> cov;  // 3 x 3, row by row
  std::size_t n_chains;
  std::uint64_t n_warmup, n_samples, seed;
  // |adapted inverse mass - cov| <= rel·|cov_ij| + abs·sqrt(cov_ii·cov_jj)
  double rel, abs;
  // |sample variance - cov_ii| <= var_rel·cov_ii; < 0: not checked
  double var_rel;
};

std::vector<double> correlated_cov(const double (&sd)[3], double rho01, double rho02, double rho12) {
  const double rho[3][3] = {{1.0, rho01, rho02}, {rho01, 1.0, rho12}, {rho02, rho12, 1.0}};
  std::vector<double> cov(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) cov[i * 3 + j] = rho[i][j] * sd[i] * sd[j];
  return cov;
}

TYPED_TEST(DenseMetricSuite, RecoversCorrelatedCovariance) {
  using S = TypeParam;
  const std::vector<CorrelatedCase> cases = {
      // sd (1, 2, 0.5), every correlation 0.9, shifted mean.
      {"all correlated",
       {1.0, -2.0, 0.5},
       correlated_cov({1.0, 2.0, 0.5}, 0.9, 0.9, 0.9),
       4,
       500,
       300,
       7,
       S::kCorrelatedRelTol,
       0.0,
       -1.0},
      // Covariance [[1, 0.9, 0], [0.9, 1, 0], [0, 0, 4]].
      {"one pair", {0.0, 0.0, 0.0}, correlated_cov({1.0, 1.0, 2.0}, 0.9, 0.0, 0.0), 1, 500, 1000, 8, 0.0, 0.35, 0.25},
  };
  for (const CorrelatedCase& k : cases) {
    SCOPED_TRACE(k.name);
    const Eigen::Matrix3d cov = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(k.cov.data());
    const Eigen::Matrix3d prec = cov.inverse();
    GaussianModel model;
    model.mu = k.mean;
    model.precision.assign(prec.data(), prec.data() + 9);  // symmetric: storage order does not matter
    typename S::Config cfg{};
    S::use_dense(cfg);
    const auto chains = run_chains<S>(model, cfg, k.n_chains, k.n_warmup, k.n_samples, k.seed);
    ASSERT_EQ(chains.size(), k.n_chains);
    for (const auto& c : chains) {
      ASSERT_EQ(c.metric_type, "dense");
      ASSERT_TRUE(c.inv_mass_matrix.has_value());
      const auto& im = *c.inv_mass_matrix;
      ASSERT_EQ(im.size(), 9u);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          EXPECT_EQ(im[i * 3 + j], im[j * 3 + i]);
          EXPECT_NEAR(im[i * 3 + j], cov(i, j), k.rel * std::fabs(cov(i, j)) + k.abs * std::sqrt(cov(i, i) * cov(j, j)))
              << i << "," << j;
        }
      // mass_diag is the diagonal of the inverse of the reported inverse mass matrix.
      const Eigen::Matrix3d mass = Eigen::Map<const Eigen::Matrix3d>(im.data()).inverse();
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(c.mass_diag[i], mass(i, i), 1e-9 * mass(i, i));
      for (bool d : c.divergences) EXPECT_FALSE(d);
    }
    if (k.var_rel >= 0.0) {
      const Moments m = moments(chains, 3);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(m.var[i], cov(i, i), k.var_rel * cov(i, i)) << i;
    }
  }
}

}  // namespace
