/*
 * Exercises maximum likelihood fitting stage by stage and then end to end, on small models whose
 * minima and curvatures are known in closed form. A model supplies values and gradients; the
 * estimator finds the minimum, differences gradients there into a Hessian, inverts that into a
 * covariance and uncertainties, and derives warnings from them. Several models carry mutable
 * atomic counters, so tests can also assert how often, on which thread and on whose scratch they
 * were evaluated. Where log output is checked, the capture is created before the call under test,
 * and counter assertions depend on the exact order of the calls above them.
 */
#include "inference/estimators/mle.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/QR>

#include "support/log.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"

namespace {

using Eigen::MatrixXd;
using tl_core::Bounds;
using tl_core::Result;
using tl_core::Status;
using tl_inference::mle::CachedObjective;
using tl_inference::mle::covariance_from_hessian;
using tl_inference::mle::diagnostics_from_opt;
using tl_inference::mle::identifiability_warnings;
using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_inference::optimizer::OptimizationResult;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Independent normal draws, parameters (mu, log sigma).
struct GaussianModel {
  std::vector<double> data;
  std::size_t dim() const { return 2; }
  std::vector<std::string> parameter_names() const { return {"mu", "log_sigma"}; }
  // Keeping log sigma within [-10, 10] holds the factor exp(-2 log sigma) between e^-20 and e^20,
  // so it can neither overflow nor vanish during a search.
  Bounds parameter_bounds() const { return {{-kInf, kInf}, {-10.0, 10.0}}; }
  std::vector<double> parameter_init() const { return {0.0, 0.0}; }
  // Negative log likelihood without the constant n/2·log(2π): n·log sigma + ss / (2 sigma²). The
  // constant moves neither the minimum nor the curvature.
  Result<double> nll(std::span<const double> p) const {
    const double inv_var = std::exp(-2.0 * p[1]);
    double ss = 0.0;
    for (double x : data) ss += (x - p[0]) * (x - p[0]);
    return static_cast<double>(data.size()) * p[1] + 0.5 * ss * inv_var;
  }
  // The second component, n - ss/sigma², is zero when sigma² = ss/n. The fitted sigma therefore
  // divides by n and not by n - 1, and the expected values in the tests must do the same.
  Status grad_nll(std::span<const double> p, std::span<double> g) const {
    const double inv_var = std::exp(-2.0 * p[1]);
    double s = 0.0, ss = 0.0;
    for (double x : data) {
      s += x - p[0];
      ss += (x - p[0]) * (x - p[0]);
    }
    g[0] = -s * inv_var;
    g[1] = static_cast<double>(data.size()) - ss * inv_var;
    return {};
  }
};

// nll = ½ xᵀHx - bᵀx with call counters; optionally fused.
template <bool Fused>
struct QuadraticModel {
  // Selects how CachedObjective reaches the model: the tests below expect only fused calls when
  // this is true and only separate value and gradient calls when it is false.
  static constexpr bool prefers_fused_nll_grad = Fused;
  MatrixXd h;
  std::vector<double> b;
  Bounds bounds;
  std::vector<std::string> names;
  // Mutable because the evaluation methods are const, atomic because one test calls the model from
  // eight threads at once. The atomics also make the struct non-copyable, so it has to be handed
  // around by reference.
  mutable std::atomic<int> nll_calls{0}, grad_calls{0}, fused_calls{0};

  std::size_t dim() const { return b.size(); }
  std::vector<std::string> parameter_names() const { return names; }
  Bounds parameter_bounds() const { return bounds; }
  // In the fixed-parameter test this starts b at 0.5, outside its bounds [2, 2], and the fit still
  // has to return exactly 2.
  std::vector<double> parameter_init() const { return std::vector<double>(b.size(), 0.5); }
  Result<double> nll(std::span<const double> x) const {
    ++nll_calls;
    return value(x);
  }
  Status grad_nll(std::span<const double> x, std::span<double> g) const {
    ++grad_calls;
    gradient(x, g);
    return {};
  }
  // One call yields both value and gradient and counts once. It goes through the private helpers
  // and not through nll and grad_nll, so the other two counters stay untouched. The prepared
  // argument is ignored, as this model has nothing to prepare.
  template <class P>
  Result<double> nll_grad_prepared(P&, std::span<const double> x, std::span<double> g) const {
    ++fused_calls;
    gradient(x, g);
    return value(x);
  }

 private:
  double value(std::span<const double> x) const {
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      f -= b[i] * x[i];
      for (std::size_t j = 0; j < x.size(); ++j) f += 0.5 * x[i] * h(i, j) * x[j];
    }
    return f;
  }
  // Hx - b is the gradient of the value above only for a symmetric h; tests must fill in both
  // triangles.
  void gradient(std::span<const double> x, std::span<double> g) const {
    for (std::size_t i = 0; i < x.size(); ++i) {
      g[i] = -b[i];
      for (std::size_t j = 0; j < x.size(); ++j) g[i] += h(i, j) * x[j];
    }
  }
};

MatrixXd diag2(double a, double b) {
  MatrixXd m = MatrixXd::Zero(2, 2);
  m(0, 0) = a;
  m(1, 1) = b;
  return m;
}

