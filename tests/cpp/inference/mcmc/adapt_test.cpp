/*
 * Checks warm-up adaptation for the samplers: the split of warm-up into windows, the dual-averaged
 * step size, the metric estimated in the slow windows, and the search for a starting step size.
 * Most tests drive WindowedAdaptation by calling update() once per iteration, in order from 0,
 * with a position and an acceptance value, then read its public state. The metric is expected to
 * change on the last iteration of a slow window, while the step size moves outside those windows
 * too. The step-size search is run against small one-dimensional models built from lambdas.
 */
#include "inference/mcmc/adapt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/mcmc/sampler_models.hpp"

namespace {

using tl_inference::adapt::find_reasonable_step_size;
using tl_inference::adapt::WelfordCovariance;
using tl_inference::adapt::WelfordVariance;
using tl_inference::adapt::WindowedAdaptation;
using tl_inference::hmc::Metric;
using tl_inference::hmc::MetricKind;
using tl_inference::posterior::Posterior;
using tl_inference::posterior::Target;
using tl_support::ChaCha12Rng;
using tl_test::FnModel;
using Windows = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(Adapt, WarmupWindows) {
  EXPECT_EQ(tl_inference::adapt::warmup_windows(0), (Windows{{0, 0}}));
  EXPECT_EQ(tl_inference::adapt::warmup_windows(49), (Windows{{0, 49}}));
  EXPECT_EQ(tl_inference::adapt::warmup_windows(50), (Windows{{0, 10}, {10, 40}, {40, 50}}));
  // Slow windows double from 25 after a 75-iteration start, and the last one absorbs what is left
  // before the final 50. With 1000, the window starting at 450 would be 400 wide and end at 850,
  // so it is stretched to 950.
  EXPECT_EQ(tl_inference::adapt::warmup_windows(500),
            (Windows{{0, 75}, {75, 100}, {100, 150}, {150, 450}, {450, 500}}));
  EXPECT_EQ(tl_inference::adapt::warmup_windows(1000),
            (Windows{{0, 75}, {75, 100}, {100, 150}, {150, 250}, {250, 450}, {450, 950}, {950, 1000}}));
  // Near the top of the range the doubling widths must not wrap (they once looped forever).
  for (const std::uint64_t n : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    const Windows w = tl_inference::adapt::warmup_windows(n);
    // Widths that double from 25 cover the whole 64-bit range in about 60 steps, so a larger count
    // means the doubling has gone wrong.
    ASSERT_LT(w.size(), 70u);
    EXPECT_EQ(w.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 75}));
    EXPECT_EQ(w.back(), (std::pair<std::uint64_t, std::uint64_t>{n - 50, n}));
    // Windows must be contiguous and non-empty, otherwise some iterations would belong to no
    // window or to two.
    for (std::size_t i = 1; i < w.size(); ++i) {
      EXPECT_EQ(w[i].first, w[i - 1].second);
      EXPECT_LT(w[i].first, w[i].second);
    }
  }
}

// Feeds n_warmup iterations of deterministic positions and returns the iterations at which
// update() reported a metric change.
std::vector<std::uint64_t> run_updates(WindowedAdaptation& a, std::uint64_t n_warmup, std::size_t dim) {
  std::vector<std::uint64_t> changes;
  std::vector<double> x(dim);
  for (std::uint64_t i = 0; i < n_warmup; ++i) {
    // Phase and amplitude depend on the coordinate, so the coordinates have different, non-zero
    // variances.
    for (std::size_t k = 0; k < dim; ++k) x[k] = std::sin(0.7 * double(i) + double(k)) * double(k + 1);
    if (a.update(i, x, 0.7)) changes.push_back(i);
  }
  return changes;
}

TEST(Adapt, MetricChangesAtSlowWindowEnds) {
  // 49 iterations form a single window without a slow part, so the metric stays at the identity
  // and just the step size adapts.
  WindowedAdaptation a49(3, 49, MetricKind::Diagonal, 0.8, 0.5);
  EXPECT_TRUE(run_updates(a49, 49, 3).empty());
  EXPECT_EQ(a49.metric.inv_mass_diag, (std::vector<double>{1, 1, 1}));
  EXPECT_NE(a49.log_step_size, std::log(0.5));

  WindowedAdaptation a50(3, 50, MetricKind::Diagonal, 0.8, 0.5);
  EXPECT_EQ(run_updates(a50, 50, 3), (std::vector<std::uint64_t>{39}));

  WindowedAdaptation a1000(2, 1000, MetricKind::Diagonal, 0.8, 0.5);
  // The reported iterations are the slow window ends minus one: [75, 100) reports at 99, [450,
  // 950) at 949.
  EXPECT_EQ(run_updates(a1000, 1000, 2), (std::vector<std::uint64_t>{99, 149, 249, 449, 949}));
  // Past the last window only the step size moves.
  const double before = a1000.log_step_size;
  EXPECT_FALSE(a1000.update(1000, std::vector<double>{0, 0}, 0.1));
  EXPECT_NE(a1000.log_step_size, before);
}

