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
//   namespace tl_conformance {
//   INSTANTIATE_TYPED_TEST_SUITE_P(Family, LogDensityConformance, ::testing::Types<MyRow, ...>, RowName);
//   }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

namespace tl_conformance {

// What a model does with a NaN or infinite parameter.
enum class NonFinite {
  Refused,     // nll and grad_nll both return a Validation error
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
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), tl_core::ErrorKind::Validation);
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

REGISTER_TYPED_TEST_SUITE_P(LogDensityConformance, ParameterListsAndInit, GradientMatchesCentralDifferences,
                            RefusesWrongLengths, NonFiniteInput, ConcurrentEvaluationAgrees);

}  // namespace tl_conformance