TEST(Mle, GaussianFullFit) {
  // The fixed seed gives the same sample on every run. Expected values are computed from that
  // sample and not from 1.5 and 2.0, so sampling error plays no part and the tolerances can be
  // tight.
  tl_support::ChaCha12Rng rng(20240611);
  GaussianModel model;
  for (int i = 0; i < 1000; ++i) model.data.push_back(tl_support::normal(rng, 1.5, 2.0));
  const double n = 1000.0;
  double mean = 0.0;
  for (double x : model.data) mean += x;
  mean /= n;
  double ss = 0.0;
  for (double x : model.data) ss += (x - mean) * (x - mean);
  const double sd = std::sqrt(ss / n);

  tl_support::log::Capture capture;
  auto r = MaximumLikelihoodEstimator{}.fit(model);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->converged) << r->termination_reason;
  EXPECT_NEAR(r->parameters[0], mean, 1e-6);
  EXPECT_NEAR(std::exp(r->parameters[1]), sd, 1e-6);
  // At the minimum the residuals sum to zero, so the Hessian is diag(n/sd², 2n) and the
  // uncertainties are sd/√n and 1/√(2n), about 0.0224 for n = 1000. Comparing ratios makes the
  // tolerance relative.
  EXPECT_NEAR(r->uncertainties[0] / (sd / std::sqrt(n)), 1.0, 1e-4);
  EXPECT_NEAR(r->uncertainties[1] / (1.0 / std::sqrt(2.0 * n)), 1.0, 1e-4);
  ASSERT_TRUE(r->covariance);
  ASSERT_EQ(r->covariance->size(), 4u);
  // The covariance is a flat 2×2 array: entries 0 and 3 are the variances, 1 and 2 the mirrored
  // off-diagonal pair.
  EXPECT_NEAR((*r->covariance)[0], r->uncertainties[0] * r->uncertainties[0], 1e-15);
  EXPECT_NEAR((*r->covariance)[1], (*r->covariance)[2], 1e-12);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_TRUE(std::isnan(r->edm));
  EXPECT_EQ(r->termination_reason, "Solver converged (first-order condition holds)");
  // Exact equality is intended: the reported values must be what the model itself returns at the
  // start point from parameter_init and at the returned parameters, with no rounding from another
  // route.
  EXPECT_EQ(r->initial_nll, *model.nll(std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r->nll, *model.nll(r->parameters));
  EXPECT_LT(r->final_grad_norm, 1e-3);
  EXPECT_EQ(r->n_active_bounds, 0u);
  EXPECT_TRUE(capture.records().empty());

  // The minimum-only fit reports the same point.
  auto m = MaximumLikelihoodEstimator{}.fit_minimum(model);
  ASSERT_TRUE(m);
  // Compared bit for bit, so computing the covariance in the full fit must not move the point.
  EXPECT_EQ(m->x, r->parameters);
}

TEST(Mle, StartPointOfWrongLength) {
  QuadraticModel<false> model{diag2(1, 1), {0, 0}, {{-kInf, kInf}, {-kInf, kInf}}, {"a", "b"}};
  auto r = MaximumLikelihoodEstimator{}.fit_minimum_from(model, std::vector<double>{1, 2, 3});
  ASSERT_FALSE(r);
  // display() puts the error category in front, while message() is the bare text. The text names
  // fit_minimum_from even when the caller used fit_from, as the second half checks.
  EXPECT_EQ(r.error().display(), "Validation error: fit_minimum_from: initial_params length 3 != model.dim() 2");
  auto f = MaximumLikelihoodEstimator{}.fit_from(model, std::vector<double>{1});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "fit_minimum_from: initial_params length 1 != model.dim() 2");
  // The length check has to come before any evaluation, since the model would index past the end
  // of a short point.
  EXPECT_EQ(model.nll_calls + model.grad_calls + model.fused_calls, 0);
}