TEST(Adapt, DualAveragingFirstUpdate) {
  WindowedAdaptation a(1, 100, MetricKind::Diagonal, 0.8, 0.25);
  a.update(0, std::vector<double>{0.0}, 0.3);
  // The shrinkage point is the log of ten times the initial step size: 10 * 0.25 = 2.5.
  const double mu = std::log(2.5);
  // Target 0.8 minus observed 0.3, weighted by 1 / (1 + 10) on the first update, gives about
  // 0.045. A positive value means too few acceptances and pulls the step size below 2.5, here to
  // about exp(0.007).
  const double h_bar = (0.8 - 0.3) / 11.0;
  EXPECT_DOUBLE_EQ(a.h_bar, h_bar);
  EXPECT_DOUBLE_EQ(a.log_step_size, mu - (1.0 / 0.05) * h_bar);
  // The first update gives the new iterate full weight in the average, so the initial value leaves
  // no trace.
  EXPECT_DOUBLE_EQ(a.log_step_size_bar, a.log_step_size);
  // A restart clears the counter and the error average and recentres mu on the new step size,
  // log(10 * 0.1) = 0. Before any further update the final step size is the one passed in.
  a.restart(0.1);
  EXPECT_EQ(a.adapt_iteration, 0u);
  EXPECT_EQ(a.h_bar, 0.0);
  EXPECT_DOUBLE_EQ(a.mu, std::log(1.0));
  EXPECT_DOUBLE_EQ(a.final_step_size(), 0.1);
}

