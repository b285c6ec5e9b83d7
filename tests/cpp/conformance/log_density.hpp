// Checks every LogDensityModel must pass. A model type joins with one row type and one
// instantiation:
//
//   struct MyRow {
//     static constexpr const char* kName = "MyModel";
//     static MyModel model();
//     static std::vector<std::vector<double>> points();  // inside the bounds; init is added
//     static constexpr tl_conformance::NonFinite kNonFinite = tl_conformance::NonFinite::Refused;
//     static constexpr double kGradTol = 1e-6;            // relative to max(1, |difference quotient|)
//   };
// Optional row members: `static std::vector<std::vector<double>> hessian_points()` (where the
// curvature is compared; default: points() and init) and `static constexpr bool
// kConvergesFromInit = false` for a model whose fit from its init does not reach a minimum
// (the flag is then checked only for truthfulness where it is set).
//   namespace tl_conformance {
//   INSTANTIATE_TYPED_TEST_SUITE_P(Family, LogDensityConformance, ::testing::Types<MyRow, ...>, RowName);
//   }
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <latch>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/estimators/mle.hpp"

namespace tl_conformance {

// What a model does with a NaN or infinite parameter.
enum class NonFinite {
  Refused,     // nll and grad_nll both return a Validation error flagged as a non-finite refusal
  Propagated,  // never a finite value without an error: an error, or a non-finite value or gradient entry
  Sentinel,    // a value of at least 1e300 and an all-zero gradient, no error
  Own,         // answered by a rule of the model's own, tested with the model
};

struct RowName {
  template <class Row>
  static std::string GetName(int) {
    return Row::kName;
  }
};

// The row's points followed by the model's init.
template <class Row, class M>
std::vector<std::vector<double>> points_with_init(const M& m) {
  auto pts = Row::points();
  pts.push_back(m.parameter_init());
  return pts;
}

inline std::string error_text(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

// One evaluation of every entry point at a point: plain value and gradient, then the fused
// value and gradient through the prepared form.
struct Evaluation {
  double nll = 0.0;
  std::vector<double> grad;
  double fused_nll = 0.0;
  std::vector<double> fused_grad;
  bool ok = false;

  bool operator==(const Evaluation&) const = default;
};

template <class M, class P>
Evaluation evaluate(const M& m, P& prepared, std::span<const double> x) {
  Evaluation e;
  e.grad.assign(m.dim(), 0.0);
  e.fused_grad.assign(m.dim(), 0.0);
  auto v = m.nll(x);
  auto g = m.grad_nll(x, e.grad);
  auto f = tl_core::nll_grad_prepared(m, prepared, x, std::span<double>(e.fused_grad));
  e.ok = v.has_value() && g.has_value() && f.has_value();
  if (e.ok) {
    e.nll = *v;
    e.fused_nll = *f;
  }
  return e;
}

template <class Row>
class LogDensityConformance : public ::testing::Test {};

TYPED_TEST_SUITE_P(LogDensityConformance);

TYPED_TEST_P(LogDensityConformance, ParameterListsAndInit) {
  const auto m = TypeParam::model();
  const std::size_t n = m.dim();
  ASSERT_GE(n, 1u);
  const auto names = m.parameter_names();
  const auto bounds = m.parameter_bounds();
  const auto init = m.parameter_init();
  ASSERT_EQ(names.size(), n);
  ASSERT_EQ(bounds.size(), n);
  ASSERT_EQ(init.size(), n);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), n) << "parameter names must be distinct";
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_FALSE(names[i].empty()) << i;
    EXPECT_LE(bounds[i].first, bounds[i].second) << names[i];
    EXPECT_TRUE(init[i] >= bounds[i].first && init[i] <= bounds[i].second) << names[i] << " = " << init[i];
  }
  // Every table point lies inside the bounds and evaluates to finite numbers.
  auto prepared = tl_core::make_prepared(m);
  for (const auto& x : points_with_init<TypeParam>(m)) {
    ASSERT_EQ(x.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(x[i] >= bounds[i].first && x[i] <= bounds[i].second) << i;
    const Evaluation e = evaluate(m, prepared, x);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(std::isfinite(e.nll));
    for (double g : e.grad) EXPECT_TRUE(std::isfinite(g));
  }
}