TEST(CachedObjective, UnfusedCallCounts) {
  QuadraticModel<false> model{diag2(1, 1), {0, 0}, {}, {}};
  const CachedObjective<QuadraticModel<false>> obj(model);
  const std::vector<double> x{1.0, 2.0};
  std::vector<double> g(2);
  ASSERT_TRUE(obj.eval(x));
  ASSERT_TRUE(obj.gradient(x, g));
  ASSERT_TRUE(obj.eval(x));
  // Value, gradient, value at one point costs two value calls: the separate gradient call keeps no
  // value for the point, so the third call has to compute it again.
  EXPECT_EQ(model.nll_calls, 2);
  EXPECT_EQ(model.grad_calls, 1);
  // With H the identity and b zero, the gradient is the point itself.
  EXPECT_EQ(g, (std::vector<double>{1.0, 2.0}));
  // The value miss forgot the gradient; a repeated value hits, also for -0 == +0.
  ASSERT_TRUE(obj.eval(std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(model.nll_calls, 2);
  ASSERT_TRUE(obj.gradient(x, g));
  ASSERT_TRUE(obj.gradient(x, g));
  // Of the two gradient calls just made, the first has to evaluate because the value miss dropped
  // the stored gradient, and the second is a hit, so the count goes from 1 to 2.
  EXPECT_EQ(model.grad_calls, 2);
  const std::vector<double> z{0.0, 1.0};
  ASSERT_TRUE(obj.eval(z));
  ASSERT_TRUE(obj.eval(std::vector<double>{-0.0, 1.0}));
  // One more than before: z is a new point, while the point with -0.0 compares equal to it and is
  // served from the cache.
  EXPECT_EQ(model.nll_calls, 3);
}

TEST(CachedObjective, FusedCallCountsAndNaN) {
  QuadraticModel<true> model{diag2(1, 1), {0, 0}, {}, {}};
  const CachedObjective<QuadraticModel<true>> obj(model);
  const std::vector<double> x{0.0, 2.0};
  std::vector<double> g(2);
  ASSERT_TRUE(obj.eval(x));
  ASSERT_TRUE(obj.gradient(x, g));
  ASSERT_TRUE(obj.eval(std::vector<double>{-0.0, 2.0}));
  // The fused evaluation made by the first eval also stored the gradient, so all three calls share
  // it.
  EXPECT_EQ(model.fused_calls, 1);
  EXPECT_EQ(model.nll_calls + model.grad_calls, 0);

  const std::vector<double> bad{kNaN, 1.0};
  ASSERT_TRUE(obj.eval(bad));
  ASSERT_TRUE(obj.eval(bad));
  ASSERT_TRUE(obj.gradient(bad, g));
  // NaN is unequal to itself, so a point holding one cannot match the stored point. Each of the
  // three calls evaluates afresh: 1 + 3 = 4.
  EXPECT_EQ(model.fused_calls, 4);

  // The same rule without fusion: two value calls at the NaN point must both reach the model.
  QuadraticModel<false> plain{diag2(1, 1), {0, 0}, {}, {}};
  const CachedObjective<QuadraticModel<false>> obj2(plain);
  ASSERT_TRUE(obj2.eval(bad));
  ASSERT_TRUE(obj2.eval(bad));
  EXPECT_EQ(plain.nll_calls, 2);

  // Wrong point length is refused before the model is reached.
  auto e = obj2.eval(std::vector<double>{1.0});
  ASSERT_FALSE(e);
  EXPECT_EQ(plain.nll_calls, 2);
}

TEST(CachedObjective, ConcurrentCallersGetTheirOwnPoint) {
  MatrixXd h(2, 2);
  h << 2, 1, 1, 3;
  // H has determinant 5, so different points have different gradients, and a thread handed the
  // gradient of another thread's point is noticed.
  QuadraticModel<false> model{h, {1, -1}, {}, {}};
  const CachedObjective<QuadraticModel<false>> obj(model);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // The thread number is the first coordinate, so no two threads ask for the same point and each
  // one keeps replacing what the others have cached.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> g(2), expect(2);
      for (int k = 0; k < 5000; ++k) {
        const std::vector<double> x{static_cast<double>(t), 0.001 * k};
        auto v = obj.eval(x);
        // Cached and direct results run the same arithmetic on the same input, so they are
        // compared exactly. Testing v first avoids reading a value out of a failed result.
        // Mismatches are only tallied here and asserted after the join.
        if (!v || *v != *model.nll(x)) ++mismatches;
        (void)model.grad_nll(x, expect);
        if (!obj.gradient(x, g) || g != expect) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(CachedObjective, ErrorLeavesCacheUnchanged) {
  struct Refusing {
    mutable std::atomic<int> calls{0};
    std::size_t dim() const { return 1; }
    std::vector<std::string> parameter_names() const { return {"a"}; }
    Bounds parameter_bounds() const { return {{-kInf, kInf}}; }
    std::vector<double> parameter_init() const { return {0.0}; }
    Result<double> nll(std::span<const double> x) const {
      ++calls;
      if (x[0] > 1.0) return tl_core::non_finite_error("x must contain only finite values");
      return x[0];
    }
    Status grad_nll(std::span<const double>, std::span<double> g) const {
      g[0] = 1.0;
      return {};
    }
  } model;
  const CachedObjective<Refusing> obj(model);
  ASSERT_TRUE(obj.eval(std::vector<double>{0.5}));
  EXPECT_FALSE(obj.eval(std::vector<double>{2.0}));
  ASSERT_TRUE(obj.eval(std::vector<double>{0.5}));
  // The point 0.5 costs one call and the refused 2.0 a second. The last eval is a hit, which shows
  // that the failure neither replaced nor cleared the stored point.
  EXPECT_EQ(model.calls, 2);
}

TEST(Hessian, CentralDifferencesOfGradient) {
  MatrixXd h(3, 3);
  h << 4, 1, 0, 1, 3, -1, 0, -1, 2;
  QuadraticModel<false> model{h, {0, 0, 0}, {}, {"a", "b", "c"}};
  // The gradient is linear, so central differences have no truncation error and only rounding
  // remains. The coordinates 1e3, -2 and 0 try the step choice on a large, a negative and a zero
  // value.
  auto hh = MaximumLikelihoodEstimator{}.compute_hessian(model, std::vector<double>{1e3, -2.0, 0.0});
  ASSERT_TRUE(hh);
  EXPECT_LT((*hh - h).cwiseAbs().maxCoeff(), 1e-6);
  // Symmetry must be exact. Differencing column by column gives two slightly different estimates
  // of each off-diagonal entry, so this requires that they be reconciled.
  EXPECT_EQ(*hh, hh->transpose());
  EXPECT_EQ(model.grad_calls, 6);  // 2n

  // A model whose gradient always fails: its error has to come out of compute_hessian with
  // category and text intact.
  struct NoGrad {
    std::size_t dim() const { return 1; }
    std::vector<std::string> parameter_names() const { return {"a"}; }
    Bounds parameter_bounds() const { return {{-kInf, kInf}}; }
    std::vector<double> parameter_init() const { return {0.0}; }
    Result<double> nll(std::span<const double>) const { return 0.0; }
    Status grad_nll(std::span<const double>, std::span<double>) const {
      return tl_core::computation_error("no gradient");
    }
  };
  auto e = MaximumLikelihoodEstimator{}.compute_hessian(NoGrad{}, std::vector<double>{0.0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Computation error: no gradient");
}

// The curvature of the normal likelihood in (mu, log sigma) at any point, exactly:
// H = e^(-2 ls)·[[n, 2 Σ(x - mu)], [2 Σ(x - mu), 2 Σ(x - mu)²]]. Data at other scales than 1 and
// points away from the minimum, where forward differences were 1e-4 relative off.
TEST(Hessian, CentralDifferencesAgreeWithTheExactCurvatureAtAnyScale) {
  const std::vector<double> base{0.3, -1.2, 2.5, 0.8, 1.1, -0.4, 3.3};
  // Data, mu and sigma all scale with k, so H(mu, mu) is about 3.6e6 for k = 1e-3 and 3.6e-8 for k
  // = 1e4, while the log sigma entry keeps its size.
  for (double k : {1e-3, 1.0, 1e4}) {
    GaussianModel model;
    for (double v : base) model.data.push_back(k * v);
    // The residual sum s is 0.1k at the first point, close to the minimum, and 9.9k at the second,
    // which gives a sizeable off-diagonal entry.
    for (const auto& [mu, ls] : {std::pair{0.9 * k, std::log(1.4 * k)}, std::pair{-0.5 * k, std::log(3.0 * k)}}) {
      double s = 0.0, ss = 0.0;
      for (double x : model.data) {
        s += x - mu;
        ss += (x - mu) * (x - mu);
      }
      const double w = std::exp(-2.0 * ls);
      MatrixXd exact(2, 2);
      exact << 7.0 * w, 2.0 * s * w, 2.0 * s * w, 2.0 * ss * w;
      auto h = MaximumLikelihoodEstimator{}.compute_hessian(model, std::vector<double>{mu, ls});
      ASSERT_TRUE(h) << h.error().display();
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
          // Dividing the error by the geometric mean of the two diagonal entries makes it
          // independent of the units of either parameter, so one tolerance serves all scales.
          const double scale = std::sqrt(exact(i, i) * exact(j, j));
          EXPECT_NEAR((*h)(i, j), exact(i, j), 1e-8 * scale) << "k = " << k << ", H(" << i << ", " << j << ")";
        }
    }
  }
}

// A gradient slower than handing work to the pool: the evaluations run there and give the same
// matrix, from 2n evaluations, and the first failing column's error.
TEST(Hessian, SlowGradientsOnThePool) {
  struct Slow {
    MatrixXd h;
    double refuse_above = kInf;
    mutable std::atomic<int> calls{0};
    std::thread::id owner;  // when set, calls from other threads are counted in `elsewhere`
    mutable std::atomic<int> elsewhere{0};
    std::size_t dim() const { return 3; }
    std::vector<std::string> parameter_names() const { return {"a", "b", "c"}; }
    Bounds parameter_bounds() const { return Bounds(3, {-kInf, kInf}); }
    std::vector<double> parameter_init() const { return {0.0, 0.0, 0.0}; }
    Result<double> nll(std::span<const double>) const { return 0.0; }
    // The sleep is what makes the gradient slow enough for the pool. The cubic term adds 0.75·x²
    // to the diagonal of the Hessian, so the curvature depends on the point and differencing is
    // not exact.
    Status grad_nll(std::span<const double> x, std::span<double> g) const {
      ++calls;
      if (owner != std::thread::id{} && std::this_thread::get_id() != owner) ++elsewhere;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (x[2] > refuse_above) return tl_core::computation_error("refused at c = " + std::to_string(x[2]));
      for (int i = 0; i < 3; ++i) g[i] = h(i, 0) * x[0] + h(i, 1) * x[1] + h(i, 2) * x[2] + 0.25 * x[i] * x[i] * x[i];
      return {};
    }
  };
  Slow model;
  model.h.resize(3, 3);
  model.h << 4, 1, 0, 1, 3, -1, 0, -1, 2;
  const std::vector<double> x{30.0, -2.0, 0.5};
  auto h = MaximumLikelihoodEstimator{}.compute_hessian(model, x);
  ASSERT_TRUE(h) << h.error().display();
  // Two evaluations for each of the three columns, with none spent on the point itself.
  EXPECT_EQ(model.calls, 6);
  auto exact = [&](int i, int j) { return model.h(i, j) + (i == j ? 0.75 * x[i] * x[i] : 0.0); };
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Relative to the curvature scale of the pair (H_aa is 679 here).
      const double scale = std::sqrt(exact(i, i) * exact(j, j));
      EXPECT_NEAR((*h)(i, j), exact(i, j), 1e-7 * scale) << i << ", " << j;
    }
  // Inside a pool task (a refit of a batch) the evaluations stay on the task's thread, with
  // the same matrix.
  tl_support::pool::parallel_for_index(1, [&](std::size_t) {
    // Set inside the task, because the thread that runs it is known only there. From then on,
    // grad_nll counts every call that arrives on another thread.
    model.owner = std::this_thread::get_id();
    auto inner = MaximumLikelihoodEstimator{}.compute_hessian(model, x);
    ASSERT_TRUE(inner) << inner.error().display();
    EXPECT_EQ(*inner, *h);
  });
  EXPECT_EQ(model.elsewhere, 0);
  // A default id switches the thread check off again, since the next call may use the pool.
  model.owner = {};
  model.refuse_above = 0.5;  // only the + step of column 2 fails
  auto e = MaximumLikelihoodEstimator{}.compute_hessian(model, x);
  ASSERT_FALSE(e);
  // rfind with position 0 is a prefix test. The message goes on with the digits of the stepped
  // coordinate, which depend on the step size and are left open.
  EXPECT_EQ(e.error().display().rfind("Computation error: refused at c = 0.5", 0), 0u) << e.error().display();
}

// A model whose prepared form also evaluates on scratch lent by the caller: slow gradients go
// to the pool, each task on scratch of its own (never two tasks on one at once), and give the
// serial loop's matrix bit for bit; a failing evaluation is the first failing column's error.
struct SharedPreparedModel {
  static constexpr bool prefers_fused_nll_grad = true;
  MatrixXd h;
  double refuse_above = kInf;
  // When set, an evaluation on lent scratch inside a pool task waits (up to ten seconds) for a
  // second task's scratch, so that on a loaded machine one task cannot take every column before
  // another starts.
  bool await_second = false;
  mutable std::atomic<int> scratches{0}, overlaps{0}, lent{0};
  // Working memory for one evaluation at a time, with a flag that exposes shared use. The flag
  // sits on the heap because an atomic cannot be moved, while a Scratch is returned by value.
  struct Scratch {
    std::unique_ptr<std::atomic<bool>> busy = std::make_unique<std::atomic<bool>>(false);
    std::vector<double> cubes = std::vector<double>(4);
  };
  // Intermediate terms pass through the lent buffer, so two tasks on one buffer could corrupt each
  // other's gradients. The sine term makes the gradient nonlinear, so a difference in step or
  // order would show in the matrix.
  Status gradient(std::span<const double> x, std::span<double> g, std::vector<double>& cubes) const {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (x[3] > refuse_above) return tl_core::computation_error("refused at d = " + std::to_string(x[3]));
    for (int i = 0; i < 4; ++i) cubes[i] = std::sin(x[i]) * x[i] * x[i];
    for (int i = 0; i < 4; ++i) {
      g[i] = cubes[i];
      for (int j = 0; j < 4; ++j) g[i] += h(i, j) * x[j];
    }
    return {};
  }
  // Holds a plain pointer to the model, which therefore has to outlive it. Its counters are
  // reached through that pointer.
  struct Prepared {
    const SharedPreparedModel* m;
    Result<double> nll(std::span<const double>) { return 0.0; }
    Scratch grad_scratch() const {
      ++m->scratches;
      return {};
    }
    Result<double> nll_grad_reuse(std::span<const double> x, std::span<double> g, Scratch& s) const {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The wait applies only inside a pool task and ends as soon as a second scratch exists. The
      // deadline turns a missing second task into a failed assertion and not a hang.
      while (m->await_second && tl_support::pool::inside_task() && m->scratches.load() < 2 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ++m->lent;
      // exchange returns the previous flag, so true means another evaluation is using this scratch
      // right now.
      if (s.busy->exchange(true)) ++m->overlaps;
      const Status st = m->gradient(x, g, s.cubes);
      // Cleared before the error is returned, so a refused evaluation does not leave the scratch
      // marked busy and produce a false overlap later.
      s.busy->store(false);
      if (!st) return tl_core::fail(st.error());
      return 0.0;
    }
  };
  std::size_t dim() const { return 4; }
  std::vector<std::string> parameter_names() const { return {"a", "b", "c", "d"}; }
  Bounds parameter_bounds() const { return Bounds(4, {-kInf, kInf}); }
  std::vector<double> parameter_init() const { return std::vector<double>(4, 0.0); }
  Result<double> nll(std::span<const double>) const { return 0.0; }
  // Uses a buffer of its own and leaves the counters alone, so the serial reference run in the
  // test does not disturb the expected counts.
  Status grad_nll(std::span<const double> x, std::span<double> g) const {
    std::vector<double> cubes(4);
    return gradient(x, g, cubes);
  }
  Prepared prepared() const { return {this}; }
  Result<double> nll_grad_prepared(Prepared& p, std::span<const double> x, std::span<double> g) const {
    Scratch s;
    return p.nll_grad_reuse(x, g, s);
  }
};

TEST(Hessian, SharedPreparedFormOnThePool) {
  using Model = SharedPreparedModel;
  // Pins at compile time that Prepared meets the concept. If it did not, the pool path on lent
  // scratch would not be what this test measures.
  static_assert(tl_inference::mle::detail::SharesPreparedForm<Model::Prepared>);
  Model model;
  model.h.resize(4, 4);
  model.h << 4, 1, 0, 0.5, 1, 3, -1, 0, 0, -1, 2, 0.25, 0.5, 0, 0.25, 5;
  // With a single pool thread a second scratch may not appear, and each evaluation could then sit
  // out the full ten seconds.
  model.await_second = tl_support::pool::num_threads() > 1;
  const std::vector<double> x{30.0, -2.0, 0.5, 1e-3};
  const std::vector<std::size_t> all{0, 1, 2, 3};
  const tl_inference::mle::detail::GradientCallback serial{
      [](const void* c, std::span<const double> at, std::span<double> out) {
        return static_cast<const Model*>(c)->grad_nll(at, out);
      },
      &model};
  // The reference matrix comes from difference_hessian directly, with the plain gradient as
  // callback and every column included. It must be computed before refuse_above is lowered.
  auto expected = tl_inference::mle::detail::difference_hessian(x, all, model.parameter_bounds(), {}, 4, serial, false);
  ASSERT_TRUE(expected) << expected.error().display();
  auto h = MaximumLikelihoodEstimator{}.compute_hessian(model, x);
  ASSERT_TRUE(h) << h.error().display();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ((*h)(i, j), (*expected)(i, j)) << i << ", " << j;
  // Two evaluations for each of four columns, all on lent scratch; the reference run went through
  // grad_nll and added none.
  EXPECT_EQ(model.lent, 8);
  EXPECT_EQ(model.overlaps, 0);
  if (tl_support::pool::num_threads() > 1) {
    EXPECT_GE(model.scratches, 2);
  }

  model.refuse_above = 1e-3;  // only the + step of column 3 fails
  auto e = MaximumLikelihoodEstimator{}.compute_hessian(model, x);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display().rfind("Computation error: refused at d = 0.001", 0), 0u) << e.error().display();
}

// A parameter on a bound beyond which the model is undefined is differenced on the inside, to
// second order: g = 2(x + 1) + 3x² on [0, 5] refuses any other point; H = 2 + 6x.
TEST(Hessian, OneSidedDifferencesAtABound) {
  struct Bounded {
    std::size_t dim() const { return 2; }
    std::vector<std::string> parameter_names() const { return {"a", "b"}; }
    Bounds parameter_bounds() const { return {{0.0, 5.0}, {-kInf, kInf}}; }
    std::vector<double> parameter_init() const { return {1.0, 0.0}; }
    Result<double> nll(std::span<const double> x) const {
      if (x[0] < 0.0 || x[0] > 5.0) return tl_core::validation_error("a outside [0, 5]");
      return (x[0] + 1.0) * (x[0] + 1.0) + x[0] * x[0] * x[0] + x[0] * x[1] + x[1] * x[1];
    }
    Status grad_nll(std::span<const double> x, std::span<double> g) const {
      if (x[0] < 0.0 || x[0] > 5.0) return tl_core::validation_error("a outside [0, 5]");
      g[0] = 2.0 * (x[0] + 1.0) + 3.0 * x[0] * x[0] + x[1];
      g[1] = x[0] + 2.0 * x[1];
      return {};
    }
  };
  // The lower bound, the upper bound and an interior point, with expected H(0, 0) of 2, 32 and 14.
  // At the two bounds a step to the outside would be refused and fail the call.
  for (double a : {0.0, 5.0, 2.0}) {
    auto h = MaximumLikelihoodEstimator{}.compute_hessian(Bounded{}, std::vector<double>{a, 0.7});
    ASSERT_TRUE(h) << "a = " << a << ": " << h.error().display();
    EXPECT_NEAR((*h)(0, 0), 2.0 + 6.0 * a, 1e-7) << a;
    // The cross term a·b gives exactly 1 wherever the point lies, so the one-sided column must
    // also agree with the ordinary one for b.
    EXPECT_NEAR((*h)(0, 1), 1.0, 1e-7) << a;
    EXPECT_NEAR((*h)(1, 1), 2.0, 1e-7) << a;
  }
}

TEST(Hessian, CovarianceAndWarningsTable) {
  const std::vector<std::string> names{"a", "b"};
  // cov_diag is read only when has_cov is set, so cases without a covariance leave it empty.
  // Warnings belong to the result; logs are the records written along the way.
  struct Case {
    const char* name;
    MatrixXd h;
    bool has_cov;
    std::vector<double> cov_diag;
    std::vector<double> unc;
    std::vector<std::string> warnings;
    std::vector<std::string> logs;
  };
  // The singular case is inverted after adding 1e-9 to the diagonal, hence variances 1/(1 + 1e-9)
  // and 1/1e-9 = 1e9. Where no covariance results, uncertainties come from the diagonal alone: an
  // entry of 1 or -1 gives 1, and one of NaN or 1e-320 gives 1e6. The reciprocal of 1e-320 exceeds
  // the range of a double, so that inverse is infinite.
  const std::vector<Case> cases = {
      {"positive definite", diag2(2, 8), true, {0.5, 0.125}, {std::sqrt(0.5), std::sqrt(0.125)}, {}, {}},
      {"singular",
       diag2(1, 0),
       true,
       {1.0 / (1.0 + 1e-9), 1e9},
       {std::sqrt(1.0 / (1.0 + 1e-9)), std::sqrt(1e9)},
       {"Hessian is singular: model is not identifiable",
        "Parameter 'b': near-zero Hessian diagonal \u2014 not identifiable"},
       {}},
      {"ill-conditioned",
       diag2(1, 1e-9),
       true,
       {1.0, 1e9},
       {1.0, std::sqrt(1e9)},
       {"Hessian condition number = 1.0e9: model may be poorly identified"},
       {}},
      {"indefinite",
       diag2(1, -1),
       false,
       {},
       {1.0, 1.0},
       {},
       {"Hessian inversion failed, using diagonal approximation"}},
      {"inverse overflows",
       diag2(1, 1e-320),
       false,
       {},
       {1.0, 1e6},
       {"Hessian condition number = inf: model may be poorly identified",
        "Parameter 'b': near-zero Hessian diagonal \u2014 not identifiable"},
       {"Invalid covariance diagonal; omitting covariance matrix"}},
      {"non-finite",
       diag2(kNaN, 1),
       false,
       {},
       {1e6, 1.0},
       {},
       {"Hessian inversion failed, using diagonal approximation"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so records of one row do not show up in the next.
    tl_support::log::Capture capture;
    const auto est = covariance_from_hessian(c.h, names);
    ASSERT_EQ(est.covariance.has_value(), c.has_cov) << c.name;
    if (c.has_cov) {
      ASSERT_EQ(est.covariance->size(), 4u);
      EXPECT_NEAR((*est.covariance)[0], c.cov_diag[0], 1e-15 * c.cov_diag[0]) << c.name;
      EXPECT_NEAR((*est.covariance)[3], c.cov_diag[1], 1e-9 * c.cov_diag[1]) << c.name;
      EXPECT_EQ((*est.covariance)[1], 0.0);
    }
    ASSERT_EQ(est.uncertainties.size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(est.uncertainties[i], c.unc[i], 1e-9 * c.unc[i]) << c.name;
    EXPECT_EQ(est.warnings, c.warnings) << c.name;
    std::vector<std::string> logs;
    for (auto& rec : capture.records()) {
      EXPECT_EQ(rec.target, "tl_inference::mle");
      logs.push_back(rec.message);
    }
    EXPECT_EQ(logs, c.logs) << c.name;
  }
}

TEST(Hessian, InversionRidgeAndLuFallback) {
  // diag(1, 0): the first ridge (base = 1e-9) makes it positive definite.
  auto c = MaximumLikelihoodEstimator::invert_hessian(diag2(1, 0));
  ASSERT_TRUE(c);
  // The ridge stays in the result: the variance is that of the shifted matrix, 1/(0 + 1e-9), and
  // not infinity.
  EXPECT_EQ((*c)(1, 1), 1.0 / 1e-9);
  // Ten Cholesky attempts fail on diag(1, -0.5); LU of diag(1.1, -0.4) has a negative variance.
  EXPECT_FALSE(MaximumLikelihoodEstimator::invert_hessian(diag2(1, -0.5)));
  // diag(1, -0.05): the largest ridge (0.1) makes it positive definite.
  auto d = MaximumLikelihoodEstimator::invert_hessian(diag2(1, -0.05));
  ASSERT_TRUE(d);
  // Shifted by the ridge, -0.05 becomes 0.05 and the variance is 20, whereas the plain inverse
  // would give -20.
  EXPECT_NEAR((*d)(1, 1), 1.0 / (0.1 - 0.05), 1e-9);
  // Not square / empty.
  EXPECT_FALSE(MaximumLikelihoodEstimator::invert_hessian(MatrixXd::Ones(2, 3)));
  auto e = MaximumLikelihoodEstimator::invert_hessian(MatrixXd(0, 0));
  // An empty matrix succeeds with an empty inverse, unlike a non-square one, which is refused.
  // Fits of models without parameters depend on this.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 0);
}

TEST(Hessian, WarningPasses) {
  // Parameters 1 and 2 both have a zero diagonal, yet with a single name supplied neither gets a
  // warning of its own; only the one for the whole matrix remains.
  MatrixXd h = MatrixXd::Zero(3, 3);
  h(0, 0) = 1.0;
  // Names shorter than n limit the per-parameter passes.
  const std::vector<std::string> one{"a"};
  EXPECT_EQ(identifiability_warnings(h, one, std::vector<double>{1, 1, 1}),
            (std::vector<std::string>{"Hessian is singular: model is not identifiable"}));
  const std::vector<std::string> names{"a", "b", "c"};
  EXPECT_EQ(identifiability_warnings(MatrixXd::Identity(3, 3), names, std::vector<double>{kNaN, 1.0, -kInf}),
            (std::vector<std::string>{"Parameter 'a': uncertainty is NaN", "Parameter 'c': uncertainty is -inf"}));
  EXPECT_TRUE(identifiability_warnings(MatrixXd(0, 0), {}, {}).empty());
  MatrixXd ill(2, 2);
  // The condition number is 1 / 4e-10 = 2.5e9, high enough to warn, while 4e-10 is not yet small
  // enough to be reported as a near-zero diagonal or a singular matrix.
  ill << 1, 0, 0, 4e-10;
  EXPECT_EQ(identifiability_warnings(ill, names, std::vector<double>{1, 1}),
            (std::vector<std::string>{"Hessian condition number = 2.5e9: model may be poorly identified"}));
}

// The fit's warnings skip the spectrum when the traces of H and of its inverse bound the
// condition number far below the warning; they must be the spectral check's own on every
// side of that bound, at any scale.
TEST(Hessian, WarningsOfAFitEqualTheSpectralCheck) {
  tl_support::log::Capture capture;
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  for (const Eigen::Index n : {Eigen::Index{2}, Eigen::Index{40}, Eigen::Index{200}}) {
    MatrixXd g(n, n);
    for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = normal(rng);
    // The Q factor of a random matrix is a random orthogonal basis. It spreads the eigenvalues
    // over all entries, so the diagonal of h alone does not reveal them.
    const MatrixXd q = Eigen::HouseholderQR<MatrixXd>(g).householderQ();
    std::vector<std::string> names;
    for (Eigen::Index i = 0; i < n; ++i) names.push_back("p" + std::to_string(i));
    for (const double cond : {3.0, 1e3, 1e5, 1e7, 2e8, 1e10}) {
      for (const double scale : {1e-3, 1.0, 1e4}) {
        Eigen::VectorXd lambda(n);
        for (Eigen::Index i = 0; i < n; ++i) {
          // Eigenvalues run geometrically from scale to scale·cond, so the condition number is
          // cond whatever the scale. For n = 2 they are just those two ends.
          lambda(i) = scale * std::pow(cond, n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0);
        }
        MatrixXd h = q * lambda.asDiagonal() * q.transpose();
        // Rounding in the product leaves h slightly asymmetric, and averaging with the transpose
        // removes that. The eval is needed because h is read transposed while it is being
        // assigned.
        h = 0.5 * (h + h.transpose()).eval();
        const auto est = covariance_from_hessian(h, names);
        EXPECT_EQ(est.warnings, identifiability_warnings(h, names, est.uncertainties))
            << "n " << n << " cond " << cond << " scale " << scale;
        const bool warns = !est.warnings.empty() && est.warnings[0].starts_with("Hessian condition number");
        // The warning starts above 1e8, so of the six condition numbers only 2e8 and 1e10 may
        // trigger it.
        EXPECT_EQ(warns, cond > 1e8) << "n " << n << " cond " << cond << " scale " << scale;
      }
    }
  }
}

TEST(Mle, FixedParametersLeftOutOfCovariance) {
  // Parameter b is flat and coupled to a, but fixed: it must not make the Hessian singular,
  // must get uncertainty 0 and must not leak into a's variance.
  MatrixXd h(3, 3);
  // The block of a and b has determinant -0.25, so the whole matrix is indefinite and unfit as an
  // inverse covariance. Without b, diag(2, 4) is left, with variances 0.5 and 0.25.
  h << 2, 0.5, 0, 0.5, 0, 0, 0, 0, 4;
  QuadraticModel<false> model{h, {1, 0, 2}, {{-10, 10}, {2, 2}, {-10, 10}}, {"a", "b", "c"}};
  MaximumLikelihoodEstimator mle;
  mle.tol = 1e-9;
  tl_support::log::Capture capture;
  auto r = mle.fit(model);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->parameters[1], 2.0);
  // Setting 2a + 0.5b - 1 to zero with b held at 2 gives a = 0, so the coupling to b still shifts
  // the minimum although b takes no part in the covariance.
  EXPECT_NEAR(r->parameters[0], (1.0 - 0.5 * 2.0) / 2.0, 1e-7);
  EXPECT_NEAR(r->parameters[2], 0.5, 1e-7);
  EXPECT_EQ(r->uncertainties[1], 0.0);
  EXPECT_NEAR(r->uncertainties[0], std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(r->uncertainties[2], 0.5, 1e-6);
  ASSERT_TRUE(r->covariance);
  const auto& cov = *r->covariance;
  ASSERT_EQ(cov.size(), 9u);
  for (int k = 0; k < 3; ++k) {
    // The matrix keeps its full 3×3 size, with zeros in the row and the column of the fixed
    // parameter, so indices still match the parameter order.
    EXPECT_EQ(cov[1 * 3 + k], 0.0);
    EXPECT_EQ(cov[k * 3 + 1], 0.0);
  }
  EXPECT_NEAR(cov[0], 0.5, 1e-6);
  EXPECT_NEAR(cov[8], 0.25, 1e-6);
  EXPECT_EQ(cov[2], 0.0);
  EXPECT_TRUE(r->warnings.empty());
  // The fixed b sits on its own bounds and is counted as active, while a and c lie inside theirs.
  EXPECT_EQ(r->n_active_bounds, 1u);
  EXPECT_EQ(r->termination_reason.rfind("fixed-dim reduction: ", 0), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST(Mle, OneParameterAndEmptyModels) {
  // The function is 2a² - 2a, with its minimum at 0.5 and curvature 4, so the uncertainty is 1/√4
  // = 0.5.
  QuadraticModel<false> one{MatrixXd::Constant(1, 1, 4.0), {2.0}, {{0.0, 10.0}}, {"a"}};
  auto r = MaximumLikelihoodEstimator{}.fit(one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->termination_reason, "1D golden-section search");
  // The one-dimensional search works from values alone, so there is no final gradient to take a
  // norm of and the gradient count stays 0. Curvature is still computed for the uncertainty.
  EXPECT_TRUE(std::isnan(r->final_grad_norm));
  EXPECT_EQ(r->n_gev, 0u);
  EXPECT_NEAR(r->parameters[0], 0.5, 1e-6);
  EXPECT_NEAR(r->uncertainties[0], 0.5, 1e-9);

  QuadraticModel<false> none{MatrixXd(0, 0), {}, {}, {}};
  auto e = MaximumLikelihoodEstimator{}.fit(none);
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_TRUE(e->parameters.empty());
  ASSERT_TRUE(e->covariance);
  // Without parameters the covariance is present but empty, which callers can tell apart from one
  // that could not be computed. The gradient norm is 0 here and not NaN.
  EXPECT_TRUE(e->covariance->empty());
  EXPECT_TRUE(e->warnings.empty());
  EXPECT_EQ(e->final_grad_norm, 0.0);
}

TEST(Mle, DiagnosticsFromOptimizerResult) {
  OptimizationResult opt;
  opt.x = {0.0, 1.0, 5.0, 2.0, 3.0};
  opt.message = "Solver converged";
  opt.final_gradient = std::vector<double>{3.0, 4.0, 0.0, 0.0, 0.0};
  opt.initial_cost = 7.5;
  // Index 0 lies on its lower bound, index 1 is 5e-11 below its upper bound and counts as touching
  // it, index 2 is free, and index 3 meets both of its bounds but counts once. That makes three.
  const Bounds bounds{{0.0, kInf}, {-kInf, 1.0 + 5e-11}, {-kInf, kInf}, {2.0, 2.0}};
  const auto d = diagnostics_from_opt(opt, bounds);
  EXPECT_EQ(d.termination_reason, "Solver converged");
  // The Euclidean norm √(3² + 4²) = 5, where a largest-component norm would give 4.
  EXPECT_EQ(d.final_grad_norm, 5.0);
  EXPECT_EQ(d.initial_nll, 7.5);
  EXPECT_EQ(d.n_active_bounds, 3u);  // only the first four indices have bounds
  EXPECT_TRUE(std::isnan(d.edm));
}

}  // namespace