TEST(Adapt, RegularisedDiagonalAfterTwentyFiveSamples) {
  // n_warmup 500: the first slow window [75, 100) holds 25 samples, so r = 25/30.
  WindowedAdaptation a(2, 500, MetricKind::Diagonal, 0.8, 1.0);
  WelfordVariance ref(2);
  std::vector<double> x(2);
  bool changed = false;
  for (std::uint64_t i = 0; i < 100; ++i) {
    x = {std::cos(double(i)), 3.0 * std::sin(1.3 * double(i))};
    // The reference skips the first 75 iterations because positions from the initial fast window
    // must not enter the variance.
    if (i >= 75) ref.update(x);
    changed = a.update(i, x, 0.8);
  }
  ASSERT_TRUE(changed);
  ASSERT_EQ(ref.count, 25u);
  const auto var = ref.variance();
  // With n = 25 the sample variance has weight n / (n + 5) = 5/6, and the remaining 1/6 goes to
  // the constant 1e-3.
  for (int k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(a.metric.inv_mass_diag[k], (5.0 / 6.0) * var[k] + 1e-3 / 6.0);
  // The estimator is emptied at the window end, so the next window starts from its own samples.
  EXPECT_EQ(a.variance.count, 0u);
}

TEST(Adapt, DenseNeedsTwiceDimSamples) {
  // dim 20, n_warmup 500: window [75, 100) has 25 < 40 samples -> diagonal; [100, 150) has 50 -> dense.
  WindowedAdaptation a(20, 500, MetricKind::Dense, 0.8, 1.0);
  ChaCha12Rng rng(4);
  std::vector<double> x(20);
  std::vector<bool> dense_after;
  for (std::uint64_t i = 0; i < 150; ++i) {
    for (double& v : x) v = rng.standard_normal();
    if (a.update(i, x, 0.8)) dense_after.push_back(a.metric.is_dense());
  }
  EXPECT_EQ(dense_after, (std::vector<bool>{false, true}));
  EXPECT_EQ(a.metric.dim, 20u);
  // Auto: dense up to dimension 32 only.
  EXPECT_TRUE(WindowedAdaptation(32, 100, MetricKind::Auto, 0.8, 1.0).covariance.has_value());
  EXPECT_FALSE(WindowedAdaptation(33, 100, MetricKind::Auto, 0.8, 1.0).covariance.has_value());
  EXPECT_FALSE(WindowedAdaptation(3, 100, MetricKind::Diagonal, 0.8, 1.0).covariance.has_value());
}

TEST(Adapt, FailedCholeskyKeepsDiagonal) {
  WindowedAdaptation a(2, 50, MetricKind::Dense, 0.8, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t i = 0; i < 40; ++i) {
    // Iteration 20 lies in the slow window [10, 40), so the NaN reaches the estimators. The
    // window's 30 samples exceed twice the dimension, 4, so the sample count is not what prevents
    // a dense metric.
    const std::vector<double> x{i == 20 ? nan : double(i % 3), double(i % 5)};
    a.update(i, x, 0.8);
  }
  EXPECT_FALSE(a.metric.is_dense());
  // The NaN variance falls back to the 1e-10 floor before regularisation.
  EXPECT_DOUBLE_EQ(a.metric.inv_mass_diag[0], (30.0 / 35.0) * 1e-10 + 1e-3 * (5.0 / 35.0));
}

TEST(Adapt, WelfordCovarianceMatchesTwoPass) {
  WelfordCovariance w(2);
  // Without samples there is no covariance at all, whereas the variance estimator below answers
  // 1.0, the unit metric.
  EXPECT_FALSE(w.covariance().has_value());
  const std::vector<std::vector<double>> xs{{1, 2}, {2, 1}, {4, 7}, {-1, 0.5}};
  for (const auto& x : xs) w.update(x);
  const auto c = *w.covariance();
  // Two-pass sample covariance: means (1.5, 2.625).
  double s00 = 0, s01 = 0, s11 = 0;
  for (const auto& x : xs) {
    s00 += (x[0] - 1.5) * (x[0] - 1.5);
    s01 += (x[0] - 1.5) * (x[1] - 2.625);
    s11 += (x[1] - 2.625) * (x[1] - 2.625);
  }
  // The divisor is n - 1 = 3 for four samples; for the first entry that is 13 / 3. The matrix is
  // stored flat, with both off-diagonal entries filled.
  EXPECT_DOUBLE_EQ(c[0], s00 / 3);
  EXPECT_DOUBLE_EQ(c[1], s01 / 3);
  EXPECT_DOUBLE_EQ(c[2], s01 / 3);
  EXPECT_DOUBLE_EQ(c[3], s11 / 3);
  WelfordVariance v(1);
  EXPECT_EQ(v.variance(), (std::vector<double>{1.0}));
}

FnModel quadratic_model(double scale, bool error_at_start) {
  FnModel m;
  m.n = 1;
  // The lambdas capture by value because they outlive this function's parameters. f is the
  // potential, the negative log density, and g its gradient, so scale is the inverse variance of a
  // Gaussian.
  m.f = [=](std::span<const double> x) -> tl_core::Result<double> {
    if (error_at_start) return tl_core::computation_error("cannot evaluate");
    return 0.5 * scale * x[0] * x[0];
  };
  m.g = [=](std::span<const double> x, std::span<double> g) -> tl_core::Status {
    g[0] = scale * x[0];
    return {};
  };
  return m;
}

TEST(Adapt, FindReasonableStepSize) {
  // An erroring start gives 0.01.
  FnModel err = quadratic_model(1.0, true);
  Posterior<FnModel> p_err(err);
  Target<FnModel> t_err(p_err);
  ChaCha12Rng rng(1);
  EXPECT_EQ(find_reasonable_step_size(t_err, std::vector<double>{0.0}, Metric::unit_diagonal(1), rng), 0.01);

  // A start of log density -inf (potential +inf) gives 0.001.
  FnModel refusing;
  refusing.n = 1;
  refusing.f = [](std::span<const double>) -> tl_core::Result<double> {
    // The kind of error decides the outcome: this one counts as a point of zero density, while
    // computation_error above counts as a failed evaluation.
    return tl_core::non_finite_error("x must contain only finite values");
  };
  refusing.g = [](std::span<const double>, std::span<double>) -> tl_core::Status { return {}; };
  Posterior<FnModel> p_ref(refusing);
  Target<FnModel> t_ref(p_ref);
  EXPECT_EQ(find_reasonable_step_size(t_ref, std::vector<double>{0.0}, Metric::unit_diagonal(1), rng), 0.001);

  // A flat density accepts everything: doubling stops before passing 1000.
  FnModel flat = quadratic_model(0.0, false);
  flat.f = [](std::span<const double>) -> tl_core::Result<double> { return 0.0; };
  Posterior<FnModel> p_flat(flat);
  Target<FnModel> t_flat(p_flat);
  // Doubling from 1 reaches 2^9 = 512; the next value, 1024, would exceed the limit.
  EXPECT_EQ(find_reasonable_step_size(t_flat, std::vector<double>{0.0}, Metric::unit_diagonal(1), rng), 512.0);

  // A very narrow Gaussian halves down from 1 until one step accepts more than half.
  FnModel narrow = quadratic_model(1e8, false);
  narrow.f = [](std::span<const double> x) -> tl_core::Result<double> { return 0.5e8 * x[0] * x[0]; };
  Posterior<FnModel> p_n(narrow);
  Target<FnModel> t_n(p_n);
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    ChaCha12Rng r(seed);
    // The standard deviation is 1 / sqrt(1e8) = 1e-4, so the start lies one deviation from the
    // mode and a step of 1 is far too long. Several seeds are tried because the momentum draw
    // affects where halving stops.
    const double eps = find_reasonable_step_size(t_n, std::vector<double>{1e-4}, Metric::unit_diagonal(1), r);
    EXPECT_GE(eps, 1e-8);
    EXPECT_LT(eps, 1e-3);
    const double k = std::log2(eps);
    EXPECT_EQ(k, std::round(k));  // a power of two reached by halving from 1
  }
}

}  // namespace