TYPED_TEST_P(LogDensityConformance, GradientMatchesCentralDifferences) {
  const auto m = TypeParam::model();
  auto prepared = tl_core::make_prepared(m);
  for (auto x : points_with_init<TypeParam>(m)) {
    const Evaluation e = evaluate(m, prepared, x);
    ASSERT_TRUE(e.ok);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double h = 1e-6 * std::max(1.0, std::fabs(x[i]));
      const double x0 = x[i];
      x[i] = x0 + h;
      const double up = m.nll(x).value();
      x[i] = x0 - h;
      const double down = m.nll(x).value();
      x[i] = x0;
      const double fd = (up - down) / (2.0 * h);
      EXPECT_NEAR(e.grad[i], fd, TypeParam::kGradTol * std::max(1.0, std::fabs(fd))) << "component " << i;
    }
    // The fused path computes the same numbers.
    EXPECT_NEAR(e.fused_nll, e.nll, 1e-12 * std::max(1.0, std::fabs(e.nll)));
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(e.fused_grad[i], e.grad[i], 1e-10 * std::max(1.0, std::fabs(e.grad[i]))) << "component " << i;
  }
}

TYPED_TEST_P(LogDensityConformance, RefusesWrongLengths) {
  const auto m = TypeParam::model();
  const std::size_t n = m.dim();
  const std::vector<double> init = m.parameter_init();
  std::vector<double> g(n, 0.0);
  for (std::size_t len : {std::size_t{0}, n - 1, n + 1}) {
    if (len == n) continue;
    std::vector<double> x(init.begin(), init.begin() + std::min(len, n));
    x.resize(len, init[0]);
    auto v = m.nll(x);
    ASSERT_FALSE(v) << "nll accepted length " << len;
    EXPECT_EQ(v.error().kind(), tl_core::ErrorKind::Validation) << error_text(v);
    auto s = m.grad_nll(x, g);
    ASSERT_FALSE(s) << "grad_nll accepted length " << len;
    EXPECT_EQ(s.error().kind(), tl_core::ErrorKind::Validation) << error_text(s);
    // A gradient buffer of the wrong length is refused, not written past its end.
    std::vector<double> wrong(len + 1, 0.0);
    auto w = m.grad_nll(init, std::span<double>(wrong).first(len));
    ASSERT_FALSE(w) << "grad_nll accepted a gradient buffer of length " << len;
    EXPECT_EQ(w.error().kind(), tl_core::ErrorKind::Validation) << error_text(w);
  }
}

TYPED_TEST_P(LogDensityConformance, NonFiniteInput) {
  const auto m = TypeParam::model();
  const std::size_t n = m.dim();
  const std::vector<double> base = TypeParam::points().front();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> g(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
      std::vector<double> x = base;
      x[i] = bad;
      SCOPED_TRACE("x[" + std::to_string(i) + "] = " + std::to_string(bad));
      auto v = m.nll(x);
      auto s = m.grad_nll(x, g);
      if (TypeParam::kNonFinite == NonFinite::Own) {
        continue;
      } else if (TypeParam::kNonFinite == NonFinite::Refused) {
        ASSERT_FALSE(v) << *v;
        EXPECT_EQ(v.error().kind(), tl_core::ErrorKind::Validation);
        EXPECT_TRUE(v.error().is_non_finite_refusal()) << error_text(v);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), tl_core::ErrorKind::Validation);
        EXPECT_TRUE(s.error().is_non_finite_refusal()) << error_text(s);
      } else if (TypeParam::kNonFinite == NonFinite::Sentinel) {
        ASSERT_TRUE(v);
        EXPECT_GE(*v, 1e300);
        ASSERT_TRUE(s);
        EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](double d) { return d == 0.0; }));
      } else {
        if (v) {
          EXPECT_FALSE(std::isfinite(*v));
        }
        if (s) {
          EXPECT_TRUE(std::any_of(g.begin(), g.end(), [](double d) { return !std::isfinite(d); }));
        }
      }
    }
}

// Several threads evaluating one model (each with its own prepared form) get exactly the
// numbers of a single-threaded evaluation.
TYPED_TEST_P(LogDensityConformance, ConcurrentEvaluationAgrees) {
  const auto m = TypeParam::model();
  const auto pts = points_with_init<TypeParam>(m);
  std::vector<Evaluation> expected;
  {
    auto prepared = tl_core::make_prepared(m);
    for (const auto& x : pts) expected.push_back(evaluate(m, prepared, x));
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<int> mismatches(kThreads, 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto prepared = tl_core::make_prepared(m);
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r)
        for (std::size_t k = 0; k < pts.size(); ++k) {
          // Each thread walks the table from a different place.
          const std::size_t j = (k + static_cast<std::size_t>(t)) % pts.size();
          if (!(evaluate(m, prepared, pts[j]) == expected[j])) ++mismatches[t];
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// The second derivative of nll in parameters i and j at x by Ridders' extrapolation of central
// second differences (Numerical Recipes, 3rd ed., section 5.7): the step shrinks by 1.4 from
// h0 and a Richardson table removes the h², h⁴, … terms. Returns the estimate and its error.
template <class M>
std::pair<double, double> richardson_second_derivative(const M& m, std::vector<double> x, std::size_t i, std::size_t j,
                                                       double hi0, double hj0) {
  constexpr int kLevels = 10;
  constexpr double kShrink = 1.4;
  constexpr double kShrink2 = kShrink * kShrink;
  const double xi = x[i];
  const double xj = x[j];
  auto f = [&](double di, double dj) {
    x[i] = xi + di;
    x[j] = (i == j ? x[i] : xj) + (i == j ? 0.0 : dj);
    const double v = m.nll(x).value();
    x[i] = xi;
    x[j] = xj;
    return v;
  };
  const double f0 = i == j ? f(0.0, 0.0) : 0.0;
  auto difference = [&](double t) {
    const double a = t * hi0;
    const double b = t * hj0;
    if (i == j) return (f(a, 0.0) - 2.0 * f0 + f(-a, 0.0)) / (a * a);
    return (f(a, b) - f(a, -b) - f(-a, b) + f(-a, -b)) / (4.0 * a * b);
  };
  std::array<std::array<double, kLevels>, kLevels> table{};
  double t = 1.0;
  table[0][0] = difference(t);
  double best = table[0][0];
  double err = std::numeric_limits<double>::infinity();
  for (int k = 1; k < kLevels; ++k) {
    t /= kShrink;
    table[0][k] = difference(t);
    double fac = kShrink2;
    for (int r = 1; r <= k; ++r) {
      table[r][k] = (table[r - 1][k] * fac - table[r - 1][k - 1]) / (fac - 1.0);
      fac *= kShrink2;
      const double e = std::max(std::fabs(table[r][k] - table[r - 1][k]), std::fabs(table[r][k] - table[r - 1][k - 1]));
      if (e <= err) {
        err = e;
        best = table[r][k];
      }
    }
    if (std::fabs(table[k][k] - table[k - 1][k - 1]) >= 2.0 * err) break;
  }
  return {best, err};
}

template <class Row, class M>
std::vector<std::vector<double>> hessian_points(const M& m) {
  if constexpr (requires { Row::hessian_points(); }) {
    return Row::hessian_points();
  } else {
    return points_with_init<Row>(m);
  }
}

template <class Row>
constexpr bool converges_from_init() {
  if constexpr (requires { Row::kConvergesFromInit; }) {
    return Row::kConvergesFromInit;
  } else {
    return true;
  }
}

// The estimator's Hessian (central differences of the analytic gradient) and the standard errors
// from it equal Richardson-extrapolated differences of the model's own nll, wherever a point
// leaves room for the wide steps of the extrapolation inside the bounds and the nll is smooth
// enough there for the extrapolation to settle (not at a kink of an interpolation or on a
// floor). The tolerance is 1e-6, or the row's gradient tolerance when that is looser: the
// Hessian is no better than the gradient it differences.
TYPED_TEST_P(LogDensityConformance, HessianMatchesRichardsonDifferences) {
  const auto m = TypeParam::model();
  const std::size_t n = m.dim();
  const auto bounds = m.parameter_bounds();
  const tl_inference::mle::MaximumLikelihoodEstimator est;
  const double tol = std::max(1e-6, TypeParam::kGradTol);
  int compared = 0;
  for (const auto& x : hessian_points<TypeParam>(m)) {
    std::vector<double> h0(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double room = std::min(x[i] - bounds[i].first, bounds[i].second - x[i]);
      h0[i] = std::min(0.1 * std::max(1.0, std::fabs(x[i])), 0.45 * room);
    }
    if (std::any_of(h0.begin(), h0.end(), [](double h) { return !(h > 0.0); })) continue;  // on a bound
    const auto ours = est.compute_hessian(m, x);
    ASSERT_TRUE(ours) << error_text(ours);
    Eigen::MatrixXd ref(n, n);
    Eigen::MatrixXd err(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        const auto [v, e] = richardson_second_derivative(m, x, i, j, h0[i], h0[j]);
        ref(i, j) = ref(j, i) = v;
        err(i, j) = err(j, i) = e;
      }
    auto scale = [&](std::size_t i, std::size_t j) {
      return std::max({std::sqrt(std::fabs(ref(i, i) * ref(j, j))), std::fabs(ref(i, j)), 1e-300});
    };
    bool settled = true;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) settled = settled && err(i, j) <= 1e-9 * scale(i, j);
    if (!settled) continue;
    ++compared;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR((*ours)(i, j), ref(i, j), tol * scale(i, j))
            << "H(" << i << ", " << j << "), extrapolation error " << err(i, j);
      }
    // Standard errors where the curvature is positive definite.
    const Eigen::LLT<Eigen::MatrixXd> ref_llt(ref);
    const Eigen::LLT<Eigen::MatrixXd> our_llt(*ours);
    if (ref_llt.info() != Eigen::Success || our_llt.info() != Eigen::Success) continue;
    const Eigen::VectorXd ref_se = ref_llt.solve(Eigen::MatrixXd::Identity(n, n)).diagonal().cwiseSqrt();
    const Eigen::VectorXd our_se = our_llt.solve(Eigen::MatrixXd::Identity(n, n)).diagonal().cwiseSqrt();
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(our_se(i), ref_se(i), tol * ref_se(i)) << "se " << i;
  }
  if (compared == 0) GTEST_SKIP() << "no point where the nll is smooth enough for the extrapolation";
}

// converged means a minimum: a fit started at the optimum it found reports converged again
// (whichever rule ends it), and a fit stopped before its first iteration reports converged only
// when its start already is that optimum.
TYPED_TEST_P(LogDensityConformance, ConvergedFlagIsTruthful) {
  const auto m = TypeParam::model();
  const tl_inference::mle::MaximumLikelihoodEstimator est;
  const auto fit = est.fit_minimum(m);
  ASSERT_TRUE(fit) << error_text(fit);
  if (!converges_from_init<TypeParam>() && !fit->converged) return;
  ASSERT_TRUE(fit->converged) << fit->message;
  const auto again = est.fit_minimum_from(m, fit->x);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_TRUE(again->converged) << again->message;
  EXPECT_LE(again->fval, fit->fval + 1e-9 * std::max(1.0, std::fabs(fit->fval)));

  tl_inference::mle::MaximumLikelihoodEstimator none = est;
  none.max_iter = 0;
  const auto stopped = none.fit_minimum(m);
  ASSERT_TRUE(stopped) << error_text(stopped);
  if (stopped->converged) {
    EXPECT_LE(stopped->fval - fit->fval, 1e-6 * std::max(1.0, std::fabs(fit->fval))) << stopped->message;
  }
  // (A bracket search that made no pass has located nothing, wherever it starts.)
  if (fit->message.find("1D golden-section search") != std::string::npos) return;
  const auto at_optimum = none.fit_minimum_from(m, fit->x);
  ASSERT_TRUE(at_optimum) << error_text(at_optimum);
  EXPECT_TRUE(at_optimum->converged) << at_optimum->message;
}

REGISTER_TYPED_TEST_SUITE_P(LogDensityConformance, ParameterListsAndInit, GradientMatchesCentralDifferences,
                            RefusesWrongLengths, NonFiniteInput, ConcurrentEvaluationAgrees,
                            HessianMatchesRichardsonDifferences, ConvergedFlagIsTruthful);

}  // namespace tl_conformance
